/*
 * Runs one datagram socket on a completion port, receiving from and sending to arbitrary peers
 * and, in the cast modes, to a group or broadcast address. Senders copy their data into a pooled
 * buffer and queue it; worker threads post the queued datagrams, and finished sends make room for
 * more. Received datagrams go to the listener on the worker that took the completion, which then
 * posts the receive again. m_lkState guards the addresses and the send queue, m_iPending weighs
 * what is queued and m_iSending counts the bytes in flight. Stopping closes the socket first and
 * resets the state last.
 */
#include "udp/UdpNode.h"

#include "common/Globals.h"

#include "frame/ClientSendQueue.h"

namespace tw {

namespace {

// Lets a refusal set its error and return in one statement.
BOOL Fail(DWORD dwError) {
  ::SetLastError(dwError);
  return FALSE;
}

// QueueSendData adds this weight to m_iPending and PostQueuedSends takes it off, so both must use
// the same function on an unchanged length.
int DatagramWeight(int iLength) { return CClientSendQueue::DatagramWeight(iLength); }

}  // namespace

TW_GLOBAL_ROW(7) CWinsockInitializer CUdpNode::sm_wsSocket;

// The listener is kept as a plain pointer and called without a null check, so it must be valid and
// outlive the node.
CUdpNode::CUdpNode(IUdpNodeListener* pListener)
    : Engine("CUdpNode"),
      m_pListener(pListener),
      m_castAddr(AF_UNSPEC, TRUE),
      m_localAddr(AF_UNSPEC, TRUE),
      m_lsSend(m_bpBufferObj) {
  ATLASSERT(sm_wsSocket.IsValid());
  ATLASSERT(m_pListener);
}

// Stopping in the destructor body means the workers are done before the members they use are
// destroyed.
CUdpNode::~CUdpNode() { StopAndWait(); }

// --- start and stop --------------------------------------------------------------------------------

BOOL CUdpNode::CheckParams() {
  // The loop flag must be exactly FALSE or TRUE; another nonzero value, such as 2, is refused.
  if (AreEngineSettingsValid() && m_iMCTtl >= 0 && m_iMCTtl <= 255 && (m_bMCLoop == FALSE || m_bMCLoop == TRUE))
    return TRUE;
  ReportError(SEC_INVALID_PARAM, "CheckParams", ERROR_INVALID_PARAMETER);
  return FALSE;
}

BOOL CUdpNode::CheckCastMode(EnCastMode enCastMode) {
  // The range test relies on CM_UNICAST being the lowest and CM_BROADCAST the highest value of the
  // enum.
  if (enCastMode >= CM_UNICAST && enCastMode <= CM_BROADCAST) return TRUE;
  ReportError(SEC_INVALID_PARAM, "CheckParams", ERROR_INVALID_PARAMETER);
  return FALSE;
}

BOOL CUdpNode::Start(LPCSTR lpszBindAddress, USHORT usPort, EnCastMode enCastMode, LPCSTR lpszCastAddress) {
  if (!CheckParams() || !CheckCastMode(enCastMode) || !CheckStarting()) return FALSE;
  // Taken only by a start that goes ahead: a refused one leaves the running node's mode alone.
  {
    CSpinLockGuard lock(m_lkState);
    AtomicStore(&m_enCastMode, enCastMode);
  }
  PrepareStart();
  // StillStarting: OnPrepareListen may have stopped the node.
  return EndStart(CreateListenSocket(lpszBindAddress, usPort, lpszCastAddress) && StillStarting() &&
                  CreateCompletePort() && CreateWorkerThreads() && StartAccept());
}

// Settles both addresses before a socket exists, then creates, binds, publishes the addresses,
// asks the listener and applies the cast options. In CM_UNICAST the cast text is ignored and
// castAddr stays AF_UNSPEC.
BOOL CUdpNode::CreateListenSocket(LPCSTR lpszBindAddress, USHORT usPort, LPCSTR lpszCastAddress) {
  EnCastMode enCastMode = GetCastMode();
  TSocketAddress castAddr(AF_UNSPEC, TRUE);
  TSocketAddress bindAddr(AF_UNSPEC, TRUE);
  if (enCastMode != CM_UNICAST) {
    if (lpszCastAddress == nullptr || lpszCastAddress[0] == '\0') {
      // A multicast group has no default, whereas broadcast falls back to the limited broadcast
      // address.
      if (enCastMode == CM_MULTICAST) {
        ReportError(SEC_SOCKET_CREATE, "CreateListenSocket", WSAEADDRNOTAVAIL);
        return FALSE;
      }
      lpszCastAddress = "255.255.255.255";
    }
    if (!StringToSocketAddress(lpszCastAddress, usPort, castAddr)) {
      ReportError(SEC_SOCKET_CREATE, "CreateListenSocket", ::WSAGetLastError());
      return FALSE;
    }
  }
  if (!MakeCastBindAddress(lpszBindAddress, usPort, enCastMode, castAddr, bindAddr)) {
    ReportError(SEC_SOCKET_CREATE, "CreateListenSocket", ::WSAGetLastError());
    return FALSE;
  }
  // In the cast modes MakeCastBindAddress has already made sure that both families agree, so the
  // bind address can decide the socket's family.
  if (!CreateDatagramSocket(bindAddr.family)) return FALSE;

  SOCKET soListen = ListenSocket();
  TSocketAddress localAddr(AF_UNSPEC, TRUE);
  // Sized for the larger IPv6 form so that getsockname can fill in either family.
  int iAddrLen = static_cast<int>(sizeof(SOCKADDR_IN6));
  // The bound address is read back because with usPort 0 the system picks the port. In the cast
  // modes it shows the wildcard, not the interface that was named.
  if (!BindCastSocket(soListen, bindAddr, enCastMode) ||
      ::getsockname(soListen, localAddr.SockAddr(), &iAddrLen) == SOCKET_ERROR) {
    ReportError(SEC_SOCKET_BIND, "CreateListenSocket", ::WSAGetLastError());
    return FALSE;
  }
  {
    // Published before OnPrepareListen, so the listener can already ask for both addresses there.
    // The lock is dropped before the callback, since those getters take it too.
    CSpinLockGuard lock(m_lkState);
    castAddr.CopyTo(m_castAddr);
    localAddr.CopyTo(m_localAddr);
  }

  ::SetLastError(ERROR_SUCCESS);
  // The last error was cleared just before, so a nonzero code here was set during the callback;
  // with none set, ERROR_CANCELLED is reported.
  if (m_pListener->OnPrepareListen(this, soListen) == HR_ERROR) {
    DWORD dwError = ::GetLastError();
    ReportError(SEC_SOCKET_PREPARE, "CreateListenSocket", dwError != 0 ? dwError : ERROR_CANCELLED);
    return FALSE;
  }
  // Runs after the listener has had the socket, so the node's own TTL and loop settings are
  // applied last.
  if (!SetupCasting(soListen, enCastMode, bindAddr, castAddr, m_iMCTtl, m_bMCLoop)) {
    ReportError(SEC_CONNECT_SERVER, "CreateListenSocket", ::WSAGetLastError());
    return FALSE;
  }
  return TRUE;
}

// The order matters. Closing the socket ends the outstanding receives, and the workers must still
// run to take those completions, so they stop only after the wait. OnShutdown follows once no
// worker can make another callback. The queue then lets go of its buffers before the pool is
// purged, and the completion port goes after the threads that wait on it.
void CUdpNode::StopComponent() {
  ReleaseListenSocket(100);
  WaitForPendingReceives();
  StopWorkerThreads();
  m_pListener->OnShutdown(this);
  {
    CSpinLockGuard lock(m_lkState);
    m_lsSend.Release();
    AtomicStore(&m_iPending, 0);
  }
  m_bpBufferObj.Purge();
  ReleaseCompletePort();
  Reset();
}

void CUdpNode::Reset() {
  {
    CSpinLockGuard lock(m_lkState);
    m_castAddr.Reset();
    m_localAddr.Reset();
    AtomicStore(&m_iPending, 0);
  }
  AtomicStore(&m_iSending, 0);
  ResetEngine();
  // Comes last so that a new start cannot find the node stopped while old addresses or counters
  // remain.
  SetStopped();
}

BOOL CUdpNode::GetLocalAddress(CHAR lpszAddress[], int& iAddressLen, USHORT& usPort) {
  TSocketAddress addr(AF_UNSPEC, TRUE);
  {
    // Copies under the lock and formats outside it, which keeps the spin lock short. iAddressLen
    // carries the size of lpszAddress in.
    CSpinLockGuard lock(m_lkState);
    m_localAddr.CopyTo(addr);
  }
  ADDRESS_FAMILY usFamily;
  return SocketAddressToString(addr, usFamily, lpszAddress, iAddressLen, usPort);
}

BOOL CUdpNode::GetCastAddress(CHAR lpszAddress[], int& iAddressLen, USHORT& usPort) {
  TSocketAddress addr(AF_UNSPEC, TRUE);
  {
    // In CM_UNICAST the copied address is AF_UNSPEC, as no cast address was set.
    CSpinLockGuard lock(m_lkState);
    m_castAddr.CopyTo(addr);
  }
  ADDRESS_FAMILY usFamily;
  return SocketAddressToString(addr, usFamily, lpszAddress, iAddressLen, usPort);
}

// --- worker dispatch -------------------------------------------------------------------------------

BOOL CUdpNode::DispatchCommand(int iCode, ULONG_PTR ulKey) {
  switch (iCode) {
    case IOCP_CMD_EXIT:
      ATLASSERT(ulKey == 0);
      return FALSE;
    // A datagram socket has nothing to accept; the command is used to start a receive on a worker.
    case IOCP_CMD_ACCEPT:
      PostNewReceive();
      break;
    case IOCP_CMD_SEND:
      PostQueuedSends();
      break;
    default:
      // The node posts no other command.
      ATLASSERT(!"CUdpNode: unknown completion-port command");
      // An unknown command is dropped and TRUE returned as for a handled one; FALSE is kept for
      // the exit command.
      TRACE("CUdpNode: unknown completion-port command %d ignored\n", iCode);
      break;
  }
  (void)ulKey;
  return TRUE;
}

// The void casts keep the parameters used when TRACE expands to nothing.
void CUdpNode::TraceCompletionError(ULONG_PTR, TUdpBufferObj*, DWORD dwSysCode, int iErrorCode, DWORD dwFlags) {
  TRACE("GetQueuedCompletionStatus error (<NODE: 0x%X> SYS: %d, SOCK: %d, FLAG: %d)\n",
        static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(this)), static_cast<int>(dwSysCode), iErrorCode,
        static_cast<int>(dwFlags));
  (void)dwSysCode;
  (void)iErrorCode;
  (void)dwFlags;
}

