#include "tcp/TcpClient.h"

#include <cstring>

#include "common/SysHelper.h"
#include "common/WaitFor.h"
#include "frame/SmallFile.h"

namespace tw {

namespace {

constexpr long kConnectedEvents = FD_READ | FD_WRITE | FD_CLOSE;

[[noreturn]] void InternalFailure(const char* lpszWhat) {
  TRACE("CTcpClient internal failure: %s\n", lpszWhat);
  ATLASSERT(!"CTcpClient internal failure");
  AtlThrow(E_FAIL);
}

// Windows error codes are DWORDs; socket error codes travel as ints.
int AsCode(DWORD dwCode) { return static_cast<int>(dwCode); }

}  // namespace

CWinsockInitializer CTcpClient::sm_wsSocket;

CTcpClient::CTcpClient(ITcpClientListener* pListener)
    : m_evWait(TRUE, TRUE),
      m_pListener(pListener),
      m_crClose(TRUE, SOP_CLOSE, 0, TRUE),
      m_soConnection(INVALID_SOCKET),
      m_evSocket(nullptr),
      m_dwConnectionID(0),
      m_enReusePolicy(RAP_DEFAULT),
      m_dwSocketBufferSize(4096),
      m_dwFreeBufferRingSize(60),
      m_dwFreeBufferReserve(60),
      m_dwKeepAliveTime(60000),
      m_dwKeepAliveInterval(20000),
      m_bNoDelay(FALSE),
      m_hWorker(nullptr),
      m_dwWorkerID(0),
      m_hRetiredWorker(nullptr),
      m_enLastError(SEC_SUCCESS),
      m_bConnected(FALSE),
      m_enState(SS_STOPPED),
      m_pExtra(nullptr),
      m_usPort(0),
      m_bpBufferObj(1024, 1024, 4096),
      m_csSend(0),
      m_lsSend(m_bpBufferObj),
      m_evSend(FALSE, FALSE),
      m_evStop(FALSE, FALSE),
      m_evResume(FALSE, FALSE),
      m_iPending(0),
      m_bPaused(FALSE) {
  ATLASSERT(sm_wsSocket.IsValid());
  ATLASSERT(m_pListener);
}

CTcpClient::~CTcpClient() {
  if (GetState() != SS_STOPPED) Stop();
  Wait(INFINITE);
}

// --- settings check and state changes --------------------------------------------------------------

void CTcpClient::ReportError(EnSocketError enCode, LPCSTR lpszFunction, int iErrorCode) {
  TRACE("%s --> Error: %d, EC: %d\n", lpszFunction, static_cast<int>(enCode), iErrorCode);
  AtomicStore(&m_enLastError, enCode);
  ::SetLastError(static_cast<DWORD>(iErrorCode));
}

BOOL CTcpClient::CheckParams() {
  auto s32 = [](DWORD dw) { return static_cast<int32_t>(dw); };
  auto keepAliveOK = [&](DWORD dw) { return s32(dw) == 0 || s32(dw) >= 1000; };
  if (s32(m_dwSocketBufferSize) > 0 && s32(m_dwFreeBufferRingSize) >= 0 && s32(m_dwFreeBufferReserve) >= 0 &&
      keepAliveOK(m_dwKeepAliveTime) && keepAliveOK(m_dwKeepAliveInterval))
    return TRUE;
  ReportError(SEC_INVALID_PARAM, "CTcpClient::CheckParams", AsCode(ERROR_INVALID_PARAMETER));
  return FALSE;
}

BOOL CTcpClient::CheckStarting() {
  {
    CSpinLockGuard guard(m_lkState);
    if (GetState() == SS_STOPPED) {
      SetState(SS_STARTING);
      return TRUE;
    }
  }
  ReportError(SEC_ILLEGAL_STATE, "CTcpClient::CheckStarting", AsCode(ERROR_INVALID_STATE));
  return FALSE;
}

BOOL CTcpClient::CheckStoping() {
  if (GetState() != SS_STOPPED) {
    CSpinLockGuard guard(m_lkState);
    if (HasStarted()) {
      SetState(SS_STOPPING);
      return TRUE;
    }
  }
  ReportError(SEC_ILLEGAL_STATE, "CTcpClient::CheckStoping", AsCode(ERROR_INVALID_STATE));
  return FALSE;
}

void CTcpClient::PrepareStart() {
  m_bpBufferObj.SetItemCapacity(m_dwSocketBufferSize);
  m_bpBufferObj.SetRingSize(m_dwFreeBufferRingSize);
  m_bpBufferObj.SetReserve(m_dwFreeBufferReserve);
  m_bpBufferObj.Setup();
}

void CTcpClient::SetConnected(BOOL bConnected) {
  AtomicStore(&m_bConnected, bConnected);
  if (bConnected) SetState(SS_STARTED);
}

// --- start and stop ----------------------------------------------------------------------------------

BOOL CTcpClient::Start(LPCSTR lpszRemoteAddress, USHORT usPort, BOOL bAsyncConnect, LPCSTR lpszBindAddress,
                       USHORT usLocalPort) {
  if (!CheckParams()) return FALSE;
  // A worker that stopped the previous connection from inside one of its events may still be
  // winding down; it must be gone before the members are used again.
  JoinRetiredWorker(INFINITE);
  if (!CheckStarting()) return FALSE;

  PrepareStart();
  m_crClose.Reset(TRUE, SOP_CLOSE, 0, TRUE);
  // Not stopped any more: Wait blocks from here until the stop that ends this start.
  m_evWait.Reset();

  TSocketAddress addrRemote(AF_UNSPEC, TRUE);
  TSocketAddress addrBind(AF_UNSPEC, TRUE);
  BOOL isOK = FALSE;

  if (!OpenClientSocket(lpszRemoteAddress, addrRemote, usPort, lpszBindAddress, addrBind)) {
    ReportError(SEC_SOCKET_CREATE, "CTcpClient::Start", ::WSAGetLastError());
  } else if (!BindLocalAddress(addrBind, addrRemote, usLocalPort)) {
    ReportError(SEC_SOCKET_BIND, "CTcpClient::Start", ::WSAGetLastError());
  } else {
    ::SetLastError(ERROR_SUCCESS);
    if (FirePrepareConnect(m_soConnection) == HR_ERROR) {
      ReportError(SEC_SOCKET_PREPARE, "CTcpClient::Start", LastErrorOrDefault(AsCode(ERROR_CANCELLED)));
    } else if (!ConnectRemote(addrRemote, bAsyncConnect)) {
      ReportError(SEC_CONNECT_SERVER, "CTcpClient::Start", ::WSAGetLastError());
    } else if (!HasStarted()) {
      // The listener stopped the client inside OnConnect or OnHandshake of a blocking connect: the
      // stop has already run, so the start fails without a second one.
      ReportError(SEC_CONNECT_SERVER, "CTcpClient::Start", AsCode(ERROR_CANCELLED));
      return FALSE;
    } else if (!LaunchWorkerThread()) {
      ReportError(SEC_WORKER_THREAD_CREATE, "CTcpClient::Start", AsCode(ERROR_CREATE_FAILED));
    } else {
      isOK = TRUE;
    }
  }

  if (!isOK) {
    m_crClose.Reset(FALSE, SOP_CLOSE, 0, TRUE);
    DWORD dwError = ::GetLastError();
    // A listener that stopped the client itself has already brought it down.
    if (HasStarted()) Stop();
    ::SetLastError(dwError);
  }
  return isOK;
}

BOOL CTcpClient::OpenClientSocket(LPCSTR lpszRemoteAddress, TSocketAddress& addrRemote, USHORT usPort,
                                  LPCSTR lpszBindAddress, TSocketAddress& addrBind) {
  if (IsStrEmptyA(lpszRemoteAddress)) {
    ::WSASetLastError(AsCode(ERROR_INVALID_PARAMETER));
    return FALSE;
  }
  TAddressSplit split(lpszRemoteAddress);
  if (!split.IsValid()) {
    ::WSASetLastError(AsCode(ERROR_INVALID_PARAMETER));
    return FALSE;
  }
  if (!ResolveHostAddress(split.lpszAddress, usPort, addrRemote)) return FALSE;

  if (!IsStrEmptyA(lpszBindAddress)) {
    if (!StringToSocketAddress(lpszBindAddress, 0, addrBind)) return FALSE;
    if (addrBind.family != addrRemote.family) {
      ::WSASetLastError(WSAEAFNOSUPPORT);
      return FALSE;
    }
  }

  m_soConnection = socket(addrRemote.family, SOCK_STREAM, IPPROTO_TCP);
  if (m_soConnection == INVALID_SOCKET) return FALSE;

  BOOL bKeepAlive = (m_dwKeepAliveTime != 0 && m_dwKeepAliveInterval != 0);
  if (SSO_KeepAliveVals(m_soConnection, bKeepAlive, m_dwKeepAliveTime, m_dwKeepAliveInterval) != 0)
    InternalFailure("SSO_KeepAliveVals");
  if (SSO_ReuseAddress(m_soConnection, m_enReusePolicy) == SOCKET_ERROR) {
    // An unknown reuse policy is the one way valid settings can get here: the start fails.
    if (m_enReusePolicy < RAP_EXCLUSIVE || m_enReusePolicy > RAP_REUSE) {
      ::WSASetLastError(AsCode(ERROR_INVALID_PARAMETER));
      return FALSE;
    }
    InternalFailure("SSO_ReuseAddress");
  }
  if (SSO_NoDelay(m_soConnection, m_bNoDelay) == SOCKET_ERROR) InternalFailure("SSO_NoDelay");

  m_evSocket = ::WSACreateEvent();
  ATLASSERT(m_evSocket != ((HANDLE)0));
  if (m_evSocket == nullptr) InternalFailure("WSACreateEvent");

  m_strHost = split.lpszHost;
  m_usPort = usPort;
  return TRUE;
}

BOOL CTcpClient::BindLocalAddress(const TSocketAddress& addrBind, const TSocketAddress& addrRemote,
                                  USHORT usLocalPort) {
  if (addrBind.IsSpecified() && usLocalPort == 0) {
    if (bind(m_soConnection, addrBind.SockAddr(), addrBind.AddrSize()) == SOCKET_ERROR) return FALSE;
  } else if (usLocalPort != 0) {
    TSocketAddress addrLocal(AF_UNSPEC, TRUE);
    if (addrBind.IsSpecified())
      addrBind.CopyTo(addrLocal);
    else
      GetAnyAddress(addrRemote.family).CopyTo(addrLocal);
    addrLocal.SetPort(usLocalPort);
    if (bind(m_soConnection, addrLocal.SockAddr(), addrLocal.AddrSize()) == SOCKET_ERROR) return FALSE;
  }
  AtomicStore(&m_dwConnectionID, GenerateConnectionID());
  return TRUE;
}

BOOL CTcpClient::ConnectRemote(const TSocketAddress& addrRemote, BOOL bAsyncConnect) {
  if (!bAsyncConnect) {
    if (connect(m_soConnection, addrRemote.SockAddr(), addrRemote.AddrSize()) == SOCKET_ERROR) return FALSE;
    if (::WSAEventSelect(m_soConnection, m_evSocket, kConnectedEvents) == SOCKET_ERROR) return FALSE;
    SetConnected(TRUE);
    ::SetLastError(ERROR_SUCCESS);
    if (FireConnect() == HR_ERROR) {
      ::WSASetLastError(LastErrorOrDefault(AsCode(ERROR_CANCELLED)));
      return FALSE;
    }
    return TRUE;
  }

  if (::WSAEventSelect(m_soConnection, m_evSocket, FD_CONNECT | FD_CLOSE) == SOCKET_ERROR) return FALSE;
  if (connect(m_soConnection, addrRemote.SockAddr(), addrRemote.AddrSize()) == 0) return TRUE;
  return ::WSAGetLastError() == WSAEWOULDBLOCK;
}

BOOL CTcpClient::LaunchWorkerThread() {
  // Created suspended so that the worker id is in place before the worker first looks at it.
  unsigned uiThreadID = 0;
  HANDLE hWorker =
      reinterpret_cast<HANDLE>(::_beginthreadex(nullptr, 0, ClientWorkerLoop, this, CREATE_SUSPENDED, &uiThreadID));
  if (hWorker == nullptr) return FALSE;
  m_hWorker = hWorker;
  AtomicStore(&m_dwWorkerID, static_cast<DWORD>(uiThreadID));
  ::ResumeThread(hWorker);
  return TRUE;
}

BOOL CTcpClient::Stop() {
  DWORD dwCurrentThreadID = ::GetCurrentThreadId();
  if (!CheckStoping()) return FALSE;

  EndWorkerThread(dwCurrentThreadID);
  SetConnected(FALSE);
  if (m_crClose.m_bFire) FireClose(m_crClose.m_enOperation, m_crClose.m_iErrorCode);

  if (m_evSocket != nullptr) {
    ::WSACloseEvent(m_evSocket);
    m_evSocket = nullptr;
  }
  if (m_soConnection != INVALID_SOCKET) {
    shutdown(m_soConnection, SD_SEND);
    closesocket(m_soConnection);
    m_soConnection = INVALID_SOCKET;
  }
  Reset();
  return TRUE;
}

void CTcpClient::EndWorkerThread(DWORD dwCurrentThreadID) {
  if (m_hWorker == nullptr) return;
  if (dwCurrentThreadID != AtomicLoad(&m_dwWorkerID)) {
    m_evStop.Set();
    if (!WaitHandlePumping(m_hWorker, INFINITE, QS_ALLINPUT)) InternalFailure("join of the worker thread");
    ::CloseHandle(m_hWorker);
  } else {
    // Called from the worker's own event: it ends by itself once the event returns. Until then it
    // still runs on this object, so it is kept to be joined before the object is used again.
    HANDLE hOld = __atomic_exchange_n(&m_hRetiredWorker, m_hWorker, __ATOMIC_ACQ_REL);
    if (hOld != nullptr) ::CloseHandle(hOld);
  }
  m_hWorker = nullptr;
  AtomicStore(&m_dwWorkerID, static_cast<DWORD>(0));
}

BOOL CTcpClient::JoinRetiredWorker(DWORD dwMilliseconds) {
  HANDLE hWorker = AtomicLoad(&m_hRetiredWorker);
  if (hWorker == nullptr) return TRUE;
  if (::GetThreadId(hWorker) != ::GetCurrentThreadId()) {
    if (::WaitForSingleObject(hWorker, dwMilliseconds) == WAIT_TIMEOUT) {
      ::SetLastError(WAIT_TIMEOUT);
      return FALSE;
    }
  } else if (GetState() == SS_STOPPED) {
    // Asked from inside the retired worker's own event (a restart there): it cannot wait for
    // itself; the thread ends on its own as soon as the event returns.
  } else {
    return TRUE;
  }
  if (__atomic_compare_exchange_n(&m_hRetiredWorker, &hWorker, static_cast<HANDLE>(nullptr), false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE))
    ::CloseHandle(hWorker);
  return TRUE;
}

BOOL CTcpClient::Wait(DWORD dwMilliseconds) {
  DWORD dwBegin = ::timeGetTime();
  if (!m_evWait.Wait(dwMilliseconds)) return FALSE;
  DWORD dwRest = dwMilliseconds;
  if (dwMilliseconds != INFINITE) {
    DWORD dwSpent = ::timeGetTime() - dwBegin;
    dwRest = dwSpent < dwMilliseconds ? dwMilliseconds - dwSpent : 0;
  }
  // Stopped from inside an event of the worker: stopped means that worker has left as well.
  HANDLE hWorker = AtomicLoad(&m_hRetiredWorker);
  if (hWorker != nullptr && ::GetThreadId(hWorker) == ::GetCurrentThreadId()) return TRUE;
  return JoinRetiredWorker(dwRest);
}

void CTcpClient::Reset() {
  CCriSecLock lock(m_csSend);
  m_evSend.Reset();
  m_evStop.Reset();
  m_evResume.Reset();
  m_lsSend.Clear();
  m_bpBufferObj.Purge();
  m_strHost.Empty();
  m_usPort = 0;
  AtomicStore(&m_iPending, 0);
  AtomicStore(&m_bPaused, static_cast<BOOL>(FALSE));
  SetState(SS_STOPPED);
  m_evWait.Set();
}

// --- worker thread -----------------------------------------------------------------------------------

unsigned __stdcall CTcpClient::ClientWorkerLoop(PVOID pv) {
  static_cast<CTcpClient*>(pv)->RunWorker();
  return 0;
}

BOOL CTcpClient::IsWorkerRunning() { return HasStarted() && AtomicLoad(&m_dwWorkerID) == ::GetCurrentThreadId(); }

void CTcpClient::RunWorker() {
  DWORD dwThreadID = ::GetCurrentThreadId();
  TRACE("---------------> Client Worker Thread 0x%08X started <---------------\n", dwThreadID);
  OnWorkerThreadStart(dwThreadID);

  BOOL bCallStop = TRUE;
  HANDLE hEvents[] = {m_evSocket, m_evSend, m_evStop, m_evResume};
  // The receive buffer is the worker's: it is freed when the worker ends, not by a stop, so a stop
  // from inside a receive event leaves the event's bytes in place.
  m_rcBuffer.Allocate(m_dwSocketBufferSize);

  while (IsWorkerRunning()) {
    DWORD dwResult = ::WSAWaitForMultipleEvents(4, hEvents, FALSE, WSA_INFINITE, FALSE);
    if (dwResult == WSA_WAIT_EVENT_0) {
      if (!DispatchNetworkEvents()) break;
    } else if (dwResult == WSA_WAIT_EVENT_0 + 1) {
      if (!FlushSendQueue()) break;
    } else if (dwResult == WSA_WAIT_EVENT_0 + 2) {
      bCallStop = FALSE;
      break;
    } else if (dwResult == WSA_WAIT_EVENT_0 + 3) {
      if (!BeforeResumeReceive() || !IsWorkerRunning()) break;
      if (!ReceiveAvailable()) break;
    } else if (dwResult == WSA_WAIT_FAILED) {
      m_crClose.Reset(TRUE, SOP_UNKNOWN, ::WSAGetLastError(), TRUE);
      break;
    } else {
      InternalFailure("unexpected wait result");
    }
  }

  OnWorkerThreadEnd(dwThreadID);
  if (bCallStop && IsWorkerRunning()) Stop();
  DWORD dwCurrentWorker = AtomicLoad(&m_dwWorkerID);
  if (dwCurrentWorker == 0 || dwCurrentWorker == dwThreadID) m_rcBuffer.Free();
  TRACE("---------------> Client Worker Thread 0x%08X stoped <---------------\n", dwThreadID);
}

// --- network events ----------------------------------------------------------------------------------

BOOL CTcpClient::DispatchNetworkEvents() {
  WSANETWORKEVENTS events;
  std::memset(&events, 0, sizeof(events));
  if (::WSAEnumNetworkEvents(m_soConnection, m_evSocket, &events) == SOCKET_ERROR) return ProcessEventError(events);

  // Data is read before the close bit is looked at, so bytes that came with the peer's close are
  // delivered first. A listener that stopped the client inside an event ends the dispatch.
  BOOL bContinue = TRUE;
  if (!IsConnected() && (events.lNetworkEvents & FD_CONNECT))
    bContinue = ProcessConnectEvent(events) && IsWorkerRunning();
  if (bContinue && (events.lNetworkEvents & FD_READ)) bContinue = ProcessReadEvent(events) && IsWorkerRunning();
  if (bContinue && (events.lNetworkEvents & FD_WRITE)) bContinue = ProcessWriteEvent(events) && IsWorkerRunning();
  if (bContinue && (events.lNetworkEvents & FD_CLOSE)) bContinue = ProcessCloseEvent(events);
  return bContinue;
}

BOOL CTcpClient::ProcessEventError(const WSANETWORKEVENTS& events) {
  int iCode = ::WSAGetLastError();
  EnSocketOp enOperation = SOP_UNKNOWN;
  if (events.lNetworkEvents & FD_CONNECT)
    enOperation = SOP_CONNECT;
  else if (events.lNetworkEvents & FD_CLOSE)
    enOperation = SOP_CLOSE;
  else if (events.lNetworkEvents & FD_READ)
    enOperation = SOP_RECEIVE;
  else if (events.lNetworkEvents & FD_WRITE)
    enOperation = SOP_SEND;
  if (!::WSAResetEvent(m_evSocket)) InternalFailure("WSAResetEvent");
  m_crClose.Reset(TRUE, enOperation, iCode, TRUE);
  return FALSE;
}

BOOL CTcpClient::ProcessConnectEvent(const WSANETWORKEVENTS& events) {
  int iCode = events.iErrorCode[FD_CONNECT_BIT];
  if (iCode != 0) {
    m_crClose.Reset(TRUE, SOP_CONNECT, iCode, TRUE);
    return FALSE;
  }
  if (::WSAEventSelect(m_soConnection, m_evSocket, kConnectedEvents) == SOCKET_ERROR) {
    m_crClose.Reset(TRUE, SOP_CONNECT, ::WSAGetLastError(), TRUE);
    return FALSE;
  }
  SetConnected(TRUE);
  ::SetLastError(ERROR_SUCCESS);
  if (FireConnect() != HR_ERROR) return TRUE;
  m_crClose.Reset(FALSE, SOP_CLOSE, 0, TRUE);
  return FALSE;
}

BOOL CTcpClient::ProcessReadEvent(const WSANETWORKEVENTS& events) {
  int iCode = events.iErrorCode[FD_READ_BIT];
  if (iCode != 0) {
    m_crClose.Reset(TRUE, SOP_RECEIVE, iCode, TRUE);
    return FALSE;
  }
  return ReceiveAvailable();
}

BOOL CTcpClient::ProcessWriteEvent(const WSANETWORKEVENTS& events) {
  int iCode = events.iErrorCode[FD_WRITE_BIT];
  if (iCode != 0) {
    m_crClose.Reset(TRUE, SOP_SEND, iCode, TRUE);
    return FALSE;
  }
  return FlushSendQueue();
}

BOOL CTcpClient::ProcessCloseEvent(const WSANETWORKEVENTS& events) {
  int iCode = events.iErrorCode[FD_CLOSE_BIT];
  // A graceful close can be reported before the bytes sent ahead of it were announced (with the
  // connect, before receiving was selected): they are read out first, so none is lost. The read
  // ends with the peer's close, or with whatever failure it met.
  if (iCode == 0 && IsConnected() && !IsReceivingPaused()) {
    if (!ReceiveAvailable()) return FALSE;
    if (!IsWorkerRunning()) return FALSE;
  }
  m_crClose.Reset(TRUE, SOP_CLOSE, iCode, TRUE);
  return FALSE;
}

// --- receiving -----------------------------------------------------------------------------------------

BOOL CTcpClient::ReceiveAvailable() {
  while (!IsReceivingPaused()) {
    int rc = recv(m_soConnection, m_rcBuffer.Ptr(), static_cast<int>(m_dwSocketBufferSize), 0);
    if (rc > 0) {
      ::SetLastError(ERROR_SUCCESS);
      if (FireReceive(m_rcBuffer.Ptr(), rc) == HR_ERROR) {
        TRACE("<C-CNNID: %Iu> OnReceive() event return 'HR_ERROR', connection will be closed !\n",
              static_cast<ULONG_PTR>(GetConnectionID()));
        m_crClose.Reset(TRUE, SOP_RECEIVE, LastErrorOrDefault(AsCode(ERROR_CANCELLED)), TRUE);
        return FALSE;
      }
      // The listener stopped the client inside the event.
      if (!IsWorkerRunning()) return FALSE;
    } else if (rc == SOCKET_ERROR) {
      int iCode = ::WSAGetLastError();
      if (iCode == WSAEWOULDBLOCK) break;
      m_crClose.Reset(TRUE, SOP_RECEIVE, iCode, TRUE);
      return FALSE;
    } else {
      m_crClose.Reset(TRUE, SOP_CLOSE, 0, TRUE);
      return FALSE;
    }
  }
  return TRUE;
}

BOOL CTcpClient::PauseReceive(BOOL bPause) {
  if (!IsConnected()) {
    ::SetLastError(ERROR_INVALID_STATE);
    return FALSE;
  }
  bPause = bPause ? TRUE : FALSE;
  if (bPause == IsReceivingPaused()) return TRUE;
  if (::WSAEventSelect(m_soConnection, m_evSocket, bPause ? 0 : kConnectedEvents) == SOCKET_ERROR) return FALSE;
  AtomicStore(&m_bPaused, bPause);
  if (!bPause) m_evResume.Set();
  return TRUE;
}

// --- sending -------------------------------------------------------------------------------------------

BOOL CTcpClient::Send(const BYTE* pBuffer, int iLength, int iOffset) {
  ATLASSERT(pBuffer && iLength > 0);
  if (iLength < 0) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  WSABUF buffer;
  buffer.len = static_cast<ULONG>(iLength);
  buffer.buf = reinterpret_cast<CHAR*>(const_cast<BYTE*>(pBuffer)) + iOffset;
  return SendPackets(&buffer, 1);
}

BOOL CTcpClient::SendSmallFile(LPCSTR lpszFileName, const WSABUF* pHead, const WSABUF* pTail) {
  return SendSmallFilePackage(lpszFileName, pHead, pTail,
                              [&](const WSABUF* pBuffers, int iCount) { return SendPackets(pBuffers, iCount); });
}

BOOL CTcpClient::SendToServer(const WSABUF pBuffers[], int iCount) {
  ATLASSERT(pBuffers && iCount > 0);
  DWORD dwError = NO_ERROR;
  if (pBuffers == nullptr || iCount <= 0) {
    dwError = ERROR_INVALID_PARAMETER;
  } else if (!IsConnected()) {
    dwError = ERROR_INVALID_STATE;
  } else {
    // A buffer that claims bytes but has no pointer is refused before anything is queued.
    for (int i = 0; i < iCount; i++) {
      ATLASSERT(pBuffers[i].buf || static_cast<int>(pBuffers[i].len) <= 0);
      if (pBuffers[i].buf == nullptr && static_cast<int>(pBuffers[i].len) > 0) dwError = ERROR_INVALID_PARAMETER;
    }
    if (dwError == NO_ERROR) {
      CCriSecLock lock(m_csSend);
      if (!IsConnected())
        dwError = ERROR_INVALID_STATE;
      else
        QueueClientSend(pBuffers, iCount);
    }
  }
  if (dwError != NO_ERROR) {
    ::SetLastError(dwError);
    return FALSE;
  }
  return TRUE;
}

void CTcpClient::QueueClientSend(const WSABUF pBuffers[], int iCount) {
  int iPendingBefore = AtomicLoad(&m_iPending);
  int iPending = iPendingBefore;
  for (int i = 0; i < iCount; i++) {
    int iLength = static_cast<int>(pBuffers[i].len);
    if (iLength <= 0) continue;
    m_lsSend.AppendData(reinterpret_cast<const BYTE*>(pBuffers[i].buf), iLength);
    iPending += iLength;
  }
  AtomicStore(&m_iPending, iPending);
  if (iPendingBefore == 0 && iPending > 0) m_evSend.Set();
}

TBufferItem* CTcpClient::TakeQueuedItem() {
  if (AtomicLoad(&m_iPending) <= 0) return nullptr;
  CCriSecLock lock(m_csSend);
  return m_lsSend.PopFront();
}

BOOL CTcpClient::FlushSendQueue() {
  for (;;) {
    TBufferItem* pItem = TakeQueuedItem();
    if (pItem == nullptr) return TRUE;
    ATLASSERT(!pItem->IsEmpty());

    BOOL bBlocked = FALSE;
    BOOL bGone = FALSE;
    if (!TransmitItem(pItem, bBlocked, bGone)) {
      // Gone: the listener stopped the client inside OnSend, and the stop released every item.
      if (!bGone) m_bpBufferObj.ReturnItem(pItem);
      return FALSE;
    }
    if (bBlocked) {
      // The rest waits at the front of the queue for the next FD_WRITE, so bytes leave in order.
      CCriSecLock lock(m_csSend);
      m_lsSend.PushFront(pItem);
      return TRUE;
    }
    m_bpBufferObj.ReturnItem(pItem);
  }
}

BOOL CTcpClient::TransmitItem(TBufferItem* pItem, BOOL& bBlocked, BOOL& bGone) {
  while (!pItem->IsEmpty()) {
    int iChunk = pItem->DataLength();
    if (static_cast<DWORD>(iChunk) > m_dwSocketBufferSize) iChunk = static_cast<int>(m_dwSocketBufferSize);
    int rc = send(m_soConnection, pItem->ReadPtr(), iChunk, 0);
    if (rc > 0) {
      {
        CCriSecLock lock(m_csSend);
        int iPending = AtomicLoad(&m_iPending) - rc;
        ATLASSERT(iPending >= 0);
        AtomicStore(&m_iPending, iPending > 0 ? iPending : 0);
      }
      ::SetLastError(ERROR_SUCCESS);
      if (FireSend(pItem->ReadPtr(), rc) == HR_ERROR) {
        TRACE("<C-CNNID: %Iu> OnSend() event should not return 'HR_ERROR' !!\n",
              static_cast<ULONG_PTR>(GetConnectionID()));
        ATLASSERT(FALSE);
      }
      if (!IsWorkerRunning()) {
        bGone = TRUE;
        return FALSE;
      }
      pItem->ConsumeData(rc);
    } else {
      int iCode = ::WSAGetLastError();
      if (iCode == WSAEWOULDBLOCK) {
        bBlocked = TRUE;
        return TRUE;
      }
      m_crClose.Reset(TRUE, SOP_SEND, iCode, TRUE);
      return FALSE;
    }
  }
  return TRUE;
}

// --- addresses -----------------------------------------------------------------------------------------

BOOL CTcpClient::GetLocalAddress(CHAR lpszAddress[], int& iAddressLen, USHORT& usPort) {
  ATLASSERT(lpszAddress != nullptr && iAddressLen > 0);
  return GetSocketLocalAddress(m_soConnection, lpszAddress, iAddressLen, usPort);
}

BOOL CTcpClient::GetRemoteHost(CHAR lpszHost[], int& iHostLen, USHORT& usPort) {
  if (m_strHost.IsEmpty()) return FALSE;
  int iNeeded = m_strHost.GetLength() + 1;
  BOOL isOK = FALSE;
  if (lpszHost != nullptr && iHostLen >= iNeeded) {
    std::memcpy(lpszHost, m_strHost.GetString(), static_cast<size_t>(iNeeded));
    usPort = m_usPort;
    isOK = TRUE;
  }
  iHostLen = iNeeded;
  return isOK;
}

BOOL CTcpClient::GetRemoteHost(LPCSTR* lpszHost, USHORT* pusPort) {
  *lpszHost = m_strHost.GetString();
  if (pusPort != nullptr) *pusPort = m_usPort;
  return !m_strHost.IsEmpty();
}

}  // namespace tw
