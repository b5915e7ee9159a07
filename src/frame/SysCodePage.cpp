/*
 * Converts text between UTF-16 and a multi-byte code page, and between GBK and UTF-8 by way of
 * UTF-16. Two Ex functions do the real work, one per direction; the GBK and UTF-8 forms only fix
 * the code page, and the short forms pass -1 as length. Each conversion measures first and writes
 * second, so a destination that is too small is left untouched. Nothing is shared between calls.
 */
#include "frame/SysCodePage.h"

#include <memory>
#include <new>

namespace tw {

namespace frame {

// A source length of 0 makes the API fail, so an empty counted source yields FALSE with 0, whereas
// an empty string passed with -1 converts to its terminator alone.
BOOL CodePageToUnicodeEx(UINT uiCodePage, const char szSrc[], int iSrcLength, WCHAR szDest[], int& riDestLength) {
  const int n = ::MultiByteToWideChar(uiCodePage, 0, szSrc, iSrcLength, nullptr, 0);
  // Passing a null destination is therefore the size query. For "abc" with length -1, n is 4; a
  // capacity of 3 returns FALSE with riDestLength 4.
  if (n == 0 || szDest == nullptr || riDestLength <= 0 || riDestLength < n) {
    riDestLength = n;
    return FALSE;
  }
  // With an explicit length no terminator is added unless the source range contains one.
  const int rs = ::MultiByteToWideChar(uiCodePage, 0, szSrc, iSrcLength, szDest, n);
  riDestLength = rs;
  return rs != 0 ? TRUE : FALSE;
}

BOOL CodePageToUnicode(UINT uiCodePage, const char szSrc[], WCHAR szDest[], int& riDestLength) {
  return CodePageToUnicodeEx(uiCodePage, szSrc, -1, szDest, riDestLength);
}

BOOL UnicodeToCodePageEx(UINT uiCodePage, const WCHAR szSrc[], int iSrcLength, char szDest[], int& riDestLength) {
  // Both default-character arguments stay null because the API demands it for CP_UTF8, which also
  // comes through here.
  const int n = ::WideCharToMultiByte(uiCodePage, 0, szSrc, iSrcLength, nullptr, 0, nullptr, nullptr);
  if (n == 0 || szDest == nullptr || riDestLength <= 0 || riDestLength < n) {
    riDestLength = n;
    return FALSE;
  }
  const int rs = ::WideCharToMultiByte(uiCodePage, 0, szSrc, iSrcLength, szDest, n, nullptr, nullptr);
  riDestLength = rs;
  return rs != 0 ? TRUE : FALSE;
}

BOOL UnicodeToCodePage(UINT uiCodePage, const WCHAR szSrc[], char szDest[], int& riDestLength) {
  return UnicodeToCodePageEx(uiCodePage, szSrc, -1, szDest, riDestLength);
}

BOOL GbkToUnicodeEx(const char szSrc[], int iSrcLength, WCHAR szDest[], int& riDestLength) {
  return CodePageToUnicodeEx(kGbkCodePage, szSrc, iSrcLength, szDest, riDestLength);
}
BOOL GbkToUnicode(const char szSrc[], WCHAR szDest[], int& riDestLength) {
  return GbkToUnicodeEx(szSrc, -1, szDest, riDestLength);
}
BOOL UnicodeToGbkEx(const WCHAR szSrc[], int iSrcLength, char szDest[], int& riDestLength) {
  return UnicodeToCodePageEx(kGbkCodePage, szSrc, iSrcLength, szDest, riDestLength);
}
BOOL UnicodeToGbk(const WCHAR szSrc[], char szDest[], int& riDestLength) {
  return UnicodeToGbkEx(szSrc, -1, szDest, riDestLength);
}

BOOL Utf8ToUnicodeEx(const char szSrc[], int iSrcLength, WCHAR szDest[], int& riDestLength) {
  return CodePageToUnicodeEx(CP_UTF8, szSrc, iSrcLength, szDest, riDestLength);
}
BOOL Utf8ToUnicode(const char szSrc[], WCHAR szDest[], int& riDestLength) {
  return Utf8ToUnicodeEx(szSrc, -1, szDest, riDestLength);
}
BOOL UnicodeToUtf8Ex(const WCHAR szSrc[], int iSrcLength, char szDest[], int& riDestLength) {
  return UnicodeToCodePageEx(CP_UTF8, szSrc, iSrcLength, szDest, riDestLength);
}
BOOL UnicodeToUtf8(const WCHAR szSrc[], char szDest[], int& riDestLength) {
  return UnicodeToUtf8Ex(szSrc, -1, szDest, riDestLength);
}

namespace {

// Multi-byte text in one code page to another, through UTF-16.
BOOL Transcode(UINT uiFrom, UINT uiTo, const char szSrc[], int iSrcLength, char szDest[], int& riDestLength) {
  int n = 0;
  // This returns FALSE even when it works, as there is no destination; only n tells the outcome.
  CodePageToUnicodeEx(uiFrom, szSrc, iSrcLength, nullptr, n);
  if (n == 0) {
    riDestLength = 0;
    return FALSE;
  }
  std::unique_ptr<WCHAR[]> wide(new (std::nothrow) WCHAR[static_cast<size_t>(n)]);
  if (!wide) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    riDestLength = 0;
    return FALSE;
  }
  int w = n;
  if (!CodePageToUnicodeEx(uiFrom, szSrc, iSrcLength, wide.get(), w)) {
    riDestLength = 0;
    return FALSE;
  }
  // Passing w, not iSrcLength, matters because the units differ: a three-byte UTF-8 Chinese
  // character plus its 0 gives w = 2, then 3 bytes of GBK. riDestLength still holds the caller's
  // capacity here.
  return UnicodeToCodePageEx(uiTo, wide.get(), w, szDest, riDestLength);
}

}  // namespace

// Even a size query allocates and fills the UTF-16 buffer, since the final size is measured from
// it.
BOOL GbkToUtf8Ex(const char szSrc[], int iSrcLength, char szDest[], int& riDestLength) {
  return Transcode(kGbkCodePage, CP_UTF8, szSrc, iSrcLength, szDest, riDestLength);
}
BOOL GbkToUtf8(const char szSrc[], char szDest[], int& riDestLength) {
  return GbkToUtf8Ex(szSrc, -1, szDest, riDestLength);
}
BOOL Utf8ToGbkEx(const char szSrc[], int iSrcLength, char szDest[], int& riDestLength) {
  return Transcode(CP_UTF8, kGbkCodePage, szSrc, iSrcLength, szDest, riDestLength);
}
BOOL Utf8ToGbk(const char szSrc[], char szDest[], int& riDestLength) {
  return Utf8ToGbkEx(szSrc, -1, szDest, riDestLength);
}

}  // namespace frame

}  // namespace tw