void CUdpNode::DispatchCompletion(ULONG_PTR, TUdpBufferObj* pBufferObj, DWORD dwBytes, int iErrorCode) {
  ATLASSERT(pBufferObj != nullptr);
  // On an error the length is left as posted, because FinishSend later takes that same length off
  // m_iSending.
  if (iErrorCode != 0) {
    CompleteWithError(pBufferObj, iErrorCode);
    return;
  }
  // Length() must give the bytes transferred before either handler passes it to the listener.
  pBufferObj->m_buff.len = dwBytes;
  if (pBufferObj->m_enOperation == SOP_SEND)
    CompleteSend(pBufferObj);
  else
    CompleteReceive(pBufferObj);
}

// --- receiving -------------------------------------------------------------------------------------

void CUdpNode::FireReceive(TUdpBufferObj* pBufferObj) {
  CHAR szAddress[kAddressTextSize];
  int iAddressLen = kAddressTextSize;
  USHORT usPort = 0;
  ADDRESS_FAMILY usFamily;
  SocketAddressToString(pBufferObj->m_remoteAddr, usFamily, szAddress, iAddressLen, usPort);
  ::SetLastError(ERROR_SUCCESS);
  // The address text lives on this stack and the data in a buffer that the next receive reuses, so
  // the listener must copy what it wants to keep.
  m_pListener->OnReceive(this, szAddress, usPort, pBufferObj->Data(), pBufferObj->Length());
}

