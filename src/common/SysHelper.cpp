/*
 * Reads the processor count and page size from the system, caches the defaults derived from them,
 * and ends the process with a diagnostic line on stderr. The three exit routines share one path:
 * ResolveErrorCode settles the error code, WriteExitTrace formats the line through FormatExitTrace
 * and writes it, and then each routine ends the process by its own C library call. The code must
 * be settled first, because the formatting and output calls may change the thread's last error.
 */
#include "common/SysHelper.h"

#include <cstdio>
#include <cstdlib>

#include "platform/ErrorText.h"

namespace tw {

void GetNativeSysInfo(SYSTEM_INFO* pInfo) {
  ATLASSERT(pInfo != nullptr);
  ::GetNativeSystemInfo(pInfo);
}

DWORD GetProcessorCount() {
  SYSTEM_INFO si;
  ::GetNativeSystemInfo(&si);
  return si.dwNumberOfProcessors;
}

DWORD GetSystemPageSize() {
  SYSTEM_INFO si;
  ::GetNativeSystemInfo(&si);
  return si.dwPageSize;
}

DWORD DefaultWorkerThreadCount() {
  // Initialised once, on the first call, even when threads race for it. 8 processors give 2 x 8 +
  // 2 = 18; 255 processors already reach the cap of 512.
  static const DWORD s_dwCount = WorkerThreadCountFor(GetProcessorCount());
  return s_dwCount;
}

DWORD DefaultPageSize() {
  static const DWORD s_dwPageSize = GetSystemPageSize();
  return s_dwPageSize;
}

namespace common_detail {

int FormatExitTrace(char* pszOut, size_t nOut, const char* pszRoutine, bool bWithExitCode, int iExitCode,
                    int iErrorCode, LPCSTR lpszSubject, int iLine, LPCSTR lpszDesc, LPSTR lpszPrefix, int iPrefixSize) {
  char szPrefix[86];
  // Without a usable caller buffer the prefix goes to the local one. The size must change together
  // with the pointer, since snprintf cuts the prefix to it.
  if (lpszPrefix == nullptr || iPrefixSize <= 0) {
    lpszPrefix = szPrefix;
    iPrefixSize = sizeof(szPrefix);
  }
  if (bWithExitCode)
    std::snprintf(lpszPrefix, static_cast<size_t>(iPrefixSize), "(#%d, %u) > %s(%d) [%d]",
                  static_cast<int>(::GetCurrentProcessId()), ::GetCurrentThreadId(), pszRoutine, iExitCode, iErrorCode);
  else
    std::snprintf(lpszPrefix, static_cast<size_t>(iPrefixSize), "(#%d, %u) > %s() [%d]",
                  static_cast<int>(::GetCurrentProcessId()), ::GetCurrentThreadId(), pszRoutine, iErrorCode);

  LPCSTR lpszText = tw::platform::SystemErrorText(static_cast<DWORD>(iErrorCode));
  int n;
  if (lpszSubject != nullptr && iLine >= 1)
    n = std::snprintf(pszOut, nOut, "%s : %s\n  => %s (%d) : %s\n", lpszPrefix, lpszText, lpszSubject, iLine,
                      lpszDesc != nullptr ? lpszDesc : "");
  else
    n = std::snprintf(pszOut, nOut, "%s : %s\n", lpszPrefix, lpszText);
  if (n < 0) n = 0;
  // snprintf returns the length the full text would need, so a cut line is counted as what fits:
  // 1500 characters into 1024 bytes give 1023.
  if (nOut > 0 && static_cast<size_t>(n) >= nOut) n = static_cast<int>(nOut - 1);
  return n;
}

namespace {

int ResolveErrorCode(int iErrorCode) {
  if (iErrorCode < 0)
    iErrorCode = static_cast<int>(::GetLastError());
  else
    ::SetLastError(static_cast<DWORD>(iErrorCode));
  return iErrorCode;
}

void WriteExitTrace(const char* pszRoutine, bool bWithExitCode, int iExitCode, int iErrorCode, LPCSTR lpszSubject,
                    int iLine, LPCSTR lpszDesc, LPSTR lpszPrefix, int iPrefixSize) {
  char szLine[1024];
  FormatExitTrace(szLine, sizeof(szLine), pszRoutine, bWithExitCode, iExitCode, iErrorCode, lpszSubject, iLine,
                  lpszDesc, lpszPrefix, iPrefixSize);
  std::fputs(szLine, stderr);
  // abort and _Exit need not flush open streams, so the line is pushed out here.
  std::fflush(stderr);
}

}  // namespace
}  // namespace common_detail

void AbortWithTrace(int iErrorCode, LPCSTR lpszSubject, int iLine, LPCSTR lpszDesc, LPSTR lpszPrefix, int iPrefixSize) {
  using namespace tw::common_detail;
  iErrorCode = ResolveErrorCode(iErrorCode);
  WriteExitTrace("abort", false, 0, iErrorCode, lpszSubject, iLine, lpszDesc, lpszPrefix, iPrefixSize);
  std::abort();
}

void ExitProcessWithTrace(int iExitCode, int iErrorCode, LPCSTR lpszSubject, int iLine, LPCSTR lpszDesc,
                          LPSTR lpszPrefix, int iPrefixSize) {
  using namespace tw::common_detail;
  iErrorCode = ResolveErrorCode(iErrorCode);
  WriteExitTrace("exit", true, iExitCode, iErrorCode, lpszSubject, iLine, lpszDesc, lpszPrefix, iPrefixSize);
  std::exit(iExitCode);
}

void QuickExitWithTrace(int iExitCode, int iErrorCode, LPCSTR lpszSubject, int iLine, LPCSTR lpszDesc, LPSTR lpszPrefix,
                        int iPrefixSize) {
  using namespace tw::common_detail;
  iErrorCode = ResolveErrorCode(iErrorCode);
  WriteExitTrace("_exit", true, iExitCode, iErrorCode, lpszSubject, iLine, lpszDesc, lpszPrefix, iPrefixSize);
  // Ends at once, without the atexit handlers and static destructors that std::exit runs.
  std::_Exit(iExitCode);
}

}  // namespace tw
