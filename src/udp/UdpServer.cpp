/*
 * Gives UDP peers connections over one bound datagram socket: a sender's address leads through
 * m_mpAddrConnID to an id, and the id through m_tbActiveSockets to the peer's object. Workers
 * bring completions to DispatchCompletion; an unknown sender first passes AcceptPeer, then data
 * goes to the listener and an empty datagram is answered as a probe. Sends are queued on the
 * peer's object or posted directly, by send policy. Closes by command, error, timeout or marker
 * meet in RecycleConnection, which lets one caller through. StopComponent keeps the workers until
 * the last connection is gone, because they carry out the closes.
 */
#include "udp/UdpServer.h"

#include "common/Globals.h"
#include "frame/SendPolicy.h"

namespace tw {

namespace {

// Internal results of the receive event: the datagram was the close marker, or the connection was
// no longer live and nothing fired.
constexpr EnHandleResult HR_MARKER = static_cast<EnHandleResult>(254);
// ProcessReceive does nothing on this result: whoever invalidated the connection also carries its
// close through.
constexpr EnHandleResult HR_CLOSED = static_cast<EnHandleResult>(255);

// Gives a refusal an error code even when the handler set none. The callers clear the last error
// before the event, so a handler that just returns HR_ERROR leaves 0 here and the default, such as
// ERROR_CANCELLED, is reported; a handler that set 5 gets 5 reported.
int LastErrorOr(DWORD dwError, int iDefault) { return dwError != 0 ? static_cast<int>(dwError) : iDefault; }

// Sets the error and yields FALSE in one expression, so a lookup that fails can end with return
// NotFound().
BOOL NotFound() {
  ::SetLastError(ERROR_OBJECT_NOT_FOUND);
  return FALSE;
}

// A receive that failed on this very datagram: it was larger than the buffer, was read and is
// gone. Any other failure belongs to the socket, not to the peer whose address the buffer holds.
BOOL IsDatagramError(int iErrorCode) { return iErrorCode == WSAEMSGSIZE || iErrorCode == ERROR_MORE_DATA; }

}  // namespace

TW_GLOBAL_ROW(7) CWinsockInitializer CUdpServer::sm_wsSocket;

CUdpServer::CUdpServer(IUdpServerListener* pListener) : Engine("CUdpServer"), m_pListener(pListener), m_csAccept(0) {
  ATLASSERT(sm_wsSocket.IsValid());
  ATLASSERT(m_pListener);
}

// The stop has to run here, while the object is still a CUdpServer: StopComponent is virtual and
// works on this class's tables, which are destroyed after this body.
CUdpServer::~CUdpServer() { StopAndWait(); }

// --- settings check and start --------------------------------------------------------------------

BOOL CUdpServer::CheckParams() {
  // Read as signed, a DWORD above 0x7FFFFFFF turns negative and fails the lower bounds below:
  // 0xFFFFFFFF becomes -1. A detection interval of 0 passes, 500 is refused and 1000 passes.
  auto s32 = [](DWORD v) { return static_cast<int32_t>(v); };
  BOOL bOk = AreEngineSettingsValid() && static_cast<int>(m_enSendPolicy) >= SENDP_BATCH &&
             m_enSendPolicy <= SENDP_DIRECT &&
             (m_enOnSendSyncPolicy == OSSP_NONE || m_enOnSendSyncPolicy == OSSP_CLOSE) && m_dwMaxConnectionCount >= 1 &&
             m_dwMaxConnectionCount <= kMaxConnectionCount && s32(m_dwSocketObjRecycleDelay) >= 1000 &&
             s32(m_dwFreeSocketRingSize) >= 0 && s32(m_dwFreeSocketReserve) >= 0 && s32(m_dwDetectAttempts) >= 0 &&
             (m_dwDetectInterval == 0 || s32(m_dwDetectInterval) >= 1000);
  if (!bOk) ReportError(SEC_INVALID_PARAM, "CheckParams", ERROR_INVALID_PARAMETER);
  return bOk;
}

// Runs before the socket and the workers exist, so the table and the ring are resized while no
// worker can be using them.
void CUdpServer::PrepareStart() {
  m_tbActiveSockets.Resize(m_dwMaxConnectionCount);
  m_rpFreeSockets.Resize(m_dwFreeSocketRingSize);
  PrepareBufferPool();
}

// The steps run left to right and the first that fails ends the chain; EndStart receives the
// outcome. Receives are started last, when the socket, the completion port and the workers that
// will serve them are all there.
BOOL CUdpServer::Start(LPCSTR lpszBindAddress, USHORT usPort) {
  // The settings are checked before CheckStarting, so a bad setting is reported without touching
  // the server's state.
  if (!CheckParams() || !CheckStarting()) return FALSE;
  PrepareStart();
  // StillStarting: OnPrepareListen may have stopped the server.
  return EndStart(CreateListenSocket(lpszBindAddress, usPort) && StillStarting() && CreateCompletePort() &&
                  CreateWorkerThreads() && StartAccept());
}

BOOL CUdpServer::CreateListenSocket(LPCSTR lpszBindAddress, USHORT usPort) {
  // No address means every IPv4 interface. The family of the socket follows from the parsed
  // address, so listening on IPv6 takes an explicit IPv6 literal.
  if (lpszBindAddress == nullptr || lpszBindAddress[0] == '\0') lpszBindAddress = "0.0.0.0";
  TSocketAddress bindAddr(AF_UNSPEC, TRUE);
  if (!StringToSocketAddress(lpszBindAddress, usPort, bindAddr)) {
    ReportError(SEC_SOCKET_CREATE, "CreateListenSocket", ::WSAGetLastError());
    return FALSE;
  }
  if (!CreateDatagramSocket(bindAddr.family)) return FALSE;
  SOCKET soListen = ListenSocket();
  if (::bind(soListen, bindAddr.SockAddr(), bindAddr.AddrSize()) == SOCKET_ERROR) {
    ReportError(SEC_SOCKET_BIND, "CreateListenSocket", ::WSAGetLastError());
    return FALSE;
  }
  ::SetLastError(ERROR_SUCCESS);
  // The listener sees the socket after the bind and before the first receive is posted, so it can
  // still set socket options. The last error was cleared just before, so a code found after
  // HR_ERROR was set during the event.
  if (FirePrepareListen(soListen) == HR_ERROR) {
    ReportError(SEC_SOCKET_PREPARE, "CreateListenSocket",
                static_cast<DWORD>(LastErrorOr(::GetLastError(), ERROR_CANCELLED)));
    return FALSE;
  }
  return TRUE;
}

// Reads the address from the socket itself, so after a start with port 0 it gives the port the
// system chose.
BOOL CUdpServer::GetListenAddress(CHAR lpszAddress[], int& iAddressLen, USHORT& usPort) {
  ATLASSERT(lpszAddress != nullptr && iAddressLen > 0);
  return GetSocketLocalAddress(ListenSocket(), lpszAddress, iAddressLen, usPort);
}

// --- stop ------------------------------------------------------------------------------------------

void CUdpServer::StopComponent() {
  // Must come before the socket is released, since the markers are sent through it.
  SendCloseMarkers();
  // Every posted receive now ends; the workers give each one up.
  ReleaseListenSocket(70);
  WaitForPendingReceives();
  DisconnectAll();
  WaitForConnectionsClosed();
  StopWorkerThreads();
  ClearActiveTable();
  FireShutdown();
  PurgeFreeSocketObjs();
  m_bpBufferObj.Purge();
  ReleaseCompletePort();
  Reset();
}

void CUdpServer::SendCloseMarkers() {
  SOCKET soListen = ListenSocket();
  // Without a socket or without connections there is nobody to tell, and the pause at the end is
  // skipped too.
  if (soListen == INVALID_SOCKET || m_tbActiveSockets.ValidCount() == 0) return;
  std::vector<CONNID> ids;
  SnapshotIds(ids);
  for (CONNID id : ids) {
    // The snapshot holds ids, not objects: a connection may close while the loop runs, so each id
    // is looked up and checked again.
    auto pSocketObj = FindSocketObj(id);
    if (TUdpSocketObj::IsValid(pSocketObj)) SendUdpCloseNotify(soListen, pSocketObj->m_remoteAddr);
  }
  PauseMillisPumping(30);
}

void CUdpServer::DisconnectAll() {
  std::vector<CONNID> ids;
  SnapshotIds(ids);
  for (CONNID id : ids) Disconnect(id, TRUE);
}

// Each pass disconnects again what is still registered: a close may need a worker that was busy
// when the first command was posted.
void CUdpServer::WaitForConnectionsClosed() {
  // Relies on the workers still running, since Disconnect only posts a command and a worker does
  // the removal. Repeated commands for one connection do no harm: the later ones no longer find
  // the id, or are turned away by Invalidate.
  while (!m_tbActiveSockets.IsEmpty()) {
    PauseMillisPumping(50);
    DisconnectAll();
  }
}

void CUdpServer::ClearActiveTable() {
  ATLASSERT(m_tbActiveSockets.IsEmpty());
  m_tbActiveSockets.Resize(0);
  // The map's keys are pointers to the addresses inside the socket objects, so it is emptied
  // before PurgeFreeSocketObjs deletes those objects.
  CWriteLock lock(m_lkAddrConnID);
  m_mpAddrConnID.clear();
}

void CUdpServer::PurgeFreeSocketObjs() {
  m_rpFreeSockets.DeleteAll();
  // TRUE frees the deferred objects without waiting for the recycle delay; the workers have ended
  // by now, so none of them can still be using one.
  ReleaseDeferredSocketObjs(TRUE);
  ATLASSERT(m_qDeferredSockets.IsEmpty());
}

void CUdpServer::Reset() {
  // Waits for running heartbeat callbacks; none is left, every timer went with its connection.
  m_tqDetect.Recreate();
  // The heap goes after PurgeFreeSocketObjs has given back the objects made from it, and
  // SetStopped comes last, so the stopped state is not shown before the cleanup is done.
  m_hSocketObjHeap.Reset();
  ResetEngine();
  SetStopped();
}

// --- worker dispatch -------------------------------------------------------------------------------

BOOL CUdpServer::DispatchCommand(int iCode, ULONG_PTR ulKey) {
  CONNID dwConnID = static_cast<CONNID>(ulKey);
  switch (iCode) {
    case IOCP_CMD_EXIT:
      ATLASSERT(ulKey == 0);
      return FALSE;
    case IOCP_CMD_ACCEPT:
      PostNewReceive();
      break;
    case IOCP_CMD_DISCONNECT:
      // The last argument asks for a close marker to the peer: a disconnect by the application
      // sends one, while the timeout below closes without one. Both report a normal close to the
      // listener.
      RecycleConnection(dwConnID, udp::CN_NORMAL, SOP_CLOSE, 0, TRUE);
      break;
    case IOCP_CMD_SEND:
      HandleSendCommand(dwConnID);
      break;
    case IOCP_CMD_TIMEOUT:
      RecycleConnection(dwConnID, udp::CN_NORMAL, SOP_CLOSE, 0, FALSE);
      break;
    default:
      // The server posts no other command.
      ATLASSERT(!"CUdpServer: unknown completion-port command");
      TRACE("CUdpServer: unknown completion-port command %d ignored\n", iCode);
      break;
  }
  return TRUE;
}

// Gives 0 when a receive's sender has no connection yet, which is how ProcessReceive and
// ProcessDetect learn that they must accept the peer first.
CONNID CUdpServer::ConnectionOfCompletion(TUdpBufferObj* pBufferObj) {
  // A send counts for the connection it was made for; a receive for its sender's.
  if (pBufferObj->m_enOperation == SOP_SEND) return pBufferObj->m_connID;
  return FindConnectionID(pBufferObj->m_remoteAddr);
}

void CUdpServer::TraceCompletionError(ULONG_PTR, TUdpBufferObj* pBufferObj, DWORD dwSysCode, int iErrorCode,
                                      DWORD dwFlags) {
  ATLASSERT(dwSysCode != 0L && iErrorCode != 0L);
  TRACE("GetQueuedCompletionStatus error (<S-CNNID: %Iu> SYS: %d, SOCK: %d, FLAG: %d)\n",
        static_cast<size_t>(ConnectionOfCompletion(pBufferObj)), static_cast<int>(dwSysCode), iErrorCode,
        static_cast<int>(dwFlags));
  (void)pBufferObj;
  (void)dwSysCode;
  (void)iErrorCode;
  (void)dwFlags;
}

// Sorts a completion into four cases: failure, finished send, empty datagram, data. The failure
// test comes first because dwBytes says nothing useful then, and a failed receive of 0 bytes must
// not pass for a probe.
void CUdpServer::DispatchCompletion(ULONG_PTR, TUdpBufferObj* pBufferObj, DWORD dwBytes, int iErrorCode) {
  ATLASSERT(pBufferObj != nullptr);
  CONNID dwConnID = ConnectionOfCompletion(pBufferObj);
  if (iErrorCode != 0) {
    CompleteWithError(dwConnID, pBufferObj, iErrorCode);
  } else if (pBufferObj->m_enOperation == SOP_SEND) {
    // The buffer's length becomes the number of bytes transferred, and this is what CompleteSend
    // and the send event read as Length().
    pBufferObj->m_buff.len = dwBytes;
    CompleteSend(dwConnID, pBufferObj);
  } else if (dwBytes == 0) {
    // A probe goes back to a posted receive at once; the waiting datagrams are drained only after
    // a completion that carried data.
    ProcessDetect(dwConnID, pBufferObj);
    PostOneReceive(pBufferObj);
  } else {
    pBufferObj->m_buff.len = dwBytes;
    CompleteReceive(dwConnID, pBufferObj);
  }
}

// --- peers -------------------------------------------------------------------------------------------

CUdpServer::TSocketRef CUdpServer::FindSocketObj(CONNID dwConnID) { return m_tbActiveSockets.Find(dwConnID); }

// The map is searched with a pointer to the caller's address, though its keys point into socket
// objects, so keys match by the address they point to and not by the pointer. The id 0 stands for
// no connection.
CONNID CUdpServer::FindConnectionID(const TSocketAddress& addr) {
  CReadLock lock(m_lkAddrConnID);
  auto it = m_mpAddrConnID.find(&addr);
  return it != m_mpAddrConnID.end() ? it->second : 0;
}

// Makes the connection for a new sender and returns its id, or 0 when the server is stopping, the
// table is full or the listener refuses. The caller drops the datagram on 0.
CONNID CUdpServer::AcceptPeer(TUdpBufferObj* pBufferObj) {
  const TSocketAddress& remoteAddr = pBufferObj->m_remoteAddr;
  TUdpSocketObj* pSocketObj = nullptr;
  CONNID dwConnID = 0;
  {
    // Holds the lookup and the registration together: two workers with datagrams of one new peer
    // would otherwise both find no entry and make two connections. The second one now finds the
    // first one's id.
    CCriSecLock lock(m_csAccept);
    // Another worker may have made the connection meanwhile.
    dwConnID = FindConnectionID(remoteAddr);
    if (dwConnID != 0) return dwConnID;
    if (!HasStarted()) return 0;
    if (!m_tbActiveSockets.ReserveId(dwConnID)) {
      // The table is full: the peer is told at once, and its datagram is dropped.
      SendUdpCloseNotify(ListenSocket(), remoteAddr);
      return 0;
    }
    pSocketObj = ObtainSocketObj(dwConnID);
    // Taken before the object can be found by others. A worker with the peer's next datagram waits
    // for the shared lock in FireReceiveLocked until the accept event is over, so no data event
    // comes before it.
    pSocketObj->m_rwLock.LockWrite();
    RegisterSocketObj(dwConnID, pSocketObj, remoteAddr);
  }

  // The reference keeps the object from being freed or reused while the event runs and until the
  // write lock is given back, even if the connection is closed meanwhile. The event fires outside
  // m_csAccept, so a slow handler does not hold up the accepting of other peers.
  CSocketObjRefGuard guard(pSocketObj);
  ::SetLastError(ERROR_SUCCESS);
  if (FireAccept(pSocketObj) == HR_ERROR) {
    // CN_SILENT skips the close event: a refused peer gets only the marker. It also keeps
    // FireCloseLocked from asking for the lock this thread already holds.
    RecycleConnection(pSocketObj, udp::CN_SILENT, SOP_CLOSE, 0, TRUE);
    dwConnID = 0;
  }
  pSocketObj->m_rwLock.UnlockWrite();
  return dwConnID;
}

TUdpSocketObj* CUdpServer::ObtainSocketObj(CONNID dwConnID) {
  // A freed object is preferred to a new one, subject to the recycle delay; with none to take, one
  // is created from the heap. Reset gives either kind its new id.
  TUdpSocketObj* pSocketObj = m_rpFreeSockets.TakeRested(m_dwSocketObjRecycleDelay);
  if (pSocketObj == nullptr) pSocketObj = TUdpSocketObj::Create(m_hSocketObjHeap, m_bpBufferObj);
  pSocketObj->Reset(dwConnID);
  return pSocketObj;
}

// Called with m_csAccept and the object's write lock held. The object is filled in first, then
// committed under its id, and entered in the address map last, so a worker that gets the id from
// the map finds a complete object.
void CUdpServer::RegisterSocketObj(CONNID dwConnID, TUdpSocketObj* pSocketObj, const TSocketAddress& remoteAddr) {
  TUdpSocketObj* pReserved = nullptr;
  // A slot that is only reserved must not be found yet; CommitReserved below makes it visible.
  ATLASSERT(m_tbActiveSockets.Lookup(dwConnID, &pReserved) == FALSE);
  // The owner is set before the detection timer exists: its callback reads it.
  pSocketObj->m_pOwner = this;
  if (IsDetectOn()) {
    // A timer that cannot be made leaves the connection without detection.
    pSocketObj->m_hTimer = m_tqDetect.CreateTimer(DetectTimerProc, pSocketObj, m_dwDetectInterval);
  }
  DWORD dwNow = ::timeGetTime();
  pSocketObj->SetConnTime(dwNow);
  pSocketObj->SetActiveTime(dwNow);
  // The address must be in place before the emplace below, because the map's key points at this
  // very field. It must not change while the entry exists.
  remoteAddr.CopyTo(pSocketObj->m_remoteAddr);
  pSocketObj->SetConnected(TRUE);
  BOOL bCommitted = m_tbActiveSockets.CommitReserved(dwConnID, pSocketObj);
  ATLASSERT(bCommitted);
  (void)bCommitted;
  CWriteLock lock(m_lkAddrConnID);
  // emplace leaves an existing entry untouched; AcceptPeer has just found none for this address
  // under m_csAccept.
  m_mpAddrConnID.emplace(&pSocketObj->m_remoteAddr, dwConnID);
}

// Runs at each detection interval and counts up; a datagram from the peer sets the count back to
// 0. With 3 attempts, three silent ticks raise it to 3 and the fourth posts the timeout.
void __stdcall CUdpServer::DetectTimerProc(PVOID pv, BOOLEAN) {
  TUdpSocketObj* pSocketObj = static_cast<TUdpSocketObj*>(pv);
  if (!TUdpSocketObj::IsValid(pSocketObj)) return;
  CUdpServer* pServer = static_cast<CUdpServer*>(pSocketObj->m_pOwner);
  // The close is posted to a worker and never done here: RecycleConnection waits for running
  // callbacks of this timer, so a call from the callback would wait for itself.
  if (static_cast<DWORD>(AtomicLoad(&pSocketObj->m_iDetectFails)) < pServer->m_dwDetectAttempts)
    __atomic_add_fetch(&pSocketObj->m_iDetectFails, 1, __ATOMIC_SEQ_CST);
  else
    PostIocpTimeout(pServer->CompletePort(), pSocketObj->m_connID);
}

// --- receiving -------------------------------------------------------------------------------------

void CUdpServer::CompleteReceive(CONNID dwConnID, TUdpBufferObj* pBufferObj) {
  ProcessReceive(dwConnID, pBufferObj);
  DrainReceive(pBufferObj);
  PostOneReceive(pBufferObj);
}

// Reads every datagram already waiting, so a burst costs one completion. An empty datagram is a
// probe like one that completes a posted receive (answered, the count reset), and a datagram too
// large for the buffer closes its sender's connection as it does there; the drain goes on after
// both.
void CUdpServer::DrainReceive(TUdpBufferObj* pBufferObj) {
  for (;;) {
    // The buffer is reused for each datagram, and its address then names another sender, so the
    // connection is looked up anew every time. The loop ends at the first result that is neither a
    // datagram nor an error of one, such as nothing left to read.
    int rs = ReceiveWaiting(pBufferObj);
    if (rs == NO_ERROR) {
      ProcessReceive(FindConnectionID(pBufferObj->m_remoteAddr), pBufferObj);
    } else if (rs == WSAEDISCON) {
      pBufferObj->m_buff.len = 0;
      ProcessDetect(FindConnectionID(pBufferObj->m_remoteAddr), pBufferObj);
    } else if (IsDatagramError(rs)) {
      CONNID dwConnID = FindConnectionID(pBufferObj->m_remoteAddr);
      if (dwConnID != 0) RecycleConnection(dwConnID, udp::CN_CAUSE, SOP_RECEIVE, rs, TRUE);
    } else {
      break;
    }
  }
}

void CUdpServer::ProcessReceive(CONNID dwConnID, TUdpBufferObj* pBufferObj) {
  if (dwConnID == 0) {
    dwConnID = AcceptPeer(pBufferObj);
    if (dwConnID == 0) return;
  }
  // The connection may have been closed since its id was looked up; the datagram is then dropped.
  auto pSocketObj = FindSocketObj(dwConnID);
  if (!TUdpSocketObj::IsValid(pSocketObj)) return;

  CSocketObjRefGuard guard(pSocketObj.Get());
  AtomicStore(&pSocketObj->m_iDetectFails, 0);
  // Several workers may take datagrams of one peer at once.
  if (m_bTrackSilence) pSocketObj->SetActiveTime(::timeGetTime());

  DWORD dwError = 0;
  EnHandleResult result = FireReceiveLocked(pSocketObj, pBufferObj, dwError);
  if (result == HR_MARKER) {
    // The peer has closed its side, so the listener gets a normal close and no marker goes back.
    RecycleConnection(pSocketObj, udp::CN_NORMAL, SOP_CLOSE, 0, FALSE);
  } else if (result == HR_ERROR) {
    TRACE("<S-CNNID: %Iu> OnReceive() event return 'HR_ERROR', connection will be closed !\n",
          static_cast<size_t>(dwConnID));
    // The close comes after FireReceiveLocked has given up the shared lock. FireCloseLocked takes
    // the same lock exclusively and would otherwise wait for this very thread.
    RecycleConnection(pSocketObj, udp::CN_CAUSE, SOP_RECEIVE, LastErrorOr(dwError, ERROR_CANCELLED), TRUE);
  }
}

EnHandleResult CUdpServer::FireReceiveLocked(TUdpSocketObj* pSocketObj, TUdpBufferObj* pBufferObj, DWORD& dwError) {
  // The marker is recognised before any lock is taken, and it never reaches the listener as data.
  if (IsUdpCloseNotify(pBufferObj->Data(), pBufferObj->Length())) return HR_MARKER;
  if (!TUdpSocketObj::IsValid(pSocketObj)) return HR_CLOSED;
  // Shared, so several workers may deliver datagrams of one connection at the same time, but
  // neither the accept event nor the close event runs beside them.
  CScopedSharedLockT<CSemaphoreRWLock> lock(pSocketObj->m_rwLock);
  // Checked again because the wait for the lock may have been for an accept that was refused or
  // for a close; no data event may follow either.
  if (!TUdpSocketObj::IsValid(pSocketObj)) return HR_CLOSED;
  ::SetLastError(ERROR_SUCCESS);
  EnHandleResult result = FireReceive(pSocketObj, pBufferObj->Data(), pBufferObj->Length());
  // Read while still under the lock, before the unlocking can overwrite the handler's error code.
  dwError = ::GetLastError();
  return result;
}

// An empty datagram: a probe. A new peer's probe makes its connection first; every probe resets
// the connection's silence count and is answered. No event fires, and the silence time stays.
void CUdpServer::ProcessDetect(CONNID dwConnID, TUdpBufferObj* pBufferObj) {
  ATLASSERT(pBufferObj->m_enOperation == SOP_RECEIVE);
  if (dwConnID == 0) {
    dwConnID = AcceptPeer(pBufferObj);
    if (dwConnID == 0) return;
  }
  TRACE("<S-CNNID: %Iu> recv 0 bytes (detect package)\n", static_cast<size_t>(dwConnID));
  auto pSocketObj = FindSocketObj(dwConnID);
  if (!TUdpSocketObj::IsValid(pSocketObj)) return;
  AtomicStore(&pSocketObj->m_iDetectFails, 0);
  SendDetectReply(pSocketObj);
}

// Answers with an empty datagram sent outside the send queue, so it is not counted as pending and
// fires no send event. A failure is ignored; the peer's next probe brings another reply.
void CUdpServer::SendDetectReply(TUdpSocketObj* pSocketObj) {
  if (!HasStarted()) return;
  const TSocketAddress& addr = pSocketObj->m_remoteAddr;
  if (::sendto(ListenSocket(), nullptr, 0, 0, addr.SockAddr(), addr.AddrSize()) != SOCKET_ERROR ||
      ::WSAGetLastError() == WSAEWOULDBLOCK)
    TRACE("<S-CNNID: %Iu> send 0 bytes (detect package)\n", static_cast<size_t>(pSocketObj->m_connID));
}

void CUdpServer::CompleteWithError(CONNID dwConnID, TUdpBufferObj* pBufferObj, int iErrorCode) {
  switch (pBufferObj->m_enOperation) {
    case SOP_RECEIVE:
      // The buffer's address is that of the datagram when the failure is the datagram's own;
      // otherwise it is only the sender of an earlier datagram, whose connection is not at fault.
      // While the server stops, every failed receive closes the connection its buffer names.
      if (dwConnID != 0 && (IsDatagramError(iErrorCode) || !HasStarted()))
        RecycleConnection(dwConnID, udp::CN_CAUSE, SOP_RECEIVE, iErrorCode, TRUE);
      // The buffer is handed on whatever the error was, so one failed receive does not lower the
      // number of receives at work.
      PostOneReceive(pBufferObj);
      break;
    case SOP_SEND:
      // A send names its connection by id, so a failure that arrives after the close finds no
      // connection and only the buffer is released.
      if (dwConnID != 0) RecycleConnection(dwConnID, udp::CN_CAUSE, SOP_SEND, iErrorCode, TRUE);
      ReleaseSendBufferObj(pBufferObj);
      break;
    default:
      ATLASSERT(!"CUdpServer: completion of an unknown operation");
      ReturnBufferObj(pBufferObj);
      break;
  }
}

// --- the one close path ------------------------------------------------------------------------------

void CUdpServer::RecycleConnection(CONNID dwConnID, int iNotice, EnSocketOp enOperation, int iErrorCode, BOOL bNotify) {
  // Takes the id of a connection that may already be gone; nothing happens then. No validity check
  // is needed, since Invalidate in the other overload decides.
  auto pSocketObj = FindSocketObj(dwConnID);
  if (pSocketObj != nullptr) RecycleConnection(pSocketObj, iNotice, enOperation, iErrorCode, bNotify);
}

// Tells the peer, then the listener, and only then removes the connection. Until its entry leaves
// the address map, datagrams from this address still lead to the invalid object and are dropped,
// so a reported close precedes the accept of a new connection from the same address.
void CUdpServer::RecycleConnection(TUdpSocketObj* pSocketObj, int iNotice, EnSocketOp enOperation, int iErrorCode,
                                   BOOL bNotify) {
  // Every connection is closed exactly once.
  if (!pSocketObj->Invalidate()) return;
  ATLASSERT(TUdpSocketObj::IsExist(pSocketObj));
  SOCKET soListen = ListenSocket();
  // The marker is left out once the listen socket is released; SendCloseMarkers has by then sent
  // one to the connections it found.
  if (bNotify && soListen != INVALID_SOCKET) SendUdpCloseNotify(soListen, pSocketObj->m_remoteAddr);
  if (iNotice == udp::CN_NORMAL)
    FireCloseLocked(pSocketObj, SOP_CLOSE, 0);
  else if (iNotice == udp::CN_CAUSE)
    FireCloseLocked(pSocketObj, enOperation, iErrorCode);

  CONNID dwConnID = pSocketObj->m_connID;
  // Removed after the close event, so the handler can still reach the object by id, for instance
  // for its extra value or the remote address.
  m_tbActiveSockets.Remove(dwConnID);
  {
    CWriteLock lock(m_lkAddrConnID);
    auto it = m_mpAddrConnID.find(&pSocketObj->m_remoteAddr);
    // The entry is erased only if it still carries this id, so another connection's entry stays.
    // It has to go before the object is released, as its key points into the object.
    if (it != m_mpAddrConnID.end() && it->second == dwConnID) m_mpAddrConnID.erase(it);
  }
  // Waits for a running callback, so none ever sees the object once it is released.
  if (pSocketObj->m_hTimer != nullptr) {
    m_tqDetect.DeleteTimer(pSocketObj->m_hTimer, INVALID_HANDLE_VALUE);
    pSocketObj->m_hTimer = nullptr;
  }
  pSocketObj->Release();
  // Every close also gives deferred objects a chance to be freed, so no separate cleanup thread is
  // needed. An object the ring does not take joins that queue.
  ReleaseDeferredSocketObjs(FALSE);
  if (!m_rpFreeSockets.Offer(pSocketObj)) m_qDeferredSockets.Enqueue(pSocketObj);
}

void CUdpServer::FireCloseLocked(TUdpSocketObj* pSocketObj, EnSocketOp enOperation, int iErrorCode) {
  // Exclusive, so the close event waits for data events of this connection that are still running;
  // those that come later see the invalid object and do not fire.
  CScopedLockT<CSemaphoreRWLock> lock(pSocketObj->m_rwLock);
  FireClose(pSocketObj, enOperation, iErrorCode);
}

void CUdpServer::ReleaseDeferredSocketObjs(BOOL bForce) {
  ReleaseDeferredObjects(m_qDeferredSockets, m_dwSocketObjRecycleDelay, bForce);
}

// --- connection services -------------------------------------------------------------------------

BOOL CUdpServer::PauseReceive(CONNID, BOOL) {
  ::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return FALSE;
}

BOOL CUdpServer::IsPauseReceive(CONNID, BOOL& bPaused) {
  bPaused = FALSE;
  ::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return FALSE;
}

// Only posts a command, so the close is not finished on return. This lets a handler call it for
// its own connection: a direct close would wait for the lock the handler runs under.
BOOL CUdpServer::Disconnect(CONNID dwConnID, BOOL) {
  auto pSocketObj = FindSocketObj(dwConnID);
  if (!TUdpSocketObj::IsValid(pSocketObj)) return NotFound();
  return PostIocpDisconnect(CompletePort(), dwConnID);
}

BOOL CUdpServer::DisconnectLongConnections(DWORD dwPeriod, BOOL) {
  if (dwPeriod > kMaxPeriod) return FALSE;
  DisconnectByAge(dwPeriod, FALSE);
  return TRUE;
}

BOOL CUdpServer::DisconnectSilenceConnections(DWORD dwPeriod, BOOL) {
  // Without silence tracking the active times are not kept up to date, so the call is refused.
  if (!m_bTrackSilence || dwPeriod > kMaxPeriod) return FALSE;
  DisconnectByAge(dwPeriod, TRUE);
  return TRUE;
}

void CUdpServer::DisconnectByAge(DWORD dwPeriod, BOOL bSilence) {
  std::vector<CONNID> ids;
  SnapshotIds(ids);
  DWORD dwNow = ::timeGetTime();
  for (CONNID id : ids) {
    auto pSocketObj = FindSocketObj(id);
    if (!TUdpSocketObj::IsValid(pSocketObj)) continue;
    DWORD dwSince = bSilence ? pSocketObj->ActiveTime() : pSocketObj->ConnTime();
    // The signed difference copes with the wrap of timeGetTime: since 0xFFFFFF00 and now 0x100
    // give 512 ms. It also copes with a datagram that arrives after dwNow was read: an active time
    // 5 ms later gives -5, below any period, where an unsigned value would look like a very long
    // silence.
    if (static_cast<int32_t>(dwNow - dwSince) >= static_cast<int32_t>(dwPeriod)) Disconnect(id, TRUE);
  }
}

void CUdpServer::SnapshotIds(std::vector<CONNID>& ids) {
  DWORD dwCount = static_cast<DWORD>(m_tbActiveSockets.ValidCount());
  ids.resize(dwCount);
  if (dwCount == 0) return;
  m_tbActiveSockets.CollectIds(ids.data(), dwCount, TRUE);
  // Fits the vector to the count CollectIds leaves, as connections may come and go after
  // ValidCount was read.
  ids.resize(dwCount);
}

BOOL CUdpServer::GetAllConnectionIDs(CONNID pIDs[], DWORD& dwCount) {
  return m_tbActiveSockets.CollectIds(pIDs, dwCount, TRUE);
}

BOOL CUdpServer::SetConnectionExtra(CONNID dwConnID, PVOID pExtra) {
  auto pSocketObj = FindSocketObj(dwConnID);
  return SetSocketObjExtra(pSocketObj, pExtra);
}

BOOL CUdpServer::GetConnectionExtra(CONNID dwConnID, PVOID* ppExtra) {
  auto pSocketObj = FindSocketObj(dwConnID);
  return GetSocketObjExtra(pSocketObj, ppExtra);
}

BOOL CUdpServer::GetConnectPeriod(CONNID dwConnID, DWORD& dwPeriod) {
  auto pSocketObj = FindSocketObj(dwConnID);
  if (!TUdpSocketObj::IsValid(pSocketObj)) return NotFound();
  // Unsigned subtraction stays right when the timer wraps between the two readings.
  dwPeriod = ::timeGetTime() - pSocketObj->ConnTime();
  return TRUE;
}

BOOL CUdpServer::GetSilencePeriod(CONNID dwConnID, DWORD& dwPeriod) {
  if (!m_bTrackSilence) return FALSE;
  auto pSocketObj = FindSocketObj(dwConnID);
  if (!TUdpSocketObj::IsValid(pSocketObj)) return NotFound();
  // Counts from the last datagram with data, or from the accept if there was none. Probes do not
  // reset it, so a peer that only sends probes still grows silent.
  dwPeriod = ::timeGetTime() - pSocketObj->ActiveTime();
  return TRUE;
}

BOOL CUdpServer::GetLocalAddress(CONNID dwConnID, CHAR lpszAddress[], int& iAddressLen, USHORT& usPort) {
  ATLASSERT(lpszAddress != nullptr && iAddressLen > 0);
  auto pSocketObj = FindSocketObj(dwConnID);
  if (!TUdpSocketObj::IsValid(pSocketObj)) return NotFound();
  // All connections share the listen socket, so the answer is the same for each; the id only has
  // to name a live connection.
  return GetSocketLocalAddress(ListenSocket(), lpszAddress, iAddressLen, usPort);
}

BOOL CUdpServer::GetRemoteAddress(CONNID dwConnID, CHAR lpszAddress[], int& iAddressLen, USHORT& usPort) {
  ATLASSERT(lpszAddress != nullptr && iAddressLen > 0);
  auto pSocketObj = FindSocketObj(dwConnID);
  // IsExist rather than IsValid: during the close event the connection is already invalid, yet its
  // address can still be read.
  if (!TUdpSocketObj::IsExist(pSocketObj)) return NotFound();
  ADDRESS_FAMILY usFamily;
  return SocketAddressToString(pSocketObj->m_remoteAddr, usFamily, lpszAddress, iAddressLen, usPort);
}

BOOL CUdpServer::GetPendingDataLength(CONNID dwConnID, int& iPending) {
  auto pSocketObj = FindSocketObj(dwConnID);
  if (!TUdpSocketObj::IsValid(pSocketObj)) return NotFound();
  iPending = pSocketObj->GetPendingLength();
  return TRUE;
}

BOOL CUdpServer::IsConnected(CONNID dwConnID) {
  auto pSocketObj = FindSocketObj(dwConnID);
  if (!TUdpSocketObj::IsValid(pSocketObj)) return NotFound();
  return pSocketObj->HasConnected();
}

// --- accessors by object -----------------------------------------------------------------------------

namespace {

// A slot may be read on one thread while another stores into it (the application's threads and a
// worker attaching a session), so both sides are atomic.
BOOL GetSlot(TUdpSocketObj* pSocketObj, PVOID TSocketObjBase::*pSlot, PVOID* ppValue) {
  ATLASSERT(ppValue != nullptr);
  if (!TUdpSocketObj::IsExist(pSocketObj)) return NotFound();
  *ppValue = __atomic_load_n(&(pSocketObj->*pSlot), __ATOMIC_ACQUIRE);
  return TRUE;
}

BOOL SetSlot(TUdpSocketObj* pSocketObj, PVOID TSocketObjBase::*pSlot, PVOID pValue) {
  if (!TUdpSocketObj::IsExist(pSocketObj)) return NotFound();
  __atomic_store_n(&(pSocketObj->*pSlot), pValue, __ATOMIC_RELEASE);
  return TRUE;
}

}  // namespace

BOOL CUdpServer::GetSocketObjExtra(TUdpSocketObj* pSocketObj, PVOID* ppExtra) {
  return GetSlot(pSocketObj, &TSocketObjBase::m_pExtra, ppExtra);
}
BOOL CUdpServer::SetSocketObjExtra(TUdpSocketObj* pSocketObj, PVOID pExtra) {
  return SetSlot(pSocketObj, &TSocketObjBase::m_pExtra, pExtra);
}
BOOL CUdpServer::GetSocketObjReserved(TUdpSocketObj* pSocketObj, PVOID* ppReserved) {
  return GetSlot(pSocketObj, &TSocketObjBase::m_pReserved, ppReserved);
}
BOOL CUdpServer::SetSocketObjReserved(TUdpSocketObj* pSocketObj, PVOID pReserved) {
  return SetSlot(pSocketObj, &TSocketObjBase::m_pReserved, pReserved);
}
BOOL CUdpServer::GetSocketObjReserved2(TUdpSocketObj* pSocketObj, PVOID* ppReserved2) {
  return GetSlot(pSocketObj, &TSocketObjBase::m_pReserved2, ppReserved2);
}
BOOL CUdpServer::SetSocketObjReserved2(TUdpSocketObj* pSocketObj, PVOID pReserved2) {
  return SetSlot(pSocketObj, &TSocketObjBase::m_pReserved2, pReserved2);
}
// The versions by id look the object up and keep the reference in a local until the accessor by
// object is done.
BOOL CUdpServer::GetConnectionReserved(CONNID dwConnID, PVOID* ppReserved) {
  auto pSocketObj = FindSocketObj(dwConnID);
  return GetSocketObjReserved(pSocketObj, ppReserved);
}
BOOL CUdpServer::SetConnectionReserved(CONNID dwConnID, PVOID pReserved) {
  auto pSocketObj = FindSocketObj(dwConnID);
  return SetSocketObjReserved(pSocketObj, pReserved);
}
BOOL CUdpServer::GetConnectionReserved2(CONNID dwConnID, PVOID* ppReserved2) {
  auto pSocketObj = FindSocketObj(dwConnID);
  return GetSocketObjReserved2(pSocketObj, ppReserved2);
}
BOOL CUdpServer::SetConnectionReserved2(CONNID dwConnID, PVOID pReserved2) {
  auto pSocketObj = FindSocketObj(dwConnID);
  return SetSocketObjReserved2(pSocketObj, pReserved2);
}

// --- sending -------------------------------------------------------------------------------------------

BOOL CUdpServer::Send(CONNID dwConnID, const BYTE* pBuffer, int iLength, int iOffset) {
  auto pSocketObj = FindSocketObj(dwConnID);
  return SendBuffer(pSocketObj, pBuffer, iLength, iOffset);
}

BOOL CUdpServer::SendBuffer(TUdpSocketObj* pSocketObj, const BYTE* pBuffer, int iLength, int iOffset) {
  if (!TUdpSocketObj::IsValid(pSocketObj)) return NotFound();
  // An empty datagram is refused because the protocol uses it as the probe; the peer would not see
  // it as data. iLength counts from pBuffer + iOffset, so the caller must own that whole range.
  if (pBuffer == nullptr || iLength <= 0 || iLength > static_cast<int>(m_dwMaxDatagramSize)) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The holder owns the buffer until SendToSocketObj detaches it; if the connection turns out to
  // be closed, the buffer goes back to the pool by itself.
  TBlockHolderT<TUdpBufferObj> bufferObj(m_bpBufferObj, TakeBufferObj());
  bufferObj->AppendData(pBuffer + iOffset, iLength);
  int rs = SendToSocketObj(pSocketObj, bufferObj);
  if (rs != NO_ERROR) ::SetLastError(static_cast<DWORD>(rs));
  return rs == NO_ERROR;
}

BOOL CUdpServer::SendPackets(CONNID dwConnID, const WSABUF pBuffers[], int iCount) {
  if (pBuffers == nullptr || iCount < 1) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto pSocketObj = FindSocketObj(dwConnID);
  if (!TUdpSocketObj::IsValid(pSocketObj)) return NotFound();

  // A negative total reports unusable parts and is kept apart from a total of the wrong size.
  // Parts of 600 and 400 bytes become one datagram of 1000 if the maximum allows it; a total of 0
  // is refused, as in SendBuffer.
  int64_t iTotal = GatherLength(pBuffers, iCount, m_dwMaxDatagramSize);
  if (iTotal < 0) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (iTotal == 0 || iTotal > static_cast<int64_t>(m_dwMaxDatagramSize)) {
    ::SetLastError(ERROR_INCORRECT_SIZE);
    return FALSE;
  }
  TBlockHolderT<TUdpBufferObj> bufferObj(m_bpBufferObj, TakeBufferObj());
  ForEachGatherPart(pBuffers, iCount, [&](const CHAR* pData, int iLength) { bufferObj->AppendData(pData, iLength); });
  int rs = SendToSocketObj(pSocketObj, bufferObj);
  if (rs != NO_ERROR) ::SetLastError(static_cast<DWORD>(rs));
  return rs == NO_ERROR;
}

int CUdpServer::SendToSocketObj(TUdpSocketObj* pSocketObj, TBlockHolderT<TUdpBufferObj>& bufferObj) {
  ATLASSERT(bufferObj.IsValid());
  CSocketObjRefGuard guard(pSocketObj);
  // Serialises the senders of one connection, so queue order is the order in which they got the
  // lock. Validity is tested under it, before the buffer is detached from its holder.
  CCriSecLock lock(pSocketObj->m_csSend);
  if (!TUdpSocketObj::IsValid(pSocketObj)) return ERROR_OBJECT_NOT_FOUND;
  switch (m_enSendPolicy) {
    case SENDP_BATCH:
    case SENDP_BUDGET:
      return QueueSendData(pSocketObj, bufferObj.Detach());
    case SENDP_DIRECT:
      return SendDirect(pSocketObj, bufferObj.Detach());
    default:
      ATLASSERT(FALSE);
      return ERROR_INVALID_INDEX;
  }
}

// The buffer gets its own copy of the address and the id, since its completion may arrive after
// the connection has closed and its object has been given to another peer.
void CUdpServer::AddressSend(TUdpSocketObj* pSocketObj, TUdpBufferObj* pBufferObj) {
  pSocketObj->m_remoteAddr.CopyTo(pBufferObj->m_remoteAddr);
  pBufferObj->m_connID = pSocketObj->m_connID;
}

// The send lock held.
int CUdpServer::QueueSendData(TUdpSocketObj* pSocketObj, TUdpBufferObj* pBufferObj) {
  // A command is posted only when the connection may send and no drain is under way; otherwise the
  // datagram waits in the queue for a later drain.
  pSocketObj->AddPending(pBufferObj->Length());
  pSocketObj->m_lsSend.PushBack(pBufferObj);
  // The datagram stays queued when the command cannot be posted.
  if (pSocketObj->CanSend() && pSocketObj->IsSendIdle() && !PostIocpSend(CompletePort(), pSocketObj->m_connID))
    return static_cast<int>(::GetLastError());
  return NO_ERROR;
}

// The send lock held.
int CUdpServer::SendDirect(TUdpSocketObj* pSocketObj, TUdpBufferObj* pBufferObj) {
  int iLength = pBufferObj->Length();
  AddressSend(pSocketObj, pBufferObj);
  // Counted before the post, because the completion may run on another worker before PostSendTo
  // returns.
  pSocketObj->AddPending(iLength);
  int rs = PostSendTo(ListenSocket(), pBufferObj);
  // The buffer has two holders, this thread and the completion. A count above 0 means the
  // completion is still to come and will release it; at 0 it has been here already and the buffer
  // is returned now. After a failed post no completion comes, so the bytes are taken back too.
  if (pBufferObj->ReleaseSendRef() > 0 && rs == NO_ERROR) return NO_ERROR;
  ReturnBufferObj(pBufferObj);
  if (rs != NO_ERROR) pSocketObj->AddPending(-iLength);
  return rs;
}

void CUdpServer::HandleSendCommand(CONNID dwConnID) {
  auto pSocketObj = FindSocketObj(dwConnID);
  if (!TUdpSocketObj::IsValid(pSocketObj)) return;
  CSocketObjRefGuard guard(pSocketObj.Get());
  DrainBySendPolicy(
      m_enSendPolicy, [&] { DrainSendQueue(pSocketObj); }, [&] { DrainSendQueueSafe(pSocketObj); });
}

// Posts the queued datagrams, the send lock held: 0 when the queue was emptied and every send done
// at once, ERROR_IO_PENDING when one is left pending, otherwise the error of a post that failed (its
// datagram is lost, and its bytes leave the in-flight count, since no completion will come).
int CUdpServer::PostQueuedSends(TUdpSocketObj* pSocketObj) {
  int rs = NO_ERROR;
  while (TUdpBufferObj* pBufferObj = pSocketObj->m_lsSend.PopFront()) {
    int iBufferSize = pBufferObj->Length();
    ATLASSERT(iBufferSize > 0 && iBufferSize <= static_cast<int>(m_dwMaxDatagramSize));
    AddressSend(pSocketObj, pBufferObj);
    // The bytes move from pending to in flight before the post, so a completion on another worker
    // finds them already counted.
    pSocketObj->AddPending(-iBufferSize);
    pSocketObj->AddInFlight(iBufferSize);
    rs = PostSendToNow(ListenSocket(), pBufferObj);
    BOOL bFailed = rs != NO_ERROR && rs != ERROR_IO_PENDING;
    if (pBufferObj->ReleaseSendRef() == 0 || bFailed) ReturnBufferObj(pBufferObj);
    if (bFailed) pSocketObj->AddInFlight(-iBufferSize);
    // Stops at the first send left pending. With 100, 200 and 300 bytes queued, if the first is
    // done at once and the second stays pending, the third remains queued and the pending count is
    // 300.
    if (rs != NO_ERROR) break;
  }
  return rs;
}

int CUdpServer::DrainSendQueue(TUdpSocketObj* pSocketObj) {
  if (!pSocketObj->CanSend()) return NO_ERROR;
  int rs = NO_ERROR;
  // The checks without the lock keep idle calls cheap, and TryBeginSend lets one worker at a time
  // drain the connection. The queue is tested again under the lock, as another worker may have
  // emptied it in between.
  if (pSocketObj->HasPendingData() && pSocketObj->TryBeginSend()) {
    {
      CCriSecLock lock(pSocketObj->m_csSend);
      if (!TUdpSocketObj::IsValid(pSocketObj)) return ERROR_OBJECT_NOT_FOUND;
      if (pSocketObj->HasPendingData()) rs = PostQueuedSends(pSocketObj);
      pSocketObj->EndSend();
    }
    // A worker goes on with the rest in a new turn.
    if (rs == ERROR_IO_PENDING && pSocketObj->IsSendIdle()) PostIocpSend(CompletePort(), pSocketObj->m_connID);
  }
  return rs;
}

int CUdpServer::DrainSendQueueSafe(TUdpSocketObj* pSocketObj) {
  // First half: raises the idle flag once the bytes in flight have dropped below kSendBudget. Both
  // halves test once without the lock and again under it, so two workers cannot act on the same
  // state.
  if (pSocketObj->GetInFlight() < kSendBudget && !pSocketObj->IsSendIdle()) {
    CCriSecLock lock(pSocketObj->m_csSend);
    if (!TUdpSocketObj::IsValid(pSocketObj)) return ERROR_OBJECT_NOT_FOUND;
    if (pSocketObj->GetInFlight() < kSendBudget) pSocketObj->SetSendIdle(TRUE);
  }
  int rs = NO_ERROR;
  if (pSocketObj->HasPendingData() && pSocketObj->IsSendIdle()) {
    CCriSecLock lock(pSocketObj->m_csSend);
    if (!TUdpSocketObj::IsValid(pSocketObj)) return ERROR_OBJECT_NOT_FOUND;
    if (pSocketObj->HasPendingData() && pSocketObj->IsSendIdle()) {
      pSocketObj->SetSendIdle(FALSE);
      rs = PostQueuedSends(pSocketObj);
      // The flag goes up again only when everything was sent at once. After ERROR_IO_PENDING it
      // stays down, so QueueSendData posts no more commands until a later call finds the bytes in
      // flight below the budget.
      if (rs == NO_ERROR) pSocketObj->SetSendIdle(TRUE);
    }
  }
  return rs;
}

void CUdpServer::CompleteSend(CONNID dwConnID, TUdpBufferObj* pBufferObj) {
  auto pSocketObj = FindSocketObj(dwConnID);
  // When the connection has closed meanwhile, no send event fires and no queue is drained; the
  // buffer alone is released below.
  if (TUdpSocketObj::IsValid(pSocketObj)) {
    CSocketObjRefGuard guard(pSocketObj.Get());
    CompleteSendByPolicy(
        m_enSendPolicy, pSocketObj.Get(), pBufferObj->Length(), [&] { FireSendBySyncPolicy(pSocketObj, pBufferObj); },
        [&] { DrainSendQueue(pSocketObj); }, [&] { DrainSendQueueSafe(pSocketObj); });
  }
  // Last, because the send event reads the data from this buffer.
  ReleaseSendBufferObj(pBufferObj);
}

// The policy decides under which lock the send event runs; CheckParams admits only OSSP_NONE and
// OSSP_CLOSE here.
void CUdpServer::FireSendBySyncPolicy(TUdpSocketObj* pSocketObj, TUdpBufferObj* pBufferObj) {
  FireSendUnderSyncPolicy(m_enOnSendSyncPolicy, pSocketObj,
                          "<S-CNNID: ", [&] { return FireSend(pSocketObj, pBufferObj->Data(), pBufferObj->Length()); });
}

}  // namespace tw