// The length is a separate argument because a failed receive has no valid datagram length: its
// callers pass the maximum datagram size, while failed sends pass their own length.
void CUdpNode::FireError(EnSocketOp enOperation, int iErrorCode, TUdpBufferObj* pBufferObj, int iLength) {
  CHAR szAddress[kAddressTextSize];
  int iAddressLen = kAddressTextSize;
  USHORT usPort = 0;
  ADDRESS_FAMILY usFamily;
  SocketAddressToString(pBufferObj->m_remoteAddr, usFamily, szAddress, iAddressLen, usPort);
  ::SetLastError(ERROR_SUCCESS);
  m_pListener->OnError(this, enOperation, iErrorCode, szAddress, usPort, pBufferObj->Data(), iLength);
}

// The completed datagram, then every datagram already waiting (empty ones included), before the
// receive is posted again. A datagram larger than the buffer is reported and the drain goes on.
void CUdpNode::CompleteReceive(TUdpBufferObj* pBufferObj) {
  FireReceive(pBufferObj);
  for (;;) {
    // Receives into the same buffer, which is why the previous datagram must be delivered first.
    int rs = ReceiveWaiting(pBufferObj);
    if (rs == NO_ERROR) {
      FireReceive(pBufferObj);
    } else if (rs == WSAEDISCON) {
      // This code stands for an empty datagram, so the length is set to 0 and the listener still
      // gets a call.
      pBufferObj->m_buff.len = 0;
      FireReceive(pBufferObj);
    } else if (rs == WSAEMSGSIZE) {
      FireError(SOP_RECEIVE, rs, pBufferObj, static_cast<int>(m_dwMaxDatagramSize));
    } else {
      // Any other code ends the drain without a report, and the buffer goes on to the next posted
      // receive.
      break;
    }
  }
  PostOneReceive(pBufferObj);
}

