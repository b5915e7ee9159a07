// Small-file packages: size limits around the 0x3FFFFF package bound, the failure codes, and the
// package's bytes compared with the file's.
#include "frame/SmallFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace tw;

namespace {

namespace fs = std::filesystem;

constexpr DWORD kLimit = 0x3FFFFF;
constexpr HRESULT kTooLarge = static_cast<HRESULT>(0x800700DF);
constexpr HRESULT kEmpty = static_cast<HRESULT>(0x800703EE);

class SmallFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> s_seq{0};
    // Test cases run in parallel processes: the process id keeps their folders apart.
    m_dir =
        fs::temp_directory_path() / ("tw_small_file_" + std::to_string(::getpid()) + "_" +
                                     std::to_string(reinterpret_cast<uintptr_t>(this)) + "_" + std::to_string(s_seq++));
    fs::create_directories(m_dir);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }

  // A file of the given size with a position-dependent pattern.
  std::string MakeFile(const char* name, size_t size) {
    std::vector<char> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    fs::path p = m_dir / name;
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    return p.string();
  }

  static std::vector<char> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
  }

  fs::path m_dir;
};

TEST_F(SmallFileTest, PackageSizeBoundsAroundTheLimit) {
  std::vector<char> headBytes(100, 'H'), tailBytes(7, 'T');
  WSABUF head{100, headBytes.data()};
  WSABUF tail{7, tailBytes.data()};
  std::vector<char> bigHeadBytes(0x300000, 'B');
  WSABUF bigHead{0x300000, bigHeadBytes.data()};
  WSABUF bigTail{0x100000, bigHeadBytes.data()};            // with bigHead: 1 byte past the limit
  WSABUF fillTail{kLimit - 0x300000, bigHeadBytes.data()};  // with bigHead: exactly the limit

  struct Case {
    const char* name;
    size_t fileSize;
    const WSABUF* head;
    const WSABUF* tail;
    HRESULT expected;
  };
  const Case cases[] = {
      {"head 100, file fills the rest", kLimit - 100, &head, nullptr, S_OK},
      {"head 100, file one byte over", kLimit - 99, &head, nullptr, kTooLarge},
      {"no head or tail, file at the limit", kLimit, nullptr, nullptr, S_OK},
      {"no head or tail, file over the limit", kLimit + 1, nullptr, nullptr, kTooLarge},
      {"head and tail", kLimit - 107, &head, &tail, S_OK},
      {"head and tail, one over", kLimit - 106, &head, &tail, kTooLarge},
      // Head and tail past the limit must not wrap the file limit around to ~4 GiB.
      {"head and tail past the limit", 10, &bigHead, &bigTail, kTooLarge},
      {"head and tail at the limit", 1, &bigHead, &fillTail, kTooLarge},
      {"empty file", 0, &head, nullptr, kEmpty},
  };
  for (const auto& c : cases) {
    std::string path = MakeFile("f.bin", c.fileSize);
    CAtlFile file;
    CAtlFileMapping<> fmap;
    WSABUF bufs[3] = {{1, nullptr}, {2, nullptr}, {3, nullptr}};
    HRESULT hr = MakeSmallFilePackage(path.c_str(), file, fmap, bufs, c.head, c.tail);
    EXPECT_EQ(hr, c.expected) << c.name;
    if (FAILED(hr)) {
      // The array is untouched on failure.
      EXPECT_EQ(bufs[0].len, 1u) << c.name;
      EXPECT_EQ(bufs[1].len, 2u) << c.name;
      EXPECT_EQ(bufs[2].len, 3u) << c.name;
      continue;
    }
    // Head, file and tail as sent are the caller's head, the file's bytes and the caller's tail.
    std::vector<char> sent;
    for (const auto& b : bufs) sent.insert(sent.end(), b.buf, b.buf + b.len);
    std::vector<char> expected;
    if (c.head) expected.insert(expected.end(), c.head->buf, c.head->buf + c.head->len);
    auto fileBytes = ReadAll(path);
    expected.insert(expected.end(), fileBytes.begin(), fileBytes.end());
    if (c.tail) expected.insert(expected.end(), c.tail->buf, c.tail->buf + c.tail->len);
    EXPECT_EQ(bufs[1].len, c.fileSize) << c.name;
    EXPECT_TRUE(sent == expected) << c.name;
    if (!c.head) {
      EXPECT_TRUE(bufs[0].len == 0 && bufs[0].buf == nullptr) << c.name;
    }
    if (!c.tail) {
      EXPECT_TRUE(bufs[2].len == 0 && bufs[2].buf == nullptr) << c.name;
    }
  }
}

TEST_F(SmallFileTest, ReadFailuresCarryWin32Codes) {
  std::string regular = MakeFile("plain.txt", 10);
  fs::create_directories(m_dir / "sub");

  struct Case {
    const char* name;
    std::string path;
    HRESULT expected;
  };
  const Case cases[] = {
      {"missing file", (m_dir / "missing.txt").string(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {"path through a file", regular + "/child", HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
      {"directory", (m_dir / "sub").string(), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
      {"character device", "/dev/null", HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
  };
  for (const auto& c : cases) {
    CAtlFile file;
    CAtlFileMapping<> fmap;
    WSABUF bufs[3] = {};
    EXPECT_EQ(MakeSmallFilePackage(c.path.c_str(), file, fmap, bufs), c.expected) << c.name;
    CAtlFile file2;
    EXPECT_EQ(ReadSmallFile(c.path.c_str(), file2, fmap, kLimit), c.expected) << c.name;
  }
  // The low 16 bits are the Win32 code callers report.
  EXPECT_EQ(HRESULT_CODE(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)), ERROR_FILE_NOT_FOUND);
}

TEST_F(SmallFileTest, ReadHonoursItsOwnCeilingAndCopies) {
  std::string path = MakeFile("four.bin", TW_SMALL_FILE_READ_LIMIT + 1);
  {
    CAtlFile file;
    CAtlFileMapping<> fmap;
    EXPECT_EQ(ReadSmallFile(path.c_str(), file, fmap, 0xFFFFFFFFu), kTooLarge);
  }
  path = MakeFile("four.bin", TW_SMALL_FILE_READ_LIMIT);
  CAtlFile file;
  CAtlFileMapping<> fmap;
  ASSERT_EQ(ReadSmallFile(path.c_str(), file, fmap, 0xFFFFFFFFu), S_OK);
  ASSERT_EQ(fmap.GetMappingSize(), TW_SMALL_FILE_READ_LIMIT);

  // The bytes are a copy: truncating the file afterwards changes nothing and cannot fault.
  auto before = ReadAll(path);
  MakeFile("four.bin", 3);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), static_cast<const char*>(fmap)));
}

}  // namespace
