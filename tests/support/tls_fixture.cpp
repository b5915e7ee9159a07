/*
 * Drives TLS sessions from tests in three settings: two sessions joined in memory, one session
 * against a bare OpenSSL endpoint, and one session over a loopback socket. In each, arriving
 * ciphertext goes through DecryptAndDeliver and plaintext leaves through EncryptAndSend, while a
 * small TPlugins struct receives what the session sends and reports. The in-memory ends move only
 * when a test pumps them; the socket pump has its own reader and writer threads, which share their
 * state under one mutex and condition variable. A session has to be open before its handshake is
 * pumped. The rest fills in contexts from the test credentials and holds the Python scripts that
 * act as peers.
 */
#include "support/tls_fixture.h"

#include <gtest/gtest.h>

#include <openssl/err.h>

#include <chrono>
#include <cstdlib>

#include "platform/LastError.h"
#include "support/Subprocess.h"

namespace tw::test {

// ---------------------------------------------------------------------------------------------
// Contexts
// ---------------------------------------------------------------------------------------------

BOOL InitContext(tw::CSSLContext& context, const TContextSetup& setup) {
  // A missing credential stays null. Otherwise the pointer leads into the TPemFile's own string,
  // so that object has to outlive the call that uses it.
  auto pick = [&](const TPemFile* f) -> LPCSTR {
    if (f == nullptr) return nullptr;
    return setup.fromMemory ? f->pem.c_str() : f->path.c_str();
  };
  // caPath is passed on as it stands, so it belongs with fromMemory false; with true, Initialize
  // would be told that the path is PEM text.
  LPCSTR lpszCA = setup.caPath != nullptr ? setup.caPath : pick(setup.ca);
  return context.Initialize(setup.mode, setup.verify, setup.fromMemory ? TRUE : FALSE, pick(setup.cert),
                            pick(setup.key), setup.password, lpszCA, setup.callback);
}

BOOL InitServerContext(tw::CSSLContext& context, int verify, bool fromMemory) {
  const TTestPki& pki = TestPki();
  TContextSetup setup;
  setup.verify = verify;
  // The chain file, not the bare leaf: the leaf is signed by inter, so a client that trusts only
  // root needs inter sent along with it.
  setup.cert = &pki.localhostChain;
  setup.key = &pki.leafKey;
  // The client leaf is signed directly by root, so this CA lets a verifying server accept it.
  setup.ca = &pki.root;
  setup.fromMemory = fromMemory;
  return InitContext(context, setup);
}

BOOL InitClientContext(tw::CSSLContext& context, int verify, bool fromMemory) {
  const TTestPki& pki = TestPki();
  TContextSetup setup;
  // cert and key stay null, so this client has no certificate to show. A test where the server
  // demands one fills in its own TContextSetup.
  setup.mode = tw::SSM_CLIENT;
  setup.verify = verify;
  setup.ca = &pki.root;
  setup.fromMemory = fromMemory;
  return InitContext(context, setup);
}

// The mode is left at its default because InitComponent does not read it.
BOOL InitServerComponent(ITcpServer* pServer, int verify, bool fromMemory) {
  const TTestPki& pki = TestPki();
  TContextSetup setup;
  setup.verify = verify;
  setup.cert = &pki.localhostChain;
  setup.key = &pki.leafKey;
  setup.ca = &pki.root;
  setup.fromMemory = fromMemory;
  return InitComponent(pServer, setup);
}

std::string ShellQuote(const std::string& s) {
  std::string quoted = "'";
  // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
  // quote added and the string opened again: a'b becomes 'a'\''b'. An empty argument becomes '',
  // which the shell still counts as an argument.
  for (char c : s) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Any value other than TLS1_2_VERSION gives the 1.3 form, here and in TlsVersionText.
std::string TlsVersionFlag(int iVersion) { return iVersion == TLS1_2_VERSION ? "-tls1_2" : "-tls1_3"; }
std::string TlsVersionText(int iVersion) { return iVersion == TLS1_2_VERSION ? "TLSv1.2" : "TLSv1.3"; }

// Looks at no more than 20 lines, so a peer that keeps printing something else cannot hold the
// test forever; an empty line ends the search at once.
USHORT OpensslAcceptPort(CBackgroundPeer& server) {
  for (int i = 0; i < 20; ++i) {
    const std::string line = server.ReadLine(15000);
    if (line.empty()) return 0;
    // Searching for the last colon keeps IPv6 addresses working: "ACCEPT [::1]:4433" gives 4433.
    if (line.rfind("ACCEPT", 0) == 0) return static_cast<USHORT>(std::stoi(line.substr(line.rfind(':') + 1)));
  }
  return 0;
}

// Binary mode writes the bytes unchanged. The file is not removed here.
std::string WriteTempFile(const std::string& tag, const std::string& data) {
  const std::string path = UniqueTempPath(tag);
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
  return path;
}

// Version 12 caps the maximum and 13 raises the minimum, while any keeps Python's defaults. In
// echo mode one thread alternates sends of up to 16384 bytes with reads, so neither side stalls on
// full buffers when the data is large. In close mode, rst sets SO_LINGER to on with zero seconds,
// which makes close send a reset instead of an orderly end. The hello mode lets the ssl module
// write its ClientHello into a memory BIO and then sends those bytes over a plain socket.
const char* const kPythonTlsClient = R"PY(
import hashlib, random, select, socket, ssl, struct, sys, time
port, ca, mode, args = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]
def context(version='any'):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(ca)
    if version == '12': ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    if version == '13': ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    return ctx
def connect():
    return socket.create_connection(('127.0.0.1', port))
def tls(version='any'):
    return context(version).wrap_socket(connect(), server_hostname='localhost')
def read_all(t, expect=None):
    n = 0
    t.settimeout(30)
    try:
        while True:
            d = t.recv(65536)
            if not d: break
            n += len(d)
            if expect is not None and n >= expect:
                print('got %d' % n, flush=True); expect = None
    except (OSError, ssl.SSLError) as e:
        return n, type(e).__name__
    return n, None
if mode == 'echo':
    # One thread, non-blocking: an SSL object must not be read and written by two threads at once.
    version, size, seed = args[0], int(args[1]), int(args[2])
    t = tls(version)
    data = random.Random(seed).randbytes(size)
    t.setblocking(False)
    h = hashlib.sha256(); got = 0; sent = 0
    while got < size:
        if sent < size:
            try: sent += t.send(data[sent:sent + 16384])
            except (ssl.SSLWantWriteError, ssl.SSLWantReadError): pass
        try:
            d = t.recv(65536)
            if not d: break
            h.update(d); got += len(d)
            continue
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError): pass
        select.select([t], [t] if sent < size else [], [], 1)
    t.setblocking(True)
    print(hashlib.sha256(data).hexdigest(), h.hexdigest(), got, t.version(), flush=True)
    read_all(t)
