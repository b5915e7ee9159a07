/*
 * Turns failures into exceptions or an abort, and carries debug text to stderr. Trace passes its
 * arguments to TraceV, which formats them and hands the text to OutputDebugStringA; without
 * TW_DEBUG_CHECKS these last two do nothing, while AssertionFailed prints and aborts in either
 * build.
 */
#include "platform/Atl.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/AtlString.h"
#include "platform/LastError.h"

void AtlThrow(HRESULT hr) { throw CAtlException(hr); }

void AtlThrowLastWin32() {
  DWORD err = GetLastError();
  // HRESULT_FROM_WIN32(0) is S_OK, so an unset error would be thrown as a success; E_FAIL takes
  // its place.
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
  std::string scratch;
  const char* rewritten = StandardPrintfFormat(format != nullptr ? format : "", scratch);
  // One byte is kept for the terminator: "%Iu items" with outSize 4 gives "%zu".
  size_t n = std::min(std::strlen(rewritten), outSize - 1);
  std::memcpy(out, rewritten, n);
  out[n] = '\0';
}

void TraceV(const char* format, va_list args) {
#if defined(TW_DEBUG_CHECKS)
  constexpr size_t kMaxTraceLength = 2047;  // a longer trace is cut
  if (format == nullptr) return;
  std::string text;
  AppendFormatV(text, format, args);
  if (text.size() > kMaxTraceLength) text.resize(kMaxTraceLength);
  OutputDebugStringA(text.c_str());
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
