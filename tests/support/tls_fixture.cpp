#include "support/tls_fixture.h"

#include <gtest/gtest.h>

#include <openssl/err.h>

#include <chrono>
#include <cstdlib>

#include "platform/LastError.h"

namespace tw::test {

// ---------------------------------------------------------------------------------------------
// Contexts
// ---------------------------------------------------------------------------------------------

BOOL InitContext(tw::CSSLContext& context, const TContextSetup& setup) {
  auto pick = [&](const TPemFile* f) -> LPCSTR {
    if (f == nullptr) return nullptr;
    return setup.fromMemory ? f->pem.c_str() : f->path.c_str();
  };
  LPCSTR lpszCA = setup.caPath != nullptr ? setup.caPath : pick(setup.ca);
  return context.Initialize(setup.mode, setup.verify, setup.fromMemory ? TRUE : FALSE, pick(setup.cert),
                            pick(setup.key), setup.password, lpszCA, setup.callback);
}

BOOL InitServerContext(tw::CSSLContext& context, int verify, bool fromMemory) {
  const TTestPki& pki = TestPki();
  TContextSetup setup;
  setup.verify = verify;
  setup.cert = &pki.localhostChain;
  setup.key = &pki.leafKey;
  setup.ca = &pki.root;
  setup.fromMemory = fromMemory;
  return InitContext(context, setup);
}

BOOL InitClientContext(tw::CSSLContext& context, int verify, bool fromMemory) {
  const TTestPki& pki = TestPki();
  TContextSetup setup;
  setup.mode = tw::SSM_CLIENT;
  setup.verify = verify;
  setup.ca = &pki.root;
  setup.fromMemory = fromMemory;
  return InitContext(context, setup);
}

CSystemTrustOverride::CSystemTrustOverride(const std::string& caFile) {
  if (const char* f = std::getenv("SSL_CERT_FILE")) m_file = f, m_hadFile = true;
  if (const char* d = std::getenv("SSL_CERT_DIR")) m_dir = d, m_hadDir = true;
  ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
  ::setenv("SSL_CERT_DIR", "/nonexistent-tarnwell-ca-dir", 1);
}

CSystemTrustOverride::~CSystemTrustOverride() {
  if (m_hadFile)
    ::setenv("SSL_CERT_FILE", m_file.c_str(), 1);
  else
    ::unsetenv("SSL_CERT_FILE");
  if (m_hadDir)
    ::setenv("SSL_CERT_DIR", m_dir.c_str(), 1);
  else
    ::unsetenv("SSL_CERT_DIR");
}

// ---------------------------------------------------------------------------------------------
// In memory
// ---------------------------------------------------------------------------------------------

CTlsEnd::CTlsEnd() : m_items(), m_session(m_items) { m_items.Setup(); }

CTlsEnd::~CTlsEnd() { m_session.Close(); }

BOOL CTlsEnd::TPlugins::RawSend(const WSABUF* pBuffer) {
  if (end->rawSendError != 0) {
    ::SetLastError(end->rawSendError);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(end->m_mutex);
    end->m_events.push_back("send:" + std::to_string(pBuffer->len));
    end->m_llSent += pBuffer->len;
  }
  if (end->m_pPeer != nullptr) {
    end->m_pPeer->PushInbound(std::string(pBuffer->buf, pBuffer->len));
  } else {
    std::lock_guard<std::mutex> lock(end->m_mutex);
    end->m_outbox.append(pBuffer->buf, pBuffer->len);
  }
  return TRUE;
}

EnHandleResult CTlsEnd::TPlugins::NotifyHandshake() {
  {
    std::lock_guard<std::mutex> lock(end->m_mutex);
    end->m_events.push_back("handshake");
    ++end->m_iHandshakes;
  }
  return end->onHandshake ? end->onHandshake() : HR_OK;
}

EnHandleResult CTlsEnd::TPlugins::NotifyReceive(const BYTE* pData, int iLength) {
  {
    std::lock_guard<std::mutex> lock(end->m_mutex);
    end->m_events.push_back("receive:" + std::to_string(iLength));
    end->m_received.append(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength));
  }
  return end->onReceive ? end->onReceive(pData, iLength) : HR_OK;
}

