/*
 * Checks file access, file mappings, path queries and C string helpers against the results Windows
 * callers expect. The file tests work in a directory made for the running test: MakeFile or Create
 * puts a file there, CAtlFile opens it, and in the mapping tests the open file is handed to
 * CAtlFileMapping. Failures are compared as HRESULTs wrapping a Win32 code, and several tests also
 * check the thread's last error. The string tests need no files and run without the fixture.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/Files.h"
#include "platform/LastError.h"

namespace fs = std::filesystem;

namespace {

HRESULT Hr(DWORD code) { return HRESULT_FROM_WIN32(code); }

// A private directory per test, removed afterwards.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Process id, suite and test name together keep parallel runs and neighbouring tests out of
    // each other's files.
    dir_ = fs::temp_directory_path() /
           ("tw_files_" + std::to_string(getpid()) + "_" + info->test_suite_name() + "_" + info->name());
    // An aborted run could have left a directory under the same name, since process ids are
    // reused.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }
  std::string MakeFile(const std::string& name, const std::string& content) const {
    std::string p = PathOf(name);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  fs::path dir_;
};

}  // namespace

TEST_F(FilesTest, ReadsSeeksAndReportsSize) {
  std::string p = MakeFile("data.bin", "0123456789");
  CAtlFile f;
  ASSERT_EQ(f.Create(p.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING), S_OK);
  ULONGLONG size = 0;
  ASSERT_EQ(f.GetSize(size), S_OK);
  EXPECT_EQ(size, 10u);

  char buf[16] = {};
  EXPECT_EQ(f.Read(buf, 4), S_OK);
  EXPECT_EQ(std::string(buf, 4), "0123");
  // Four bytes have been read, so moving on by 2 gives position 6.
  EXPECT_EQ(f.Seek(2), S_OK);  // from the current position
  ULONGLONG pos = 0;
  EXPECT_EQ(f.GetPosition(pos), S_OK);
  EXPECT_EQ(pos, 6u);
  // Three back from the end of 10 bytes is position 7. The counted read then asks for 16 bytes,
  // gets the 3 that are left and still returns S_OK.
  EXPECT_EQ(f.Seek(-3, FILE_END), S_OK);
  DWORD got = 0;
  EXPECT_EQ(f.Read(buf, sizeof(buf), got), S_OK);
  EXPECT_EQ(std::string(buf, got), "789");
  // At the end: the counted read gives 0 bytes, the exact read fails.
  EXPECT_EQ(f.Read(buf, sizeof(buf), got), S_OK);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(f.Read(buf, 1), Hr(ERROR_HANDLE_EOF));
  EXPECT_EQ(f.Seek(0, FILE_BEGIN), S_OK);
  // From the start there are 10 bytes, so an exact read of 11 fails even though most of it could
  // be filled.
  EXPECT_EQ(f.Read(buf, 11), Hr(ERROR_HANDLE_EOF));

  EXPECT_EQ(f.Seek(-1, FILE_BEGIN), Hr(ERROR_NEGATIVE_SEEK));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
  // 7 is none of the three seek origins, so the call is refused whatever the offset.
  EXPECT_EQ(f.Seek(0, 7), Hr(ERROR_INVALID_PARAMETER));
}

TEST_F(FilesTest, CreateFailuresCarryWindowsCodes) {
  std::string existing = MakeFile("exists.txt", "x");
  // No process has the other end open, so an ordinary blocking open would hang the test instead of
  // failing.
  std::string fifo = PathOf("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Each row gives one Create call and the Win32 code expected both in the HRESULT and as the last
  // error. A missing file and a missing parent directory must stay distinguishable, and anything
  // that is not a regular file is refused with ERROR_ACCESS_DENIED.
  struct Case {
    const char* what;
    std::string path;
    DWORD access;
    DWORD disposition;
    DWORD err;
  } cases[] = {
      {"missing file", PathOf("missing.txt"), GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
      {"missing directory", PathOf("nodir/x.txt"), GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
      {"directory for reading", dir_.string(), GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {"directory for writing", dir_.string(), GENERIC_WRITE, OPEN_ALWAYS, ERROR_ACCESS_DENIED},
      {"FIFO (must not block)", fifo, GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {"FIFO for writing", fifo, GENERIC_WRITE, CREATE_ALWAYS, ERROR_ACCESS_DENIED},
      {"device", "/dev/null", GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {"create new over existing", existing, GENERIC_WRITE, CREATE_NEW, ERROR_FILE_EXISTS},
      {"unknown disposition", existing, GENERIC_READ, 9, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    CAtlFile f;
    // Clears the code of the previous row, so a Create that forgot to set it could not pass by
    // accident.
    SetLastError(0);
    EXPECT_EQ(f.Create(c.path.c_str(), c.access, 0, c.disposition), Hr(c.err)) << c.what;
    EXPECT_EQ(GetLastError(), c.err) << c.what;
    EXPECT_FALSE(f.IsOpen()) << c.what;
  }
  CAtlFile f;
  EXPECT_EQ(f.Create(nullptr, GENERIC_READ, 0, OPEN_EXISTING), Hr(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(fs::is_fifo(fifo)) << "the FIFO is left as it was";
}

TEST_F(FilesTest, AccessModesAreEnforced) {
  std::string p = PathOf("rw.txt");
  char buf[4];
  DWORD n = 0;
  {
    // The inner scope ends the writer's life before the same file is opened for reading below.
    CAtlFile w;
    ASSERT_EQ(w.Create(p.c_str(), GENERIC_WRITE, 0, CREATE_ALWAYS), S_OK);
    EXPECT_EQ(w.Write("hello", 5, &n), S_OK);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(w.Read(buf, 1), Hr(ERROR_ACCESS_DENIED));
  }
  CAtlFile r;
  ASSERT_EQ(r.Create(p.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING), S_OK);
  EXPECT_EQ(r.Write("x", 1), Hr(ERROR_ACCESS_DENIED));
  EXPECT_EQ(r.Read(buf, 4), S_OK);
  EXPECT_EQ(std::string(buf, 4), "hell");

  // An object that was never opened must fail with ERROR_INVALID_HANDLE, also when it is passed on
  // to a mapping.
  CAtlFile closed;
  EXPECT_EQ(closed.Read(buf, 1), Hr(ERROR_INVALID_HANDLE));
  ULONGLONG size;
  EXPECT_EQ(closed.GetSize(size), Hr(ERROR_INVALID_HANDLE));
  CAtlFileMapping<char> m;
  EXPECT_EQ(m.MapFile(closed), Hr(ERROR_INVALID_HANDLE));

  // CREATE_ALWAYS empties an existing file; OPEN_ALWAYS keeps it.
  CAtlFile again;
  ASSERT_EQ(again.Create(p.c_str(), GENERIC_READ | GENERIC_WRITE, 0, OPEN_ALWAYS), S_OK);
  ASSERT_EQ(again.GetSize(size), S_OK);
  EXPECT_EQ(size, 5u);
  ASSERT_EQ(again.Create(p.c_str(), GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS), S_OK);
  ASSERT_EQ(again.GetSize(size), S_OK);
  EXPECT_EQ(size, 0u);
}

TEST_F(FilesTest, MappingCopiesTheFileAndSurvivesItsTruncation) {
  std::string content(100000, '\0');
  // Neighbouring bytes differ and the pattern repeats after 256, so a view taken from the wrong
  // offset shows up. Offset 500, for example, is 244 into the pattern and cannot be mistaken for
  // offset 0.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  std::string p = MakeFile("big.bin", content);
  CAtlFile f;
  ASSERT_EQ(f.Create(p.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING), S_OK);
  char first[10];
  // Moves the position to 10, so the later check can tell an untouched position from one reset to
  // 0.
  ASSERT_EQ(f.Read(first, 10), S_OK);

  CAtlFileMapping<char> whole;
  // A size of 0 means everything from the offset to the end of the file.
  ASSERT_EQ(whole.MapFile(f, 0, 0, PAGE_READONLY, FILE_MAP_READ), S_OK);
  ASSERT_EQ(whole.GetMappingSize(), content.size());
  EXPECT_EQ(std::string(static_cast<char*>(whole), content.size()), content);
  ULONGLONG pos = 0;
  ASSERT_EQ(f.GetPosition(pos), S_OK);
  EXPECT_EQ(pos, 10u) << "mapping does not move the file position";

  CAtlFileMapping<char> part;
  // The arguments are size, then offset: 100 bytes from 500. The offset need not be a multiple of
  // the page size.
  ASSERT_EQ(part.MapFile(f, 100, 500), S_OK);
  EXPECT_EQ(std::string(static_cast<char*>(part), 100), content.substr(500, 100));
  CAtlFileMapping<char> tail;
  // Size 0 at offset 99,997 of 100,000 leaves a view of 3 bytes.
  ASSERT_EQ(tail.MapFile(f, 0, content.size() - 3), S_OK);
  EXPECT_EQ(tail.GetMappingSize(), 3u);

  // The view is the process's own copy: emptying the file afterwards cannot fault a reader.
  fs::resize_file(p, 0);
  EXPECT_EQ(std::string(static_cast<char*>(whole), content.size()), content);
  // The file is now empty.
  CAtlFileMapping<char> empty;
  // An empty file has its own code, ERROR_FILE_INVALID, apart from the ERROR_HANDLE_EOF given for
  // a view that goes past the end of a file with contents.
  EXPECT_EQ(empty.MapFile(f), Hr(ERROR_FILE_INVALID));
  EXPECT_EQ(empty.GetData(), nullptr);

  whole.Unmap();
  EXPECT_EQ(whole.GetData(), nullptr);
  EXPECT_EQ(whole.GetMappingSize(), 0u);
}

TEST_F(FilesTest, MappingRefusesViewsBeyondTheFileAndWritableViews) {
  std::string p = MakeFile("small.bin", "abcdef");
  CAtlFile f;
  ASSERT_EQ(f.Create(p.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING), S_OK);
  // The file has 6 bytes. Size 4 at offset 3 would end at 7 and fails; size 0 at offset 6 leaves
  // nothing to map and fails too. Write access is refused, while a copy-on-write view is accepted
  // because its changes do not go back to the file.
  struct Case {
    const char* what;
    SIZE_T size;
    ULONGLONG offset;
    DWORD protect;
    DWORD access;
    HRESULT want;
  } cases[] = {
      {"longer than the file", 7, 0, PAGE_READONLY, FILE_MAP_READ, Hr(ERROR_HANDLE_EOF)},
      {"runs past the end", 4, 3, PAGE_READONLY, FILE_MAP_READ, Hr(ERROR_HANDLE_EOF)},
      {"offset at the end", 0, 6, PAGE_READONLY, FILE_MAP_READ, Hr(ERROR_HANDLE_EOF)},
      {"writable mapping", 0, 0, PAGE_READWRITE, FILE_MAP_WRITE, Hr(ERROR_NOT_SUPPORTED)},
      {"copy-on-write view", 0, 0, PAGE_WRITECOPY, FILE_MAP_COPY, S_OK},
  };
  for (const auto& c : cases) {
    CAtlFileMapping<char> m;
    EXPECT_EQ(m.MapFile(f, c.size, c.offset, c.protect, c.access), c.want) << c.what;
    // A view pointer must exist exactly when the call succeeded, so a failed mapping leaves
    // nothing behind to read.
    EXPECT_EQ(m.GetData() != nullptr, c.want == S_OK) << c.what;
  }
}

TEST_F(FilesTest, MappingAFileThatChangesSizeNeverCrashes) {
  // A writer keeps shrinking and regrowing the file while it is mapped; every mapping either
  // succeeds with a consistent copy or fails with ERROR_HANDLE_EOF.
  const std::string full(1 << 20, 'z');
  std::string p = MakeFile("moving.bin", full);
  CAtlFile f;
  ASSERT_EQ(f.Create(p.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING), S_OK);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    bool small = false;
    while (!stop.load()) {
      // Alternates between 4096 bytes and the full 1,048,576, starting with a shrink, so a mapping
      // can meet the file before, during or after a change.
      fs::resize_file(p, small ? full.size() : 4096);
      small = !small;
    }
  });
  int ok = 0, eof = 0;
  for (int i = 0; i < 300; ++i) {
    CAtlFileMapping<char> m;
    HRESULT hr = m.MapFile(f);
    if (hr == S_OK) {
      ++ok;
      ASSERT_GE(m.GetMappingSize(), 1u);
      // The check below steps by 4093, a little less than a 4096-byte page, so it touches each
      // full page of the view at a shifting offset without comparing a million bytes per round.
      const char* d = m;
      // Regrown parts of the file read as zeros, the rest as the original bytes.
      for (size_t k = 0; k < m.GetMappingSize(); k += 4093) ASSERT_TRUE(d[k] == 'z' || d[k] == '\0');
    } else {
      ++eof;
      ASSERT_TRUE(hr == Hr(ERROR_HANDLE_EOF) || hr == Hr(ERROR_FILE_INVALID)) << std::hex << hr;
    }
  }
  stop = true;
  writer.join();
  // How often each outcome occurs depends on timing, so just the total is fixed; neither counter
  // has to be above zero.
  EXPECT_EQ(ok + eof, 300);
}

TEST_F(FilesTest, PathTests) {
  std::string file = MakeFile("f.txt", "x");
  std::string dir = dir_.string();
  std::string missing = PathOf("nope");

  EXPECT_TRUE(PathFileExistsA(file.c_str()));
  EXPECT_TRUE(PathFileExistsA(dir.c_str()));
  SetLastError(0);
  EXPECT_FALSE(PathFileExistsA(missing.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(PathFileExistsA(nullptr));
  EXPECT_FALSE(PathFileExistsA(""));

  // Success returns the directory attribute itself and not TRUE, so callers must test for non-zero
  // and not compare with TRUE.
  EXPECT_EQ(PathIsDirectoryA(dir.c_str()), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(PathIsDirectoryA(file.c_str()), FALSE);
  EXPECT_EQ(PathIsDirectoryA(missing.c_str()), FALSE);
  EXPECT_EQ(PathIsDirectoryA(nullptr), FALSE);
}

TEST(ShellStrings, StrChrAndComparisons) {
  const char* s = "key=value=x";
  // The string holds two equals signs; the first, at index 3, is the one returned.
  EXPECT_EQ(StrChrA(s, '='), s + 3);
  EXPECT_EQ(StrChrA(s, '#'), nullptr);
  EXPECT_EQ(StrChrA(s, 0), nullptr) << "the terminator is never matched";
  EXPECT_EQ(StrChrA(static_cast<const char*>(nullptr), '='), nullptr);
  char buf[] = "a:b";
  // With a writable buffer the result is a writable pointer into that same buffer, as the
  // assignment through it shows.
  char* hit = StrChrA(buf, ':');
  ASSERT_NE(hit, nullptr);
  *hit = '-';
  EXPECT_STREQ(buf, "a-b");

  // Expected results are exactly -1, 0 or 1, not just a sign. Upper case sorts before lower case
  // in the exact comparison, since E is 0x45 and e is 0x65, and the two are equal in the folding
  // one. A null pointer equals another null and sorts before even an empty string. Byte 0xE9 is
  // 233 unsigned and so follows z at 122; as a signed char it would be negative and come first.
  struct Case {
    const char* a;
    const char* b;
    int cmp;
    int cmpi;
  } cases[] = {
      {"Example.COM", "example.com", -1, 0},
      {"abc", "abd", -1, -1},
      {"abcd", "abc", 1, 1},
      {"", "", 0, 0},
      {nullptr, nullptr, 0, 0},
      {nullptr, "", -1, -1},
      {"a", nullptr, 1, 1},
      {"\xC3\x89", "\xC3\xA9", -1, -1},  // only ASCII letters fold
      {"\xE9", "z", 1, 1},               // bytes compare unsigned
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lstrcmpA(c.a, c.b), c.cmp) << (c.a ? c.a : "null") << " / " << (c.b ? c.b : "null");
    EXPECT_EQ(lstrcmpiA(c.a, c.b), c.cmpi) << (c.a ? c.a : "null") << " / " << (c.b ? c.b : "null");
  }
  EXPECT_EQ(lstrlenA("abc"), 3);
  // Null counts as length 0 here, where the C library's strlen would have undefined behaviour.
  EXPECT_EQ(lstrlenA(nullptr), 0);
}
