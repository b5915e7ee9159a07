// Fixtures for driving TLS sessions in tests without the transports:
//   - MakeContext: a context from the test credentials in one call;
//   - CTlsEnd / CMemoryTlsPair: two sessions pumped into each other in memory;
//   - CSocketTlsPump: one session over a connected socket (a reader thread feeds the session, a
//     writer thread sends what it produced, the caller encrypts from its own thread), for peers
//     such as openssl s_server / s_client and python's ssl.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "Tarnwell.h"
#include "platform/Winsock.h"
#include "support/client_peer.h"
#include "support/tcp_fixture.h"
#include "support/tls_credentials.h"
#include "tls/SSLSession.h"

namespace tw::test {

struct TContextSetup {
  tw::EnSSLSessionMode mode = tw::SSM_SERVER;
  int verify = 0;
  const TPemFile* cert = nullptr;
  const TPemFile* key = nullptr;
  const char* password = nullptr;
  const TPemFile* ca = nullptr;
  bool fromMemory = true;
  FnServerNameCallback callback = nullptr;
  // A CA directory given by path (files only); overrides ca.
  const char* caPath = nullptr;
};

// Initializes the context as the setup says; FALSE with the last error as Initialize left it.
BOOL InitContext(tw::CSSLContext& context, const TContextSetup& setup);

// The same for a TLS component through its interface (the mode is the component's own).
template <class T>
BOOL InitComponent(T* pComponent, const TContextSetup& setup) {
  auto pick = [&](const TPemFile* f) -> LPCSTR {
    if (f == nullptr) return nullptr;
    return setup.fromMemory ? f->pem.c_str() : f->path.c_str();
  };
  LPCSTR lpszCA = setup.caPath != nullptr ? setup.caPath : pick(setup.ca);
  if constexpr (std::is_base_of_v<ITcpServer, T>) {
    if (setup.fromMemory)
      return pComponent->InitSSLContextFromMemory(setup.verify, pick(setup.cert), pick(setup.key), setup.password,
                                                  lpszCA, setup.callback);
    return pComponent->InitSSLContext(setup.verify, pick(setup.cert), pick(setup.key), setup.password, lpszCA,
                                      setup.callback);
  } else {
    if (setup.fromMemory)
      return pComponent->InitSSLContextFromMemory(setup.verify, pick(setup.cert), pick(setup.key), setup.password,
                                                  lpszCA);
    return pComponent->InitSSLContext(setup.verify, pick(setup.cert), pick(setup.key), setup.password, lpszCA);
  }
}
// The usual server credentials (the localhost chain) on a server component; a client component
// that trusts root.
BOOL InitServerComponent(ITcpServer* pServer, int verify = 0, bool fromMemory = true);
template <class T>
BOOL InitClientComponent(T* pComponent, int verify = SSL_VERIFY_PEER) {
  TContextSetup setup;
  setup.mode = tw::SSM_CLIENT;
  setup.verify = verify;
  setup.ca = &TestPki().root;
  return InitComponent(pComponent, setup);
}

// The close event of a connection (an OnSend of the same connection may still come after it
// without a send lock policy); kind "" when there is none.
inline TTcpEvent CloseOf(CTcpEventLog& log, CONNID id) {
  for (const TTcpEvent& ev : log.EventsOf(id))
    if (ev.kind == "close") return ev;
  return {};
}

// Shell quoting of one argument.
std::string ShellQuote(const std::string& s);
// "-tls1_2" or "-tls1_3" for openssl's command line; "TLSv1.2" or "TLSv1.3" as SIK_VERSION says.
std::string TlsVersionFlag(int iVersion);
std::string TlsVersionText(int iVersion);
// The port of the "ACCEPT <address>:<port>" line that openssl s_server prints (0 when none came).
USHORT OpensslAcceptPort(CBackgroundPeer& server);
// Writes the bytes to a new temporary file; its path.
std::string WriteTempFile(const std::string& tag, const std::string& data);

// A TLS client over python's ssl module that trusts one CA and verifies the name localhost.
//   argv: port, CA file, mode, mode arguments. Modes:
//   echo VERSION SIZE SEED  (VERSION 12, 13 or any) sends SIZE seeded random bytes from a thread,
//                           reads the echo, prints "<sha sent> <sha received> <bytes> <version>",
//                           then reads until the server closes.
//   close HOW               handshake, send "hello", read its echo, then close: fin (no
//                           close_notify), notify (close_notify first) or rst; prints "done".
//   hold SIZE [N]           handshake, send SIZE bytes, read until the server closes; prints
//                           "got <bytes>" once N bytes came, then "eof <bytes read>" or
//                           "error <exception>".
//   sink [N]                the same without sending.
//   raw HEX                 plain TCP: send the bytes, read until the end; prints "got <hex>".
//   idle                    plain TCP: connect, print "connected", send nothing.
//   hello                   send a ClientHello, print "hello sent", never go on with the handshake.
//   plain-then-tls          send "PLAIN", read 2 plain bytes, then hand-shake and echo-check
//                           "secret"; prints "<2 plain bytes> <echo of secret>".
extern const char* const kPythonTlsClient;
// A TLS server over python's ssl module: prints its port, then serves COUNT connections at once,
// echoing each; a line "handshake <version>" per handshake, "ended <exception> <reason>" per
// failed connection, and "total <bytes echoed>" at the end.
//   argv: chain, key, family (4 or 6), require a client certificate (0 or 1), CA file, [COUNT 1],
//   [VERSION any, 12 or 13].
extern const char* const kPythonTlsServer;
// The usual pair: a server with the localhost chain and a client trusting root.
BOOL InitServerContext(tw::CSSLContext& context, int verify = 0, bool fromMemory = true);
BOOL InitClientContext(tw::CSSLContext& context, int verify = SSL_VERIFY_PEER, bool fromMemory = true);

// Makes the TLS library's default trusted CAs (the "system store") the given PEM file alone for
// the scope, through the variables the library reads when a context loads its default paths.
class CSystemTrustOverride {
 public:
  explicit CSystemTrustOverride(const std::string& caFile);
  ~CSystemTrustOverride();

