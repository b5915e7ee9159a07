#include "frame/TWThreadPool.h"

#include "common/SysHelper.h"
#include "common/WaitFor.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace tw {

namespace frame {

namespace {

bool CasState(volatile LONG* p, EnServiceState from, EnServiceState to) {
  return ::InterlockedCompareExchange(p, static_cast<LONG>(to), static_cast<LONG>(from)) == static_cast<LONG>(from);
}

}  // namespace

CTWThreadPool::CTWThreadPool(ITWThreadPoolListener* pListener)
    : m_pListener(pListener),
      m_evWait(TRUE, TRUE),
      m_dwMaxQueueSize(0),
      m_enRejectPolicy(RJP_FAIL),
      m_lQueueSize(0),
      m_lTaskCount(0),
      m_lState(SS_STOPPED) {
  Reset();
}

CTWThreadPool::~CTWThreadPool() {
  if (GetState() != SS_STOPPED) Stop(INFINITE);
  Wait(INFINITE);
  // A worker that missed a stop's time may still be finishing its tasks; it uses this object.
  m_thPool.Join();
}

void CTWThreadPool::Reset() {
  // The queue and task counts are left as they are: every increment has its own decrement, so
  // they are 0 once the run's tasks are done. A task still running after a stop's time-out (or on
  // a caller's thread) takes its count back later; zeroing here would drive them below zero and
  // let the next run's bounded queue hold more than its bound.
  m_dwMaxQueueSize.store(0, std::memory_order_relaxed);
  m_enRejectPolicy.store(RJP_FAIL, std::memory_order_relaxed);
  ::InterlockedExchange(&m_lState, SS_STOPPED);
}

BOOL CTWThreadPool::HasStarted() {
  const EnServiceState st = GetState();
  return (st == SS_STARTING || st == SS_STARTED) ? TRUE : FALSE;
}

BOOL CTWThreadPool::Start(DWORD dwThreadCount, DWORD dwMaxQueueSize, EnRejectPolicy enRejectPolicy, DWORD dwStackSize) {
  if (!CasState(&m_lState, SS_STOPPED, SS_STARTING)) {
    ::SetLastError(ERROR_INVALID_STATE);
    return FALSE;
  }
  m_dwMaxQueueSize.store(dwMaxQueueSize, std::memory_order_relaxed);
  m_enRejectPolicy.store(enRejectPolicy, std::memory_order_relaxed);
  if (dwThreadCount == 0) dwThreadCount = DefaultWorkerThreadCount();

  if (m_pListener != nullptr) m_pListener->OnStartup(this);

  // A count above INT_MAX reads as negative: that many threads per processor.
  const HRESULT hr = m_thPool.Initialize(this, static_cast<int>(dwThreadCount), dwStackSize, nullptr);
  if (SUCCEEDED(hr)) {
    m_evWait.Reset();
    ::InterlockedExchange(&m_lState, SS_STARTED);
    return TRUE;
  }
  const DWORD dwError = static_cast<DWORD>(HRESULT_CODE(hr));
  ::SetLastError(dwError);
  Stop(INFINITE);
  ::SetLastError(dwError);
  return FALSE;
}

BOOL CTWThreadPool::Stop(DWORD dwMaxWait) {
  // The state changes under the queue lock, and every RJP_WAIT submitter is woken under it: a
  // submitter tests the state under the same lock before it sleeps, so none can miss the wake.
  bool bStopping = false;
  {
    CScopedLockT<CCriticalSectionObj> lock(m_csQueue);
    bStopping = CasState(&m_lState, SS_STARTED, SS_STOPPING) || CasState(&m_lState, SS_STARTING, SS_STOPPING);
    if (bStopping) m_cvQueue.WakeAll();
  }

  if (!bStopping) {
    while (GetState() != SS_STOPPED) PauseMillis(5);
    ::SetLastError(ERROR_INVALID_STATE);
    return FALSE;
  }

  // Lets submitters that already passed the state test reach the engine first.
  PauseMillisPumping(15);

  m_thPool.Shutdown(dwMaxWait == 0 ? INFINITE : dwMaxWait);

  if (m_pListener != nullptr) m_pListener->OnShutdown(this);

  Reset();
  m_evWait.Set();
  return TRUE;
}

BOOL CTWThreadPool::Wait(DWORD dwMilliseconds) {
  if (m_evWait.Wait(dwMilliseconds)) return TRUE;
  ::SetLastError(WAIT_TIMEOUT);
  return FALSE;
}

BOOL CTWThreadPool::AdjustThreadCount(DWORD dwNewThreadCount) {
  if (GetState() != SS_STARTED) {
    ::SetLastError(ERROR_INVALID_STATE);
    return FALSE;
  }
  if (dwNewThreadCount == 0) dwNewThreadCount = DefaultWorkerThreadCount();
  const HRESULT hr = m_thPool.SetSize(static_cast<int>(dwNewThreadCount));
  if (FAILED(hr)) {
    ::SetLastError(static_cast<DWORD>(HRESULT_CODE(hr)));
    return FALSE;
  }
  return TRUE;
}

DWORD CTWThreadPool::GetThreadCount() {
  int n = 0;
  m_thPool.GetSize(&n);
  return static_cast<DWORD>(n);
}

BOOL CTWThreadPool::Submit(FnTaskProc fnTaskProc, PVOID pvArg, DWORD dwMaxWait) {
  if (fnTaskProc == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return DoSubmit(fnTaskProc, pvArg, FALSE, dwMaxWait);
}

BOOL CTWThreadPool::SubmitSocketTask(TSocketTask* pTask, DWORD dwMaxWait) {
  if (pTask == nullptr || pTask->fnTaskProc == nullptr || pTask->iBuffLen < 0) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return DoSubmit(nullptr, pTask, TRUE, dwMaxWait);
}

BOOL CTWThreadPool::DoSubmit(FnTaskProc fnTaskProc, PVOID pvArg, BOOL bSocketTask, DWORD dwMaxWait) {
  const EnQueueResult enResult = QueueTask(fnTaskProc, pvArg, bSocketTask);
  if (enResult != EnQueueResult::Full) return enResult == EnQueueResult::Queued ? TRUE : FALSE;
  switch (GetRejectPolicyNow()) {
    case RJP_FAIL:
      ::SetLastError(ERROR_DESTINATION_ELEMENT_FULL);
      return FALSE;
    case RJP_WAIT:
      return WaitForRoom(fnTaskProc, pvArg, bSocketTask, dwMaxWait);
    case RJP_RUN_IN_CALLER:
      RunTask(fnTaskProc, pvArg, bSocketTask);
      return TRUE;
  }
  // A policy the pool does not know: neither queue nor run the task.
  ::SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

CTWThreadPool::EnQueueResult CTWThreadPool::QueueTask(FnTaskProc fnTaskProc, PVOID pvArg, BOOL bSocketTask) {
  if (GetState() != SS_STARTED) {
    ::SetLastError(ERROR_INVALID_STATE);
    return EnQueueResult::Failed;
  }

  const DWORD dwMax = GetMaxQueueSizeNow();
  if (dwMax == 0) {
    ::InterlockedIncrement(&m_lQueueSize);
  } else {
    // The count is taken only while the value read is below the bound, so it never exceeds it.
    for (UINT i = 0;; ++i) {
      const LONG lCur = ::InterlockedAdd(&m_lQueueSize, 0);
      if (static_cast<int64_t>(lCur) >= static_cast<int64_t>(dwMax)) return EnQueueResult::Full;
      const LONG lFound = ::InterlockedCompareExchange(&m_lQueueSize, lCur + 1, lCur);
      if (lFound == lCur) break;
      if (static_cast<int64_t>(lFound) == static_cast<int64_t>(dwMax)) return EnQueueResult::Full;
      SpinBackoff(i);
      if (GetState() != SS_STARTED) {
        ::SetLastError(ERROR_INVALID_STATE);
        return EnQueueResult::Failed;
      }
    }
  }

  TThreadTask* pTask = new (std::nothrow) TThreadTask{fnTaskProc, pvArg, bSocketTask};
  if (pTask == nullptr || !m_thPool.QueueRequest(pTask)) {
    ::InterlockedDecrement(&m_lQueueSize);
    if (pTask == nullptr) ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    delete pTask;
    return EnQueueResult::Failed;
  }
  return EnQueueResult::Queued;
}

BOOL CTWThreadPool::WaitForRoom(FnTaskProc fnTaskProc, PVOID pvArg, BOOL bSocketTask, DWORD dwMaxWait) {
  const DWORD dwStart = CurrentMillis32();
  const bool bNoLimit = (dwMaxWait == 0 || dwMaxWait == INFINITE);
  for (;;) {
    const EnQueueResult enResult = QueueTask(fnTaskProc, pvArg, bSocketTask);
    if (enResult != EnQueueResult::Full) return enResult == EnQueueResult::Queued ? TRUE : FALSE;

    CScopedLockT<CCriticalSectionObj> lock(m_csQueue);
    // Room appeared, or the pool is stopping: retry at once (a stopped pool fails the retry).
    if (static_cast<int64_t>(::InterlockedAdd(&m_lQueueSize, 0)) < static_cast<int64_t>(GetMaxQueueSizeNow()) ||
        GetState() != SS_STARTED)
      continue;
    if (bNoLimit) {
      m_cvQueue.Wait(m_csQueue, INFINITE);
      continue;
    }
    const DWORD dwElapsed = ElapsedMillis32(dwStart);
    if (dwElapsed > dwMaxWait || !m_cvQueue.Wait(m_csQueue, dwMaxWait - dwElapsed)) {
      ::SetLastError(ERROR_TIMEOUT);
      return FALSE;
    }
  }
}

void CTWThreadPool::RunTask(FnTaskProc fnTaskProc, PVOID pvArg, BOOL bSocketTask) {
  ::InterlockedIncrement(&m_lTaskCount);
  if (bSocketTask) {
    TSocketTask* pTask = static_cast<TSocketTask*>(pvArg);
    pTask->fnTaskProc(pTask);
  } else {
    fnTaskProc(pvArg);
  }
  ::InterlockedDecrement(&m_lTaskCount);
  if (bSocketTask) DestroySocketTaskObj(static_cast<TSocketTask*>(pvArg));
}

void CTWThreadPool::DoExecute(TThreadTask* pTask) {
  ::InterlockedDecrement(&m_lQueueSize);
  if (IsBoundedWait()) {
    CScopedLockT<CCriticalSectionObj> lock(m_csQueue);
    m_cvQueue.WakeOne();
  }
  RunTask(pTask->fn, pTask->arg, pTask->bSocketTask);
  delete pTask;
}

BOOL CTWThreadPool::CWorker::Initialize(void* pvParam) {
  m_pthPool = static_cast<CTWThreadPool*>(pvParam);
  if (m_pthPool->m_pListener != nullptr) m_pthPool->m_pListener->OnWorkerThreadStart(m_pthPool, ::GetCurrentThreadId());
  return TRUE;
}

void CTWThreadPool::CWorker::Execute(RequestType pTask, void*, OVERLAPPED*) { m_pthPool->DoExecute(pTask); }

void CTWThreadPool::CWorker::Terminate(void*) {
  if (m_pthPool->m_pListener != nullptr) m_pthPool->m_pListener->OnWorkerThreadEnd(m_pthPool, ::GetCurrentThreadId());
}

// ---------------------------------------------------------------- socket tasks

TSocketTask* CreateSocketTaskObj(FnSocketTaskProc fnTaskProc, PVOID pSender, CONNID dwConnID, const BYTE* pBuffer,
                                 INT iBuffLen, EnTaskBufferType enBuffType, UINT_PTR wParam, LONG_PTR lParam) {
  if (fnTaskProc == nullptr || iBuffLen < 0) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  TSocketTask* pTask = new (std::nothrow)
      TSocketTask{fnTaskProc, pSender, dwConnID, const_cast<BYTE*>(pBuffer), iBuffLen, enBuffType, wParam, lParam};
  if (pTask == nullptr) return nullptr;
  if (enBuffType == TBUF_COPY && pBuffer != nullptr) {
    // The copy comes from the run-time heap (as SYS_Malloc); an empty buffer still gets a block.
    BYTE* pCopy = static_cast<BYTE*>(std::malloc(iBuffLen > 0 ? static_cast<size_t>(iBuffLen) : 1));
    if (pCopy == nullptr) {
      delete pTask;
      return nullptr;
    }
    if (iBuffLen > 0) std::memcpy(pCopy, pBuffer, static_cast<size_t>(iBuffLen));
    pTask->pBuffer = pCopy;
  }
  return pTask;
}

void DestroySocketTaskObj(TSocketTask* pTask) {
  if (pTask == nullptr) return;
  if (pTask->enBuffType != TBUF_BORROW && pTask->pBuffer != nullptr) std::free(pTask->pBuffer);
  delete pTask;
}

}  // namespace frame

}  // namespace tw
