// The TLS client: the TCP client with one TLS session of its own between its connection and the
// listener. Like the TLS server and agent it overrides only the transport layer of the hooks, so
// the pull, pack and HTTP clients built on it see plaintext. The session is opened for each
// connection (at connect with auto-handshake on, at BeginHandshake with it off) and closed when
// the client resets. Locks: the session lock, then the send queue's lock (taken by the raw send);
// the session lock serialises the handshake start, the pumps, encryption and the close at reset.
#pragma once

#include "tcp/TcpClient.h"
#include "tls/SSLContext.h"
#include "tls/SSLSession.h"

namespace tw {

class CSSLClient : public CTcpClient {
 public:
  explicit CSSLClient(ITcpClientListener* pListener);
  ~CSSLClient() override;

  // With an open session the buffers are encrypted as one unit of the stream; while the handshake
  // runs, or before it starts with auto-handshake on (inside OnConnect), the data is refused
  // (ERROR_INVALID_STATE). With auto-handshake off and no session the bytes go out as they are.
  BOOL SendPackets(const WSABUF pBuffers[], int iCount) override;
  BOOL IsEncrypted() override { return TRUE; }

  BOOL InitSSLContext(int iVerifyMode = 0, LPCSTR lpszPemCertFile = nullptr, LPCSTR lpszPemKeyFile = nullptr,
                      LPCSTR lpszKeyPassword = nullptr, LPCSTR lpszCAPemCertFileOrPath = nullptr) override;
  BOOL InitSSLContextFromMemory(int iVerifyMode = 0, LPCSTR lpszPemCert = nullptr, LPCSTR lpszPemKey = nullptr,
                                LPCSTR lpszKeyPassword = nullptr, LPCSTR lpszCAPemCert = nullptr) override;
  // Only while stopped; otherwise nothing changes and the last error is ERROR_INVALID_STATE.
  void ReleaseSSLContext() override;
  BOOL BeginHandshake() override;
  void SetAutoHandshake(BOOL bAutoHandshake) override { SetIfStopped(m_bAutoHandshake, bAutoHandshake); }
  BOOL IsAutoHandshake() override { return m_bAutoHandshake; }
  // Takes effect for the context initialised after it, and only while stopped.
  void SetCipherList(LPCSTR lpszCipherList) override;
  LPCSTR GetCipherList() override { return m_sslCtx.GetCipherList(); }
  // Before the session is open: FALSE with ERROR_INVALID_STATE, *ppInfo as it was.
  BOOL GetSessionInfo(int iInfoKind, PVOID* ppInfo) override;

 protected:
  using CTcpClient::FireReceive;

  BOOL StartSessionHandshake() override;
  EnHandleResult FireConnect() override;
  EnHandleResult FireReceive(const BYTE* pData, int iLength) override;
  BOOL CheckParams() override;
  void PrepareStart() override;
  void Reset() override;
  void OnWorkerThreadEnd(DWORD dwThreadID) override;

 private:
  struct TSessionPlugins;

  BOOL StartSessionHandshakeImpl();
  EnHandleResult EndWithSession();

  DWORD m_dwStartThreadID;  // the thread that ran the last Start; its TLS state is released at the reset
  BOOL m_bAutoHandshake;    // set only while stopped
  CSSLContext m_sslCtx;
  CSSLSession m_sslSession;
};

}  // namespace tw
