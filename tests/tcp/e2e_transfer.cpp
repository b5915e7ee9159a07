// Data integrity through the TCP server: echoed multi-megabyte streams under each send policy
// towards a slow reader, bursts larger than 31 receive buffers, small files, and a peer that
// never reads.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "Tarnwell.h"
#include "platform/Platform.h"
#include "support/tcp_fixture.h"

using namespace tw::test;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// argv: port, size, seed, read pause (ms) per 16 KiB. Sends size pattern bytes from a thread,
// reads the echo, prints "<sha sent> <sha received> <bytes received>", then waits for EOF.
const char* const kEchoClientPy = R"PY(
import hashlib, random, socket, sys, threading, time
port, size, seed, pause = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]) / 1000
data = random.Random(seed).randbytes(size)
s = socket.create_connection(('127.0.0.1', port))
def send():
    s.sendall(data)
threading.Thread(target=send, daemon=True).start()
h = hashlib.sha256(); got = 0
while got < size:
    d = s.recv(16384)
    if not d: break
    h.update(d); got += len(d)
    if pause: time.sleep(pause)
print(hashlib.sha256(data).hexdigest(), h.hexdigest(), got, flush=True)
s.settimeout(20)
try:
    while s.recv(65536): pass
except OSError:
    pass
)PY";

// argv: port, mode. burst: send size bytes at once and shut down. sink: read to EOF and print the
// sha256 and length. idle: never read; stay until killed or closed.
const char* const kPeerPy = R"PY(
import hashlib, socket, sys, time
port, mode, size = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
s = socket.create_connection(('127.0.0.1', port))
if mode == 'burst':
    s.sendall(bytes(i % 251 for i in range(size))); s.shutdown(socket.SHUT_WR)
    try:
        while s.recv(65536): pass
    except OSError:
        pass
elif mode == 'sink':
    h = hashlib.sha256(); n = 0
    s.settimeout(20)
    while True:
        d = s.recv(65536)
        if not d: break
        h.update(d); n += len(d)
    print(h.hexdigest(), n, flush=True)
elif mode == 'idle':
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
    print('connected', flush=True)
    time.sleep(30)
)PY";

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

class TcpTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_pServer = TW_Create_TcpServer(&m_listener);
    m_pServer->SetWorkerThreadCount(4);
    m_pServer->SetPendingAcceptCount(4);
    m_pServer->SetSocketObjRecycleDelay(1000);
    m_listener.KeepData(false);
  }
  void TearDown() override { TW_Destroy_TcpServer(m_pServer); }

  void StartServer() {
    ASSERT_TRUE(m_pServer->Start("127.0.0.1", 0)) << ::GetLastError();
    m_usPort = ListenPort(m_pServer);
  }
  std::string Args(const std::string& rest) { return std::to_string(m_usPort) + " " + rest; }

  CRecordingServerListener m_listener;
  ITcpServer* m_pServer = nullptr;
  USHORT m_usPort = 0;
};

