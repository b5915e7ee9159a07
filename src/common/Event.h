// Event, waitable timer, timer queue and timer resolution wrappers.
#pragma once

#include "platform/Atl.h"
#include "platform/Kernel.h"
#include "platform/LastError.h"
#include "platform/Time.h"
#include "platform/TimerQueue.h"
#include "platform/WinTypes.h"

namespace tw {

class CEventObj {
 public:
  explicit CEventObj(BOOL bManualReset = FALSE, BOOL bInitialState = FALSE, LPCSTR lpszName = nullptr,
                     LPSECURITY_ATTRIBUTES pSecurity = nullptr)
      : m_hEvent(::CreateEventA(pSecurity, bManualReset, bInitialState, lpszName)) {
    if (!IsValid()) {
      ATLASSERT(!"CreateEventA");
      AtlThrow(E_FAIL);
    }
  }
  ~CEventObj() {
    if (IsValid()) ::CloseHandle(m_hEvent);
  }

  BOOL Set() { return ::SetEvent(m_hEvent); }
  BOOL Reset() { return ::ResetEvent(m_hEvent); }
  // TRUE when signalled; a time-out gives FALSE with WAIT_TIMEOUT as the last error.
  BOOL Wait(DWORD dwMilliseconds = INFINITE) {
    DWORD rs = ::WaitForSingleObject(m_hEvent, dwMilliseconds);
    if (rs == WAIT_OBJECT_0) return TRUE;
    if (rs == WAIT_TIMEOUT) ::SetLastError(WAIT_TIMEOUT);
    return FALSE;
  }
  HANDLE Handle() const { return m_hEvent; }
  operator HANDLE() const { return m_hEvent; }
  BOOL IsValid() const { return m_hEvent != nullptr; }

  CEventObj(const CEventObj&) = delete;
  CEventObj& operator=(const CEventObj&) = delete;

 private:
  HANDLE m_hEvent;
};

class CWaitableTimerObj {
 public:
  explicit CWaitableTimerObj(BOOL bManualReset = FALSE, LPCSTR lpszName = nullptr,
                             LPSECURITY_ATTRIBUTES pSecurity = nullptr)
      : m_hTimer(::CreateWaitableTimerA(pSecurity, bManualReset, lpszName)) {
    if (!IsValid()) {
      ATLASSERT(!"CreateWaitableTimerA");
      AtlThrow(E_FAIL);
    }
  }
  ~CWaitableTimerObj() {
    if (IsValid()) ::CloseHandle(m_hTimer);
  }

  // Without a due time the first expiry is one period from now (a relative time in 100 ns units,
  // computed in 64 bits so that long periods do not overflow).
  BOOL Set(LONG lPeriod, const LARGE_INTEGER* pDueTime = nullptr, BOOL bResume = FALSE,
           PTIMERAPCROUTINE pfnRoutine = nullptr, LPVOID lpArg = nullptr) {
    LARGE_INTEGER liDue;
    if (pDueTime == nullptr) {
      liDue.QuadPart = -static_cast<LONGLONG>(lPeriod) * 10000LL;
      pDueTime = &liDue;
    }
    return ::SetWaitableTimer(m_hTimer, pDueTime, lPeriod, pfnRoutine, lpArg, bResume);
  }
  BOOL Cancel() { return ::CancelWaitableTimer(m_hTimer); }
  HANDLE Handle() const { return m_hTimer; }
  operator HANDLE() const { return m_hTimer; }
  BOOL IsValid() const { return m_hTimer != nullptr; }

  CWaitableTimerObj(const CWaitableTimerObj&) = delete;
  CWaitableTimerObj& operator=(const CWaitableTimerObj&) = delete;

 private:
  HANDLE m_hTimer;
};

class CTimerQueueObj {
 public:
  CTimerQueueObj() : m_hQueue(nullptr) { Create(); }
  ~CTimerQueueObj() { Delete(); }

  // Deletes the queue, waiting until every running callback of it has returned.
  void Delete() {
    if (!IsValid()) return;
    if (!::DeleteTimerQueueEx(m_hQueue, INVALID_HANDLE_VALUE)) {
      ATLASSERT(!"DeleteTimerQueueEx");
      AtlThrow(E_FAIL);
    }
    m_hQueue = nullptr;
  }
  BOOL Recreate() {
    Delete();
    Create();
    return IsValid();
  }
  // A due time of 0xFFFFFFFF means one period.
  HANDLE CreateTimer(WAITORTIMERCALLBACK fnCallback, PVOID pParameter, DWORD dwPeriod, DWORD dwDueTime = 0xFFFFFFFF,
                     ULONG ulFlags = WT_EXECUTEDEFAULT) {
    if (dwDueTime == 0xFFFFFFFF) dwDueTime = dwPeriod;
    HANDLE hTimer = nullptr;
    if (!::CreateTimerQueueTimer(&hTimer, m_hQueue, fnCallback, pParameter, dwDueTime, dwPeriod, ulFlags))
      return nullptr;
    return hTimer;
  }
  BOOL DeleteTimer(HANDLE hTimer, HANDLE hCompletionEvent = INVALID_HANDLE_VALUE) {
    return ::DeleteTimerQueueTimer(m_hQueue, hTimer, hCompletionEvent);
  }
  HANDLE Handle() const { return m_hQueue; }
  BOOL IsValid() const { return m_hQueue != nullptr; }

  CTimerQueueObj(const CTimerQueueObj&) = delete;
  CTimerQueueObj& operator=(const CTimerQueueObj&) = delete;

 private:
  void Create() {
    m_hQueue = ::CreateTimerQueue();
    if (!IsValid()) {
      ATLASSERT(!"CreateTimerQueue");
      AtlThrow(E_FAIL);
    }
  }

  HANDLE m_hQueue;
};

// Raises the system timer resolution for the object's lifetime; the request is clamped to the
// device's range. A failed device query leaves everything as it is.
class CTimerResolution {
 public:
  explicit CTimerResolution(UINT uiPeriod = 1) : m_uiPeriod(0) {
    TIMECAPS tc;
    if (::timeGetDevCaps(&tc, sizeof(tc)) != TIMERR_NOERROR) return;
    UINT p = uiPeriod < tc.wPeriodMin ? tc.wPeriodMin : uiPeriod;
    if (p > tc.wPeriodMax) p = tc.wPeriodMax;
    if (::timeBeginPeriod(p) == TIMERR_NOERROR) m_uiPeriod = p;
  }
  ~CTimerResolution() {
    if (m_uiPeriod != 0) ::timeEndPeriod(m_uiPeriod);
  }
  BOOL IsValid() const { return m_uiPeriod != 0; }
  UINT Period() const { return m_uiPeriod; }

  CTimerResolution(const CTimerResolution&) = delete;
  CTimerResolution& operator=(const CTimerResolution&) = delete;

 private:
  UINT m_uiPeriod;
};

}  // namespace tw