elif mode == 'close':
    t = tls()
    t.sendall(b'hello')
    got = b''
    while len(got) < 5:
        d = t.recv(5 - len(got))
        if not d: break
        got += d
    if args[0] == 'notify':
        try: t.unwrap()
        except (OSError, ssl.SSLError): pass
    elif args[0] == 'rst':
        t.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
    t.close()
    print('done', flush=True)
elif mode == 'hold' or mode == 'sink':
    t = tls()
    if mode == 'hold': t.sendall(b'h' * int(args[0])); args = args[1:]
    n, err = read_all(t, int(args[0]) if args else None)
    print('error ' + err if err else 'eof %d' % n, flush=True)
elif mode == 'raw':
    s = connect(); s.sendall(bytes.fromhex(args[0])); s.settimeout(30)
    got = b''
    try:
        while True:
            d = s.recv(4096)
            if not d: break
            got += d
    except OSError:
        pass
    print('got', got.hex(), flush=True)
elif mode == 'idle':
    s = connect(); print('connected', flush=True); time.sleep(60)
elif mode == 'hello':
    s = connect(); out = ssl.MemoryBIO()
    o = context().wrap_bio(ssl.MemoryBIO(), out, server_hostname='localhost')
    try: o.do_handshake()
    except ssl.SSLWantReadError: pass
    s.sendall(out.read()); print('hello sent', flush=True); time.sleep(60)