TEST_F(TcpTransferTest, EchoedStreamsStayIntactUnderEverySendPolicy) {
  struct TCase {
    const char* name;
    EnSendPolicy policy;
    EnOnSendSyncPolicy sync;
  };
  const TCase cases[] = {
      {"batch", SENDP_BATCH, OSSP_NONE},
      {"budget", SENDP_BUDGET, OSSP_CLOSE},
      {"direct", SENDP_DIRECT, OSSP_RECEIVE},
  };
  const int kSize = 4 * 1024 * 1024;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    m_pServer->SetSendPolicy(c.policy);
    m_pServer->SetOnSendSyncPolicy(c.sync);
    m_listener.hooks.echo = true;
    StartServer();
    size_t closes = m_listener.Count("close");
    long long sentBefore = m_listener.SentTotal();
    long long receivedBefore = m_listener.ReceivedTotal();

    auto t0 = std::chrono::steady_clock::now();
    double cpu0 = CpuSeconds();
    auto peer = StartPython(kEchoClientPy, Args(std::to_string(kSize) + " 7 2"));
    std::string line = peer->FirstLine(60000);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = CpuSeconds() - cpu0;
    std::istringstream in(line);
    std::string shaSent, shaReceived;
    long long got = 0;
    in >> shaSent >> shaReceived >> got;
    EXPECT_EQ(got, kSize) << line;
    EXPECT_EQ(shaSent, shaReceived);
    EXPECT_FALSE(shaSent.empty());
    // A slow reader must not make the workers spin while the data waits.
    if (!kSanitized) {
      EXPECT_LT(cpu, wall * 1.5) << "cpu " << cpu << " s over " << wall << " s";
    }

    CONNID id = m_listener.IdsOf("accept").back();
    EXPECT_EQ(m_listener.ReceivedTotal() - receivedBefore, kSize);
    const auto tEchoed = std::chrono::steady_clock::now();
    ASSERT_TRUE(m_listener.WaitUntil([&] { return m_listener.SentTotal() - sentBefore == kSize; }));
    // The peer keeps its side open for a quiet spell of its own (20 s) after the echo: the
    // connection must still be there, with nothing left queued. An echo that stalled until the peer
    // gave up fails here, and so does a close the server made by itself.
    int iPending = -1;
    const BOOL bOpen = m_pServer->GetPendingDataLength(id, iPending);
    const std::vector<TTcpEvent> events = m_listener.EventsOf(id);
    ASSERT_TRUE(bOpen)
        << "connection gone "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tEchoed).count()
        << " ms after the echo came back; its last event: "
        << (events.empty() ? std::string("none")
                           : events.back().kind + " op " + std::to_string(events.back().op) + " error " +
                                 std::to_string(events.back().error));
    EXPECT_EQ(iPending, 0);
    EXPECT_TRUE(m_pServer->Disconnect(id));
    ASSERT_TRUE(m_listener.WaitForCount("close", closes + 1));
    EXPECT_EQ(peer->Wait(), 0);
    EXPECT_TRUE(m_pServer->Stop());
  }
}

// argv: port, echo size, chain size, go file. Two connections at once: one sends 'E' and then
// echo-size random bytes and reads their echo; the other sends 'C' and reads chain-size bytes that
// the server sends from inside OnSend. Prints "<echo ok 0/1> <chain sha256> <chain bytes>", then
// keeps both connections open until the go file is gone (a connection closed before its last
// OnSend would not report those bytes).
const char* const kEchoAndChainPy = R"PY(
import hashlib, os, random, socket, sys, threading, time
port, echo_size, chain_size, go = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
result = {}
socks = []
def echo():
    data = b'E' + random.Random(3).randbytes(echo_size - 1)
    s = socket.create_connection(('127.0.0.1', port)); s.settimeout(30); socks.append(s)
    threading.Thread(target=s.sendall, args=(data,), daemon=True).start()
    got = bytearray()
    while len(got) < len(data):
        d = s.recv(65536)
        if not d: break
        got += d
    result['echo'] = int(bytes(got) == data)
def chain():
    s = socket.create_connection(('127.0.0.1', port)); s.settimeout(30); socks.append(s); s.sendall(b'C')
    h = hashlib.sha256(); n = 0
    while n < chain_size:
        d = s.recv(65536)
        if not d: break
        h.update(d); n += len(d)
    result['chain'] = (h.hexdigest(), n)
ts = [threading.Thread(target=f) for f in (echo, chain)]
for t in ts: t.start()
for t in ts: t.join()
print(result.get('echo', 0), *result.get('chain', ('-', 0)), flush=True)
end = time.time() + 60
while os.path.exists(go) and time.time() < end: time.sleep(0.01)
for s in socks: s.close()
)PY";

