#include "tls/SSLSession.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <limits>
#include <string>

#include "common/WaitFor.h"
#include "frame/SocketAddress.h"
#include "platform/LastError.h"

namespace tw {

namespace {

BOOL Fail(DWORD dwError) {
  ::SetLastError(dwError);
  return FALSE;
}

[[maybe_unused]] std::string SslErrorText(unsigned long ulCode) {
  char szText[512];
  ERR_error_string_n(ulCode, szText, sizeof(szText));
  return szText;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Opening and closing
// ---------------------------------------------------------------------------------------------

BOOL CSSLSession::Open(CSSLContext& context, LPCSTR lpszHostName) {
  CCriSecLock lock(m_csLock);
  if (IsValid()) {
    TRACE("CSSLSession::Open: the session is open already\n");
    return Fail(ERROR_INVALID_STATE);
  }
  EnSSLSessionMode enMode = SSM_SERVER;
  m_ssl = context.NewSSL(enMode);
  if (m_ssl == nullptr) return FALSE;

  BIO* bioSend = BIO_new(BIO_s_mem());
  BIO* bioRecv = BIO_new(BIO_s_mem());
  if (bioSend == nullptr || bioRecv == nullptr) {
    BIO_free(bioSend);
    BIO_free(bioRecv);
    FreeSSL();
    return Fail(ERROR_CREATE_FAILED);
  }
  // From here the SSL object owns both BIOs.
  SSL_set_bio(m_ssl, bioRecv, bioSend);
  m_bioSend = bioSend;
  m_bioRecv = bioRecv;

  if (enMode == SSM_SERVER) {
    // Nothing to send yet: the server waits for the ClientHello.
    SSL_accept(m_ssl);
  } else {
    if (!SetPeerName(lpszHostName)) {
      const DWORD dwError = ::GetLastError();
      FreeSSL();
      ERR_clear_error();
      return Fail(dwError);
    }
    // Writes the ClientHello into the send BIO and asks to be called again for the reply.
    SSL_connect(m_ssl);
  }

  m_pitRecv = m_itemPool.TakeItem();
  m_bufSend = {0, nullptr};
  m_bufRecv = {0, reinterpret_cast<CHAR*>(m_pitRecv->ReadPtr())};
  SetStatus(SSS_HANDSHAKING);
  return TRUE;
}

// A host name is sent as the server name and the server's certificate must carry it; an IP
// literal is never sent as a server name, and the certificate must carry that address instead.
// Either check applies only when the context verifies the peer.
BOOL CSSLSession::SetPeerName(LPCSTR lpszHostName) {
  if (IsStrEmptyA(lpszHostName)) return TRUE;
  if (IsIPAddress(lpszHostName)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), lpszHostName) != 1) return Fail(ERROR_INVALID_PARAMETER);
    return TRUE;
  }
  if (SSL_set_tlsext_host_name(m_ssl, lpszHostName) != 1 || SSL_set1_host(m_ssl, lpszHostName) != 1)
    return Fail(ERROR_INVALID_PARAMETER);
  return TRUE;
}

BOOL CSSLSession::Close() {
  BOOL bClosed = FALSE;
  if (IsValid()) {
    CCriSecLock lock(m_csLock);
    if (IsValid()) {
      SetStatus(SSS_NONE);
      FreeSSL();
      __atomic_store_n(&m_dwFreeTime, ::timeGetTime(), __ATOMIC_RELEASE);
      bClosed = TRUE;
    }
  }
  ERR_clear_error();
  return bClosed;
}

void CSSLSession::FreeSSL() {
  if (m_ssl != nullptr) {
    // With quiet shutdown this only marks the session as shut down: no close_notify is made.
    SSL_shutdown(m_ssl);
    SSL_free(m_ssl);
  }
  m_ssl = nullptr;
  m_bioSend = nullptr;
  m_bioRecv = nullptr;
  if (m_pitRecv != nullptr) m_itemPool.ReturnItem(m_pitRecv);
  m_pitRecv = nullptr;
  m_bufSend = {0, nullptr};
  m_bufRecv = {0, nullptr};
}

// ---------------------------------------------------------------------------------------------
// The four directions
// ---------------------------------------------------------------------------------------------