void CUdpNode::CompleteWithError(TUdpBufferObj* pBufferObj, int iErrorCode) {
  if (pBufferObj->m_enOperation == SOP_RECEIVE) {
    // The errors of receives ended by closing the socket are not reported.
    if (iErrorCode != WSAENOTSOCK && iErrorCode != ERROR_OPERATION_ABORTED)
      FireError(SOP_RECEIVE, iErrorCode, pBufferObj, static_cast<int>(m_dwMaxDatagramSize));
    // Done after the unreported errors too, so the buffer is handed on in either case.
    PostOneReceive(pBufferObj);
  } else {
    FireError(SOP_SEND, iErrorCode, pBufferObj, pBufferObj->Length());
    // A failed send must also give back its bytes in flight and restart the queue, or m_iSending
    // would stay too high and hold up later sends.
    FinishSend(pBufferObj);
  }
}

// --- sending -------------------------------------------------------------------------------------

BOOL CUdpNode::IsSending(TSocketAddress* pCastAddr) {
  // State and cast address are read under one lock, the same one Reset takes to clear the address.
  // The answer can be outdated once the lock is dropped, so QueueSendData tests the state again.
  CSpinLockGuard lock(m_lkState);
  if (GetState() != SS_STARTED) return FALSE;
  if (pCastAddr != nullptr) m_castAddr.CopyTo(*pCastAddr);
  return TRUE;
}

BOOL CUdpNode::Send(LPCSTR lpszRemoteAddress, USHORT usRemotePort, const BYTE* pBuffer, int iLength, int iOffset) {
  // Tested before the address is resolved, so a stopped node does not spend time on a host lookup.
  if (!IsSending(nullptr)) return Fail(ERROR_INVALID_STATE);
  TSocketAddress addrRemote(AF_UNSPEC, TRUE);
  if (!ResolveHostAddress(lpszRemoteAddress, usRemotePort, addrRemote)) return FALSE;
  return SendTo(addrRemote, pBuffer, iLength, iOffset);
}

