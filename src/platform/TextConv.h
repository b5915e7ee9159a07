// Conversions between 16-bit text (UTF-16) and multi-byte text in a code page.
//
// UTF-8 is converted here by hand; the ANSI code page (CP_ACP, also CP_THREAD_ACP and CP_OEMCP) is
// UTF-8 on this platform. Other code pages (936 GBK, 54936 GB18030, 950, 932, 949, 125x, 20127 ASCII,
// 2859x ISO-8859, KOI8, a few OEM pages) go through the C library's iconv.
#pragma once

#include "platform/WinTypes.h"
#include "platform/WinError.h"

using LPCCH = const CHAR*;
using LPCWCH = const WCHAR*;

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_MACCP 2
#define CP_THREAD_ACP 3
#define CP_UTF7 65000
#define CP_UTF8 65001

#define MB_PRECOMPOSED 0x00000001
#define MB_COMPOSITE 0x00000002
#define MB_USEGLYPHCHARS 0x00000004
#define MB_ERR_INVALID_CHARS 0x00000008

#define WC_DISCARDNS 0x00000010
#define WC_SEPCHARS 0x00000020
#define WC_DEFAULTCHAR 0x00000040
#define WC_ERR_INVALID_CHARS 0x00000080
#define WC_COMPOSITECHECK 0x00000200
#define WC_NO_BEST_FIT_CHARS 0x00000400

// Multi-byte text to UTF-16. cbMultiByte -1 converts up to and including the terminating NUL;
// cchWideChar 0 only returns the count needed. Returns the count written (or needed), or 0 with
// the thread's last error: ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_PARAMETER, ERROR_INVALID_FLAGS,
// or ERROR_NO_UNICODE_TRANSLATION (invalid input under MB_ERR_INVALID_CHARS; without that flag
// invalid input becomes U+FFFD).
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr,
                        int cchWideChar);

// UTF-16 to multi-byte text, with the same counting rules. For UTF-8 an unpaired surrogate becomes
// U+FFFD (or fails under WC_ERR_INVALID_CHARS) and lpDefaultChar/lpUsedDefaultChar must be null; for
// other code pages a character the page lacks becomes the first byte of lpDefaultChar ('?' when null)
// and sets *lpUsedDefaultChar.
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                        int cbMultiByte, LPCCH lpDefaultChar, LPBOOL lpUsedDefaultChar);

// The ANSI code page: CP_UTF8 here.
UINT GetACP();
// TRUE for CP_UTF8 and the code pages that iconv provides on this machine.
BOOL IsValidCodePage(UINT CodePage);
