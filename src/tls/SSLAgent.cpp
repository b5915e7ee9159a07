/*
 * Sets up the agent's TLS context in client mode, from files or from PEM text in memory, and
 * leaves the connections themselves to the base engine.
 */
#include "tls/SSLAgent.h"

namespace tw {

CSSLAgent::CSSLAgent(ITcpAgentListener* pListener)
    : CSSLEngineT<CTcpAgent>(pListener, "CSSLAgent", "CSSLAgent::CheckParams") {}

// The stop runs here, while this class's hook overrides are still in place for events that arrive
// meanwhile.
CSSLAgent::~CSSLAgent() { StopAndWait(); }

BOOL CSSLAgent::InitSSLContext(int iVerifyMode, LPCSTR lpszPemCertFile, LPCSTR lpszPemKeyFile, LPCSTR lpszKeyPassword,
                               LPCSTR lpszCAPemCertFileOrPath) {
  return m_sslCtx.Initialize(SSM_CLIENT, iVerifyMode, FALSE, lpszPemCertFile, lpszPemKeyFile, lpszKeyPassword,
                             lpszCAPemCertFileOrPath, nullptr);
}

BOOL CSSLAgent::InitSSLContextFromMemory(int iVerifyMode, LPCSTR lpszPemCert, LPCSTR lpszPemKey, LPCSTR lpszKeyPassword,
                                         LPCSTR lpszCAPemCert) {
  return m_sslCtx.Initialize(SSM_CLIENT, iVerifyMode, TRUE, lpszPemCert, lpszPemKey, lpszKeyPassword, lpszCAPemCert,
                             nullptr);
}

}  // namespace tw
