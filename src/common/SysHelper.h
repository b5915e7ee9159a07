// System information, small text and error helpers, string hash functors and the process-exit
// helpers.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/Atl.h"
#include "platform/AtlString.h"
#include "platform/Kernel.h"
#include "platform/LastError.h"
#include "platform/WinTypes.h"

namespace tw {

DWORD GetProcessorCount();
DWORD GetSystemPageSize();
void GetNativeSysInfo(SYSTEM_INFO* pInfo);
// min(2 x processors + 2, 512), computed on first use.
DWORD DefaultWorkerThreadCount();
DWORD DefaultPageSize();
// The worker count for a given processor count.
constexpr DWORD WorkerThreadCountFor(DWORD dwProcessors) {
  return 2 * dwProcessors + 2 < 512 ? 2 * dwProcessors + 2 : 512;
}

inline BOOL IsStrEmptyA(LPCSTR lpsz) { return lpsz == nullptr || lpsz[0] == 0; }
inline BOOL IsStrNotEmptyA(LPCSTR lpsz) { return !IsStrEmptyA(lpsz); }
inline int LastErrorOrDefault(int iDefault) {
  DWORD dwCode = ::GetLastError();
  return dwCode != 0 ? static_cast<int>(dwCode) : iDefault;
}

// Deletes the object behind every non-null mapped pointer, then clears the map.
template <class M>
void ClearMapOfPointers(M& map) {
  for (auto& kv : map)
    if (kv.second != nullptr) delete kv.second;
  map.clear();
}
template <class M>
void ClearPtrMap(M& map) {
  ClearMapOfPointers(map);
}

namespace common_detail {

inline uint64_t Fnv1a64(const char* psz) {
  uint64_t h = 0xCBF29CE484222325ULL;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(psz); *p; ++p) {
    h ^= *p;
    h *= 0x100000001B3ULL;
  }
  return h;
}

inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace common_detail

struct TCStringHash {
  size_t operator()(const CStringA& str) const {
    return static_cast<size_t>(tw::common_detail::Fnv1a64(str.GetString()));
  }
};
struct TCStringEqual {
  bool operator()(const CStringA& a, const CStringA& b) const { return std::strcmp(a.GetString(), b.GetString()) == 0; }
};

// FNV-1 order (multiply, then XOR) with the 32-bit basis and prime in 64-bit arithmetic, over the
// bytes folded to ASCII lower case and widened with their sign.
struct TCStringHashNoCase {
  size_t operator()(const CStringA& str) const { return static_cast<size_t>(Hash(str.GetString())); }
  static uint64_t Hash(const char* psz) {
    uint64_t h = 0x811C9DC5ULL;
    for (const char* p = psz; *p; ++p) {
      signed char c = static_cast<signed char>(tw::common_detail::AsciiLower(*p));
      h = (h * 0x01000193ULL) ^ static_cast<uint64_t>(static_cast<int64_t>(c));
    }
    return h;
  }
};
// Equal when the texts match with ASCII letters folded, so equal keys always hash equally.
struct TCStringEqualNoCase {
  bool operator()(const CStringA& a, const CStringA& b) const {
    const char* p = a.GetString();
    const char* q = b.GetString();
    for (; *p && *q; ++p, ++q)
      if (tw::common_detail::AsciiLower(*p) != tw::common_detail::AsciiLower(*q)) return false;
    return *p == *q;
  }
};

struct TCharPtrHash {
  size_t operator()(const char* psz) const { return static_cast<size_t>(tw::common_detail::Fnv1a64(psz)); }
};
struct TCharPtrEqual {
  bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) == 0; }
};

// Writes a diagnostic line to the standard error stream and ends the process. A negative error
// code is taken from GetLastError, any other is stored with SetLastError. The prefix is written
// into the caller's buffer of iPrefixSize bytes (a buffer of 86 bytes on the stack when null).
[[noreturn]] void AbortWithTrace(int iErrorCode, LPCSTR lpszSubject = nullptr, int iLine = 0, LPCSTR lpszDesc = nullptr,
                                 LPSTR lpszPrefix = nullptr, int iPrefixSize = 86);
[[noreturn]] void ExitProcessWithTrace(int iExitCode, int iErrorCode, LPCSTR lpszSubject = nullptr, int iLine = 0,
                                       LPCSTR lpszDesc = nullptr, LPSTR lpszPrefix = nullptr, int iPrefixSize = 86);
[[noreturn]] void QuickExitWithTrace(int iExitCode, int iErrorCode, LPCSTR lpszSubject = nullptr, int iLine = 0,
                                     LPCSTR lpszDesc = nullptr, LPSTR lpszPrefix = nullptr, int iPrefixSize = 86);

namespace common_detail {
// Formats the diagnostic line ExitWithTrace writes (without ending anything); returns the number
// of characters written into the output buffer.
int FormatExitTrace(char* pszOut, size_t nOut, const char* pszRoutine, bool bWithExitCode, int iExitCode,
                    int iErrorCode, LPCSTR lpszSubject, int iLine, LPCSTR lpszDesc, LPSTR lpszPrefix, int iPrefixSize);
}  // namespace common_detail

}  // namespace tw