elif mode == 'plain-then-tls':
    s = connect(); s.sendall(b'PLAIN')
    plain = b''
    while len(plain) < 2: plain += s.recv(2 - len(plain))
    t = context().wrap_socket(s, server_hostname='localhost')
    t.sendall(b'secret')
    got = b''
    while len(got) < 6:
        d = t.recv(6 - len(got))
        if not d: break
        got += d
    print(plain.decode(), got.decode(), flush=True)
    read_all(t)
)PY";

// Binding to port 0 lets the system pick a free port, and that port is the first line printed, so
// the test can read it before connecting. Exactly COUNT connections are accepted, each served on
// its own thread, with the handshake done there so that a slow client does not hold up the next
// accept. The lock keeps the threads' lines whole. The total is printed only after every thread
// has been joined, so a connection left open delays it.
const char* const kPythonTlsServer = R"PY(
import socket, ssl, sys, threading
chain, key, family, require, ca = sys.argv[1:6]
count = int(sys.argv[6]) if len(sys.argv) > 6 else 1
version = sys.argv[7] if len(sys.argv) > 7 else 'any'
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(chain, key)
if version == '12': ctx.maximum_version = ssl.TLSVersion.TLSv1_2
if version == '13': ctx.minimum_version = ssl.TLSVersion.TLSv1_3
if require == '1':
    ctx.verify_mode = ssl.CERT_REQUIRED
    ctx.load_verify_locations(ca)
fam, host = (socket.AF_INET6, '::1') if family == '6' else (socket.AF_INET, '127.0.0.1')
s = socket.socket(fam); s.bind((host, 0)); s.listen(128)
print(s.getsockname()[1], flush=True)
lock = threading.Lock(); totals = []
def serve(c):
    total = 0
    t = ctx.wrap_socket(c, server_side=True, do_handshake_on_connect=False)
    try:
        t.do_handshake()
        with lock: print('handshake', t.version(), flush=True)
        while True:
            d = t.recv(65536)
            if not d: break
            total += len(d)
            t.sendall(d)
    except (ssl.SSLError, OSError) as e:
        with lock: print('ended', type(e).__name__, getattr(e, 'reason', None), flush=True)
        # An orderly end after the alert: a close with unread bytes would reset the connection,
        # and the peer might not read the alert.
        try:
            t.shutdown(socket.SHUT_WR); t.settimeout(5)
            while t.recv(65536): pass
        except (OSError, ValueError):
            pass
    t.close()
    with lock: totals.append(total)
threads = []
for i in range(count):
    c, _ = s.accept()
    th = threading.Thread(target=serve, args=(c,)); th.start(); threads.append(th)
for th in threads: th.join()
print('total', sum(totals), flush=True)
)PY";

