// The TLS agent: the TCP agent with one TLS session between each outgoing connection and the
// listener (see SSLEngine.h). A session sends the host name the connection was opened with as its
// server name and, when the context verifies the peer, requires it in the server's certificate
// (an IP literal is sent as no server name and must be in the certificate as an address).
#pragma once

#include "tcp/TcpAgent.h"
#include "tls/SSLEngine.h"

namespace tw {

class CSSLAgent : public CSSLEngineT<CTcpAgent> {
 public:
  explicit CSSLAgent(ITcpAgentListener* pListener);
  ~CSSLAgent() override;

  BOOL InitSSLContext(int iVerifyMode = 0, LPCSTR lpszPemCertFile = nullptr, LPCSTR lpszPemKeyFile = nullptr,
                      LPCSTR lpszKeyPassword = nullptr, LPCSTR lpszCAPemCertFileOrPath = nullptr) override;
  BOOL InitSSLContextFromMemory(int iVerifyMode = 0, LPCSTR lpszPemCert = nullptr, LPCSTR lpszPemKey = nullptr,
                                LPCSTR lpszKeyPassword = nullptr, LPCSTR lpszCAPemCert = nullptr) override;

 protected:
  // OnConnect, then the session and its ClientHello (auto-handshake on); no handshake event until
  // TLS has finished.
  EnHandleResult FireConnect(TSocketObj* pSocketObj) override {
    return StartAfterEvent(pSocketObj, NotifyConnect(pSocketObj));
  }
  LPCSTR GetSessionHostName(TSocketObj* pSocketObj) override { return pSocketObj->m_strHost; }
};

}  // namespace tw
