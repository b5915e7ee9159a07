#include "tls/SSLClient.h"

namespace tw {

namespace {

BOOL Fail(DWORD dwError) {
  ::SetLastError(dwError);
  return FALSE;
}

}  // namespace

// The session routines' view of the client: its raw send and its Notify hooks.
struct CSSLClient::TSessionPlugins {
  CSSLClient* pClient;
  // Set when the raw send failed or a notification returned HR_ERROR: a failure that is not the
  // session's own.
  BOOL bEndedOutside = FALSE;

  BOOL RawSend(const WSABUF* pBuffer) {
    if (pClient->SendToServer(pBuffer, 1)) return TRUE;
    bEndedOutside = TRUE;
    return FALSE;
  }
  // The last error is cleared before each event, so a connection that an event ends reports the
  // event's own error (ERROR_CANCELLED when it set none).
  EnHandleResult NotifyHandshake() {
    ::SetLastError(ERROR_SUCCESS);
    return Note(pClient->NotifyHandshake(pClient));
  }
  EnHandleResult NotifyReceive(const BYTE* pData, int iLength) {
    ::SetLastError(ERROR_SUCCESS);
    return Note(pClient->NotifyReceive(pClient, pData, iLength));
  }
  EnHandleResult Note(EnHandleResult enResult) {
    if (enResult == HR_ERROR) bEndedOutside = TRUE;
    return enResult;
  }
};

CSSLClient::CSSLClient(ITcpClientListener* pListener)
    : CTcpClient(pListener, "CSSLClient"), m_dwStartThreadID(0), m_bAutoHandshake(TRUE), m_sslSession(m_bpBufferObj) {}

CSSLClient::~CSSLClient() { StopAndWait(); }

// --- TLS operations ------------------------------------------------------------------------------

BOOL CSSLClient::InitSSLContext(int iVerifyMode, LPCSTR lpszPemCertFile, LPCSTR lpszPemKeyFile, LPCSTR lpszKeyPassword,
                                LPCSTR lpszCAPemCertFileOrPath) {
  return m_sslCtx.Initialize(SSM_CLIENT, iVerifyMode, FALSE, lpszPemCertFile, lpszPemKeyFile, lpszKeyPassword,
                             lpszCAPemCertFileOrPath, nullptr);
}

BOOL CSSLClient::InitSSLContextFromMemory(int iVerifyMode, LPCSTR lpszPemCert, LPCSTR lpszPemKey,
                                          LPCSTR lpszKeyPassword, LPCSTR lpszCAPemCert) {
  return m_sslCtx.Initialize(SSM_CLIENT, iVerifyMode, TRUE, lpszPemCert, lpszPemKey, lpszKeyPassword, lpszCAPemCert,
                             nullptr);
}

void CSSLClient::ReleaseSSLContext() {
  if (GetState() != SS_STOPPED) {
    TRACE("CSSLClient::ReleaseSSLContext --> refused while the component runs\n");
    ::SetLastError(ERROR_INVALID_STATE);
    return;
  }
  m_sslCtx.Cleanup();
}

void CSSLClient::SetCipherList(LPCSTR lpszCipherList) {
  if (m_core.MayChangeSettings("SetCipherList")) m_sslCtx.SetCipherList(lpszCipherList);
}

BOOL CSSLClient::GetSessionInfo(int iInfoKind, PVOID* ppInfo) {
  ATLASSERT(ppInfo != nullptr);
  if (ppInfo == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (!m_sslSession.IsValid()) return Fail(ERROR_INVALID_STATE);
  return m_sslSession.GetInfo(iInfoKind, ppInfo);
}

BOOL CSSLClient::BeginHandshake() {
  if (IsAutoHandshake()) return Fail(ERROR_INVALID_OPERATION);
  return StartSessionHandshake();
}

// --- sending -------------------------------------------------------------------------------------

BOOL CSSLClient::SendPackets(const WSABUF pBuffers[], int iCount) {
  ATLASSERT(pBuffers && iCount > 0);
  if (m_sslSession.IsValid()) {
    TSessionPlugins plugins{this};
    return EncryptAndSend(plugins, &m_sslSession, pBuffers, iCount);
  }
  if (m_bAutoHandshake) return Fail(ERROR_INVALID_STATE);
  return SendToServer(pBuffers, iCount);
}

// --- the session ---------------------------------------------------------------------------------

BOOL CSSLClient::StartSessionHandshake() {
  if (!IsConnected()) return Fail(ERROR_INVALID_STATE);
  CCriSecLock lock(m_sslSession.GetLock());
  if (!IsConnected()) return Fail(ERROR_INVALID_STATE);
  if (m_sslSession.IsValid()) return Fail(ERROR_ALREADY_INITIALIZED);
  return StartSessionHandshakeImpl();
}

// Opens the session for the host name given to Start and queues its ClientHello. FALSE with the
// reason when the session could not be opened; a ClientHello that cannot be queued means the
// connection went away, and the reset closes the session.
BOOL CSSLClient::StartSessionHandshakeImpl() {
  if (!m_sslSession.Open(m_sslCtx, m_strHost)) return FALSE;
  TSessionPlugins plugins{this};
  PumpHandshake(plugins, m_sslSession);
  return TRUE;
}

EnHandleResult CSSLClient::FireConnect() {
  EnHandleResult enResult = NotifyConnect(this);
  // Not for a connection that the listener ended inside OnConnect.
  if (enResult != HR_ERROR && m_bAutoHandshake && IsConnected() && HasStarted() && !StartSessionHandshakeImpl()) {
    TRACE("<C-CNNID: %Iu> TLS session not started, connection will be closed (EC: %d)\n",
          static_cast<ULONG_PTR>(GetConnectionID()), static_cast<int>(::GetLastError()));
    enResult = HR_ERROR;
  }
  return enResult;
}

EnHandleResult CSSLClient::FireReceive(const BYTE* pData, int iLength) {
  if (!m_sslSession.IsValid()) {
    // With auto-handshake on, only a connection whose session could not be opened has none.
    if (m_bAutoHandshake) {
      ::SetLastError(ERROR_INVALID_STATE);
      return HR_ERROR;
    }
    return NotifyReceive(this, pData, iLength);
  }
  TSessionPlugins plugins{this};
  EnHandleResult enResult = DecryptAndDeliver(plugins, m_sslSession, pData, iLength);
  if (enResult == HR_ERROR && !plugins.bEndedOutside) return EndWithSession();
  return enResult;
}

// The session ended the connection (a TLS failure, or the server's close_notify). What it made
// for the server, such as the alert that says why, is written out first. The server's
// close_notify ends the connection as the server's close does (OnClose with SOP_CLOSE and 0); a
// failure ends it with SOP_RECEIVE and ERROR_INVALID_DATA.
EnHandleResult CSSLClient::EndWithSession() {
  const DWORD dwError = ::GetLastError();
  FlushSendQueue();
  if (dwError == ERROR_GRACEFUL_DISCONNECT) {
    // A stop from inside the worker's event reports the close that the connection recorded, which
    // is the peer's close unless the flush above failed.
    if (HasStarted()) Stop();
    return HR_IGNORE;
  }
  ::SetLastError(dwError);
  return HR_ERROR;
}

// --- start, reset and threads --------------------------------------------------------------------

BOOL CSSLClient::CheckParams() {
  if (!m_sslCtx.IsValid()) {
    ReportError(SEC_SSL_ENV_NOT_READY, "CSSLClient::CheckParams", ERROR_NOT_READY);
    return FALSE;
  }
  return CTcpClient::CheckParams();
}

void CSSLClient::PrepareStart() {
  m_dwStartThreadID = ::GetCurrentThreadId();
  CTcpClient::PrepareStart();
}

void CSSLClient::Reset() {
  // Its buffer items go back to the pool before the base clears the pool.
  m_sslSession.Close();
  if (m_dwStartThreadID != 0) {
    CSSLContext::RemoveThreadLocalState(m_dwStartThreadID);
    m_dwStartThreadID = 0;
  }
  CTcpClient::Reset();
}

void CSSLClient::OnWorkerThreadEnd(DWORD dwThreadID) {
  CSSLContext::RemoveThreadLocalState(dwThreadID);
  CTcpClient::OnWorkerThreadEnd(dwThreadID);
}

}  // namespace tw
