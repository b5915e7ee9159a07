#include "tcp/TcpClient.h"

#include <cstring>

#include "common/Globals.h"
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

TW_GLOBAL_ROW(5) CWinsockInitializer CTcpClient::sm_wsSocket;

CTcpClient::CTcpClient(ITcpClientListener* pListener, LPCSTR lpszClassName)
    : CClientHooksT(pListener, lpszClassName, TRUE),
      m_crClose(TRUE, SOP_CLOSE, 0, TRUE),
      m_soConnection(INVALID_SOCKET),
      m_evSocket(nullptr),
      m_dwConnectionID(0),
      m_dwFreeBufferRingSize(60),
      m_dwFreeBufferReserve(60),
      m_bConnected(FALSE),
      m_pExtra(nullptr),
      m_usPort(0),
      m_bpBufferObj(1024, 1024, 4096),
      m_sqSend(m_bpBufferObj),
      m_worker(m_core, *this) {
  ATLASSERT(sm_wsSocket.IsValid());
}

CTcpClient::~CTcpClient() { StopAndWait(); }

// --- settings check and state changes --------------------------------------------------------------

BOOL CTcpClient::CheckParams() {
  auto s32 = [](DWORD dw) { return static_cast<int32_t>(dw); };
  if (s32(m_dwSocketBufferSize) > 0 && s32(m_dwFreeBufferRingSize) >= 0 && s32(m_dwFreeBufferReserve) >= 0 &&
      IsKeepAliveValid())
    return TRUE;
  ReportError(SEC_INVALID_PARAM, "CheckParams", ERROR_INVALID_PARAMETER);
  return FALSE;
}

void CTcpClient::PrepareStart() {
  m_bpBufferObj.SetItemCapacity(m_dwSocketBufferSize);
  m_bpBufferObj.SetRingSize(m_dwFreeBufferRingSize);
  m_bpBufferObj.SetReserve(m_dwFreeBufferReserve);
  m_bpBufferObj.Setup();
}

BOOL CTcpClient::SetConnected(BOOL bConnected) {
  if (bConnected && !MarkStarted()) return FALSE;
  AtomicStore(&m_bConnected, bConnected);
  return TRUE;
}

// --- start and stop ----------------------------------------------------------------------------------

