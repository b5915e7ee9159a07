// Conversions between UTF-16 and multi-byte text. The Ex forms take the source length in
// characters (-1: up to and including the terminating 0); the short forms pass -1. On entry
// riDestLength holds the destination's capacity in characters. TRUE: riDestLength is the count
// written. FALSE: riDestLength is the count needed, or 0 when the source cannot be converted.
// The Gbk forms convert GBK (code page 936); CP_ACP is UTF-8 on this platform.
#pragma once

#include "platform/Platform.h"

namespace tw {

namespace frame {

constexpr UINT kGbkCodePage = 936;

BOOL CodePageToUnicodeEx(UINT uiCodePage, const char szSrc[], int iSrcLength, WCHAR szDest[], int& riDestLength);
BOOL CodePageToUnicode(UINT uiCodePage, const char szSrc[], WCHAR szDest[], int& riDestLength);
BOOL UnicodeToCodePageEx(UINT uiCodePage, const WCHAR szSrc[], int iSrcLength, char szDest[], int& riDestLength);
BOOL UnicodeToCodePage(UINT uiCodePage, const WCHAR szSrc[], char szDest[], int& riDestLength);

BOOL GbkToUnicodeEx(const char szSrc[], int iSrcLength, WCHAR szDest[], int& riDestLength);
BOOL GbkToUnicode(const char szSrc[], WCHAR szDest[], int& riDestLength);
BOOL UnicodeToGbkEx(const WCHAR szSrc[], int iSrcLength, char szDest[], int& riDestLength);
BOOL UnicodeToGbk(const WCHAR szSrc[], char szDest[], int& riDestLength);

BOOL Utf8ToUnicodeEx(const char szSrc[], int iSrcLength, WCHAR szDest[], int& riDestLength);
BOOL Utf8ToUnicode(const char szSrc[], WCHAR szDest[], int& riDestLength);
BOOL UnicodeToUtf8Ex(const WCHAR szSrc[], int iSrcLength, char szDest[], int& riDestLength);
BOOL UnicodeToUtf8(const WCHAR szSrc[], char szDest[], int& riDestLength);

// Through UTF-16.
BOOL GbkToUtf8Ex(const char szSrc[], int iSrcLength, char szDest[], int& riDestLength);
BOOL GbkToUtf8(const char szSrc[], char szDest[], int& riDestLength);
BOOL Utf8ToGbkEx(const char szSrc[], int iSrcLength, char szDest[], int& riDestLength);
BOOL Utf8ToGbk(const char szSrc[], char szDest[], int& riDestLength);

}  // namespace frame

}  // namespace tw
