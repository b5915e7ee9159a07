/*
 * Implements Win32-style file access on POSIX descriptors, plus path tests and byte-string
 * helpers. Create opens a regular file and records which directions were asked for; Read, Write
 * and SetSize check those flags before touching the descriptor. MapFile borrows the descriptor of
 * an open CAtlFile to fill a heap buffer with positioned reads, after which the file may be closed
 * without affecting the view. Failures of the file members go out through FailWith, so the
 * returned HRESULT and the thread's last error carry the same code.
 */
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "platform/LastError.h"

namespace {

HRESULT FailWith(DWORD code) {
  SetLastError(code);
  return HRESULT_FROM_WIN32(code);
}

HRESULT FailFromErrno(int err) { return FailWith(tw::platform::Win32ErrorFromErrno(err)); }

int CloseDescriptor(int fd) {
  // close is not retried on EINTR: the descriptor is released either way.
  return ::close(fd);
}

// Reads up to n bytes at the given offset (or at the file position when offset < 0), looping over
// short reads; stops early only at the end of the file. Returns the count, or -1 with errno.
ssize_t ReadFully(int fd, char* buf, size_t n, off_t offset) {
  size_t done = 0;
  while (done < n) {
    // pread takes its own offset, which must advance with done: after 3 of 10 bytes at offset 100,
    // the next call asks for 7 bytes at 103.
    ssize_t r = offset < 0 ? ::read(fd, buf + done, n - done)
                           : ::pread(fd, buf + done, n - done, offset + static_cast<off_t>(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

// Whether the directory part of a path names an existing directory (a bare name: the current one).
bool ParentDirectoryExists(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return true;
  // The root must keep its slash: "/a" gives "/", whereas "dir/a" gives "dir".
  std::string dir(path, slash == path ? 1 : static_cast<size_t>(slash - path));
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int FoldAscii(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

int CompareBytes(LPCSTR a, LPCSTR b, bool foldCase) {
  // Two nulls are equal; a single null sorts before any string, even an empty one.
  if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
  const auto* p = reinterpret_cast<const unsigned char*>(a);
  const auto* q = reinterpret_cast<const unsigned char*>(b);
  for (;; ++p, ++q) {
    // Bytes compare unsigned, so 0xE9 sorts after 'z' (233 against 122). Folding to lower case
    // also affects the order: '_' is 95, above 'A' at 65 but below its folded value 97.
    int x = foldCase ? FoldAscii(*p) : *p;
    int y = foldCase ? FoldAscii(*q) : *q;
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
}

}  // namespace

// The source keeps its access flags; its descriptor of -1 is what marks it closed, and the members
// test that first.
CAtlFile::CAtlFile(CAtlFile&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_read(other.m_read), m_write(other.m_write) {}

CAtlFile& CAtlFile::operator=(CAtlFile&& other) noexcept {
  // Without this test a self-move would close the very descriptor it is meant to keep.
  if (this != &other) {
    Close();
    m_fd = std::exchange(other.m_fd, -1);
    m_read = other.m_read;
    m_write = other.m_write;
  }
  return *this;
}

HRESULT CAtlFile::Create(LPCSTR szFilename, DWORD dwDesiredAccess, DWORD /*dwShareMode*/, DWORD dwCreationDisposition,
                         DWORD /*dwFlagsAndAttributes*/, LPSECURITY_ATTRIBUTES /*lpsa*/, HANDLE /*hTemplateFile*/) {
  // Closing first means that a failed Create leaves the object closed, not still on the previous
  // file. The members are set only after the last check has passed.
  Close();
  if (szFilename == nullptr) return FailWith(ERROR_INVALID_PARAMETER);

  const bool read = (dwDesiredAccess & (GENERIC_READ | GENERIC_ALL)) != 0;
  const bool write = (dwDesiredAccess & (GENERIC_WRITE | GENERIC_ALL)) != 0;
  int flags = O_CLOEXEC | O_NONBLOCK;  // non-blocking so that a FIFO cannot hang the open
  flags |= write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY;
  switch (dwCreationDisposition) {
    case CREATE_NEW:
      flags |= O_CREAT | O_EXCL;
      break;
    case CREATE_ALWAYS:
      flags |= O_CREAT | O_TRUNC;
      break;
    case OPEN_EXISTING:
      break;
    case OPEN_ALWAYS:
      flags |= O_CREAT;
      break;
    case TRUNCATE_EXISTING:
      if (!write) return FailWith(ERROR_INVALID_PARAMETER);
      flags |= O_TRUNC;
      break;
    default:
      return FailWith(ERROR_INVALID_PARAMETER);
  }

  // Only regular files are files here: a directory, device, FIFO or socket is refused before it is
  // opened (a truncating open must not touch it) and checked again once it is open.
  struct stat st;
  // A failing stat is not reported here: the name may be about to be created, and otherwise open
  // gives the reason.
  if (::stat(szFilename, &st) == 0 && !S_ISREG(st.st_mode)) return FailWith(ERROR_ACCESS_DENIED);

  int fd;
  do {
    fd = ::open(szFilename, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // ParentDirectoryExists calls stat, which can overwrite errno, so the code is saved first.
    int err = errno;
    if (err == EISDIR) return FailWith(ERROR_ACCESS_DENIED);
    // open gives ENOENT for a missing file and for a missing directory alike. If "d" does not
    // exist, "d/a" gives ERROR_PATH_NOT_FOUND; if it does, the error takes the ordinary errno
    // route.
    if (err == ENOENT && !ParentDirectoryExists(szFilename)) return FailWith(ERROR_PATH_NOT_FOUND);
    return FailFromErrno(err);
  }
  // The name can come to mean another file between stat and open, so the descriptor itself is
  // examined. It must be closed here because m_fd does not own it yet.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    CloseDescriptor(fd);
    return FailWith(ERROR_ACCESS_DENIED);
  }
  int fl = ::fcntl(fd, F_GETFL);
  // Only the open needed the flag; with it removed, later reads and writes run on a blocking
  // descriptor.
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);

  m_fd = fd;
  m_read = read;
  m_write = write;
  SetLastError(ERROR_SUCCESS);
  return S_OK;
}

HRESULT CAtlFile::Read(LPVOID pBuffer, DWORD nBufSize) {
  DWORD got = 0;
  // The three-argument form does the checks and the looping. When the file ends early, the bytes
  // obtained stay in pBuffer and the file position has moved past them.
  HRESULT hr = Read(pBuffer, nBufSize, got);
  if (hr != S_OK) return hr;
  if (got != nBufSize) return FailWith(ERROR_HANDLE_EOF);
  return S_OK;
}

HRESULT CAtlFile::Read(LPVOID pBuffer, DWORD nBufSize, DWORD& nBytesRead) {
  nBytesRead = 0;
  if (m_fd < 0) return FailWith(ERROR_INVALID_HANDLE);
  if (!m_read) return FailWith(ERROR_ACCESS_DENIED);
  // A null buffer is accepted for a zero-size request, which then succeeds with 0 bytes.
  if (pBuffer == nullptr && nBufSize != 0) return FailWith(ERROR_INVALID_PARAMETER);
  ssize_t r = ReadFully(m_fd, static_cast<char*>(pBuffer), nBufSize, -1);
  if (r < 0) return FailFromErrno(errno);
  nBytesRead = static_cast<DWORD>(r);
  return S_OK;
}

HRESULT CAtlFile::Write(LPCVOID pBuffer, DWORD nBufSize, DWORD* pnBytesWritten) {
  if (pnBytesWritten) *pnBytesWritten = 0;
  if (m_fd < 0) return FailWith(ERROR_INVALID_HANDLE);
  if (!m_write) return FailWith(ERROR_ACCESS_DENIED);
  if (pBuffer == nullptr && nBufSize != 0) return FailWith(ERROR_INVALID_PARAMETER);
  const char* p = static_cast<const char*>(pBuffer);
  size_t done = 0;
  while (done < nBufSize) {
    // write may accept fewer bytes than offered, so the rest is offered again. If 4 of 10 bytes
    // went out before an error, the caller gets the failure and a count of 4.
    ssize_t w = ::write(m_fd, p + done, nBufSize - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (pnBytesWritten) *pnBytesWritten = static_cast<DWORD>(done);
      return FailFromErrno(errno);
    }
    done += static_cast<size_t>(w);
  }
  if (pnBytesWritten) *pnBytesWritten = static_cast<DWORD>(done);
  return S_OK;
}

HRESULT CAtlFile::Seek(LONGLONG nOffset, DWORD dwFrom) {
  if (m_fd < 0) return FailWith(ERROR_INVALID_HANDLE);
  int whence;
  switch (dwFrom) {
    case FILE_BEGIN:
      whence = SEEK_SET;
      break;
    case FILE_CURRENT:
      whence = SEEK_CUR;
      break;
    case FILE_END:
      whence = SEEK_END;
      break;
    default:
      return FailWith(ERROR_INVALID_PARAMETER);
  }
  // A target past the end is accepted and does not change the size by itself; a later write there
  // extends the file.
  if (::lseek(m_fd, static_cast<off_t>(nOffset), whence) < 0) {
    // A target before the start of the file is the only EINVAL a valid whence can give.
    return errno == EINVAL ? FailWith(ERROR_NEGATIVE_SEEK) : FailFromErrno(errno);
  }
  return S_OK;
}

HRESULT CAtlFile::GetPosition(ULONGLONG& nPos) const {
  if (m_fd < 0) return FailWith(ERROR_INVALID_HANDLE);
  // Moving by zero from the current position reports it without changing it.
  off_t pos = ::lseek(m_fd, 0, SEEK_CUR);
  if (pos < 0) return FailFromErrno(errno);
  nPos = static_cast<ULONGLONG>(pos);
  return S_OK;
}

HRESULT CAtlFile::GetSize(ULONGLONG& nLen) const {
  if (m_fd < 0) return FailWith(ERROR_INVALID_HANDLE);
  struct stat st;
  if (::fstat(m_fd, &st) != 0) return FailFromErrno(errno);
  nLen = static_cast<ULONGLONG>(st.st_size);
  return S_OK;
}

HRESULT CAtlFile::SetSize(ULONGLONG nNewLen) {
  if (m_fd < 0) return FailWith(ERROR_INVALID_HANDLE);
  if (!m_write) return FailWith(ERROR_ACCESS_DENIED);
  if (::ftruncate(m_fd, static_cast<off_t>(nNewLen)) != 0) return FailFromErrno(errno);
  return S_OK;
}

HRESULT CAtlFile::Flush() {
  if (m_fd < 0) return FailWith(ERROR_INVALID_HANDLE);
  if (::fsync(m_fd) != 0) return FailFromErrno(errno);
  return S_OK;
}

void CAtlFile::Close() {
  if (m_fd >= 0) {
    CloseDescriptor(m_fd);
    m_fd = -1;
  }
  m_read = m_write = false;
}

HRESULT CAtlFileMappingBase::MapFile(const CAtlFile& file, SIZE_T nMappingSize, ULONGLONG nOffset,
                                     DWORD dwMappingProtection, DWORD dwViewDesiredAccess) {
  // The old view goes first, so a failed call leaves no data, and pointers taken from GetData
  // earlier are invalid either way.
  Unmap();
  if (file.m_fd < 0) return FailWith(ERROR_INVALID_HANDLE);
  if (dwMappingProtection != PAGE_READONLY && dwMappingProtection != PAGE_WRITECOPY)
    return FailWith(ERROR_NOT_SUPPORTED);
  if (dwViewDesiredAccess != FILE_MAP_READ && dwViewDesiredAccess != FILE_MAP_COPY)
    return FailWith(ERROR_NOT_SUPPORTED);
  if (!file.m_read) return FailWith(ERROR_ACCESS_DENIED);

  ULONGLONG fileSize = 0;
  HRESULT hr = file.GetSize(fileSize);
  if (hr != S_OK) return hr;
  if (fileSize == 0 && nMappingSize == 0) return FailWith(ERROR_FILE_INVALID);
  ULONGLONG size = nMappingSize;
  // Size 0 asks for the rest of the file: with 100 bytes and offset 30 the view is 70 bytes. The
  // check inside keeps the subtraction from wrapping and also refuses the empty rest at offset
  // 100.
  if (size == 0) {
    if (nOffset >= fileSize) return FailWith(ERROR_HANDLE_EOF);
    size = fileSize - nOffset;
  }
  // Compared by subtraction because nOffset + size could overflow. In a 100-byte file, offset 30
  // with size 80 fails since 80 exceeds 70; the first test keeps fileSize - nOffset from wrapping.
  if (nOffset > fileSize || size > fileSize - nOffset) return FailWith(ERROR_HANDLE_EOF);
  if (size > static_cast<ULONGLONG>(SIZE_MAX) || nOffset > static_cast<ULONGLONG>(INT64_MAX))
    return FailWith(ERROR_NOT_ENOUGH_MEMORY);

  // Left uninitialised, since the read below must fill the whole buffer before the view is
  // published in m_data.
  std::unique_ptr<char[]> data(new (std::nothrow) char[static_cast<size_t>(size)]);
  if (!data) return FailWith(ERROR_NOT_ENOUGH_MEMORY);
  ssize_t got = ReadFully(file.m_fd, data.get(), static_cast<size_t>(size), static_cast<off_t>(nOffset));
  if (got < 0) return FailFromErrno(errno);
  // The file shrank after its size was taken: there is no whole view to give.
  if (static_cast<ULONGLONG>(got) != size) return FailWith(ERROR_HANDLE_EOF);

  m_data = std::move(data);
  m_size = static_cast<SIZE_T>(size);
  SetLastError(ERROR_SUCCESS);
  return S_OK;
}

HRESULT CAtlFileMappingBase::Unmap() {
  m_data.reset();
  m_size = 0;
  return S_OK;
}

BOOL PathFileExistsA(LPCSTR pszPath) {
  if (pszPath == nullptr || *pszPath == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct stat st;
  // stat follows symbolic links, so a dangling link counts as absent. On success the last error is
  // left as it was.
  if (::stat(pszPath, &st) != 0) {
    tw::platform::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

BOOL PathIsDirectoryA(LPCSTR pszPath) {
  if (pszPath == nullptr || *pszPath == '\0') return FALSE;
  struct stat st;
  if (::stat(pszPath, &st) != 0 || !S_ISDIR(st.st_mode)) return FALSE;
  // The value is 0x10, not 1, so callers must test for nonzero and not compare with TRUE.
  return FILE_ATTRIBUTE_DIRECTORY;
}

const char* StrChrA(const char* pszStart, WORD wMatch) {
  // strchr would match the terminator for 0, and the cast would cut a larger value to its low
  // byte, so that 0x141 would find 'A'.
  if (pszStart == nullptr || wMatch == 0 || wMatch > 0xFF) return nullptr;
  return std::strchr(pszStart, static_cast<unsigned char>(wMatch));
}

char* StrChrA(char* pszStart, WORD wMatch) {
  // The inner cast selects the const overload; without it this function would call itself forever.
  return const_cast<char*>(StrChrA(static_cast<const char*>(pszStart), wMatch));
}

int lstrlenA(LPCSTR lpString) { return lpString ? static_cast<int>(std::strlen(lpString)) : 0; }
int lstrcmpA(LPCSTR lpString1, LPCSTR lpString2) { return CompareBytes(lpString1, lpString2, false); }
int lstrcmpiA(LPCSTR lpString1, LPCSTR lpString2) { return CompareBytes(lpString1, lpString2, true); }
