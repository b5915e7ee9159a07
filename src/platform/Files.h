// Files: CAtlFile (a file opened by name), CAtlFileMapping (a file's contents in memory), the shell's
// path tests, and the small string helpers of the shell and kernel libraries.
//
// A CAtlFile owns a file descriptor, not a kernel-object HANDLE: it is used only through its members
// and through CAtlFileMapping. A "mapping" is a private heap copy of the file read when MapFile is
// called, so a file that shrinks or vanishes later cannot fault the process; a file that shrinks while
// it is read makes MapFile fail with ERROR_HANDLE_EOF.
#pragma once

#include <memory>

#include "platform/WinTypes.h"
#include "platform/WinError.h"

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u

#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004

#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000
#define FILE_FLAG_OVERLAPPED 0x40000000

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

#define INVALID_FILE_SIZE 0xFFFFFFFFu

#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#define PAGE_WRITECOPY 0x08

#define FILE_MAP_COPY 0x0001
#define FILE_MAP_WRITE 0x0002
#define FILE_MAP_READ 0x0004

// A file opened by name. Results are HRESULTs built from the Win32 code, which is also left as the
// thread's last error.
class CAtlFile {
 public:
  CAtlFile() = default;
  ~CAtlFile() { Close(); }
  CAtlFile(const CAtlFile&) = delete;
  CAtlFile& operator=(const CAtlFile&) = delete;
  CAtlFile(CAtlFile&& other) noexcept;
  CAtlFile& operator=(CAtlFile&& other) noexcept;

  // Opens or creates the file. Access is GENERIC_READ and/or GENERIC_WRITE; the share mode, the
  // attributes and flags, the security attributes and the template are accepted and not used. A
  // directory or any other non-regular file gives ERROR_ACCESS_DENIED. An open file is closed first.
  HRESULT Create(LPCSTR szFilename, DWORD dwDesiredAccess, DWORD dwShareMode, DWORD dwCreationDisposition,
                 DWORD dwFlagsAndAttributes = FILE_ATTRIBUTE_NORMAL, LPSECURITY_ATTRIBUTES lpsa = nullptr,
                 HANDLE hTemplateFile = nullptr);
  // Reads exactly nBufSize bytes, or fails with ERROR_HANDLE_EOF when the file ends first.
  HRESULT Read(LPVOID pBuffer, DWORD nBufSize);
  // Reads up to nBufSize bytes; at the end of the file it succeeds with 0 bytes.
  HRESULT Read(LPVOID pBuffer, DWORD nBufSize, DWORD& nBytesRead);
  HRESULT Write(LPCVOID pBuffer, DWORD nBufSize, DWORD* pnBytesWritten = nullptr);
  // Moves the file position; a position before the start gives ERROR_NEGATIVE_SEEK.
  HRESULT Seek(LONGLONG nOffset, DWORD dwFrom = FILE_CURRENT);
  HRESULT GetPosition(ULONGLONG& nPos) const;
  HRESULT GetSize(ULONGLONG& nLen) const;
  HRESULT SetSize(ULONGLONG nNewLen);
  HRESULT Flush();
  void Close();
  bool IsOpen() const { return m_fd >= 0; }

 private:
  friend class CAtlFileMappingBase;
  int m_fd = -1;
  bool m_read = false;
  bool m_write = false;
};

// A file's contents in memory, read when MapFile is called.
class CAtlFileMappingBase {
 public:
  CAtlFileMappingBase() = default;
  ~CAtlFileMappingBase() = default;
  CAtlFileMappingBase(const CAtlFileMappingBase&) = delete;
  CAtlFileMappingBase& operator=(const CAtlFileMappingBase&) = delete;

  // Takes nMappingSize bytes of the file from nOffset (0: up to the end of the file). Read-only and
  // copy-on-write views only (PAGE_READONLY or PAGE_WRITECOPY; FILE_MAP_READ or FILE_MAP_COPY);
  // others give ERROR_NOT_SUPPORTED. An empty file with size 0 gives ERROR_FILE_INVALID; a file
  // shorter than the view, also one that shrinks while it is read, ERROR_HANDLE_EOF. The file's
  // position does not change.
  HRESULT MapFile(const CAtlFile& file, SIZE_T nMappingSize = 0, ULONGLONG nOffset = 0,
                  DWORD dwMappingProtection = PAGE_READONLY, DWORD dwViewDesiredAccess = FILE_MAP_READ);
  HRESULT Unmap();
  void* GetData() const { return m_data.get(); }
  SIZE_T GetMappingSize() const { return m_size; }

 private:
  std::unique_ptr<char[]> m_data;
  SIZE_T m_size = 0;
};

template <typename T = char>
class CAtlFileMapping : public CAtlFileMappingBase {
 public:
  operator T*() const { return reinterpret_cast<T*>(GetData()); }  // NOLINT: implicit as in ATL
};

// TRUE when the path names an existing file or directory; otherwise FALSE with the reason as the
// thread's last error.
BOOL PathFileExistsA(LPCSTR pszPath);
// FILE_ATTRIBUTE_DIRECTORY when the path names a directory, otherwise FALSE.
BOOL PathIsDirectoryA(LPCSTR pszPath);
// The first occurrence of the byte wMatch in the string, or null (also for wMatch 0 or a null string).
const char* StrChrA(const char* pszStart, WORD wMatch);
char* StrChrA(char* pszStart, WORD wMatch);

// String length (0 for null), and comparisons that give -1, 0 or 1 (a null string sorts first).
// lstrcmpiA ignores the case of ASCII letters; both order by unsigned bytes.
int lstrlenA(LPCSTR lpString);
int lstrcmpA(LPCSTR lpString1, LPCSTR lpString2);
int lstrcmpiA(LPCSTR lpString1, LPCSTR lpString2);