EnHandleResult CTlsEnd::DeliverInbound() {
  std::lock_guard<std::mutex> deliver(m_deliver);
  const std::string bytes = TakeInbound();
  if (bytes.empty()) return HR_OK;
  TPlugins plugins = Plugins();
  ::SetLastError(ERROR_SUCCESS);
  return tw::DecryptAndDeliver(plugins, m_session, reinterpret_cast<const BYTE*>(bytes.data()),
                               static_cast<int>(bytes.size()));
}

BOOL CTlsEnd::Send(const std::string& data) { return Send(std::vector<std::string>{data}); }

BOOL CTlsEnd::Send(const std::vector<std::string>& buffers) {
  std::vector<WSABUF> wsa;
  for (const std::string& b : buffers) wsa.push_back({static_cast<ULONG>(b.size()), const_cast<CHAR*>(b.data())});
  TPlugins plugins = Plugins();
  return tw::EncryptAndSend(plugins, &m_session, wsa.data(), static_cast<int>(wsa.size()));
}

void CTlsEnd::PushInbound(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_inbound += bytes;
}

std::string CTlsEnd::TakeInbound() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string bytes;
  bytes.swap(m_inbound);
  return bytes;
}

bool CTlsEnd::HasInbound() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return !m_inbound.empty();
}

std::string CTlsEnd::TakeOutbox() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string bytes;
  bytes.swap(m_outbox);
  return bytes;
}

std::string CTlsEnd::Received() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_received;
}

size_t CTlsEnd::ReceivedSize() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_received.size();
}

std::vector<std::string> CTlsEnd::Events() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_events;
}

int CTlsEnd::Handshakes() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_iHandshakes;
}

long long CTlsEnd::CiphertextSent() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_llSent;
}

bool CMemoryTlsPair::Open(tw::CSSLContext& clientContext, tw::CSSLContext& serverContext, LPCSTR lpszHostName) {
  if (!server.Session().Open(serverContext) || !client.Session().Open(clientContext, lpszHostName)) return false;
  CTlsEnd::TPlugins plugins = client.Plugins();
  return tw::PumpHandshake(plugins, client.Session()) == HR_OK;
}

bool CMemoryTlsPair::Pump(DWORD* pError, bool* pServerFailed) {
  while (client.HasInbound() || server.HasInbound()) {
    for (CTlsEnd* end : {&server, &client}) {
      if (end->DeliverInbound() == HR_ERROR) {
        if (pError != nullptr) *pError = ::GetLastError();
        if (pServerFailed != nullptr) *pServerFailed = end == &server;
        return false;
      }
    }
  }
  return true;
}

bool CMemoryTlsPair::Handshake(tw::CSSLContext& clientContext, tw::CSSLContext& serverContext, LPCSTR lpszHostName,
                               DWORD* pError, bool* pServerFailed) {
  return Open(clientContext, serverContext, lpszHostName) && Pump(pError, pServerFailed) &&
         client.Session().IsReady() && server.Session().IsReady();
}

CRawTlsPeer::CRawTlsPeer(tw::CSSLContext& context, bool bServer, const char* lpszServerName) {
  m_ssl = SSL_new(context.GetDefaultContext());
  m_bioIn = BIO_new(BIO_s_mem());
  m_bioOut = BIO_new(BIO_s_mem());
  SSL_set_bio(m_ssl, m_bioIn, m_bioOut);
  SSL_set_msg_callback(m_ssl, &MessageCallback);
  SSL_set_msg_callback_arg(m_ssl, this);
  if (bServer) {
    SSL_set_accept_state(m_ssl);
  } else {
    if (lpszServerName != nullptr) SSL_set_tlsext_host_name(m_ssl, lpszServerName);
    SSL_set_connect_state(m_ssl);
  }
}

CRawTlsPeer::~CRawTlsPeer() { SSL_free(m_ssl); }

void CRawTlsPeer::MessageCallback(int iWrite, int /*iVersion*/, int iContentType, const void* pBuf, size_t nLen,
                                  SSL* /*ssl*/, void* pArg) {
  if (iWrite == 0 && iContentType == SSL3_RT_HANDSHAKE && nLen > 0)
    static_cast<CRawTlsPeer*>(pArg)->m_received.push_back(static_cast<const unsigned char*>(pBuf)[0]);
}

