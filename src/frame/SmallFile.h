// Small files for sending: a whole file read into memory and packaged as three send buffers
// (head, file, tail).
#pragma once

#include "Tarnwell.h"
#include "platform/Platform.h"

#include <memory>

// The largest file ReadSmallFile reads, whatever maximum the caller asks for.
#define TW_SMALL_FILE_READ_LIMIT 0x400000u
// Head, file and tail of a small-file package together.
#define TW_SMALL_FILE_PACKAGE_LIMIT 0x3FFFFFu

// The bytes of a file read by ReadSmallFile. They are a private copy: a file changed or truncated
// after the read does not affect them. Keep the object alive while a package points into it.
class CSmallFile {
 public:
  CSmallFile() = default;
  CSmallFile(const CSmallFile&) = delete;
  CSmallFile& operator=(const CSmallFile&) = delete;

  const BYTE* GetData() const { return m_pData.get(); }
  DWORD GetSize() const { return m_dwSize; }
  BOOL IsEmpty() const { return m_dwSize == 0; }
  void Release() {
    m_pData.reset();
    m_dwSize = 0;
  }

 private:
  friend HRESULT ReadSmallFile(LPCSTR lpszFileName, CSmallFile& file, DWORD dwMaxFileSize);
  std::unique_ptr<BYTE[]> m_pData;
  DWORD m_dwSize = 0;
};

// Reads a whole regular file of 1 to dwMaxFileSize bytes (at most TW_SMALL_FILE_READ_LIMIT) into file.
// HRESULTs of Win32 codes: an empty file ERROR_FILE_INVALID, a larger one ERROR_FILE_TOO_LARGE, a
// directory or other non-regular file ERROR_ACCESS_DENIED, a file that shrinks while it is read
// ERROR_HANDLE_EOF, a failed open or read its own code. On failure file is left empty.
HRESULT ReadSmallFile(LPCSTR lpszFileName, CSmallFile& file, DWORD dwMaxFileSize);

// Reads the file for sending between an optional head and tail: szBuf[0] the head (or empty), [1] the
// file's bytes in file, [2] the tail (or empty). The file may hold at most 0x3FFFFF bytes minus the
// head and tail lengths; when head and tail alone reach past that the result is ERROR_FILE_TOO_LARGE.
// On failure szBuf is left as it was. Callers turn a failed HRESULT into the last error by taking its
// low 16 bits.
HRESULT MakeSmallFilePackage(LPCSTR lpszFileName, CSmallFile& file, WSABUF szBuf[3], const WSABUF* pHead = nullptr,
                             const WSABUF* pTail = nullptr);
