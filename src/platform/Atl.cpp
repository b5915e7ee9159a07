#include "platform/Atl.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/LastError.h"

void AtlThrow(HRESULT hr) { throw CAtlException(hr); }

void AtlThrowLastWin32() {
  DWORD err = GetLastError();
  AtlThrow(err == 0 ? E_FAIL : HRESULT_FROM_WIN32(err));
}

void OutputDebugStringA(LPCSTR lpOutputString) {
#if defined(TW_DEBUG_CHECKS)
  if (lpOutputString != nullptr) std::fputs(lpOutputString, stderr);
#else
  (void)lpOutputString;
#endif
}

void DebugBreak() { std::raise(SIGTRAP); }

namespace tw::platform {

void RewriteSizePrefixes(const char* format, char* out, size_t outSize) {
  if (outSize == 0) return;
  size_t o = 0;
  auto put = [&](char c) {
    if (o + 1 < outSize) out[o++] = c;
  };
  for (const char* p = format; *p != '\0'; ++p) {
    put(*p);
    if (*p != '%') continue;
    ++p;
    if (*p == '%') {
      put('%');
      continue;
    }
    // Flags, width and precision pass unchanged.
    while (*p != '\0' && std::strchr("-+ #0123456789.*", *p) != nullptr) put(*p++);
    if (*p == 'I') {
      if (p[1] == '6' && p[2] == '4') {
        put('l');
        put('l');
        p += 3;
      } else if (p[1] == '3' && p[2] == '2') {
        p += 3;
      } else {
        put('z');
        ++p;
      }
    }
    if (*p == '\0') break;
    put(*p);
  }
  out[o] = '\0';
}

void TraceV(const char* format, va_list args) {
#if defined(TW_DEBUG_CHECKS)
  if (format == nullptr) return;
  char rewritten[1024];
  RewriteSizePrefixes(format, rewritten, sizeof(rewritten));
  char text[2048];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::vsnprintf(text, sizeof(text), rewritten, args);
#pragma GCC diagnostic pop
  OutputDebugStringA(text);
#else
  (void)format;
  (void)args;
#endif
}

void Trace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  TraceV(format, args);
  va_end(args);
}

void AssertionFailed(const char* expr, const char* file, int line) {
  std::fprintf(stderr, "%s(%d): Assertion failed: %s\n", file, line, expr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace tw::platform