void CRawTlsPeer::Feed(const std::string& ciphertext) {
  if (!ciphertext.empty()) BIO_write(m_bioIn, ciphertext.data(), static_cast<int>(ciphertext.size()));
}

std::string CRawTlsPeer::Drain() {
  std::string out;
  char buf[16384];
  int n;
  while ((n = BIO_read(m_bioOut, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

int CRawTlsPeer::Handshake() {
  ERR_clear_error();
  const int r = SSL_do_handshake(m_ssl);
  return r == 1 ? 0 : SSL_get_error(m_ssl, r);
}

std::string CRawTlsPeer::Read(int* pError) {
  std::string out;
  char buf[16384];
  int iError = 0;
  for (;;) {
    ERR_clear_error();
    const int n = SSL_read(m_ssl, buf, sizeof(buf));
    if (n <= 0) {
      iError = SSL_get_error(m_ssl, n);
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  if (pError != nullptr) *pError = iError;
  return out;
}

bool CRawTlsPeer::Write(const std::string& data) {
  ERR_clear_error();
  return SSL_write(m_ssl, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
}

std::vector<int> CRawTlsPeer::ReceivedHandshakeMessages() { return m_received; }

void CRawTlsPeer::Pump() {
  if (!SSL_is_init_finished(m_ssl)) {
    m_iLastError = Handshake();
    if (m_iLastError != 0 && m_iLastError != SSL_ERROR_WANT_READ) return;
  }
  if (SSL_is_init_finished(m_ssl)) m_plaintext += Read(&m_iLastError);
}

bool ExchangeWithPeer(CTlsEnd& end, CRawTlsPeer& peer) {
  for (int round = 0; round < 1000; ++round) {
    const std::string toEnd = peer.Drain();
    if (!toEnd.empty()) {
      end.PushInbound(toEnd);
      if (end.DeliverInbound() == HR_ERROR) return false;
    }
    const std::string toPeer = end.TakeOutbox();
    if (!toPeer.empty()) {
      peer.Feed(toPeer);
      peer.Pump();
    }
    if (toEnd.empty() && toPeer.empty()) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Over a socket
// ---------------------------------------------------------------------------------------------

CSocketTlsPump::CSocketTlsPump(tw::CSSLContext& context) : m_context(context), m_items(), m_session(m_items) {
  m_items.Setup();
}

CSocketTlsPump::~CSocketTlsPump() { Close(); }

bool CSocketTlsPump::Connect(USHORT usPort, LPCSTR lpszHostName, int iFamily) {
  SOCKET s = WSASocket(iFamily, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  if (s == INVALID_SOCKET) return false;
  sockaddr_storage ss{};
  int len;
  if (iFamily == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(usPort);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(usPort);
    len = sizeof(sockaddr_in);
  }
  if (connect(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    closesocket(s);
    return false;
  }
  return Start(s, lpszHostName);
}

bool CSocketTlsPump::Accept(SOCKET soListener) {
  SOCKET s = accept(soListener, nullptr, nullptr);
  if (s == INVALID_SOCKET) return false;
  return Start(s, nullptr);
}

bool CSocketTlsPump::Start(SOCKET soConnection, LPCSTR lpszHostName) {
  m_socket = soConnection;
  if (!m_session.Open(m_context, lpszHostName)) return false;
  m_writer = std::thread([this] { WriteLoop(); });
  TPlugins plugins{this};
  if (tw::PumpHandshake(plugins, m_session) != HR_OK) return false;
  m_reader = std::thread([this] { ReadLoop(); });
  return true;
}

BOOL CSocketTlsPump::TPlugins::RawSend(const WSABUF* pBuffer) {
  std::lock_guard<std::mutex> lock(pump->m_mutex);
  if (pump->m_bStop) {
    ::SetLastError(ERROR_INVALID_STATE);
    return FALSE;
  }
  pump->m_outbound.emplace_back(pBuffer->buf, pBuffer->len);
  pump->m_cv.notify_all();
  return TRUE;
}

EnHandleResult CSocketTlsPump::TPlugins::NotifyHandshake() {
  std::lock_guard<std::mutex> lock(pump->m_mutex);
  ++pump->m_iHandshakes;
  pump->m_cv.notify_all();
  return HR_OK;
}

EnHandleResult CSocketTlsPump::TPlugins::NotifyReceive(const BYTE* pData, int iLength) {
  {
    std::lock_guard<std::mutex> lock(pump->m_mutex);
    if (pump->keepReceived) pump->m_received.append(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength));
  }
  const EnHandleResult enResult = pump->onReceive ? pump->onReceive(*pump, pData, iLength) : HR_OK;
  // Counted once handled: what the handler sent is queued before a waiter sees the count.
  std::lock_guard<std::mutex> lock(pump->m_mutex);
  pump->m_nReceived += static_cast<size_t>(iLength);
  pump->m_cv.notify_all();
  return enResult;
}

void CSocketTlsPump::ReadLoop() {
  std::vector<char> buffer(16384);
  TPlugins plugins{this};
  for (;;) {
    const int n = recv(m_socket, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    ::SetLastError(ERROR_SUCCESS);
    if (tw::DecryptAndDeliver(plugins, m_session, reinterpret_cast<const BYTE*>(buffer.data()), n) == HR_ERROR) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_bFailed = true;
      m_dwFailure = ::GetLastError();
      break;
    }
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bReaderDone = true;
  m_cv.notify_all();
}

void CSocketTlsPump::WriteLoop() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_cv.wait(lock, [this] { return m_bStop || !m_outbound.empty(); });
    if (m_outbound.empty()) return;
    std::string block = std::move(m_outbound.front());
    m_outbound.pop_front();
    m_bWriting = true;
    lock.unlock();
    size_t sent = 0;
    while (sent < block.size()) {
      const int n = send(m_socket, block.data() + sent, block.size() - sent, 0);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    lock.lock();
    m_bWriting = false;
    m_cv.notify_all();
    if (sent < block.size()) {
      m_outbound.clear();
      return;
    }
  }
}

bool CSocketTlsPump::WaitHandshake(int iTimeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_cv.wait_for(lock, std::chrono::milliseconds(iTimeoutMs), [this] { return m_iHandshakes > 0 || m_bReaderDone; });
  return m_iHandshakes > 0;
}

BOOL CSocketTlsPump::Send(const std::string& data) {
  WSABUF buffer{static_cast<ULONG>(data.size()), const_cast<CHAR*>(data.data())};
  TPlugins plugins{this};
  return tw::EncryptAndSend(plugins, &m_session, &buffer, 1);
}

bool CSocketTlsPump::WaitReceived(size_t n, int iTimeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_cv.wait_for(lock, std::chrono::milliseconds(iTimeoutMs), [&] {
    return m_nReceived >= n || m_bReaderDone;
  }) && m_nReceived >= n;
}

bool CSocketTlsPump::WaitEnded(int iTimeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_cv.wait_for(lock, std::chrono::milliseconds(iTimeoutMs), [this] { return m_bReaderDone; });
}

std::string CSocketTlsPump::Received() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_received;
}

bool CSocketTlsPump::Failed() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_bFailed;
}

DWORD CSocketTlsPump::FailureError() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_dwFailure;
}

void CSocketTlsPump::Close() {
  if (m_socket != INVALID_SOCKET) {
    {
      // What was produced goes out first (an alert included), then the peer sees the end.
      std::unique_lock<std::mutex> lock(m_mutex);
      m_cv.wait_for(lock, std::chrono::seconds(10), [this] { return m_outbound.empty() && !m_bWriting; });
    }
    shutdown(m_socket, SD_SEND);
    WaitEnded(5000);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_bStop = true;
      m_cv.notify_all();
    }
    // Ends a receive or send still blocked.
    closesocket(m_socket);
    m_socket = INVALID_SOCKET;
  } else {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bStop = true;
    m_cv.notify_all();
  }
  if (m_reader.joinable()) m_reader.join();
  if (m_writer.joinable()) m_writer.join();
  m_session.Close();
}

}  // namespace tw::test
