// The TLS configuration of one endpoint: the TLS library's contexts (SSL_CTX) with the certificate
// chain, private key, trusted CAs, verify mode and cipher list. A context object holds a default
// SSL_CTX and, on servers, further server-name contexts among which a server-name callback picks
// one per connection from the name the client asks for. Also the process-wide start of the TLS
// library and the release of its per-thread state.
#pragma once

#include <openssl/ssl.h>

#include <unordered_map>
#include <vector>

#include "Tarnwell.h"
#include "common/CriticalSection.h"
#include "common/SysHelper.h"
#include "platform/AtlString.h"
#include "platform/WinTypes.h"

namespace tw {

// Which side the sessions made from a context play.
enum EnSSLSessionMode : int32_t {
  SSM_CLIENT = 0,  // sessions connect (agents and clients)
  SSM_SERVER = 1,  // sessions accept (servers); the mode of a new context
};

// The contexts of one endpoint. Every operation but SetCipherList may run at any time, also while
// sessions are opened and handshakes run on worker threads: the lists below are guarded by one
// reader-writer lock, and the TLS library's objects keep their own references, so an SSL object
// outlives the release of the context it was made from.
class CSSLContext {
 public:
  CSSLContext() = default;
  virtual ~CSSLContext() { Cleanup(); }

  // Creates the default SSL_CTX. bFromMemory: the certificate chain, the key and the CA are PEM
  // texts; otherwise the certificate chain and key are PEM files and the CA is a PEM file or a
  // directory of hashed CA files. The password is used only while the key is loaded. A null
  // callback on a server installs DefaultServerNameCallback; clients install none.
  BOOL Initialize(EnSSLSessionMode enSessionMode, int iVerifyMode, BOOL bFromMemory, LPCSTR lpszPemCert,
                  LPCSTR lpszPemKey, LPCSTR lpszKeyPassword, LPCSTR lpszCAPemCert,
                  FnServerNameCallback fnServerNameCallback);
  // A further server-name context of a valid server context: its index (1 or more), or 0 or less
  // with the reason in the last error.
  int AddServerContext(int iVerifyMode, BOOL bFromMemory, LPCSTR lpszPemCert, LPCSTR lpszPemKey, LPCSTR lpszKeyPassword,
                       LPCSTR lpszCAPemCert);
  // Maps a server name (ASCII case ignored; not an IP literal; with a dot neither first nor last)
  // to a context index; a later mapping of the same name replaces the earlier one.
  virtual BOOL MapServerName(LPCSTR lpszServerName, int iContextIndex);
  // Frees every SSL_CTX, the name map and the callback, then the calling thread's TLS state.
  void Cleanup();

  BOOL IsValid() const { return __atomic_load_n(&m_sslCtx, __ATOMIC_ACQUIRE) != nullptr; }
  // The SSL_CTX objects themselves, for inspection while no Cleanup can run.
  SSL_CTX* GetDefaultContext() const { return __atomic_load_n(&m_sslCtx, __ATOMIC_ACQUIRE); }
  SSL_CTX* GetContextAt(int iIndex) const;
  EnSSLSessionMode GetSessionMode() const;
  // The cipher list of the SSL_CTX objects created from now on (TLS 1.2 and below).
  LPCSTR GetCipherList() const { return m_strCipherList; }
  void SetCipherList(LPCSTR lpszCipherList) { m_strCipherList = lpszCipherList; }

  // A new SSL object of the default context and the side it plays. Null when the context is not
  // valid (ERROR_INVALID_STATE) or the TLS library could not make one (ERROR_CREATE_FAILED).
  SSL* NewSSL(EnSSLSessionMode& enSessionMode);

  // The index mapped to the server name or else to the nearest parent domain that still holds a
  // dot; 0 (the default context) when nothing matches or pContext is null.
  static int __stdcall DefaultServerNameCallback(LPCSTR lpszServerName, PVOID pContext);
  // Releases the TLS library's state of the calling thread; the id is not used.
  static void RemoveThreadLocalState(DWORD dwThreadID = 0);

  CSSLContext(const CSSLContext&) = delete;
  CSSLContext& operator=(const CSSLContext&) = delete;

 private:
  // An SSL_CTX configured for the mode with the credentials; null with the reason in the last error.
  SSL_CTX* CreateContext(EnSSLSessionMode enSessionMode, int iVerifyMode, BOOL bFromMemory, LPCSTR lpszPemCert,
                         LPCSTR lpszPemKey, LPCSTR lpszKeyPassword, LPCSTR lpszCAPemCert);
  void InstallServerNameCallback(FnServerNameCallback fnServerNameCallback);
  SSL_CTX* ContextAtLocked(int iIndex) const;

  static int InternalServerNameCallback(SSL* ssl, int* piAlert, void* pArg);

  CStringA m_strCipherList = "DEFAULT:!aNULL:!eNULL:!SSLv2:!SSLv3";  // set only while the endpoint is stopped

  mutable CSrwLock m_lock;
  EnSSLSessionMode m_enSessionMode = SSM_SERVER;                                               // guarded by m_lock
  std::unordered_map<CStringA, int, TCStringHashNoCase, TCStringEqualNoCase> m_mpServerNames;  // guarded by m_lock
  std::vector<SSL_CTX*> m_lsSslCtx;  // guarded by m_lock; [0] is the default context
  SSL_CTX* m_sslCtx = nullptr;       // guarded by m_lock (written), atomic reads; non-null exactly when valid
  FnServerNameCallback m_fnServerNameCallback = nullptr;  // guarded by m_lock; servers only
};

}  // namespace tw