 private:
  std::string m_file, m_dir;
  bool m_hadFile = false, m_hadDir = false;
};

// One side of an in-memory connection: its session, the ciphertext waiting for it, and what its
// plug-ins saw. Every member is safe to use from several threads.
class CTlsEnd {
 public:
  CTlsEnd();
  ~CTlsEnd();

  struct TPlugins {
    CTlsEnd* end;
    BOOL RawSend(const WSABUF* pBuffer);
    EnHandleResult NotifyHandshake();
    EnHandleResult NotifyReceive(const BYTE* pData, int iLength);
  };

  tw::CSSLSession& Session() { return m_session; }
  TPlugins Plugins() { return TPlugins{this}; }
  void ConnectTo(CTlsEnd* pPeer) { m_pPeer = pPeer; }

  // Hands the waiting ciphertext to DecryptAndDeliver in one call; HR_OK when nothing waited.
  EnHandleResult DeliverInbound();
  BOOL Send(const std::string& data);
  BOOL Send(const std::vector<std::string>& buffers);

  // Raw ciphertext for the peer to receive (as if from the network).
  void PushInbound(const std::string& bytes);
  std::string TakeInbound();
  bool HasInbound();
  // What the raw send produced while no peer end is connected.
  std::string TakeOutbox();

  std::string Received();
  size_t ReceivedSize();
  // "handshake", "receive:<n>" and "send:<n>" (ciphertext handed to the raw send), in order.
  std::vector<std::string> Events();
  int Handshakes();
  long long CiphertextSent();

  // Answers of the notifications; they run after the event was recorded.
  std::function<EnHandleResult()> onHandshake;
  std::function<EnHandleResult(const BYTE*, int)> onReceive;
  // When set, the raw send fails with this error.
  DWORD rawSendError = 0;

 private:
  CItemPool m_items;
  tw::CSSLSession m_session;
  CTlsEnd* m_pPeer = nullptr;
  std::mutex m_mutex;
  std::string m_inbound;
  std::string m_outbox;
  std::string m_received;
  std::vector<std::string> m_events;
  int m_iHandshakes = 0;
  long long m_llSent = 0;
  std::mutex m_deliver;  // one delivery at a time, as a connection's receive lock makes it
};

// A client end and a server end of one connection.
class CMemoryTlsPair {
 public:
  CTlsEnd client;
  CTlsEnd server;

  CMemoryTlsPair() {
    client.ConnectTo(&server);
    server.ConnectTo(&client);
  }
  // Opens both sessions and sends the ClientHello.
  bool Open(tw::CSSLContext& clientContext, tw::CSSLContext& serverContext, LPCSTR lpszHostName = nullptr);
  // Delivers in both directions until nothing is left; false as soon as a delivery returns
  // HR_ERROR (its last error in *pError, the side in *pServerFailed).
  bool Pump(DWORD* pError = nullptr, bool* pServerFailed = nullptr);
  // Open, then Pump; true when both sessions are ready.
  bool Handshake(tw::CSSLContext& clientContext, tw::CSSLContext& serverContext, LPCSTR lpszHostName = nullptr,
                 DWORD* pError = nullptr, bool* pServerFailed = nullptr);
};

// A bare TLS library endpoint over two memory BIOs, made from a context's default SSL_CTX, for
// what the sessions do not offer: key updates, renegotiation, a look at handshake messages.
class CRawTlsPeer {
 public:
  CRawTlsPeer(tw::CSSLContext& context, bool bServer, const char* lpszServerName = nullptr);
  ~CRawTlsPeer();

