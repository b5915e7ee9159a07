/*
 * Turns Windows-style open, move and delete calls into Linux system calls. The descriptor
 * functions report failure through errno, while MoveFileExA and DeleteFileA return FALSE and set
 * the thread's last error.
 */
#include "platform/CrtIo.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/LastError.h"

errno_t _sopen_s(int* pfh, const char* filename, int oflag, int /*shflag*/, int pmode) {
  if (pfh == nullptr) return errno = EINVAL;
  *pfh = -1;
  if (filename == nullptr) return errno = EINVAL;
  int flags = O_CLOEXEC;
  // _O_RDONLY is 0 and cannot be tested as a bit, so read-only is what remains when neither write
  // bit is set.
  switch (oflag & (_O_WRONLY | _O_RDWR)) {
    case _O_WRONLY:
      flags |= O_WRONLY;
      break;
    case _O_RDWR:
      flags |= O_RDWR;
      break;
    default:
      flags |= O_RDONLY;
      break;
  }
  if (oflag & _O_APPEND) flags |= O_APPEND;
  if (oflag & _O_CREAT) flags |= O_CREAT;
  if (oflag & _O_TRUNC) flags |= O_TRUNC;
  if (oflag & _O_EXCL) flags |= O_EXCL;
  mode_t mode = 0;
  if (pmode & _S_IREAD) mode |= S_IRUSR;
  if (pmode & _S_IWRITE) mode |= S_IWUSR;
  int fd;
  // A signal can interrupt an open that blocks, such as one on a FIFO, so EINTR starts it again
  // instead of failing the call.
  do {
    fd = ::open(filename, flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  *pfh = fd;
  return 0;
}

FILE* _fdopen(int fd, const char* mode) { return ::fdopen(fd, mode); }

int _close(int fd) { return ::close(fd); }

BOOL MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags) {
  if (lpExistingFileName == nullptr || lpNewFileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int rc;
  if (dwFlags & MOVEFILE_REPLACE_EXISTING)
    rc = ::rename(lpExistingFileName, lpNewFileName);
  else
    rc = ::renameat2(AT_FDCWD, lpExistingFileName, AT_FDCWD, lpNewFileName, RENAME_NOREPLACE);
  if (rc != 0) {
    if (errno == EEXIST)
      SetLastError(ERROR_ALREADY_EXISTS);
    else
      tw::platform::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  if (dwFlags & MOVEFILE_WRITE_THROUGH) {
    // dirname may write into its argument, so it works on a copy: "a/b.txt" gives "a" and a bare
    // name gives ".". A folder that cannot be opened is skipped and the move still returns TRUE,
    // since the rename has already happened.
    std::string dir(lpNewFileName);
    int dfd = ::open(::dirname(dir.data()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return TRUE;
}

BOOL DeleteFileA(LPCSTR lpFileName) {
  if (lpFileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (::unlink(lpFileName) != 0) {
    tw::platform::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}
