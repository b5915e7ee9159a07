/*
 * Moves a component through its states under one mutex, and wraps the threads that run on its
 * behalf. The mutex guards changes to two facts, the state and the id of the thread running a
 * start's steps, and one condition variable wakes whoever waits for either. BeginStart sets both;
 * a stop from another thread waits until the id is 0 again, which CompleteStart does on success
 * and EndStartSteps after an undone start. Each CComponentThread notes its owner in a thread-local
 * pointer, by which BeginStart and BeginStop recognise the component's own threads.
 */
#include "frame/Component.h"

#include <chrono>
#include <cstring>
#include <memory>

namespace tw {

CComponentCore::CComponentCore(LPCSTR lpszClassName, BOOL bStopFromOwnThread)
    : m_lpszClassName(lpszClassName), m_bStopFromOwnThread(bStopFromOwnThread) {}

void CComponentCore::ReportError(EnSocketError enCode, LPCSTR lpszFunction, DWORD dwError) {
  __atomic_store_n(&m_enLastError, enCode, __ATOMIC_RELEASE);
  ::SetLastError(dwError);
  if (std::strstr(lpszFunction, "::") != nullptr)
    TRACE("%s --> Error: %d, EC: %d\n", lpszFunction, static_cast<int>(enCode), static_cast<int>(dwError));
  else
    TRACE("%s::%s --> Error: %d, EC: %d\n", m_lpszClassName, lpszFunction, static_cast<int>(enCode),
          static_cast<int>(dwError));
}

BOOL CComponentCore::MayChangeSettings(LPCSTR lpszSetter) const {
  if (GetState() == SS_STOPPED) return TRUE;
  TRACE("%s::%s: setting ignored, the component is not stopped\n", m_lpszClassName, lpszSetter);
  (void)lpszSetter;
  return FALSE;
}

BOOL CComponentCore::Wait(DWORD dwMilliseconds) {
  std::unique_lock<std::mutex> lock(m_mutex);
  auto isStopped = [this] { return GetState() == SS_STOPPED; };
  if (dwMilliseconds == INFINITE) {
    m_cvChanged.wait(lock, isStopped);
    return TRUE;
  }
  // The predicate is tested before any waiting, so 0 milliseconds just polls the state, and a
  // wakeup for another change does not end the wait.
  if (m_cvChanged.wait_for(lock, std::chrono::milliseconds(dwMilliseconds), isStopped)) return TRUE;
  ::SetLastError(WAIT_TIMEOUT);
  return FALSE;
}

BOOL CComponentCore::BeginStart() {
  // A client's worker that stopped it from inside an event can see SS_STOPPED while still running;
  // refusing it here keeps it from launching a second worker beside itself.
  if (!IsOwnThread()) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (GetState() == SS_STOPPED) {
      SetStateLocked(SS_STARTING);
      // Set under the same lock as the state, so no stop can see SS_STARTING without a starting
      // thread to wait for.
      m_dwStartThread = ::GetCurrentThreadId();
      return TRUE;
    }
  }
  ReportError(SEC_ILLEGAL_STATE, "CheckStarting", ERROR_INVALID_STATE);
  return FALSE;
}

BOOL CComponentCore::MarkStarted() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (GetState() != SS_STARTING) return FALSE;
  // No notify is needed: the waiters look only for SS_STOPPED or for a cleared starting thread,
  // and neither changes here.
  SetStateLocked(SS_STARTED);
  return TRUE;
}

BOOL CComponentCore::CompleteStart(BOOL bMarkStarted) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ATLASSERT(m_dwStartThread == ::GetCurrentThreadId());
    // On FALSE the starting thread id stays set, so other stops keep waiting until the caller has
    // run the stop and called EndStartSteps.
    if (!HasStarted()) return FALSE;
    if (bMarkStarted) SetStateLocked(SS_STARTED);
    m_dwStartThread = 0;
  }
  m_cvChanged.notify_all();
  return TRUE;
}

void CComponentCore::BeginFailedStartStop() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ATLASSERT(m_dwStartThread == ::GetCurrentThreadId());
  if (HasStarted()) SetStateLocked(SS_STOPPING);
}

void CComponentCore::EndStartSteps() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dwStartThread = 0;
  }
  m_cvChanged.notify_all();
}

void CComponentCore::WaitForStartSteps() {
  // A failed start may be joining this very thread while its id is still set, so waiting here
  // could deadlock.
  if (IsOwnThread()) return;
  DWORD dwSelf = ::GetCurrentThreadId();
  std::unique_lock<std::mutex> lock(m_mutex);
  m_cvChanged.wait(lock, [&] { return m_dwStartThread == 0 || m_dwStartThread == dwSelf; });
}