// Create this before the context loads its default paths. The directory is pointed at a path meant
// not to exist, so that only caFile supplies CAs. The environment belongs to the whole process, so
// no other thread should be reading it meanwhile.
CSystemTrustOverride::CSystemTrustOverride(const std::string& caFile) {
  // The flag tells a variable that was unset from one set to an empty string, so the destructor
  // can restore either state exactly.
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

// Members are destroyed in reverse order of declaration, so the item pool is still there while the
// session built on it goes away.
CTlsEnd::~CTlsEnd() { m_session.Close(); }

BOOL CTlsEnd::TPlugins::RawSend(const WSABUF* pBuffer) {
  // A forced failure returns before anything is recorded, so it leaves no "send" event and does
  // not count in CiphertextSent.
  if (end->rawSendError != 0) {
    ::SetLastError(end->rawSendError);
    return FALSE;
  }
  {
    // The lock is released before PushInbound takes the peer's. No thread holds both ends' mutexes
    // here, so two ends sending to each other cannot deadlock.
    std::lock_guard<std::mutex> lock(end->m_mutex);
    end->m_events.push_back("send:" + std::to_string(pBuffer->len));
    end->m_llSent += pBuffer->len;
  }
  if (end->m_pPeer != nullptr) {
    // The bytes only wait in the peer's inbound buffer. The peer's session does not run until its
    // DeliverInbound is called, so a send never re-enters the other side.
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
  // Called without the lock, since the handler may call Events or Send, and both lock the same
  // non-recursive mutex.
  return end->onHandshake ? end->onHandshake() : HR_OK;
}

EnHandleResult CTlsEnd::TPlugins::NotifyReceive(const BYTE* pData, int iLength) {
  {
    std::lock_guard<std::mutex> lock(end->m_mutex);
    end->m_events.push_back("receive:" + std::to_string(iLength));
    end->m_received.append(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength));
  }
  // Also outside the lock, so a handler can answer with Send or look at Received, which already
  // includes this block.
  return end->onReceive ? end->onReceive(pData, iLength) : HR_OK;
}

// m_deliver is held for the whole delivery, so a handler must not call DeliverInbound on its own
// end. The last error is cleared first, so that a code read after HR_ERROR does not date from an
// earlier call.
EnHandleResult CTlsEnd::DeliverInbound() {
  std::lock_guard<std::mutex> deliver(m_deliver);
  // Everything waiting goes in as one block: two pushes of 100 and 50 bytes become one delivery of
  // 150.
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
  // Each WSABUF points into the caller's string without copying it; the cast is there only because
  // the struct's pointer is not const.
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
  // The swap hands over the bytes and empties the buffer in one step under the lock, so a push
  // from another thread lands either in this result or in the next.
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
  // Returns a copy and clears nothing, so the result grows over the life of the end.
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
  // Only the client gets a host name; the server side has no peer name to give.
  if (!server.Session().Open(serverContext) || !client.Session().Open(clientContext, lpszHostName)) return false;
  CTlsEnd::TPlugins plugins = client.Plugins();
  // The client speaks first, so only its handshake is pumped. The ClientHello then waits in the
  // server's inbound buffer until Pump.
  return tw::PumpHandshake(plugins, client.Session()) == HR_OK;
}

bool CMemoryTlsPair::Pump(DWORD* pError, bool* pServerFailed) {
  // A delivery on one side can produce bytes for the other, so both are checked again until
  // neither has anything waiting.
  while (client.HasInbound() || server.HasInbound()) {
    // The server goes first because the ClientHello is waiting there after Open.
    for (CTlsEnd* end : {&server, &client}) {
      if (end->DeliverInbound() == HR_ERROR) {
        if (pError != nullptr) *pError = ::GetLastError();
        if (pServerFailed != nullptr) *pServerFailed = end == &server;
        // Bytes already pushed to the other side, such as an alert, stay in its inbound buffer, so
        // a further Pump can deliver them.
        return false;
      }
    }
  }
  return true;
}

bool CMemoryTlsPair::Handshake(tw::CSSLContext& clientContext, tw::CSSLContext& serverContext, LPCSTR lpszHostName,
                               DWORD* pError, bool* pServerFailed) {
  // Pump returning true only means that nothing is left to move, so both sessions are asked
  // whether they really finished.
  return Open(clientContext, serverContext, lpszHostName) && Pump(pError, pServerFailed) &&
         client.Session().IsReady() && server.Session().IsReady();
}

CRawTlsPeer::CRawTlsPeer(tw::CSSLContext& context, bool bServer, const char* lpszServerName) {
  m_ssl = SSL_new(context.GetDefaultContext());
  m_bioIn = BIO_new(BIO_s_mem());
  m_bioOut = BIO_new(BIO_s_mem());
  // The SSL object now owns both BIOs. m_bioIn and m_bioOut are borrowed pointers, and SSL_free in
  // the destructor releases them too.
  SSL_set_bio(m_ssl, m_bioIn, m_bioOut);
  SSL_set_msg_callback(m_ssl, &MessageCallback);
  // The callback gets this pointer, so the object must stay at the same address while the SSL
  // object is in use.
  SSL_set_msg_callback_arg(m_ssl, this);
  if (bServer) {
    SSL_set_accept_state(m_ssl);
  } else {
    // The name travels in the ClientHello, so it has to be set before the handshake starts.
    if (lpszServerName != nullptr) SSL_set_tlsext_host_name(m_ssl, lpszServerName);
    SSL_set_connect_state(m_ssl);
  }
}

CRawTlsPeer::~CRawTlsPeer() { SSL_free(m_ssl); }

void CRawTlsPeer::MessageCallback(int iWrite, int /*iVersion*/, int iContentType, const void* pBuf, size_t nLen,
                                  SSL* /*ssl*/, void* pArg) {
  // Keeps incoming handshake messages only. The first byte of such a message is its type, for
  // example 1 for a ClientHello.
  if (iWrite == 0 && iContentType == SSL3_RT_HANDSHAKE && nLen > 0)
    static_cast<CRawTlsPeer*>(pArg)->m_received.push_back(static_cast<const unsigned char*>(pBuf)[0]);
}

void CRawTlsPeer::Feed(const std::string& ciphertext) {
  if (!ciphertext.empty()) BIO_write(m_bioIn, ciphertext.data(), static_cast<int>(ciphertext.size()));
}

// Reads until the memory BIO is empty: 40000 waiting bytes come out as 16384, 16384 and 7232.
std::string CRawTlsPeer::Drain() {
  std::string out;
  char buf[16384];
  int n;
  while ((n = BIO_read(m_bioOut, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

int CRawTlsPeer::Handshake() {
  // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
  // could make a harmless result look like a failure.
  ERR_clear_error();
  const int r = SSL_do_handshake(m_ssl);
  return r == 1 ? 0 : SSL_get_error(m_ssl, r);
}

std::string CRawTlsPeer::Read(int* pError) {
  std::string out;
  char buf[16384];
  int iError = 0;
  // The loop ends only when SSL_read returns no data, so some code is always reported.
  // SSL_ERROR_WANT_READ is the ordinary one: everything fed so far has been used up.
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

// The encrypted records stay in the outgoing BIO until Drain fetches them.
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
  // Asked again because the handshake may just have finished, and application data can arrive
  // together with its last message.
  if (SSL_is_init_finished(m_ssl)) m_plaintext += Read(&m_iLastError);
}

// A bare peer acting as client has to be started with Handshake or Pump first; otherwise neither
// side has anything to send and the first round returns true. A failure inside the peer does not
// give false, so check its LastError.
bool ExchangeWithPeer(CTlsEnd& end, CRawTlsPeer& peer) {
  // The bound stops two sides that keep answering each other; running out of rounds gives false as
  // well.
  for (int round = 0; round < 1000; ++round) {
    const std::string toEnd = peer.Drain();
    if (!toEnd.empty()) {
      end.PushInbound(toEnd);
      // Returns before the outbox is taken, so an alert that the end produced can still be read
      // with TakeOutbox.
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

// The threads have to be joined before their std::thread members are destroyed, or the program
// would terminate.
CSocketTlsPump::~CSocketTlsPump() { Close(); }

bool CSocketTlsPump::Connect(USHORT usPort, LPCSTR lpszHostName, int iFamily) {
  SOCKET s = WSASocket(iFamily, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  if (s == INVALID_SOCKET) return false;
  // Large enough for either address family; len tells connect which structure was filled in.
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
    // Start has not taken the socket over yet, so it is closed here.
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
  // Stored before anything can fail, so from here on Close releases the socket.
  m_socket = soConnection;
  if (!m_session.Open(m_context, lpszHostName)) return false;
  // RawSend only queues, so the writer is started before the handshake produces its first bytes.
  m_writer = std::thread([this] { WriteLoop(); });
  TPlugins plugins{this};
  if (tw::PumpHandshake(plugins, m_session) != HR_OK) return false;
  // Started after the first handshake step, so the reader does not work on the session at the same
  // time as that step. A true result does not mean the handshake is complete; WaitHandshake tells
  // that.
  m_reader = std::thread([this] { ReadLoop(); });
  return true;
}

BOOL CSocketTlsPump::TPlugins::RawSend(const WSABUF* pBuffer) {
  std::lock_guard<std::mutex> lock(pump->m_mutex);
  if (pump->m_bStop) {
    ::SetLastError(ERROR_INVALID_STATE);
    return FALSE;
  }
  // The ciphertext is copied because the writer sends it later. TRUE therefore means queued, not
  // sent.
  pump->m_outbound.emplace_back(pBuffer->buf, pBuffer->len);
  // The writer and all the Wait methods share this condition variable with different conditions,
  // so waking a single thread could wake the wrong one.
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
  // Runs without the lock because the handler may call Send, whose RawSend takes the same mutex.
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
    // The peer's orderly end and a socket error both stop the loop here without setting m_bFailed;
    // only a failed delivery sets it.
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
  // Every way out of the loop passes here, so waiters are released instead of sitting out their
  // timeouts.
  m_bReaderDone = true;
  m_cv.notify_all();
}

void CSocketTlsPump::WriteLoop() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_cv.wait(lock, [this] { return m_bStop || !m_outbound.empty(); });
    // An empty queue at this point means m_bStop is set. Blocks still queued when the stop comes
    // are therefore tried before the thread ends.
    if (m_outbound.empty()) return;
    std::string block = std::move(m_outbound.front());
    m_outbound.pop_front();
    // The block has left the queue but is not sent yet; this flag lets Close wait for it as well.
    m_bWriting = true;
    // send can block, and holding the lock meanwhile would stall the reader and anyone calling
    // Send. With one writer the blocks still go out in the order they were queued.
    lock.unlock();
    size_t sent = 0;
    // send may accept only part of a block: if it takes 30000 of 50000 bytes, the next pass sends
    // the remaining 20000.
    while (sent < block.size()) {
      const int n = send(m_socket, block.data() + sent, block.size() - sent, 0);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    lock.lock();
    m_bWriting = false;
    m_cv.notify_all();
    if (sent < block.size()) {
      // Nothing more can be sent, so the queue is emptied to let Close stop waiting. The lock is
      // held until the return, so a waiter woken by the notify above already finds it empty.
      m_outbound.clear();
      return;
    }
  }
}

bool CSocketTlsPump::WaitHandshake(int iTimeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_cv.wait_for(lock, std::chrono::milliseconds(iTimeoutMs), [this] { return m_iHandshakes > 0 || m_bReaderDone; });
  // The wait also ends when the reader stops, so the count decides. A handshake that completed
  // before the peer left still gives true.
  return m_iHandshakes > 0;
}

BOOL CSocketTlsPump::Send(const std::string& data) {
  WSABUF buffer{static_cast<ULONG>(data.size()), const_cast<CHAR*>(data.data())};
  TPlugins plugins{this};
  return tw::EncryptAndSend(plugins, &m_session, &buffer, 1);
}

// n counts from the start of the session, not from the previous call: after waiting for 5 bytes,
// waiting for 5 more takes n = 10.
bool CSocketTlsPump::WaitReceived(size_t n, int iTimeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_cv.wait_for(lock, std::chrono::milliseconds(iTimeoutMs), [&] {
    // The second test after the wait is needed because a stopped reader also ends it: with n = 10
    // and a peer that closed after 6 bytes, the result is false.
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
  // Meaningful only once Failed returns true; until then it is 0.
  return m_dwFailure;
}

// May be called again: the socket is then already marked invalid and the threads are no longer
// joinable. It must not be called from onReceive, because the reader thread would then have to
// join itself.
void CSocketTlsPump::Close() {
  if (m_socket != INVALID_SOCKET) {
    {
      // What was produced goes out first (an alert included), then the peer sees the end.
      std::unique_lock<std::mutex> lock(m_mutex);
      m_cv.wait_for(lock, std::chrono::seconds(10), [this] { return m_outbound.empty() && !m_bWriting; });
    }
    // Closes only the sending direction, so the peer's last bytes can still be read while
    // WaitEnded gives the reader up to five seconds to see the end.
    shutdown(m_socket, SD_SEND);
    WaitEnded(5000);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Set under the mutex, so the writer cannot miss it between checking its condition and going
      // to sleep.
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
  // Comes after both joins, because the reader uses the session until its loop ends.
  m_session.Close();
}

}  // namespace tw::test
