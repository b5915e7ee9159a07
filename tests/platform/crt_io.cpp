// Files opened with an explicit permission mode, atomic renames and the system's random bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/CrtIo.h"
#include "platform/LastError.h"
#include "platform/WinError.h"

namespace {

// The process id keeps simultaneous runs apart; the tag separates the files within one run.
std::string Temp(const char* tag) { return "/tmp/tw-crtio-" + std::to_string(getpid()) + "-" + tag; }

TEST(CrtIo, OpenWithOwnerOnlyModeAndExclusiveCreate) {
  const std::string path = Temp("open");
  ::unlink(path.c_str());
  const mode_t old = ::umask(0);  // the mode given is the mode the file gets, whatever the umask allows
  int fd = -1;
  ASSERT_EQ(_sopen_s(&fd, path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL, _SH_DENYRW, _S_IREAD | _S_IWRITE), 0);
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  // The mask drops the file-type bits that st_mode also carries; read plus write for the owner
  // alone is 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  FILE* f = _fdopen(fd, "w");
  ASSERT_NE(f, nullptr);
  EXPECT_GT(std::fprintf(f, "line\n"), 0);
  // The stream took over fd at _fdopen, so this closes both and fd must not be closed again.
  EXPECT_EQ(std::fclose(f), 0);
  // Starts at a value other than -1, so the check below proves that the failed open stored -1.
  int fd2 = 7;
  EXPECT_EQ(_sopen_s(&fd2, path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL, _SH_DENYRW, _S_IREAD | _S_IWRITE), EEXIST);
  EXPECT_EQ(fd2, -1);
  ASSERT_EQ(_sopen_s(&fd2, path.c_str(), _O_RDONLY, _SH_DENYNO, 0), 0);
  char buf[8] = {};
  // Four letters and the newline make 5 bytes, fewer than the 8 asked for.
  EXPECT_EQ(::read(fd2, buf, sizeof(buf)), 5);
  EXPECT_EQ(_close(fd2), 0);
  EXPECT_TRUE(DeleteFileA(path.c_str()));
  EXPECT_FALSE(DeleteFileA(path.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(CrtIo, MoveFileReplacesOnlyWhenAsked) {
  const std::string a = Temp("a"), b = Temp("b");
  for (const std::string* p : {&a, &b}) {
    FILE* f = std::fopen(p->c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Different contents show later which of the two files survived the rename.
    std::fputs(p == &a ? "A" : "B", f);
    std::fclose(f);
  }
  EXPECT_FALSE(MoveFileExA(a.c_str(), b.c_str(), 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  ASSERT_TRUE(MoveFileExA(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  FILE* f = std::fopen(b.c_str(), "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::fgetc(f), 'A');
  std::fclose(f);
  // The earlier move took a away, so the source is missing and the replace flag makes no
  // difference.
  EXPECT_FALSE(MoveFileExA(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  ::unlink(b.c_str());
}

}  // namespace