// Every send policy with every OnSend lock: an echoed stream arrives byte for byte with OnSend
// reporting each byte once, and a stream the server sends only from inside OnSend (each chunk once
// everything before it was reported sent) arrives whole and in order, without a deadlock.
TEST_F(TcpTransferTest, EverySendPolicyWithEveryOnSendLock) {
  const int kEchoSize = 512 * 1024;
  const int kChunk = 3000;
  const int kChunks = 200;
  const std::string chain = PatternBytes(static_cast<size_t>(kChunk) * kChunks, 11);
  for (EnSendPolicy policy : {SENDP_BATCH, SENDP_BUDGET, SENDP_DIRECT}) {
    for (EnOnSendSyncPolicy sync : {OSSP_NONE, OSSP_CLOSE, OSSP_RECEIVE}) {
      SCOPED_TRACE(testing::Message() << "send policy " << policy << ", OnSend lock " << sync);
      m_pServer->SetSendPolicy(policy);
      m_pServer->SetOnSendSyncPolicy(sync);
      std::atomic<CONNID> chainId{0};
      std::atomic<long long> chainQueued{0}, chainSent{0};
      std::atomic<int> chainFailures{0};
      auto sendChunk = [&](ITcpServer* pServer, CONNID id, long long offset) {
        if (!pServer->Send(id, reinterpret_cast<const BYTE*>(chain.data()) + offset, kChunk)) ++chainFailures;
      };
      m_listener.hooks.onReceive = [&](ITcpServer* pServer, CONNID id, const BYTE* pData, int iLength) {
        if (chainId.load() == 0 && iLength == 1 && pData[0] == 'C') {
          chainId = id;
          chainQueued = kChunk;
          sendChunk(pServer, id, 0);
          return HR_OK;
        }
        return pServer->Send(id, pData, iLength) ? HR_OK : HR_ERROR;
      };
      m_listener.hooks.onSend = [&](ITcpServer* pServer, CONNID id, const BYTE*, int iLength) {
        if (id != chainId.load()) return;
        long long queued = chainQueued.load();
        // Only the OnSend that completes everything queued so far sends the next chunk.
        if ((chainSent += iLength) == queued && queued < static_cast<long long>(chain.size())) {
          chainQueued = queued + kChunk;
          sendChunk(pServer, id, queued);
        }
      };
      StartServer();
      long long sentBefore = m_listener.SentTotal();
      std::string go = TcpTempPath("chain-go");
      { std::ofstream(go) << "wait\n"; }
      auto peer =
          StartPython(kEchoAndChainPy, Args(std::to_string(kEchoSize) + " " + std::to_string(chain.size()) + " " + go));
      std::istringstream in(peer->FirstLine(60000));
      int echoOk = 0;
      std::string sha;
      long long got = 0;
      in >> echoOk >> sha >> got;
      EXPECT_EQ(echoOk, 1);
      EXPECT_EQ(got, static_cast<long long>(chain.size()));
      EXPECT_EQ(sha, Sha256Hex(chain));
      EXPECT_EQ(chainFailures.load(), 0);
      // Every byte sent was reported once, on both connections, while they are still open.
      EXPECT_TRUE(m_listener.WaitUntil([&] {
        return m_listener.SentTotal() - sentBefore == kEchoSize + static_cast<long long>(chain.size());
      })) << m_listener.SentTotal() - sentBefore;
      std::remove(go.c_str());
      EXPECT_EQ(peer->Wait(), 0);
      EXPECT_TRUE(m_pServer->Stop());
    }
  }
}

TEST_F(TcpTransferTest, BurstOfMoreThanThirtyOneBuffersArrivesWhole) {
  m_pServer->SetSocketBufferSize(1024);
  StartServer();
  const int kSize = 40 * 1024 + 17;
  auto peer = StartPython(kPeerPy, Args("burst " + std::to_string(kSize)));
  ASSERT_TRUE(m_listener.WaitForCount("close", 1, 20000));
  EXPECT_EQ(peer->Wait(), 0);
  EXPECT_EQ(m_listener.ReceivedTotal(), kSize);
  CONNID id = m_listener.IdsOf("close")[0];
  size_t receives = 0;
  for (const auto& ev : m_listener.EventsOf(id)) {
    if (ev.kind != "receive") continue;
    ++receives;
    EXPECT_LE(ev.length, 1024);
  }
  EXPECT_GE(receives, 41u);
  EXPECT_EQ(m_listener.EventsOf(id).back().op, SOP_CLOSE);
}

