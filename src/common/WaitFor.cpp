/*
 * Pauses and waits by time, handle or counter, in some forms dispatching the thread's window
 * messages meanwhile. Non-zero pauses wait on g_evWaitFor, which is never set, so running into the
 * time-out is their normal end. The pumping waits go through WaitHandlesPumping, which alternates
 * between waiting and emptying the message queue.
 */
#include "common/WaitFor.h"

namespace tw {

BOOL PauseMillis(DWORD dwMilliseconds) {
  if (dwMilliseconds == 0) {
    ::Sleep(0);
    return TRUE;
  }
  return ::WaitForSingleObject(g_evWaitFor.Handle(), dwMilliseconds) == WAIT_TIMEOUT;
}

BOOL PauseMillisPumping(DWORD dwMilliseconds, DWORD dwWakeMask) {
  if (dwMilliseconds == 0) {
    ::Sleep(0);
    return TRUE;
  }
  // The wait gives FALSE on a time-out, so the negation makes a full pause TRUE.
  return !WaitHandlePumping(g_evWaitFor.Handle(), dwMilliseconds, FALSE, dwWakeMask);
}

BOOL WaitHandlePumping(HANDLE hHandle, DWORD dwMilliseconds, BOOL bWaitAll, DWORD dwWakeMask) {
  DWORD rs = WaitHandlesPumping(1, &hHandle, dwMilliseconds, bWaitAll, dwWakeMask);
  if (rs == WAIT_OBJECT_0) return TRUE;
  if (rs == WAIT_TIMEOUT) {
    ::SetLastError(ERROR_TIMEOUT);
    return FALSE;
  }
  if (rs == WAIT_FAILED) return FALSE;
  ATLASSERT(!"WaitHandlesPumping: unexpected result");
  AtlThrow(E_FAIL);
}

BOOL WaitHandlePumping(HANDLE hHandle, DWORD dwMilliseconds, DWORD dwWakeMask) {
  return WaitHandlePumping(hHandle, dwMilliseconds, FALSE, dwWakeMask);
}

DWORD WaitHandlesPumping(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds, BOOL bWaitAll, DWORD dwWakeMask) {
  const bool bInfinite = (dwMilliseconds == INFINITE);
  const DWORD dwStart = bInfinite ? 0 : ::timeGetTime();

  while (true) {
    // Worked out anew on each pass, so that arriving messages do not restart the time-out: of 100
    // ms, 30 spent leave 70.
    DWORD dwRemain = INFINITE;
    if (!bInfinite) {
      // Computed in 64 bits so that time-outs of 2^31 ms and more are not taken as negative.
      LONGLONG llRemain = static_cast<LONGLONG>(dwMilliseconds) - static_cast<LONGLONG>(ElapsedMillis32(dwStart));
      if (llRemain <= 0) return WAIT_TIMEOUT;
      dwRemain = static_cast<DWORD>(llRemain);
    }
    DWORD rs = ::MsgWaitForMultipleObjects(nCount, pHandles, bWaitAll, dwRemain, dwWakeMask);
    // The index just past the handles means that input arrived; any other result goes to the
    // caller.
    if (rs != WAIT_OBJECT_0 + nCount) return rs;
    PeekMessageLoop(TRUE);
  }
}

BOOL PeekMessageLoop(BOOL bDispatchQuitMsg) {
  MSG msg;
  while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    // PM_REMOVE has already taken WM_QUIT off the queue here; messages behind it stay queued.
    if (msg.message == WM_QUIT && !bDispatchQuitMsg) return FALSE;
    ::TranslateMessage(&msg);
    ::DispatchMessageA(&msg);
  }
  return TRUE;
}

void WaitCounterDownTo(volatile LONG* plCounter, LONG lFloor, DWORD dwInterval) {
  while (AtomicLoad(plCounter) > lFloor) PauseMillis(dwInterval);
}

void WaitCounterDownToPumping(volatile LONG* plCounter, LONG lFloor, DWORD dwInterval) {
  while (AtomicLoad(plCounter) > lFloor) PauseMillisPumping(dwInterval);
}

}  // namespace tw
