#include "frame/ClientWorker.h"

#include <chrono>

namespace tw {

namespace {

[[noreturn]] void WorkerFailure(const char* lpszWhat) {
  TRACE("CClientWorker internal failure: %s\n", lpszWhat);
  ATLASSERT(!"CClientWorker internal failure");
  AtlThrow(E_FAIL);
}

}  // namespace

CClientWorker::CClientWorker(const CComponentCore& owner, IHandler& handler)
    : m_owner(owner), m_handler(handler), m_evSend(FALSE, FALSE), m_evStop(FALSE, FALSE), m_evResume(FALSE, FALSE) {}

CClientWorker::~CClientWorker() {
  // The client stops and waits before its members go; a retired worker may still be leaving.
  JoinRetired(INFINITE);
  ATLASSERT(!m_thWorker.IsValid());
}

BOOL CClientWorker::Launch(HANDLE hSocketEvent, const HANDLE* phExtra, DWORD dwExtraCount) {
  ATLASSERT(!m_thWorker.IsValid() && dwExtraCount <= kMaxExtraHandles);
  m_hWaits[0] = hSocketEvent;
  m_hWaits[1] = m_evSend;
  m_hWaits[2] = m_evStop;
  m_hWaits[3] = m_evResume;
  m_dwWaitCount = 4;
  for (DWORD i = 0; i < dwExtraCount && i < kMaxExtraHandles; ++i) m_hWaits[m_dwWaitCount++] = phExtra[i];

  // The id is in place before the worker first looks at it.
  CComponentThread thread;
  if (!thread.Start(
          m_owner, [this] { Run(); }, &m_dwWorkerID))
    return FALSE;
  m_thWorker = std::move(thread);
  return TRUE;
}

void CClientWorker::End() {
  if (!m_thWorker.IsValid()) return;
  if (!m_thWorker.IsCaller()) {
    m_evStop.Set();
    if (!m_thWorker.Join(INFINITE)) WorkerFailure("join of the worker thread");
  } else {
    // Stopped from inside one of the worker's own events: it still runs on the client until the
    // event returns, so it is kept to be joined before the client is used again.
    std::lock_guard<std::mutex> lock(m_mtxRetired);
    ATLASSERT(m_dwRetiredID == 0);
    m_dwRetiredID = m_thWorker.GetId();
    m_thRetired = std::move(m_thWorker);
  }
  AtomicStore(&m_dwWorkerID, static_cast<DWORD>(0));
}

BOOL CClientWorker::JoinRetired(DWORD dwMilliseconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMilliseconds);
  std::unique_lock<std::mutex> lock(m_mtxRetired);
  // The join runs outside the lock: the retired worker may still call into the client (a Start
  // from its event asks here too, and must not wait for itself). A second joiner waits for the
  // first one's join.
  for (;;) {
    if (m_dwRetiredID == 0 || m_dwRetiredID == ::GetCurrentThreadId()) return TRUE;
    if (!m_bJoiningRetired) break;
    if (dwMilliseconds == INFINITE) {
      m_cvRetired.wait(lock);
    } else if (m_cvRetired.wait_until(lock, deadline) == std::cv_status::timeout) {
      ::SetLastError(WAIT_TIMEOUT);
      return FALSE;
    }
  }
  m_bJoiningRetired = true;
  CComponentThread thread = std::move(m_thRetired);
  lock.unlock();
  BOOL bJoined = thread.Join(dwMilliseconds);
  lock.lock();
  m_bJoiningRetired = false;
  if (bJoined)
    m_dwRetiredID = 0;
  else
    m_thRetired = std::move(thread);
  m_cvRetired.notify_all();
  if (!bJoined) ::SetLastError(WAIT_TIMEOUT);
  return bJoined;
}

BOOL CClientWorker::JoinRetiredAfterWait(DWORD dwBegin, DWORD dwMilliseconds) {
  DWORD dwRest = dwMilliseconds;
  if (dwMilliseconds != INFINITE) {
    DWORD dwSpent = ::timeGetTime() - dwBegin;
    dwRest = dwSpent < dwMilliseconds ? dwMilliseconds - dwSpent : 0;
  }
  return JoinRetired(dwRest);
}

void CClientWorker::ResetCommands() {
  m_evSend.Reset();
  m_evStop.Reset();
  m_evResume.Reset();
  AtomicStore(&m_bPaused, static_cast<BOOL>(FALSE));
}

BOOL CClientWorker::PauseReceive(SOCKET sock, HANDLE hSocketEvent, long lConnectedEvents, BOOL bPause) {
  bPause = bPause ? TRUE : FALSE;
  if (bPause == IsReceivePaused()) return TRUE;
  if (::WSAEventSelect(sock, hSocketEvent, bPause ? 0 : lConnectedEvents) == SOCKET_ERROR) return FALSE;
  AtomicStore(&m_bPaused, bPause);
  if (!bPause) SignalResume();
  return TRUE;
}

EnSocketOp CClientWorker::OperationOfEvents(long lNetworkEvents) {
  if (lNetworkEvents & FD_CONNECT) return SOP_CONNECT;
  if (lNetworkEvents & FD_CLOSE) return SOP_CLOSE;
  if (lNetworkEvents & FD_READ) return SOP_RECEIVE;
  if (lNetworkEvents & FD_WRITE) return SOP_SEND;
  return SOP_UNKNOWN;
}

void CClientWorker::Run() {
  DWORD dwThreadID = ::GetCurrentThreadId();
  TRACE("---------------> Client Worker Thread 0x%08X started <---------------\n", dwThreadID);
  m_handler.OnWorkerStart(dwThreadID);

  BOOL bStopCommand = FALSE;
  // The loop goes on while this thread serves the client: a stop from inside an event retires it.
  auto isServing = [this, dwThreadID] { return m_owner.HasStarted() && AtomicLoad(&m_dwWorkerID) == dwThreadID; };
  while (isServing()) {
    DWORD dwResult = ::WSAWaitForMultipleEvents(m_dwWaitCount, m_hWaits, FALSE, WSA_INFINITE, FALSE);
    BOOL bGoOn;
    if (dwResult == WSA_WAIT_EVENT_0) {
      bGoOn = m_handler.OnNetworkEvents();
    } else if (dwResult == WSA_WAIT_EVENT_0 + 1) {
      bGoOn = m_handler.OnSendCommand();
    } else if (dwResult == WSA_WAIT_EVENT_0 + 2) {
      bStopCommand = TRUE;
      break;
    } else if (dwResult == WSA_WAIT_EVENT_0 + 3) {
      bGoOn = m_handler.OnResumeCommand();
    } else if (dwResult >= WSA_WAIT_EVENT_0 + 4 && dwResult < WSA_WAIT_EVENT_0 + m_dwWaitCount) {
      bGoOn = m_handler.OnExtraSignal(dwResult - WSA_WAIT_EVENT_0 - 4);
    } else if (dwResult == WSA_WAIT_FAILED) {
      m_handler.OnWaitFailed(::WSAGetLastError());
      break;
    } else {
      WorkerFailure("unexpected wait result");
    }
    if (!bGoOn) break;
  }

  m_handler.OnWorkerEnd(dwThreadID, bStopCommand);
  TRACE("---------------> Client Worker Thread 0x%08X stoped <---------------\n", dwThreadID);
}

}  // namespace tw
