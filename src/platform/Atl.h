// The ATL basics: the library's exception, assertions and debug traces.
#pragma once

#include <cstdarg>

#include "platform/WinTypes.h"
#include "platform/WinError.h"
#include "platform/FormatArg.h"

// The exception the library raises for failures that must not happen in a correct environment.
class __attribute__((visibility("default"))) CAtlException {
 public:
  CAtlException() noexcept : m_hr(E_FAIL) {}
  CAtlException(HRESULT hr) noexcept : m_hr(hr) {}  // NOLINT: converts like the original
  operator HRESULT() const noexcept { return m_hr; }

  HRESULT m_hr;
};

[[noreturn]] void AtlThrow(HRESULT hr);
// Throws the thread's last error as an HRESULT (E_FAIL when no error is set).
[[noreturn]] void AtlThrowLastWin32();

// Writes the text to the debug output (stderr in builds with debug checks, nowhere otherwise).
void OutputDebugStringA(LPCSTR lpOutputString);
void DebugBreak();

namespace tw::platform {

// Formats like printf after rewriting the size prefixes %I, %I32 and %I64 (e.g. "%Iu" prints a
// size_t) and writes the text to the debug output.
void TraceV(const char* format, va_list args);
void Trace(const char* format, ...);
// The rewritten format (exposed for tests).
void RewriteSizePrefixes(const char* format, char* out, size_t outSize);
// Prints the failed assertion and aborts the process.
[[noreturn]] void AssertionFailed(const char* expr, const char* file, int line);
// Passes each argument as printf takes it (a CStringA as its text), then traces.
template <class... Args>
inline void TraceArgs(const char* format, const Args&... args) {
  Trace(format, FormatArg(args)...);
}

}  // namespace tw::platform

#if defined(TW_DEBUG_CHECKS)
#define ATLASSERT(expr) ((expr) ? static_cast<void>(0) : ::tw::platform::AssertionFailed(#expr, __FILE__, __LINE__))
#define VERIFY(expr) ATLASSERT(expr)
#define ATLVERIFY(expr) ATLASSERT(expr)
// Traces use the Windows size prefixes, so the compiler's printf check does not apply to them.
#define TRACE(...) ::tw::platform::TraceArgs(__VA_ARGS__)
#else
#define ATLASSERT(expr) static_cast<void>(sizeof(!(expr)))
#define VERIFY(expr) static_cast<void>(expr)
#define ATLVERIFY(expr) static_cast<void>(expr)
// The arguments are checked as in builds with traces (a CStringA passes as its text) and never
// evaluated.
#define TRACE(...)                                     \
  do {                                                 \
    if (false) ::tw::platform::TraceArgs(__VA_ARGS__); \
  } while (0)
#endif
#define ASSERT(expr) ATLASSERT(expr)
#define ATLTRACE(...) TRACE(__VA_ARGS__)
// Checked in every build: a false condition is traced and throws CAtlException(E_FAIL).
#define ATLENSURE(expr)                                                \
  do {                                                                 \
    if (!(expr)) {                                                     \
      TRACE("%s(%d): ENSURE failed: %s\n", __FILE__, __LINE__, #expr); \
      AtlThrow(E_FAIL);                                                \
    }                                                                  \
  } while (0)
#define ENSURE(expr) ATLENSURE(expr)
