// What text may stand where in an HTTP/1.x message, so text from outside cannot split one.
#pragma once

#include <cstring>

#include "platform/WinTypes.h"

namespace tw::http {

// An RFC 9110 token: one or more of the letters, digits and !#$%&'*+-.^_`|~.
inline BOOL IsHttpToken(LPCSTR lpszText) {
  if (lpszText == nullptr || *lpszText == '\0') return FALSE;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(lpszText); *p; ++p) {
    const unsigned char c = *p;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if (std::strchr("!#$%&'*+-.^_`|~", c) == nullptr) return FALSE;
  }
  return TRUE;
}

// A header value, reason phrase or cookie value: no CR, LF or NUL (a C string holds no NUL).
inline BOOL IsHttpFieldValue(LPCSTR lpszText) {
  return lpszText == nullptr || std::strpbrk(lpszText, "\r\n") == nullptr ? TRUE : FALSE;
}

// A request target: no space and no control character.
inline BOOL IsHttpRequestTarget(LPCSTR lpszText) {
  if (lpszText == nullptr) return TRUE;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(lpszText); *p; ++p)
    if (*p <= 0x20 || *p == 0x7F) return FALSE;
  return TRUE;
}

}  // namespace tw::http
