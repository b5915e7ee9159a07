#include "tcp/TcpServer.h"

#include <cstring>

#include "common/Globals.h"

namespace tw {

namespace {

TW_GLOBAL_ROW(5) CWinsockInitializer g_wsTcpServer;

// How long an accept slot that could not be posted (the process out of descriptors) waits before
// it is tried again, unless a connection closes first.
constexpr DWORD kAcceptProbeDelay = 200;

BOOL IsResourceShortage(int iErrorCode) { return iErrorCode == WSAEMFILE || iErrorCode == WSAENOBUFS; }

DWORD AcceptAddressLength(ADDRESS_FAMILY usFamily) {
  return static_cast<DWORD>(TSocketAddress::AddrSize(usFamily)) + 16;
}

}  // namespace

CTcpServer::CTcpServer(ITcpServerListener* pListener)
    : CTcpEngineT<ITcpServer>(pListener, "CTcpServer", "<S-CNNID: "), m_pListener(pListener) {
  ATLASSERT(g_wsTcpServer.IsValid());
}

CTcpServer::~CTcpServer() { StopAndWait(); }

BOOL CTcpServer::CheckParams() {
  if (static_cast<int>(m_dwPendingAcceptCount) < 1 || static_cast<int>(m_dwListenBacklog) < 1) {
    ReportError(SEC_INVALID_PARAM, "CheckParams", ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return CheckCommonParams();
}

BOOL CTcpServer::Start(LPCSTR lpszBindAddress, USHORT usPort) {
  if (!CheckParams() || !CheckStarting()) return FALSE;
  PrepareStart();
  // StillStarting: OnPrepareListen may have stopped the server.
  return EndStart(CreateListenSocket(lpszBindAddress, usPort) && StillStarting() && CreateCompletePort() &&
                  CreateWorkerThreads() && StartAccept());
}

BOOL CTcpServer::CreateListenSocket(LPCSTR lpszBindAddress, USHORT usPort) {
  if (lpszBindAddress == nullptr || lpszBindAddress[0] == '\0') lpszBindAddress = "0.0.0.0";
  TSocketAddress bindAddr(AF_UNSPEC, TRUE);
  if (!StringToSocketAddress(lpszBindAddress, usPort, bindAddr)) {
    ReportError(SEC_SOCKET_CREATE, "CreateListenSocket", ::WSAGetLastError());
    return FALSE;
  }
  m_usFamily = bindAddr.SockAddr()->sa_family;
  SOCKET soListen = WSASocket(m_usFamily, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  if (soListen == INVALID_SOCKET) {
    ReportError(SEC_SOCKET_CREATE, "CreateListenSocket", ::WSAGetLastError());
    return FALSE;
  }
  __atomic_store_n(&m_soListen, soListen, __ATOMIC_RELEASE);

  int rs = ApplySocketSettings(soListen);
  if (rs == NO_ERROR && SSO_NoBlock(soListen, TRUE) == SOCKET_ERROR) rs = ::WSAGetLastError();
  if (rs != NO_ERROR) {
    ReportError(SEC_SOCKET_CREATE, "CreateListenSocket", static_cast<DWORD>(rs));
    return FALSE;
  }
  if (::bind(soListen, bindAddr.SockAddr(), bindAddr.AddrSize()) == SOCKET_ERROR) {
    ReportError(SEC_SOCKET_BIND, "CreateListenSocket", ::WSAGetLastError());
    return FALSE;
  }
  ::SetLastError(ERROR_SUCCESS);
  if (FirePrepareListen(soListen) == HR_ERROR) {
    ReportError(SEC_SOCKET_PREPARE, "CreateListenSocket",
                static_cast<DWORD>(tw::tcp::LastErrorOr(::GetLastError(), ERROR_CANCELLED)));
    return FALSE;
  }
  if (::listen(soListen, static_cast<int>(m_dwListenBacklog)) == SOCKET_ERROR) {
    ReportError(SEC_SOCKET_LISTEN, "CreateListenSocket", ::WSAGetLastError());
    return FALSE;
  }
  m_pfnAcceptEx = GetAcceptExPtr(soListen);
  m_pfnGetAcceptExSockaddrs = GetAcceptExSockaddrsPtr(soListen);
  ATLASSERT(m_pfnAcceptEx && m_pfnGetAcceptExSockaddrs);
  return TRUE;
}

BOOL CTcpServer::StartAccept() {
  SOCKET soListen = m_soListen;
  if (::CreateIoCompletionPort(reinterpret_cast<HANDLE>(soListen), m_hCompletePort, static_cast<ULONG_PTR>(soListen),
                               0) == nullptr) {
    ReportError(SEC_SOCKET_ATTACH_IOCP, "StartAccept", ::GetLastError());
    return FALSE;
  }
  // The count is raised before each command is posted: a worker may handle it at once.
  for (DWORD i = 0; i < m_dwPendingAcceptCount; ++i) {
    ::InterlockedIncrement(&m_iRemainAcceptSockets);
    if (!PostIocpAccept(m_hCompletePort)) {
      ::InterlockedDecrement(&m_iRemainAcceptSockets);
      ReportError(SEC_SOCKET_ATTACH_IOCP, "StartAccept", ::GetLastError());
      return FALSE;
    }
  }
  return TRUE;
}

void CTcpServer::StopAcceptingSide() {
  // Closing the listening socket makes every posted accept complete with an error; each
  // replacement command then finds the server stopping and gives its slot up, and so do the
  // slots parked meanwhile.
  SOCKET soListen = __atomic_exchange_n(&m_soListen, INVALID_SOCKET, __ATOMIC_ACQ_REL);
  if (soListen != INVALID_SOCKET) {
    ShutdownAndClose(soListen, 0xFF, TRUE);
    PauseMillis(100);
  }
  CloseAcceptProbe();
  for (;;) {
    GiveUpParkedAccepts();
    if (__atomic_load_n(&m_iRemainAcceptSockets, __ATOMIC_ACQUIRE) <= 0) break;
    PauseMillis(50);
  }
}

void CTcpServer::Reset() {
  m_iRemainAcceptSockets = 0;
  m_iParkedAccepts = 0;
  m_bAcceptProbeArmed = FALSE;
  ATLASSERT(m_hAcceptProbe == nullptr);
  m_pfnAcceptEx = nullptr;
  m_pfnGetAcceptExSockaddrs = nullptr;
  m_usFamily = 0;
  CTcpEngineT<ITcpServer>::Reset();
}

void CTcpServer::HandleAcceptCommand(CONNID, int) { PostOneAccept(); }

void CTcpServer::PostOneAccept() {
  if (HasStarted()) {
    SOCKET soListen = __atomic_load_n(&m_soListen, __ATOMIC_ACQUIRE);
    SOCKET soClient = WSASocket(m_usFamily, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    int rs;
    if (soClient != INVALID_SOCKET) {
      TBufferObj* pBufferObj = TakeBufferObj();
      rs = PostAccept(m_pfnAcceptEx, soListen, soClient, pBufferObj, m_usFamily);
      if (rs == NO_ERROR) {
        // Descriptors are there again: the next parked slot follows.
        if (__atomic_load_n(&m_iParkedAccepts, __ATOMIC_ACQUIRE) > 0) ResumeParkedAccept();
        return;
      }
      ShutdownAndClose(soClient, 0xFF, TRUE);
      ReturnBufferObj(pBufferObj);
    } else {
      rs = ::WSAGetLastError();
    }
    if (HasStarted()) {
      ParkAccept(rs);
      return;
    }
  }
  GiveUpAcceptSlot();
}

void CTcpServer::GiveUpAcceptSlot() {
  LONG lRemain = ::InterlockedDecrement(&m_iRemainAcceptSockets);
  ATLASSERT(lRemain >= 0);
  (void)lRemain;
}

// A slot that cannot be posted while the server runs (the process out of descriptors) is kept
// aside instead of being retried through the port, which would keep every worker busy retrying
// while no connection's completions are handled. A closing connection gives one parked slot its
// descriptor back at once, and the probe timer tries one a little later (for descriptors that come
// back from elsewhere); each slot that is posted again brings the next one back, so the server
// tries one slot at a time while it is short and all of them once descriptors are there.
void CTcpServer::ParkAccept(int iErrorCode) {
  __atomic_add_fetch(&m_iParkedAccepts, 1, __ATOMIC_ACQ_REL);
  ArmAcceptProbe(iErrorCode);
}

void CTcpServer::ResumeParkedAccept() {
  LONG lParked = __atomic_load_n(&m_iParkedAccepts, __ATOMIC_ACQUIRE);
  do {
    if (lParked <= 0) return;
  } while (!__atomic_compare_exchange_n(&m_iParkedAccepts, &lParked, lParked - 1, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE));
  if (!PostIocpAccept(m_hCompletePort)) GiveUpAcceptSlot();
}

void CTcpServer::GiveUpParkedAccepts() {
  LONG lParked = __atomic_exchange_n(&m_iParkedAccepts, 0, __ATOMIC_ACQ_REL);
  if (lParked > 0) __atomic_sub_fetch(&m_iRemainAcceptSockets, lParked, __ATOMIC_ACQ_REL);
}

void CTcpServer::AfterSocketClosed() {
  if (__atomic_load_n(&m_iParkedAccepts, __ATOMIC_ACQUIRE) > 0 && HasStarted()) ResumeParkedAccept();
}

// One probe is armed at a time. A probe that has fired is deleted by the next arming (which waits
// until its callback has returned) or by the stop.
void CTcpServer::ArmAcceptProbe(int iErrorCode) {
  HANDLE hFired = nullptr;
  {
    CCriSecLock lock(m_csAcceptProbe);
    if (m_bAcceptProbeArmed || !HasStarted()) return;
    m_bAcceptProbeArmed = TRUE;
    hFired = m_hAcceptProbe;
    m_hAcceptProbe = nullptr;
  }
  TRACE("CTcpServer::PostOneAccept --> accept not posted, tried again in %u ms, EC: %d\n",
        static_cast<unsigned>(kAcceptProbeDelay), iErrorCode);
  if (hFired != nullptr) ::DeleteTimerQueueTimer(nullptr, hFired, INVALID_HANDLE_VALUE);
  HANDLE hProbe = nullptr;
  BOOL bCreated = ::CreateTimerQueueTimer(&hProbe, nullptr, &CTcpServer::AcceptProbeProc, this, kAcceptProbeDelay, 0,
                                          WT_EXECUTEONLYONCE);
  {
    CCriSecLock lock(m_csAcceptProbe);
    if (bCreated && HasStarted()) {
      m_hAcceptProbe = hProbe;
      return;
    }
    m_bAcceptProbeArmed = FALSE;
  }
  if (bCreated) ::DeleteTimerQueueTimer(nullptr, hProbe, INVALID_HANDLE_VALUE);
}

void CTcpServer::AcceptProbeProc(PVOID pParameter, BOOLEAN) {
  auto* pServer = static_cast<CTcpServer*>(pParameter);
  {
    CCriSecLock lock(pServer->m_csAcceptProbe);
    pServer->m_bAcceptProbeArmed = FALSE;
  }
  if (pServer->HasStarted()) pServer->ResumeParkedAccept();
}

// Deletes the probe, waiting until a running callback has returned; a probe armed from now on is
// deleted by its own arming, since the server no longer runs.
void CTcpServer::CloseAcceptProbe() {
  HANDLE hProbe = nullptr;
  {
    CCriSecLock lock(m_csAcceptProbe);
    hProbe = m_hAcceptProbe;
    m_hAcceptProbe = nullptr;
  }
  if (hProbe != nullptr) ::DeleteTimerQueueTimer(nullptr, hProbe, INVALID_HANDLE_VALUE);
}

void CTcpServer::CompleteAccept(ULONG_PTR, TBufferObj* pBufferObj, int iErrorCode) {
  if (iErrorCode != 0) {
    ShutdownAndClose(pBufferObj->m_socket, 0xFF, TRUE);
    ReturnBufferObj(pBufferObj);
    // Out of descriptors the next accept would fail alike at once: the slot waits instead.
    if (IsResourceShortage(iErrorCode) && HasStarted())
      ParkAccept(iErrorCode);
    else
      PostIocpAccept(m_hCompletePort);
    return;
  }
  PostIocpAccept(m_hCompletePort);
  AcceptConnection(pBufferObj);
}

void CTcpServer::AcceptConnection(TBufferObj* pBufferObj) {
  SOCKET soClient = pBufferObj->m_socket;
  SOCKADDR* pLocalAddr = nullptr;
  SOCKADDR* pRemoteAddr = nullptr;
  int iLocalLen = 0, iRemoteLen = 0;
  DWORD dwAddrLen = AcceptAddressLength(m_usFamily);
  m_pfnGetAcceptExSockaddrs(pBufferObj->m_buff.buf, 0, dwAddrLen, dwAddrLen, &pLocalAddr, &iLocalLen, &pRemoteAddr,
                            &iRemoteLen);

  CONNID dwConnID = 0;
  if (!HasStarted() || !m_tbActiveSockets.ReserveId(dwConnID)) {
    ShutdownAndClose(soClient, SD_BOTH, TRUE);
    ReturnBufferObj(pBufferObj);
    return;
  }

  TSocketAddress remoteAddr(AF_UNSPEC, TRUE);
  if (pRemoteAddr != nullptr && iRemoteLen > 0)
    memcpy(remoteAddr.SockAddr(), pRemoteAddr,
           static_cast<size_t>(iRemoteLen < TSocketAddress::AddrSize(AF_INET6) ? iRemoteLen
                                                                               : TSocketAddress::AddrSize(AF_INET6)));

  TSocketObj* pSocketObj = ObtainSocketObj(dwConnID, soClient);
  CSocketObjRefGuard guard(pSocketObj);
  EnHandleResult result;
  {
    CCriSecLock lock(pSocketObj->m_csRecv);
    pSocketObj->SetConnected(TRUE);
    CommitConnection(dwConnID, pSocketObj, remoteAddr);
    SSO_UpdateAcceptContext(soClient, __atomic_load_n(&m_soListen, __ATOMIC_ACQUIRE));
    ::CreateIoCompletionPort(reinterpret_cast<HANDLE>(soClient), m_hCompletePort,
                             reinterpret_cast<ULONG_PTR>(pSocketObj), 0);
    ::SetLastError(ERROR_SUCCESS);
    result = FireAccept(pSocketObj);
  }
  if (result == HR_ERROR) {
    RecycleConnection(pSocketObj, tw::tcp::CN_SILENT, SOP_CLOSE, 0);
    ReturnBufferObj(pBufferObj);
  } else {
    PostReceiveIfIdle(pSocketObj, pBufferObj);
  }
}

BOOL CTcpServer::GetListenAddress(CHAR lpszAddress[], int& iAddressLen, USHORT& usPort) {
  ATLASSERT(lpszAddress != nullptr && iAddressLen > 0);
  return GetSocketLocalAddress(__atomic_load_n(&m_soListen, __ATOMIC_ACQUIRE), lpszAddress, iAddressLen, usPort);
}

}  // namespace tw