BOOL CTcpClient::Start(LPCSTR lpszRemoteAddress, USHORT usPort, BOOL bAsyncConnect, LPCSTR lpszBindAddress,
                       USHORT usLocalPort) {
  ATLASSERT(m_pListener);
  if (!CheckParams()) return FALSE;
  // A worker that stopped the previous connection from inside one of its events may still be
  // winding down; it must be gone before the members are used again.
  m_worker.JoinRetired(INFINITE);
  if (!CheckStarting()) return FALSE;

  PrepareStart();
  m_crClose.Reset(TRUE, SOP_CLOSE, 0, TRUE);

  TSocketAddress addrRemote(AF_UNSPEC, TRUE);
  TSocketAddress addrBind(AF_UNSPEC, TRUE);
  BOOL isOK = FALSE;

  if (!OpenClientSocket(lpszRemoteAddress, addrRemote, usPort, lpszBindAddress, addrBind)) {
    ReportError(SEC_SOCKET_CREATE, "Start", ::WSAGetLastError());
  } else if (!BindLocalAddress(addrBind, addrRemote, usLocalPort)) {
    ReportError(SEC_SOCKET_BIND, "Start", ::WSAGetLastError());
  } else {
    ::SetLastError(ERROR_SUCCESS);
    if (FirePrepareConnect(m_soConnection) == HR_ERROR) {
      ReportError(SEC_SOCKET_PREPARE, "Start", LastErrorOrDefault(AsCode(ERROR_CANCELLED)));
    } else if (!StillStarting()) {
      // The listener stopped the client inside OnPrepareConnect.
    } else if (!ConnectRemote(addrRemote, bAsyncConnect)) {
      ReportError(SEC_CONNECT_SERVER, "Start", ::WSAGetLastError());
    } else if (!HasStarted()) {
      // The listener stopped the client inside OnConnect or OnHandshake of a blocking connect.
      ReportError(SEC_CONNECT_SERVER, "Start", ERROR_CANCELLED);
    } else if (!m_worker.Launch(m_evSocket)) {
      ReportError(SEC_WORKER_THREAD_CREATE, "Start", ERROR_CREATE_FAILED);
    } else {
      isOK = TRUE;
    }
  }

  // A failed start reports no close, unless the listener itself stopped the connection.
  if (!isOK && !m_core.IsStopAskedDuringStart()) m_crClose.Reset(FALSE, SOP_CLOSE, 0, TRUE);
  // The state becomes SS_STARTED when the connection is made (already done for a blocking connect).
  return EndStart(isOK, FALSE);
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

  m_soConnection = WSASocket(addrRemote.family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  if (m_soConnection == INVALID_SOCKET) return FALSE;

  // An unknown reuse policy is the one way valid settings can fail here: the start fails.
  int rs = ApplySocketSettings(m_soConnection);
  if (rs != NO_ERROR) {
    ::WSASetLastError(rs);
    return FALSE;
  }

  m_evSocket = ::WSACreateEvent();
  ATLASSERT(m_evSocket != ((HANDLE)0));
  if (m_evSocket == nullptr) InternalFailure("WSACreateEvent");

  m_strHost = split.lpszHost;
  m_usPort = usPort;
  return TRUE;
}

BOOL CTcpClient::BindLocalAddress(const TSocketAddress& addrBind, const TSocketAddress& addrRemote,
                                  USHORT usLocalPort) {
  if (!BindClientSocket(m_soConnection, addrBind, addrRemote.family, usLocalPort)) return FALSE;
  AtomicStore(&m_dwConnectionID, GenerateConnectionID());
  return TRUE;
}

BOOL CTcpClient::ConnectRemote(const TSocketAddress& addrRemote, BOOL bAsyncConnect) {
  if (!bAsyncConnect) {
    if (connect(m_soConnection, addrRemote.SockAddr(), addrRemote.AddrSize()) == SOCKET_ERROR) return FALSE;
    if (::WSAEventSelect(m_soConnection, m_evSocket, kConnectedEvents) == SOCKET_ERROR) return FALSE;
    // Still starting here: a stop on another thread waits for the start, one from a listener
    // event of this start was noticed after OnPrepareConnect.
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

void CTcpClient::StopComponent() {
  m_worker.End();
  SetConnected(FALSE);
  if (m_crClose.m_bFire) FireClose(m_crClose.m_enOperation, m_crClose.m_iErrorCode);
  CloseEventSocket(m_soConnection, m_evSocket);
  Reset();
}

BOOL CTcpClient::Wait(DWORD dwMilliseconds) {
  DWORD dwBegin = ::timeGetTime();
  if (!CComponentT<ITcpClient>::Wait(dwMilliseconds)) return FALSE;
  // Stopped from inside an event of the worker: stopped means that worker has left as well (from
  // that worker itself, stopped is enough).
  return m_worker.JoinRetiredAfterWait(dwBegin, dwMilliseconds);
}

void CTcpClient::Reset() {
  {
    CCriSecLock lock(m_sqSend.Lock());
    m_worker.ResetCommands();
    // A stop from inside an event of the worker keeps the blocks' memory until the worker has
    // left, so the bytes the event was handed stay valid until it returns.
    m_sqSend.Reset(IsOwnThread());
    m_strHost.Empty();
    m_usPort = 0;
  }
  SetStopped();
}

// --- worker thread -----------------------------------------------------------------------------------

void CTcpClient::OnWorkerStart(DWORD dwThreadID) {
  OnWorkerThreadStart(dwThreadID);
  m_rcBuffer.Allocate(m_dwSocketBufferSize);
}

void CTcpClient::OnWorkerEnd(DWORD dwThreadID, BOOL bStopCommand) {
  OnWorkerThreadEnd(dwThreadID);
  // A handler ended the loop after recording the close request: the worker stops the client.
  if (!bStopCommand && IsWorkerRunning()) Stop();
  m_rcBuffer.Free();
  m_sqSend.FinishDeferredPurge();
}

BOOL CTcpClient::OnResumeCommand() {
  if (!BeforeResumeReceive() || !IsWorkerRunning()) return FALSE;
  return ReceiveAvailable();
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
  if (!::WSAResetEvent(m_evSocket)) InternalFailure("WSAResetEvent");
  m_crClose.Reset(TRUE, CClientWorker::OperationOfEvents(events.lNetworkEvents), iCode, TRUE);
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
  // A stop that came first (on another thread) ends the worker: no connect event.
  if (!SetConnected(TRUE)) return FALSE;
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
  return m_worker.PauseReceive(m_soConnection, m_evSocket, kConnectedEvents, bPause);
}

// --- sending -------------------------------------------------------------------------------------------

BOOL CTcpClient::Send(const BYTE* pBuffer, int iLength, int iOffset) {
  // As for servers and agents, a length of 0 or less sends nothing and succeeds.
  WSABUF buffer;
  buffer.len = static_cast<ULONG>(iLength > 0 ? iLength : 0);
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
      CCriSecLock lock(m_sqSend.Lock());
      if (!IsConnected())
        dwError = ERROR_INVALID_STATE;
      else if (m_sqSend.AppendStreamLocked(pBuffers, iCount))
        m_worker.SignalSend();
    }
  }
  if (dwError != NO_ERROR) {
    ::SetLastError(dwError);
    return FALSE;
  }
  return TRUE;
}

BOOL CTcpClient::FlushSendQueue() {
  for (;;) {
    TBufferItem* pItem = m_sqSend.TakeFront();
    if (pItem == nullptr) return TRUE;
    ATLASSERT(!pItem->IsEmpty());

    BOOL bBlocked = FALSE;
    BOOL bGone = FALSE;
    if (!TransmitItem(pItem, bBlocked, bGone)) {
      // Gone: the listener stopped the client inside OnSend, and the stop released every item.
      if (!bGone) m_sqSend.Recycle(pItem);
      return FALSE;
    }
    if (bBlocked) {
      // The rest waits at the front of the queue for the next FD_WRITE, so bytes leave in order.
      m_sqSend.PutBackFront(pItem);
      return TRUE;
    }
    m_sqSend.Recycle(pItem);
  }
}

BOOL CTcpClient::TransmitItem(TBufferItem* pItem, BOOL& bBlocked, BOOL& bGone) {
  while (!pItem->IsEmpty()) {
    int iChunk = pItem->DataLength();
    if (static_cast<DWORD>(iChunk) > m_dwSocketBufferSize) iChunk = static_cast<int>(m_dwSocketBufferSize);
    int rc = send(m_soConnection, pItem->ReadPtr(), iChunk, 0);
    if (rc > 0) {
      m_sqSend.MarkStreamSent(rc);
      ::SetLastError(ERROR_SUCCESS);
      // The result is only traced: the connection stays, as on servers and agents.
      if (FireSend(pItem->ReadPtr(), rc) == HR_ERROR)
        TRACE("<C-CNNID: %Iu> OnSend() event should not return 'HR_ERROR' !!\n",
              static_cast<ULONG_PTR>(GetConnectionID()));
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
  return CopyRemoteHost(m_strHost, m_usPort, lpszHost, iHostLen, usPort);
}

BOOL CTcpClient::GetRemoteHost(LPCSTR* lpszHost, USHORT* pusPort) {
  *lpszHost = m_strHost.GetString();
  if (pusPort != nullptr) *pusPort = m_usPort;
  return !m_strHost.IsEmpty();
}

}  // namespace tw