BOOL CSSLSession::WriteCiphertext(const BYTE* pData, int iLength) {
  ATLASSERT(pData && iLength > 0);
  // A memory BIO takes every byte or fails.
  if (BIO_write(m_bioRecv, pData, iLength) != iLength) return Fail(ERROR_INVALID_DATA);
  return TRUE;
}

BOOL CSSLSession::ReadPlaintext() {
  // What the TLS library reports for this read must not be mixed up with older entries of the
  // thread's error queue.
  ERR_clear_error();
  const int n = SSL_read(m_ssl, m_pitRecv->ReadPtr(), m_pitRecv->Capacity());
  if (n > 0)
    m_bufRecv.len = static_cast<ULONG>(n);
  else if (!CheckSslError(n))
    m_bufRecv.len = 0;
  else
    return FALSE;
  // The only place where a session becomes ready.
  if (IsHandshaking() && SSL_is_init_finished(m_ssl)) SetStatus(SSS_READY);
  return TRUE;
}

BOOL CSSLSession::ReadCiphertext() {
  // A memory BIO keeps what it holds in one piece: the raw send takes it from there, and copies
  // it into the transport's own buffers before the BIO is emptied.
  char* pData = nullptr;
  const long lLength = BIO_get_mem_data(m_bioSend, &pData);
  if (lLength < 0 || lLength > std::numeric_limits<int>::max() || (lLength > 0 && pData == nullptr))
    return Fail(ERROR_INVALID_DATA);
  m_bufSend = {static_cast<ULONG>(lLength), lLength > 0 ? pData : nullptr};
  return TRUE;
}

BOOL CSSLSession::WritePlaintext(const BYTE* pData, int iLength) {
  ATLASSERT(IsReady());
  ATLASSERT(pData && iLength > 0);
  ERR_clear_error();
  size_t nWritten = 0;
  const int iResult = SSL_write_ex(m_ssl, pData, static_cast<size_t>(iLength), &nWritten);
  if (iResult == 1 && nWritten == static_cast<size_t>(iLength)) return TRUE;
  // A write the TLS library did not take is lost, whatever the reason: never reported as sent.
  CheckSslError(iResult);
  return Fail(ERROR_INVALID_DATA);
}

void CSSLSession::DiscardCiphertext() {
  if (m_bioSend != nullptr && BIO_pending(m_bioSend) > 0) BIO_reset(m_bioSend);
  m_bufSend = {0, nullptr};
}