BOOL CUdpNode::SendPackets(LPCSTR lpszRemoteAddress, USHORT usRemotePort, const WSABUF pBuffers[], int iCount) {
  if (pBuffers == nullptr || iCount <= 0) return Fail(ERROR_INVALID_PARAMETER);
  if (!IsSending(nullptr)) return Fail(ERROR_INVALID_STATE);
  TSocketAddress addrRemote(AF_UNSPEC, TRUE);
  if (!ResolveHostAddress(lpszRemoteAddress, usRemotePort, addrRemote)) return FALSE;
  return SendPacketsTo(addrRemote, pBuffers, iCount);
}

BOOL CUdpNode::SendCast(const BYTE* pBuffer, int iLength, int iOffset) {
  TSocketAddress castAddr(AF_UNSPEC, TRUE);
  if (!IsSending(&castAddr)) return Fail(ERROR_INVALID_STATE);
  if (GetCastMode() == CM_UNICAST) return Fail(ERROR_INVALID_OPERATION);
  return SendTo(castAddr, pBuffer, iLength, iOffset);
}

BOOL CUdpNode::SendCastPackets(const WSABUF pBuffers[], int iCount) {
  if (pBuffers == nullptr || iCount <= 0) return Fail(ERROR_INVALID_PARAMETER);
  TSocketAddress castAddr(AF_UNSPEC, TRUE);
  if (!IsSending(&castAddr)) return Fail(ERROR_INVALID_STATE);
  if (GetCastMode() == CM_UNICAST) return Fail(ERROR_INCORRECT_ADDRESS);
  return SendPacketsTo(castAddr, pBuffers, iCount);
}

BOOL CUdpNode::SendTo(const TSocketAddress& addrRemote, const BYTE* pBuffer, int iLength, int iOffset) {
  // The socket has one family, so an IPv6 target on an IPv4 node is refused here and not when a
  // worker posts it.
  if (addrRemote.family != AtomicLoad(&m_usFamily)) return Fail(WSAEAFNOSUPPORT);
  // A length of 0 passes and queues an empty datagram, but pBuffer must still be non-null. iLength
  // counts from iOffset, not from the start of pBuffer.
  if (pBuffer == nullptr || iLength < 0 || iLength > static_cast<int>(m_dwMaxDatagramSize))
    return Fail(ERROR_INVALID_PARAMETER);
  TUdpBufferObj* pBufferObj = TakeBufferObj();
  pBufferObj->AppendData(pBuffer + iOffset, iLength);
  addrRemote.CopyTo(pBufferObj->m_remoteAddr);
  // QueueSendData takes over the buffer whether it succeeds or not, so it must not be touched or
  // returned afterwards.
  return QueueSendData(pBufferObj);
}

BOOL CUdpNode::SendPacketsTo(const TSocketAddress& addrRemote, const WSABUF pBuffers[], int iCount) {
  if (addrRemote.family != AtomicLoad(&m_usFamily)) return Fail(WSAEAFNOSUPPORT);
  int64_t iTotal = GatherLength(pBuffers, iCount, m_dwMaxDatagramSize);
  if (iTotal < 0) return Fail(ERROR_INVALID_PARAMETER);
  // Unlike SendTo, a gather send with no bytes is refused. With a maximum of 1000, buffers of 600
  // and 500 bytes give 1100 and are refused before a buffer is taken.
  if (iTotal == 0 || iTotal > static_cast<int64_t>(m_dwMaxDatagramSize)) return Fail(ERROR_INCORRECT_SIZE);
  // The holder returns the buffer to the pool if this scope is left early; Detach passes ownership
  // to QueueSendData.
  TBlockHolderT<TUdpBufferObj> bufferObj(m_bpBufferObj, TakeBufferObj());
  ForEachGatherPart(pBuffers, iCount, [&](const CHAR* pData, int iLength) { bufferObj->AppendData(pData, iLength); });
  addrRemote.CopyTo(bufferObj->m_remoteAddr);
  return QueueSendData(bufferObj.Detach());
}