  SSL* Ssl() { return m_ssl; }
  void Feed(const std::string& ciphertext);
  std::string Drain();
  // Runs the handshake (or a read) on what was fed; the SSL_get_error code of the call (0 done).
  int Handshake();
  // Reads whatever plaintext is ready; *pError gets the SSL_get_error code of the last read.
  std::string Read(int* pError = nullptr);
  bool Write(const std::string& data);
  // Goes on with the handshake, then reads what is ready into Plaintext().
  void Pump();
  std::string Plaintext() const { return m_plaintext; }
  // The SSL_get_error code of the last step of Pump (SSL_ERROR_WANT_READ: waiting for more).
  int LastError() const { return m_iLastError; }
  // The types of the handshake messages received so far (24 is a key update).
  std::vector<int> ReceivedHandshakeMessages();

 private:
  static void MessageCallback(int iWrite, int iVersion, int iContentType, const void* pBuf, size_t nLen, SSL* ssl,
                              void* pArg);
  SSL* m_ssl = nullptr;
  BIO* m_bioIn = nullptr;
  BIO* m_bioOut = nullptr;
  std::vector<int> m_received;
  std::string m_plaintext;
  int m_iLastError = 0;
};

// Moves ciphertext between an end with no peer end (its raw send fills its outbox) and a bare peer
// until neither has anything to send; false when the end's delivery returned HR_ERROR.
bool ExchangeWithPeer(CTlsEnd& end, CRawTlsPeer& peer);

// One session over a connected socket.
class CSocketTlsPump {
 public:
  explicit CSocketTlsPump(tw::CSSLContext& context);
  ~CSocketTlsPump();

  // Connects to 127.0.0.1 (or ::1) and starts a client session with the host name.
  bool Connect(USHORT usPort, LPCSTR lpszHostName, int iFamily = AF_INET);
  // Accepts one connection from the listener and starts a server session.
  bool Accept(SOCKET soListener);

  // Waits for the handshake (false once the session failed or the peer left).
  bool WaitHandshake(int iTimeoutMs = 15000);
  // Encrypts and sends from the calling thread.
  BOOL Send(const std::string& data);
  // Waits until n plaintext bytes were received and handled by onReceive.
  bool WaitReceived(size_t n, int iTimeoutMs = 30000);
  // Waits until the reader stopped: the peer closed or the session failed.
  bool WaitEnded(int iTimeoutMs = 15000);
  std::string Received();
  // Set when a delivery returned HR_ERROR; its last error.
  bool Failed();
  DWORD FailureError();

  // Sends what is queued, shuts the connection down, ends both threads, closes the session.
  void Close();

  tw::CSSLSession& Session() { return m_session; }
  // Runs on the reader thread for each plaintext block (after it was recorded); may Send.
  std::function<EnHandleResult(CSocketTlsPump&, const BYTE*, int)> onReceive;
  // Plaintext is only counted and hashed, not kept, once this is false.
  bool keepReceived = true;

  struct TPlugins {
    CSocketTlsPump* pump;
    BOOL RawSend(const WSABUF* pBuffer);
    EnHandleResult NotifyHandshake();
    EnHandleResult NotifyReceive(const BYTE* pData, int iLength);
  };

 private:
  bool Start(SOCKET soConnection, LPCSTR lpszHostName);
  void ReadLoop();
  void WriteLoop();

  tw::CSSLContext& m_context;
  CItemPool m_items;
  tw::CSSLSession m_session;
  SOCKET m_socket = INVALID_SOCKET;
  std::thread m_reader;
  std::thread m_writer;

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::string> m_outbound;  // ciphertext for the writer
  bool m_bWriting = false;             // the writer holds a block it took from m_outbound
  bool m_bStop = false;
  bool m_bReaderDone = false;
  bool m_bFailed = false;
  DWORD m_dwFailure = 0;
  int m_iHandshakes = 0;
  std::string m_received;
  size_t m_nReceived = 0;
};

}  // namespace tw::test