BOOL CSSLSession::CheckSslError(int iResult) {
  const int iError = SSL_get_error(m_ssl, iResult);
  switch (iError) {
    case SSL_ERROR_NONE:
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
    case SSL_ERROR_WANT_CONNECT:
    case SSL_ERROR_WANT_ACCEPT:
      return FALSE;
    case SSL_ERROR_ZERO_RETURN:
      // The peer's close_notify: the stream ended in order.
      ::SetLastError(ERROR_GRACEFUL_DISCONNECT);
      return TRUE;
    default:
      break;
  }
  TRACE("\t> SSL Error: %d - %s\n", iError, SslErrorText(static_cast<unsigned long>(iError)).c_str());
  int iLines = 1;
  for (unsigned long ulCode; (ulCode = ERR_get_error()) != 0; ++iLines)
    TRACE("\t> SSL Error: %d - %s\n", static_cast<int>(ulCode), SslErrorText(ulCode).c_str());
  // A system-call error with nothing queued is the transport's business, not the session's.
  if (iError == SSL_ERROR_SYSCALL && iLines == 1) return FALSE;
  ::SetLastError(ERROR_INVALID_DATA);
  return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Session information
// ---------------------------------------------------------------------------------------------

BOOL CSSLSession::GetInfo(int iInfoKind, PVOID* ppInfo) {
  ATLASSERT(ppInfo != nullptr);
  if (ppInfo == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *ppInfo = nullptr;
  if (iInfoKind < SIK_CTX || iInfoKind > SIK_VERIFIED_CHAIN) return Fail(ERROR_INVALID_PARAMETER);

  CCriSecLock lock(m_csLock);
  if (!IsValid()) return Fail(ERROR_INVALID_STATE);
  SSL_CTX* ctx = SSL_get_SSL_CTX(m_ssl);
  auto ptr = [](const void* p) { return const_cast<void*>(p); };
  PVOID pInfo = nullptr;
  switch (static_cast<EnSessionInfoKind>(iInfoKind)) {
    case SIK_CTX:
      pInfo = ctx;
      break;
    case SIK_CTX_METHOD:
      pInfo = ctx != nullptr ? ptr(SSL_CTX_get_ssl_method(ctx)) : nullptr;
      break;
    case SIK_CTX_CIPHERS:
      pInfo = ctx != nullptr ? SSL_CTX_get_ciphers(ctx) : nullptr;
      break;
    case SIK_CTX_CERT_STORE:
      pInfo = ctx != nullptr ? SSL_CTX_get_cert_store(ctx) : nullptr;
      break;
    case SIK_SERVER_NAME_TYPE:
      pInfo = reinterpret_cast<PVOID>(static_cast<intptr_t>(SSL_get_servername_type(m_ssl)));
      break;
    case SIK_SERVER_NAME: {
      const int iType = SSL_get_servername_type(m_ssl);
      pInfo = iType != -1 ? ptr(SSL_get_servername(m_ssl, iType)) : nullptr;
      break;
    }
    case SIK_VERSION:
      pInfo = ptr(SSL_get_version(m_ssl));
      break;
    case SIK_METHOD:
      pInfo = ptr(SSL_get_ssl_method(m_ssl));
      break;
    case SIK_CERT:
      pInfo = SSL_get_certificate(m_ssl);
      break;
    case SIK_PKEY:
      pInfo = SSL_get_privatekey(m_ssl);
      break;
    case SIK_CURRENT_CIPHER:
      pInfo = ptr(SSL_get_current_cipher(m_ssl));
      break;
    case SIK_CIPHERS:
      pInfo = SSL_get_ciphers(m_ssl);
      break;
    case SIK_CLIENT_CIPHERS:
      pInfo = SSL_get_client_ciphers(m_ssl);
      break;
    case SIK_PEER_CERT:
      pInfo = SSL_get0_peer_certificate(m_ssl);
      break;
    case SIK_PEER_CERT_CHAIN:
      pInfo = SSL_get_peer_cert_chain(m_ssl);
      break;
    case SIK_VERIFIED_CHAIN:
      pInfo = SSL_get0_verified_chain(m_ssl);
      break;
  }
  *ppInfo = pInfo;
  return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Session pool
// ---------------------------------------------------------------------------------------------

CSSLSession* CSSLSessionPool::AcquireSession(LPCSTR lpszHostName) {
  CSSLSession* pSession = m_rpFreeSessions.TakeRested(m_dwLockTime);
  if (pSession == nullptr) pSession = CSSLSession::NewSSLSession(m_bpItemPool);
  if (!pSession->Open(*m_pSSLCtx, lpszHostName)) {
    const DWORD dwError = ::GetLastError();
    // Never opened: it can serve the next connection at once.
    if (!m_rpFreeSessions.Offer(pSession)) m_qDeferredSessions.Enqueue(pSession);
    ::SetLastError(dwError);
    return nullptr;
  }
  return pSession;
}

void CSSLSessionPool::ReleaseSession(CSSLSession* pSession) {
  if (pSession == nullptr || !pSession->Close()) return;
  PurgeDeferred(FALSE);
  if (!m_rpFreeSessions.Offer(pSession)) m_qDeferredSessions.Enqueue(pSession);
}

void CSSLSessionPool::PurgeDeferred(BOOL bForce) {
  ReleaseDeferredObjects<CSSLSession, TSSLSessionTraits>(m_qDeferredSessions, m_dwLockTime, bForce);
}

void CSSLSessionPool::Prepare() {
  m_bpItemPool.Setup();
  m_rpFreeSessions.Resize(m_dwPoolSize);
}

void CSSLSessionPool::Clear() {
  m_rpFreeSessions.DeleteAll();
  PurgeDeferred(TRUE);
  if (!m_qDeferredSessions.IsEmpty()) {
    ATLASSERT(!"CSSLSessionPool::Clear: deferred queue not empty");
    AtlThrow(E_FAIL);
  }
  m_bpItemPool.Purge();
}

}  // namespace tw