BOOL CUdpNode::QueueSendData(TUdpBufferObj* pBufferObj) {
  BOOL bWasPending;
  {
    CSpinLockGuard lock(m_lkState);
    // The node may have stopped while the address was resolved or the data copied. Testing under
    // the lock keeps a datagram from entering a queue that StopComponent has already released.
    if (GetState() != SS_STARTED) {
      ReturnBufferObj(pBufferObj);
      return Fail(ERROR_INVALID_STATE);
    }
    int iPending = AtomicLoad(&m_iPending);
    // Only the sender that finds nothing pending wakes a worker. If two datagrams arrive at an
    // idle node, the first sees 0 and posts the command, and the second sees the first one's
    // weight and posts none.
    bWasPending = iPending > 0;
    AtomicStore(&m_iPending, iPending + DatagramWeight(pBufferObj->Length()));
    m_lsSend.PushBack(pBufferObj);
  }
  // A drain that runs already, or a completion to come, takes the datagram otherwise.
  if (!bWasPending && CanSend()) PostIocpSend(CompletePort(), 0);
  return TRUE;
}

// On a worker: posts queued datagrams in order while fewer than 512 KiB are in flight; a post that
// is left pending ends the batch (its completion goes on with it). 0, or the code that ended it.
int CUdpNode::PostQueuedSends() {
  if (GetState() != SS_STARTED || !CanSend()) return NO_ERROR;
  // Read without the lock as a quick test; the pop below decides, since another worker may have
  // emptied the queue in between.
  while (AtomicLoad(&m_iPending) > 0) {
    TUdpBufferObj* pBufferObj;
    {
      CSpinLockGuard lock(m_lkState);
      if (GetState() != SS_STARTED || !CanSend()) break;
      pBufferObj = m_lsSend.PopFront();
      if (pBufferObj == nullptr) break;
      AtomicStore(&m_iPending, AtomicLoad(&m_iPending) - DatagramWeight(pBufferObj->Length()));
    }
    int iLength = pBufferObj->Length();
    // Counted before the post, because the completion can run on another worker and subtract the
    // length before PostSendToNow returns.
    __atomic_add_fetch(&m_iSending, iLength, __ATOMIC_SEQ_CST);
    int rs = PostSendToNow(ListenSocket(), pBufferObj);
    // Poster and completion each hold a reference, and whoever releases last returns the buffer.
    // If the count is not 0 and a completion is still due, the buffer belongs to that completion
    // and must not be touched here.
    if (pBufferObj->ReleaseSendRef() == 0) {
      // Its completion has run already.
      ReturnBufferObj(pBufferObj);
      if (rs != NO_ERROR) return rs;
    } else if (rs == ERROR_IO_PENDING) {
      return rs;
    } else if (rs != NO_ERROR) {
      // No completion comes for a failed post.
      FireError(SOP_SEND, rs, pBufferObj, iLength);
      // Without a completion FinishSend does not run for this datagram, so its bytes are taken off
      // here, and the loop goes on with the next one.
      __atomic_sub_fetch(&m_iSending, iLength, __ATOMIC_SEQ_CST);
      ReturnBufferObj(pBufferObj);
    }
  }
  return NO_ERROR;
}

void CUdpNode::CompleteSend(TUdpBufferObj* pBufferObj) {
  CHAR szAddress[kAddressTextSize];
  int iAddressLen = kAddressTextSize;
  USHORT usPort = 0;
  ADDRESS_FAMILY usFamily;
  SocketAddressToString(pBufferObj->m_remoteAddr, usFamily, szAddress, iAddressLen, usPort);
  ::SetLastError(ERROR_SUCCESS);
  m_pListener->OnSend(this, szAddress, usPort, pBufferObj->Data(), pBufferObj->Length());
  // Follows the callback because it gives up the buffer whose data the listener has just been
  // shown.
  FinishSend(pBufferObj);
}

void CUdpNode::FinishSend(TUdpBufferObj* pBufferObj) {
  // The length must be read before the buffer is released, and the count lowered before
  // PostQueuedSends, whose CanSend test would otherwise still see these bytes in flight.
  __atomic_sub_fetch(&m_iSending, pBufferObj->Length(), __ATOMIC_SEQ_CST);
  ReleaseSendBufferObj(pBufferObj);
  PostQueuedSends();
}

}  // namespace tw
