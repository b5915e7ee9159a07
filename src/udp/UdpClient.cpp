/*
 * Implements the steps the shared event-client base calls during a run. On the caller's thread,
 * Start validates the settings, resolves the server, opens, binds and connects the socket, then
 * collects the wait handles; after that the worker thread handles connect results, datagrams and
 * timer ticks. A handler that ends the run first records the close request and then returns FALSE,
 * and the base's stop turns that request into OnClose and the close marker. The silence counter
 * links the two directions: ticks raise it and received datagrams clear it.
 */
#include "udp/UdpClient.h"

#include "common/Globals.h"

namespace tw {

TW_GLOBAL_ROW(7) CWinsockInitializer CUdpClient::sm_wsSocket;

// The 1 is the shortest datagram Send accepts, which keeps the empty datagram for detection.
CUdpClient::CUdpClient(IUdpClientListener* pListener)
    : Base(pListener, "CUdpClient", 1), m_addrRemote(AF_UNSPEC, TRUE), m_wtDetect(FALSE) {
  ATLASSERT(sm_wsSocket.IsValid());
}

// Stopping must happen here, while the overrides and the timer the worker uses still exist.
CUdpClient::~CUdpClient() { StopAndWait(); }

BOOL CUdpClient::CheckParams() {
  auto s32 = [](DWORD v) { return static_cast<int32_t>(v); };
  // The signed view rejects values above 0x7FFFFFFF. An interval of 999 fails, 1000 passes, and 0
  // turns detection off.
  if (s32(m_dwDetectAttempts) < 0 || (m_dwDetectInterval != 0 && s32(m_dwDetectInterval) < 1000)) {
    ReportError(SEC_INVALID_PARAM, "CheckParams", ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return Base::CheckParams();
}

void CUdpClient::Reset() {
  // Cleared first, because the base reset ends in SS_STOPPED, after which a new run may start.
  m_dwDetectFails = 0;
  Base::Reset();
}

// --- start -------------------------------------------------------------------------------------------

BOOL CUdpClient::CreateClientSocket(LPCSTR lpszRemoteAddress, USHORT usPort, LPCSTR lpszBindAddress,
                                    TSocketAddress& addrBind) {
  TAddressSplit split(lpszRemoteAddress);
  if (IsStrEmptyA(lpszRemoteAddress) || !split.IsValid()) {
    ::WSASetLastError(static_cast<int>(ERROR_INVALID_PARAMETER));
    return FALSE;
  }
  m_addrRemote.Reset();
  // The server is resolved before anything else because its address family decides both the socket
  // and which bind addresses fit.
  if (!ResolveHostAddress(split.lpszAddress, usPort, m_addrRemote)) return FALSE;
  if (!IsStrEmptyA(lpszBindAddress)) {
    if (!StringToSocketAddress(lpszBindAddress, 0, addrBind)) return FALSE;
    if (addrBind.family != m_addrRemote.family) {
      ::WSASetLastError(WSAEAFNOSUPPORT);
      return FALSE;
    }
  }
  return OpenDatagramSocket(m_addrRemote.family, split.lpszHost, usPort);
}

BOOL CUdpClient::BindClientSocket(const TSocketAddress& addrBind, USHORT usLocalPort) {
  // The qualifier selects the free function; without it the name would find this member.
  return tw::BindClientSocket(m_soClient, addrBind, m_addrRemote.family, usLocalPort);
}

BOOL CUdpClient::ConnectToServer(BOOL bAsyncConnect) {
  if (bAsyncConnect) {
    // Selected before connecting so that the outcome is signalled to the worker, which finishes in
    // HandleConnectEvent.
    if (::WSAEventSelect(m_soClient, m_evSocket, FD_CONNECT | FD_CLOSE) == SOCKET_ERROR) return FALSE;
    if (connect(m_soClient, m_addrRemote.SockAddr(), m_addrRemote.AddrSize()) == 0) return TRUE;
    return ::WSAGetLastError() == WSAEWOULDBLOCK;
  }
  if (connect(m_soClient, m_addrRemote.SockAddr(), m_addrRemote.AddrSize()) == SOCKET_ERROR) return FALSE;
  if (!SelectConnectedEvents()) return FALSE;
  // Still starting here: a stop on another thread waits for the start, one from a listener event
  // of this start was noticed after OnPrepareConnect.
  SetConnected(TRUE);
  ::SetLastError(ERROR_SUCCESS);
  if (FireConnect() == HR_ERROR) {
    ::WSASetLastError(LastErrorOrDefault(static_cast<int>(ERROR_CANCELLED)));
    return FALSE;
  }
  // OnConnect may have stopped the client. TRUE is still returned then, since Start checks the
  // state itself.
  if (IsConnected() && HasStarted()) SendDetectPackage();
  return TRUE;
}

DWORD CUdpClient::CollectWaitHandles(HANDLE phHandles[]) {
  DWORD dwCount = 0;
  // The order here fixes the indexes OnWaitHandle receives: with detection on, the timer is 0 and
  // the extra handle 1; with it off, the extra handle is 0.
  m_bDetecting = IsNeedDetect();
  if (m_bDetecting) phHandles[dwCount++] = m_wtDetect;
  HANDLE hExtra = GetExtraWaitHandle();
  m_bExtraHandle = hExtra != nullptr;
  if (m_bExtraHandle) phHandles[dwCount++] = hExtra;
  return dwCount;
}

// --- worker ------------------------------------------------------------------------------------------

void CUdpClient::StartWorkerTimers() {
  // The ticks run at fixed intervals from the worker's start, whatever the traffic.
  if (m_bDetecting) m_wtDetect.Set(static_cast<LONG>(m_dwDetectInterval));
}

void CUdpClient::StopWorkerTimers() {
  // The flag still describes this worker's run, because Start joins a retired worker before
  // rewriting it.
  if (m_bDetecting) m_wtDetect.Cancel();
}

BOOL CUdpClient::OnWaitHandle(DWORD dwIndex) {
  if (m_bDetecting && dwIndex == 0) return DetectTick();
  if (!m_bExtraHandle) return TRUE;
  ::SetLastError(ERROR_SUCCESS);
  BOOL bGoOn = OnExtraWaitSignal();
  int iError = LastErrorOrDefault(static_cast<int>(ERROR_CANCELLED));
  // If the hook stopped the client, recording a cause now could overwrite the request of a later
  // run.
  if (!IsWorkerRunning()) return FALSE;
  if (bGoOn) return TRUE;
  RecordClose(TRUE, SOP_CLOSE, iError, TRUE);
  return FALSE;
}

BOOL CUdpClient::HandleConnectEvent(const WSANETWORKEVENTS& events) {
  int iCode = events.iErrorCode[FD_CONNECT_BIT];
  if (iCode != 0) {
    RecordClose(TRUE, SOP_CONNECT, iCode, TRUE);
    return FALSE;
  }
  if (!SelectConnectedEvents()) {
    RecordClose(TRUE, SOP_CONNECT, ::WSAGetLastError(), TRUE);
    return FALSE;
  }
  // A stop that came first (on another thread) ends the worker: no connect event.
  if (!SetConnected(TRUE)) return FALSE;
  ::SetLastError(ERROR_SUCCESS);
  EnHandleResult result = FireConnect();
  int iError = LastErrorOrDefault(static_cast<int>(ERROR_CANCELLED));
  if (!IsWorkerRunning()) return FALSE;
  if (result == HR_ERROR) {
    // The listener itself refused the connection, so neither OnClose nor a close marker follows.
    RecordClose(FALSE, SOP_CLOSE, iError, FALSE);
    return FALSE;
  }
  SendDetectPackage();
  return TRUE;
}

int CUdpClient::ReceiveDatagram(BYTE* pBuffer, int iSize) {
  return recv(m_soClient, reinterpret_cast<char*>(pBuffer), iSize, 0);
}

BOOL CUdpClient::OnDatagram(const BYTE* pData, int iLength) {
  // Any datagram from the server, an empty one too, shows it is there.
  m_dwDetectFails = 0;
  if (iLength == 0) {
    TRACE("<C-CNNID: %Iu> recv 0 bytes (detect package)\n", static_cast<size_t>(GetConnectionID()));
    return TRUE;
  }
  if (IsUdpCloseNotify(pData, iLength)) {
    // The server already knows it is closing, so no marker is sent back.
    RecordClose(TRUE, SOP_CLOSE, 0, FALSE);
    return FALSE;
  }
  return DeliverDatagram(pData, iLength);
}

int CUdpClient::TransmitDatagram(const BYTE* pData, int iLength) {
  return send(m_soClient, reinterpret_cast<const char*>(pData), iLength, 0);
}

int CUdpClient::SendDetectPackage() {
  int rs = NO_ERROR;
  if (send(m_soClient, nullptr, 0, 0) == SOCKET_ERROR) {
    rs = ::WSAGetLastError();
    // A probe that would block is simply skipped; the next tick sends another.
    if (rs == WSAEWOULDBLOCK) rs = NO_ERROR;
  }
  TRACE("<C-CNNID: %Iu> send 0 bytes (detect package)\n", static_cast<size_t>(GetConnectionID()));
  return rs;
}

BOOL CUdpClient::DetectTick() {
  DWORD dwFails = m_dwDetectFails++;
  // The old count is compared: with 3 attempts and 60000 ms, a server silent from the start gets
  // probes at 60, 120 and 180 seconds, and the tick at 240 seconds closes.
  if (dwFails >= m_dwDetectAttempts) {
    // The server stayed silent: the link is gone, and no marker is sent into it.
    RecordClose(TRUE, SOP_CLOSE, 0, FALSE);
    return FALSE;
  }
  int rs = SendDetectPackage();
  if (rs == NO_ERROR) return TRUE;
  RecordClose(TRUE, SOP_CLOSE, rs, TRUE);
  return FALSE;
}

}  // namespace tw
