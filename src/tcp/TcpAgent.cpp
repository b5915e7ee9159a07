/*
 * Opens outgoing TCP connections on top of the shared completion-port engine. Start checks the
 * bind address and fetches ConnectEx before it creates the port and the workers. Connect then
 * opens and binds a socket, reserves an id, asks the listener and commits a connection object
 * under that id. An asynchronous connect finishes in CompleteConnect, a blocking one in the
 * caller's thread; both raise the event through FireConnectLocked and then post the first receive.
 */
#include "tcp/TcpAgent.h"

#include <cstring>

#include "common/Globals.h"

namespace tw {

namespace {

TW_GLOBAL_ROW(5) CWinsockInitializer g_wsTcpAgent;

}  // namespace

CTcpAgent::CTcpAgent(ITcpAgentListener* pListener)
    : CTcpEngineT<ITcpAgent>(pListener, "CTcpAgent", "<A-CNNID: "),
      m_pListener(pListener),
      m_bindAddr(AF_UNSPEC, TRUE) {
  ATLASSERT(g_wsTcpAgent.IsValid());
}

// Stops here, while this class's overrides and members still exist; virtual calls made from the
// base destructor would no longer reach them.
CTcpAgent::~CTcpAgent() { StopAndWait(); }

BOOL CTcpAgent::Start(LPCSTR lpszBindAddress, BOOL bAsyncConnect) {
  if (!CheckParams() || !CheckStarting()) return FALSE;
  PrepareStart();
  BOOL bOk = ParseBindAddress(lpszBindAddress) && CreateCompletePort() && CreateWorkerThreads();
  // Stored before EndStart and paired with the acquire load in IssueConnect, so a connect let
  // through by the started state sees this mode.
  if (bOk) __atomic_store_n(&m_bAsyncConnect, bAsyncConnect, __ATOMIC_RELEASE);
  return EndStart(bOk);
}

// Validates the bind address and looks the extension functions up on a probe socket bound to it.
BOOL CTcpAgent::ParseBindAddress(LPCSTR lpszBindAddress) {
  BOOL bSpecified = lpszBindAddress != nullptr && lpszBindAddress[0] != '\0';
  TSocketAddress bindAddr(AF_UNSPEC, TRUE);
  // Port 0 lets the system pick a free port, so the probe does not compete for a fixed one.
  if (!StringToSocketAddress(bSpecified ? lpszBindAddress : "0.0.0.0", 0, bindAddr)) {
    ReportError(SEC_SOCKET_CREATE, "ParseBindAddress", ::WSAGetLastError());
    return FALSE;
  }
  SOCKET soProbe = WSASocket(bindAddr.SockAddr()->sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  if (soProbe == INVALID_SOCKET) {
    ReportError(SEC_SOCKET_CREATE, "ParseBindAddress", ::WSAGetLastError());
    return FALSE;
  }
  BOOL bOk = ::bind(soProbe, bindAddr.SockAddr(), bindAddr.AddrSize()) != SOCKET_ERROR;
  if (!bOk) {
    ReportError(SEC_SOCKET_BIND, "ParseBindAddress", ::WSAGetLastError());
  } else {
    m_pfnConnectEx = GetConnectExPtr(soProbe);
    ATLASSERT(m_pfnConnectEx);
    // Without a given address m_bindAddr stays unspecified, and OpenConnectSocket picks the
    // wildcard of the remote's family. An IPv6 remote therefore works although the probe used
    // 0.0.0.0.
    if (bSpecified) bindAddr.CopyTo(m_bindAddr);
  }
  ShutdownAndClose(soProbe, 0xFF, TRUE);
  return bOk;
}

void CTcpAgent::Reset() {
  // ParseBindAddress writes this field only for a given address, so a value left here would carry
  // over into a later start without one.
  m_bindAddr.Reset();
  m_pfnConnectEx = nullptr;
  CTcpEngineT<ITcpAgent>::Reset();
}

BOOL CTcpAgent::Connect(LPCSTR lpszRemoteAddress, USHORT usPort, CONNID* pdwConnID, PVOID pExtra, USHORT usLocalPort,
                        LPCSTR lpszLocalAddress) {
  CONNID dwLocalID = 0;
  if (pdwConnID == nullptr) pdwConnID = &dwLocalID;
  *pdwConnID = 0;

  // A connect asked for while the agent starts on another thread goes on once the start is over,
  // with the state it left.
  if (GetState() == SS_STARTING) WaitForStartSteps();
  int rs;
  // The table is held from the state check to the end of the connect, so a stop on another thread
  // waits before it releases the table, the port and the objects this call works with.
  auto hold = m_tbActiveSockets.Hold();
  if (lpszRemoteAddress == nullptr || lpszRemoteAddress[0] == '\0' || usPort == 0) {
    rs = ERROR_INVALID_PARAMETER;
  } else if (!hold.IsHeld() || GetState() != SS_STARTED) {
    rs = ERROR_INVALID_STATE;
  } else {
    TAddressSplit split(lpszRemoteAddress);
    SOCKET soClient = INVALID_SOCKET;
    TSocketAddress remoteAddr(AF_UNSPEC, TRUE);
    rs = split.IsValid()
             ? OpenConnectSocket(split.lpszAddress, usPort, lpszLocalAddress, usLocalPort, soClient, remoteAddr)
             : ERROR_INVALID_PARAMETER;
    if (rs == NO_ERROR) rs = ReserveConnection(*pdwConnID, soClient);
    if (rs == NO_ERROR) {
      // From here on the socket belongs to the connection whatever the result.
      rs = IssueConnect(*pdwConnID, split.lpszHost, soClient, remoteAddr, pExtra);
      soClient = INVALID_SOCKET;
    }
    // Reached with an open socket when a step after WSASocket failed or the reservation was
    // refused. The error is already in rs, so closing cannot overwrite it.
    if (soClient != INVALID_SOCKET) ShutdownAndClose(soClient, 0xFF, TRUE);
  }
  if (rs != NO_ERROR) {
    ::SetLastError(static_cast<DWORD>(rs));
    return FALSE;
  }
  return TRUE;
}

int CTcpAgent::OpenConnectSocket(LPCSTR lpszAddress, USHORT usPort, LPCSTR lpszLocalAddress, USHORT usLocalPort,
                                 SOCKET& soClient, TSocketAddress& remoteAddr) {
  if (!ResolveHostAddress(lpszAddress, usPort, remoteAddr)) return WSAEADDRNOTAVAIL;

  TSocketAddress bindAddr(AF_UNSPEC, TRUE);
  if (lpszLocalAddress != nullptr && lpszLocalAddress[0] != '\0') {
    if (!StringToSocketAddress(lpszLocalAddress, 0, bindAddr)) return ::WSAGetLastError();
  } else {
    m_bindAddr.CopyTo(bindAddr);
  }
  ADDRESS_FAMILY usFamily = remoteAddr.SockAddr()->sa_family;
  if (bindAddr.IsSpecified() && bindAddr.SockAddr()->sa_family != usFamily) return WSAEAFNOSUPPORT;

  soClient = WSASocket(usFamily, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  if (soClient == INVALID_SOCKET) return ::WSAGetLastError();

  int rs = ApplySocketSettings(soClient);
  if (rs != NO_ERROR) return rs;

  // ConnectEx requires a bound socket, so the bind happens even when no local address was chosen.
  if (!bindAddr.IsSpecified()) GetAnyAddress(usFamily).CopyTo(bindAddr);
  if (usLocalPort != 0) bindAddr.SetPort(usLocalPort);
  if (::bind(soClient, bindAddr.SockAddr(), bindAddr.AddrSize()) == SOCKET_ERROR) return ::WSAGetLastError();
  return NO_ERROR;
}

int CTcpAgent::ReserveConnection(CONNID& dwConnID, SOCKET soClient) {
  if (!m_tbActiveSockets.ReserveId(dwConnID)) return ERROR_CONNECTION_COUNT_LIMIT;
  ::SetLastError(ERROR_SUCCESS);
  // A stop that began after the state check may have seen the table empty already and gone on:
  // the id is given back then. One that sees the reservation waits for it.
  const BOOL bStopping = GetState() != SS_STARTED;
  if (bStopping || FirePrepareConnect(dwConnID, soClient) == HR_ERROR) {
    // The last error was cleared before the event, so a code found now comes from the listener;
    // with none set, the result is ERROR_CANCELLED.
    int rs = bStopping ? ERROR_INVALID_STATE : tw::tcp::LastErrorOr(::GetLastError(), ERROR_CANCELLED);
    // Committing a null object gives the id back; a stop would otherwise keep waiting for the
    // reservation.
    BOOL bReleased = m_tbActiveSockets.CommitReserved(dwConnID, nullptr);
    ATLASSERT(bReleased);
    (void)bReleased;
    return rs;
  }
  return NO_ERROR;
}

int CTcpAgent::IssueConnect(CONNID dwConnID, LPCSTR lpszHost, SOCKET soClient, const TSocketAddress& remoteAddr,
                            PVOID pExtra) {
  TBufferObj* pBufferObj = TakeBufferObj();
  TSocketObj* pSocketObj = ObtainSocketObj(dwConnID, soClient);
  int rs = NO_ERROR;
  BOOL bHanded = FALSE;

  // Held until the return, so a worker that gets the completion early waits in FireConnectLocked.
  // The blocking path enters the same critical section again on this thread, which Windows allows.
  CCriSecLock lock(pSocketObj->m_csRecv);
  // Host and extra are filled in before the commit, because afterwards other threads can find the
  // object by its id.
  pSocketObj->m_strHost = lpszHost;
  pSocketObj->m_pExtra = pExtra;
  CommitConnection(dwConnID, pSocketObj, remoteAddr);

  if (__atomic_load_n(&m_bAsyncConnect, __ATOMIC_ACQUIRE)) {
    // The socket joins the port before the connect is posted, otherwise its completion would reach
    // no worker.
    if (SSO_NoBlock(soClient, TRUE) == SOCKET_ERROR)
      rs = ::WSAGetLastError();
    else if (::CreateIoCompletionPort(reinterpret_cast<HANDLE>(soClient), m_hCompletePort,
                                      reinterpret_cast<ULONG_PTR>(pSocketObj), 0) == nullptr)
      rs = static_cast<int>(::GetLastError());
    else
      rs = PostConnect(m_pfnConnectEx, soClient, remoteAddr, pBufferObj);
  } else {
    // The socket turns non-blocking only after this call; earlier, connect would return
    // WSAEWOULDBLOCK instead of waiting.
    if (::connect(soClient, remoteAddr.SockAddr(), remoteAddr.AddrSize()) == SOCKET_ERROR) {
      rs = ::WSAGetLastError();
    } else if (SSO_NoBlock(soClient, TRUE) == SOCKET_ERROR) {
      rs = ::WSAGetLastError();
    } else if (::CreateIoCompletionPort(reinterpret_cast<HANDLE>(soClient), m_hCompletePort,
                                        reinterpret_cast<ULONG_PTR>(pSocketObj), 0) == nullptr) {
      rs = static_cast<int>(::GetLastError());
    } else {
      pSocketObj->SetConnected(TRUE);
      DWORD dwError = 0;
      if (FireConnectLocked(pSocketObj, dwError) == HR_ERROR) {
        rs = tw::tcp::LastErrorOr(dwError, ERROR_CANCELLED);
      } else {
        // From here PostReceiveIfIdle answers for the connection and the buffer even if it fails,
        // so the cleanup below must not release them a second time.
        bHanded = TRUE;
        rs = PostReceiveIfIdle(pSocketObj, pBufferObj);
      }
    }
  }
  if (rs != NO_ERROR && !bHanded) {
    RecycleConnection(pSocketObj, tw::tcp::CN_SILENT, SOP_CLOSE, 0);
    ReturnBufferObj(pBufferObj);
  }
  return rs;
}

void CTcpAgent::CompleteConnect(TSocketObj* pSocketObj, TBufferObj* pBufferObj) {
  CSocketObjRefGuard guard(pSocketObj);
  // A socket connected by ConnectEx needs this update before calls such as shutdown and
  // getpeername work on it.
  SSO_UpdateConnectContext(pSocketObj->GetSocket(), 0);
  pSocketObj->SetConnected(TRUE);
  DWORD dwError = 0;
  if (FireConnectLocked(pSocketObj, dwError) == HR_ERROR) {
    RecycleConnection(pSocketObj, tw::tcp::CN_SILENT, SOP_CLOSE, 0);
    ReturnBufferObj(pBufferObj);
  } else {
    PostReceiveIfIdle(pSocketObj, pBufferObj);
  }
}

EnHandleResult CTcpAgent::FireConnectLocked(TSocketObj* pSocketObj, DWORD& dwError) {
  CCriSecLock lock(pSocketObj->m_csRecv);
  // The connection may have been closed before the lock was obtained. No event is raised then, and
  // dwError keeps the caller's 0, which IssueConnect turns into ERROR_CANCELLED.
  if (!TSocketObj::IsValid(pSocketObj)) return HR_ERROR;
  ::SetLastError(ERROR_SUCCESS);
  EnHandleResult result = FireConnect(pSocketObj);
  dwError = ::GetLastError();
  return result;
}

BOOL CTcpAgent::GetRemoteHost(CONNID dwConnID, CHAR lpszHost[], int& iHostLen, USHORT& usPort) {
  ATLASSERT(lpszHost != nullptr && iHostLen > 0);
  auto pSocketObj = FindSocketObj(dwConnID);
  if (!TSocketObj::IsExist(pSocketObj)) return NotFound();
  // Counts the terminating null: "example.com" needs 12. A buffer of 11 gets no text and no port,
  // and the call returns FALSE with iHostLen set to 12.
  int iNeeded = pSocketObj->m_strHost.GetLength() + 1;
  BOOL bOk = FALSE;
  if (iHostLen >= iNeeded) {
    memcpy(lpszHost, static_cast<LPCSTR>(pSocketObj->m_strHost), static_cast<size_t>(iNeeded));
    usPort = pSocketObj->m_remoteAddr.GetPort();
    bOk = TRUE;
  }
  iHostLen = iNeeded;
  return bOk;
}

BOOL CTcpAgent::GetRemoteHost(CONNID dwConnID, LPCSTR* lpszHost, USHORT* pusPort) {
  *lpszHost = nullptr;
  auto pSocketObj = FindSocketObj(dwConnID);
  if (!TSocketObj::IsExist(pSocketObj)) return NotFound();
  // The caller receives a pointer to the connection's own text, not a copy, so it must not outlive
  // that object.
  return pSocketObj->GetRemoteHost(lpszHost, pusPort);
}

}  // namespace tw