EnStopEntry CComponentCore::BeginStop() {
  if (IsOwnThread() && !m_bStopFromOwnThread) {
    // The stop waits for every thread of the component to end, and this is one of them.
    ReportError(SEC_ILLEGAL_STATE, "CheckStoping", ERROR_INVALID_STATE);
    return EnStopEntry::kRefused;
  }
  DWORD dwSelf = ::GetCurrentThreadId();
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cvChanged.wait(lock, [&] { return m_dwStartThread == 0 || m_dwStartThread == dwSelf; });
    if (HasStarted()) {
      SetStateLocked(SS_STOPPING);
      // If thread 12 runs Start and an event on it calls Stop, the wait passes at once, the state
      // becomes SS_STOPPING and the result is kDeferred; CompleteStart then returns FALSE. A
      // second Stop finds HasStarted false and is refused.
      return m_dwStartThread == dwSelf ? EnStopEntry::kDeferred : EnStopEntry::kNow;
    }
  }
  ReportError(SEC_ILLEGAL_STATE, "CheckStoping", ERROR_INVALID_STATE);
  return EnStopEntry::kRefused;
}

void CComponentCore::SetStopped() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    SetStateLocked(SS_STOPPED);
  }
  m_cvChanged.notify_all();
}

BOOL CComponentCore::IsStopAskedDuringStart() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_dwStartThread == ::GetCurrentThreadId() && GetState() == SS_STOPPING;
}

// --- CComponentThread ----------------------------------------------------------------------------

namespace {

struct TThreadStart {
  const CComponentCore* pOwner;
  std::function<void()> fnRun;
};

unsigned __stdcall ComponentThreadProc(PVOID pv) {
  // The new thread owns the start block, because Start may return before this runs.
  std::unique_ptr<TThreadStart> start(static_cast<TThreadStart*>(pv));
  frame::t_pOwnerCore = start->pOwner;
  start->fnRun();
  frame::t_pOwnerCore = nullptr;
  return 0;
}

}  // namespace

CComponentThread::~CComponentThread() {
  // A thread still running here would run on a destroyed owner.
  ATLASSERT(m_hThread == nullptr);
  if (m_hThread != nullptr) ::CloseHandle(m_hThread);
}

CComponentThread::CComponentThread(CComponentThread&& other) noexcept
    : m_hThread(other.m_hThread), m_dwId(other.m_dwId) {
  other.m_hThread = nullptr;
  other.m_dwId = 0;
}

CComponentThread& CComponentThread::operator=(CComponentThread&& other) noexcept {
  if (this != &other) {
    // The target must be empty, as its old handle would be overwritten without being closed.
    ATLASSERT(m_hThread == nullptr);
    m_hThread = other.m_hThread;
    m_dwId = other.m_dwId;
    other.m_hThread = nullptr;
    other.m_dwId = 0;
  }
  return *this;
}

BOOL CComponentThread::Start(const CComponentCore& owner, std::function<void()> fnRun, volatile DWORD* pdwPublishId) {
  ATLASSERT(m_hThread == nullptr);
  auto* pStart = new TThreadStart{&owner, std::move(fnRun)};
  unsigned uiThreadID = 0;
  // Created suspended, so the id is in place before the thread can look at it.
  HANDLE hThread = reinterpret_cast<HANDLE>(
      ::_beginthreadex(nullptr, 0, ComponentThreadProc, pStart, CREATE_SUSPENDED, &uiThreadID));
  if (hThread == nullptr) {
    // Saved first, since the delete may change the last error.
    DWORD dwError = ::GetLastError();
    delete pStart;
    ::SetLastError(dwError != 0 ? dwError : static_cast<DWORD>(ERROR_CREATE_FAILED));
    return FALSE;
  }
  m_hThread = hThread;
  m_dwId = static_cast<DWORD>(uiThreadID);
  if (pdwPublishId != nullptr) __atomic_store_n(pdwPublishId, m_dwId, __ATOMIC_RELEASE);
  ::ResumeThread(hThread);
  return TRUE;
}

BOOL CComponentThread::Join(DWORD dwMilliseconds) {
  if (m_hThread == nullptr) return TRUE;
  ATLASSERT(!IsCaller());
  if (::WaitForSingleObject(m_hThread, dwMilliseconds) != WAIT_OBJECT_0) {
    ::SetLastError(WAIT_TIMEOUT);
    // The handle is kept, so a later Join can try again.
    return FALSE;
  }
  ::CloseHandle(m_hThread);
  m_hThread = nullptr;
  m_dwId = 0;
  return TRUE;
}

}  // namespace tw
