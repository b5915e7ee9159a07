/*
 * Binds the TLS engine template to the TCP server and forwards certificate setup to the inherited
 * context object: a default context is initialised first, further ones are added to it, and server
 * names are then mapped to their indexes.
 */
#include "tls/SSLServer.h"

namespace tw {

CSSLServer::CSSLServer(ITcpServerListener* pListener)
    : CSSLEngineT<CTcpServer>(pListener, "CSSLServer", "CSSLServer::CheckParams") {}

// Stops here because virtual calls made during the base destructors no longer reach overrides of
// this class.
CSSLServer::~CSSLServer() { StopAndWait(); }

BOOL CSSLServer::InitSSLContext(int iVerifyMode, LPCSTR lpszPemCertFile, LPCSTR lpszPemKeyFile, LPCSTR lpszKeyPassword,
                                LPCSTR lpszCAPemCertFileOrPath, FnServerNameCallback fnServerNameCallback) {
  // FALSE makes the certificate, key and CA arguments paths rather than PEM text.
  return m_sslCtx.Initialize(SSM_SERVER, iVerifyMode, FALSE, lpszPemCertFile, lpszPemKeyFile, lpszKeyPassword,
                             lpszCAPemCertFileOrPath, fnServerNameCallback);
}

BOOL CSSLServer::InitSSLContextFromMemory(int iVerifyMode, LPCSTR lpszPemCert, LPCSTR lpszPemKey,
                                          LPCSTR lpszKeyPassword, LPCSTR lpszCAPemCert,
                                          FnServerNameCallback fnServerNameCallback) {
  return m_sslCtx.Initialize(SSM_SERVER, iVerifyMode, TRUE, lpszPemCert, lpszPemKey, lpszKeyPassword, lpszCAPemCert,
                             fnServerNameCallback);
}

// Test the result with > 0: a negative failure value would also count as true.
int CSSLServer::AddSNIContext(int iVerifyMode, LPCSTR lpszPemCertFile, LPCSTR lpszPemKeyFile, LPCSTR lpszKeyPassword,
                              LPCSTR lpszCAPemCertFileOrPath) {
  return m_sslCtx.AddServerContext(iVerifyMode, FALSE, lpszPemCertFile, lpszPemKeyFile, lpszKeyPassword,
                                   lpszCAPemCertFileOrPath);
}

int CSSLServer::AddSNIContextFromMemory(int iVerifyMode, LPCSTR lpszPemCert, LPCSTR lpszPemKey, LPCSTR lpszKeyPassword,
                                        LPCSTR lpszCAPemCert) {
  return m_sslCtx.AddServerContext(iVerifyMode, TRUE, lpszPemCert, lpszPemKey, lpszKeyPassword, lpszCAPemCert);
}

BOOL CSSLServer::MapSNIServerName(LPCSTR lpszServerName, int iContextIndex) {
  return m_sslCtx.MapServerName(lpszServerName, iContextIndex);
}

}  // namespace tw