TEST_F(TcpTransferTest, SmallFileGoesOutBetweenHeadAndTail) {
  std::string path = TcpTempPath("small") + ".bin";
  std::string body = PatternBytes(300000, 3);
  {
    std::ofstream out(path, std::ios::binary);
    out << body;
  }
  std::string head = "HEAD:", tail = ":TAIL";
  std::atomic<BOOL> sent{FALSE};
  std::atomic<bool> firstHookDone{false};
  m_listener.hooks.onHandshake = [&](ITcpServer* pServer, CONNID id) {
    WSABUF wbHead{static_cast<ULONG>(head.size()), head.data()};
    WSABUF wbTail{static_cast<ULONG>(tail.size()), tail.data()};
    sent = pServer->SendSmallFile(id, path.c_str(), &wbHead, &wbTail);
    firstHookDone = true;
    return HR_OK;
  };
  StartServer();
  auto peer = StartPython(kPeerPy, Args("sink 0"));
  const long long kTotal = static_cast<long long>(head.size() + body.size() + tail.size());
  ASSERT_TRUE(m_listener.WaitUntil([&] { return m_listener.SentTotal() == kTotal; }));
  // The send may complete on another worker before the hook has stored its result.
  ASSERT_TRUE(m_listener.WaitUntil([&] { return firstHookDone.load(); }));
  EXPECT_TRUE(sent.load());
  CONNID id = m_listener.IdsOf("accept")[0];
  EXPECT_TRUE(m_pServer->Disconnect(id));
  std::string line = peer->FirstLine();
  EXPECT_EQ(line, Sha256Hex(head + body + tail) + " " + std::to_string(kTotal));
  EXPECT_EQ(peer->Wait(), 0);

  // Files that cannot be sent leave the connection as it was.
  std::string empty = TcpTempPath("empty");
  std::ofstream(empty).close();
  std::string large = TcpTempPath("large");
  {
    std::ofstream out(large, std::ios::binary);
    out << std::string(0x3FFFFF - 99, 'x');
  }
  std::string head100(100, 'h');
  struct TCase {
    const char* name;
    std::string file;
    bool withHead;
    DWORD error;
  };
  const TCase cases[] = {
      {"missing", path + ".missing", false, ERROR_FILE_NOT_FOUND},
      {"empty", empty, false, ERROR_FILE_INVALID},
      {"too large with head", large, true, ERROR_FILE_TOO_LARGE},
  };
  std::vector<std::pair<std::string, DWORD>> results;
  std::atomic<bool> tried{false};
  m_listener.hooks.onHandshake = [&](ITcpServer* pServer, CONNID id2) {
    for (const TCase& c : cases) {
      WSABUF wbHead{100, head100.data()};
      BOOL ok = pServer->SendSmallFile(id2, c.file.c_str(), c.withHead ? &wbHead : nullptr, nullptr);
      results.emplace_back(c.name, ok ? 0u : ::GetLastError());
    }
    tried = true;
    return HR_OK;
  };
  auto peer2 = StartPython(kPeerPy, Args("sink 0"));
  ASSERT_TRUE(m_listener.WaitUntil([&] { return tried.load(); }));
  CONNID id2 = m_listener.IdsOf("accept")[1];
  EXPECT_TRUE(m_pServer->IsConnected(id2));
  EXPECT_TRUE(m_pServer->Disconnect(id2));
  EXPECT_EQ(peer2->FirstLine(), Sha256Hex("") + " 0");
  ASSERT_EQ(results.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(results[i].second, cases[i].error) << results[i].first;
  peer2->Wait();
  std::remove(path.c_str());
  std::remove(empty.c_str());
  std::remove(large.c_str());
}

TEST_F(TcpTransferTest, PeerThatNeverReadsHoldsOnlyWhatTheApplicationQueued) {
  for (EnSendPolicy policy : {SENDP_BATCH, SENDP_BUDGET}) {
    SCOPED_TRACE(policy);
    m_pServer->SetSendPolicy(policy);
    StartServer();
    auto peer = StartPython(kPeerPy, Args("idle 0"));
    EXPECT_EQ(peer->FirstLine(), "connected");
    ASSERT_TRUE(m_listener.WaitForCount("handshake", m_listener.Count("close") + 1));
    CONNID id = m_listener.IdsOf("accept").back();
    long long sentBefore = m_listener.SentTotal();

    std::string chunk(65536, 'q');
    long long queued = 0;
    // More than the largest send buffer the kernel grows to, so some data must stay queued.
    for (int i = 0; i < 160; ++i) {
      ASSERT_TRUE(m_pServer->Send(id, reinterpret_cast<const BYTE*>(chunk.data()), static_cast<int>(chunk.size())));
      queued += static_cast<long long>(chunk.size());
    }
    // Let whatever the socket takes drain, then the queue stands still.
    long long lastSent = -1;
    for (int i = 0; i < 100 && lastSent != m_listener.SentTotal(); ++i) {
      lastSent = m_listener.SentTotal();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    int iPending = 0;
    ASSERT_TRUE(m_pServer->GetPendingDataLength(id, iPending));
    long long done = m_listener.SentTotal() - sentBefore;
    long long inFlight = queued - done - iPending;
    EXPECT_GT(iPending, 0);
    EXPECT_LT(done, queued);
    // What is neither completed nor queued is in flight: at most the socket's send buffer and one
    // buffer object beyond it under the budget policy; a few posts per drain under the batch policy.
    EXPECT_GE(inFlight, 0);
    EXPECT_LE(inFlight, 8 * 1024 * 1024);
    EXPECT_TRUE(m_pServer->Disconnect(id));
    peer->Kill();
    ASSERT_TRUE(m_listener.WaitUntil([&] { return m_pServer->GetConnectionCount() == 0; }));
    EXPECT_TRUE(m_pServer->Stop());
    peer->Wait();
  }
}

// A send is cut into buffer-sized posts; the pieces of a gather send fill the posts one after the
// other, so small pieces (a head and its body) leave as one send.
TEST_F(TcpTransferTest, DirectSendsFillBufferSizedPosts) {
  m_pServer->SetSendPolicy(SENDP_DIRECT);
  m_listener.KeepData(true);
  const std::string data = PatternBytes(10000, 5);
  const std::string gathered = PatternBytes(5150, 6);
  m_listener.hooks.onHandshake = [&](ITcpServer* pServer, CONNID id) {
    EXPECT_TRUE(pServer->Send(id, reinterpret_cast<const BYTE*>(data.data()), 10000));
    char* p = const_cast<char*>(gathered.data());
    const WSABUF pieces[] = {{100, p}, {0, nullptr}, {5000, p + 100}, {50, p + 5100}};
    EXPECT_TRUE(pServer->SendPackets(id, pieces, 4));
    // Zero-length pieces are skipped; no buffers at all is refused and changes nothing.
    WSABUF empty{0, nullptr};
    EXPECT_TRUE(pServer->SendPackets(id, &empty, 1));
    EXPECT_FALSE(pServer->SendPackets(id, nullptr, 0));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    return HR_OK;
  };
  StartServer();
  auto peer = StartPython(kPeerPy, Args("sink 0"));
  ASSERT_TRUE(m_listener.WaitUntil([&] { return m_listener.SentTotal() == 15150; }));
  CONNID id = m_listener.IdsOf("accept")[0];
  std::vector<int> sends;
  for (const auto& ev : m_listener.EventsOf(id))
    if (ev.kind == "send") sends.push_back(ev.length);
  // Completions of one connection may be handled by different workers, so in any order.
  std::sort(sends.begin(), sends.end());
  EXPECT_EQ(sends, (std::vector<int>{1054, 1808, 4096, 4096, 4096}));
  EXPECT_TRUE(m_pServer->IsConnected(id));
  EXPECT_TRUE(m_pServer->Disconnect(id));
  EXPECT_EQ(peer->FirstLine(), Sha256Hex(data + gathered) + " 15150");
  peer->Wait();
}

}  // namespace
