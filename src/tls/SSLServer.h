// The TLS server: the TCP server with one TLS session between each accepted connection and the
// listener (see SSLEngine.h), and the server-name contexts among which the server picks one per
// connection from the name the client asks for.
#pragma once

#include "tcp/TcpServer.h"
#include "tls/SSLEngine.h"

namespace tw {

class CSSLServer : public CSSLEngineT<CTcpServer> {
 public:
  explicit CSSLServer(ITcpServerListener* pListener);
  ~CSSLServer() override;

  BOOL InitSSLContext(int iVerifyMode = 0, LPCSTR lpszPemCertFile = nullptr, LPCSTR lpszPemKeyFile = nullptr,
                      LPCSTR lpszKeyPassword = nullptr, LPCSTR lpszCAPemCertFileOrPath = nullptr,
                      FnServerNameCallback fnServerNameCallback = nullptr) override;
  BOOL InitSSLContextFromMemory(int iVerifyMode = 0, LPCSTR lpszPemCert = nullptr, LPCSTR lpszPemKey = nullptr,
                                LPCSTR lpszKeyPassword = nullptr, LPCSTR lpszCAPemCert = nullptr,
                                FnServerNameCallback fnServerNameCallback = nullptr) override;
  int AddSNIContext(int iVerifyMode, LPCSTR lpszPemCertFile, LPCSTR lpszPemKeyFile, LPCSTR lpszKeyPassword = nullptr,
                    LPCSTR lpszCAPemCertFileOrPath = nullptr) override;
  int AddSNIContextFromMemory(int iVerifyMode, LPCSTR lpszPemCert, LPCSTR lpszPemKey, LPCSTR lpszKeyPassword = nullptr,
                              LPCSTR lpszCAPemCert = nullptr) override;
  BOOL MapSNIServerName(LPCSTR lpszServerName, int iContextIndex) override;

 protected:
  // OnAccept, then the session (auto-handshake on); no handshake event until TLS has finished.
  EnHandleResult FireAccept(TSocketObj* pSocketObj) override {
    return StartAfterEvent(pSocketObj, NotifyAccept(pSocketObj));
  }
};

}  // namespace tw
