// Millisecond time gaps, pauses that last their full time, and waits that keep the calling
// thread's window messages flowing.
#pragma once

#include "common/Event.h"
#include "platform/Interlocked.h"
#include "platform/Kernel.h"
#include "platform/Time.h"
#include "platform/WinTypes.h"

namespace tw {

// The process-wide pause event: auto-reset, never set; pauses wait on it for their full time.
extern CEventObj g_evWaitFor;

inline DWORD CurrentMillis32() { return ::timeGetTime(); }
// End minus start in 32-bit unsigned arithmetic, so a wrap of the tick in between is harmless.
inline DWORD ElapsedMillis32(DWORD dwStart, DWORD dwEnd = 0) {
  if (dwEnd == 0) dwEnd = ::timeGetTime();
  return dwEnd - dwStart;
}
inline ULONGLONG ElapsedMillis64(ULONGLONG ullStart, ULONGLONG ullEnd = 0) {
  if (ullEnd == 0) ullEnd = ::GetTickCount64();
  return ullEnd - ullStart;
}

BOOL PauseMillis(DWORD dwMilliseconds);
BOOL PauseMillisPumping(DWORD dwMilliseconds, DWORD dwWakeMask = QS_ALLINPUT);
// TRUE when the handle is signalled; a time-out gives FALSE with ERROR_TIMEOUT.
BOOL WaitHandlePumping(HANDLE hHandle, DWORD dwMilliseconds, BOOL bWaitAll, DWORD dwWakeMask);
BOOL WaitHandlePumping(HANDLE hHandle, DWORD dwMilliseconds, DWORD dwWakeMask = QS_ALLINPUT);
DWORD WaitHandlesPumping(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds, BOOL bWaitAll,
                         DWORD dwWakeMask = QS_ALLINPUT);
BOOL PeekMessageLoop(BOOL bDispatchQuitMsg = TRUE);

void WaitCounterDownTo(volatile LONG* plCounter, LONG lFloor, DWORD dwInterval = 10);
inline void WaitCounterDown(volatile LONG* plCounter, DWORD dwInterval = 10) {
  WaitCounterDownTo(plCounter, 0, dwInterval);
}
void WaitCounterDownToPumping(volatile LONG* plCounter, LONG lFloor, DWORD dwInterval = 10);
inline void WaitCounterDownPumping(volatile LONG* plCounter, DWORD dwInterval = 10) {
  WaitCounterDownToPumping(plCounter, 0, dwInterval);
}

}  // namespace tw
