// Small files for sending: a whole file taken into memory and packaged as three send buffers
// (head, file, tail).
#pragma once

#include "Tarnwell.h"
#include "platform/Platform.h"
#include "platform/Files.h"

namespace tw {

// The largest file ReadSmallFile takes, whatever maximum the caller asks for.
#define TW_SMALL_FILE_READ_LIMIT 0x400000u
// Head, file and tail of a small-file package together.
#define TW_SMALL_FILE_PACKAGE_LIMIT 0x3FFFFFu

// Opens the file for reading and takes the whole of it into fmap when it holds 1 to dwMaxFileSize
// bytes (at most TW_SMALL_FILE_READ_LIMIT). The bytes are a private copy: a file changed or truncated
// afterwards does not affect them. HRESULTs of Win32 codes: an empty file ERROR_FILE_INVALID, a larger
// one ERROR_FILE_TOO_LARGE, a directory or other non-regular file ERROR_ACCESS_DENIED, a file that
// shrinks while it is read ERROR_HANDLE_EOF, a failed open or size query its own code.
HRESULT ReadSmallFile(LPCSTR lpszFileName, CAtlFile& file, CAtlFileMapping<>& fmap, DWORD dwMaxFileSize);

// Takes the file for sending between an optional head and tail: szBuf[0] the head (or empty), [1] the
// file's bytes (held by fmap, which must outlive the send), [2] the tail (or empty). The file may hold
// at most 0x3FFFFF bytes minus the head and tail lengths; when head and tail alone reach past that the
// result is ERROR_FILE_TOO_LARGE. On failure szBuf is left as it was. Callers turn a failed HRESULT
// into the last error by taking its low 16 bits.
HRESULT MakeSmallFilePackage(LPCSTR lpszFileName, CAtlFile& file, CAtlFileMapping<>& fmap, WSABUF szBuf[3],
                             const WSABUF* pHead = nullptr, const WSABUF* pTail = nullptr);

// Packages the file as above and hands the three buffers to fnSend (const WSABUF*, int) -> BOOL while
// the file's bytes are held; a failed package sets its Win32 code as the last error and sends nothing.
template <class FnSend>
BOOL SendSmallFilePackage(LPCSTR lpszFileName, const WSABUF* pHead, const WSABUF* pTail, FnSend&& fnSend) {
  CAtlFile file;
  CAtlFileMapping<> fmap;
  WSABUF szBuf[3];
  HRESULT hr = MakeSmallFilePackage(lpszFileName, file, fmap, szBuf, pHead, pTail);
  if (hr < 0) {
    ::SetLastError(static_cast<DWORD>(hr) & 0xFFFF);
    return FALSE;
  }
  return fnSend(szBuf, 3);
}

}  // namespace tw
