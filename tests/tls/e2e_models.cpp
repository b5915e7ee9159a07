// The pull and pack models over TLS, made by their exports: the TLS pack server, agent and client
// against a python ssl peer that builds frames with struct.pack('<I', flag << 22 | length) (split
// frames, glued frames, frames sent back, a header check with its close code), and the TLS pull
// server, agent and client against one that sends in random chunks (running totals, fetch refused
// until enough is buffered, peek and fetch the same, the rest still there in OnClose).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Tarnwell.h"
#include "support/client_peer.h"
#include "support/tls_fixture.h"

using namespace tw;
using namespace tw::test;

namespace {

enum EnSide { kServer, kAgent, kClient };
const char* SideName(EnSide side) { return side == kServer ? "server" : side == kAgent ? "agent" : "client"; }

// The transport interface of a component made by a pull or pack factory.
template <class First, class Second>
Second* Transport(First* p) {
  return reinterpret_cast<Second*>(reinterpret_cast<char*>(p) + sizeof(First));
}

// The python side over TLS: "listen" serves one connection (with the localhost chain), "connect
// PORT" connects (trusting root). It sends PRELUDE, then reads until the connection ends; for
// frames, it prints "flag length" for each one it receives.
std::string TlsPeer(const std::string& prelude) {
  return R"PY(
import random, socket, ssl, struct, sys, time
def body(i, n): return (bytes((i + k) % 256 for k in range(256)) * (n // 256 + 1))[:n]
def frame(flag, data): return struct.pack('<I', flag << 22 | len(data)) + data
def bytewise(b): return [b[k:k + 1] for k in range(len(b))]
def chunks(n, rest):
    random.seed(9)
    data = bytes(k % 251 for k in range(n + rest)); out = []; off = 0
    while off < n:
        k = min(random.randint(1, 600), n - off); out.append(data[off:off + k]); off += k
    return out, data[n:]
chain, key, ca = sys.argv[-3:]
if sys.argv[1] == 'listen':
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); ctx.load_cert_chain(chain, key)
    s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1)
    print(s.getsockname()[1], flush=True)
    c, _ = s.accept(); c = ctx.wrap_socket(c, server_side=True)
else:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT); ctx.load_verify_locations(ca)
    c = socket.create_connection(('127.0.0.1', int(sys.argv[2])))
    c = ctx.wrap_socket(c, server_hostname='localhost')
    print(0, flush=True)
c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
)PY" + prelude +
         R"PY(
buf = b''
c.settimeout(20)
while True:
    try:
        d = c.recv(1 << 20)
    except (OSError, ssl.SSLError):
        break
    if not d: break
    buf += d
    while len(buf) >= 4:
        w = struct.unpack('<I', buf[:4])[0]
        n = w & 0x3FFFFF
        if len(buf) < 4 + n: break
        print(w >> 22, n, flush=True)
        buf = buf[4 + n:]
)PY";
}

std::string FramePlan(const std::string& plan) {
  return "for p in " + plan + ":\n    c.sendall(p); time.sleep(0.001)\n";
}
// N pattern bytes (k % 251) in random chunks, then REST more, then the end of the connection: the
// sending side is shut down, and what the other side still sends (session tickets) is read to the
// end, so that the close is an orderly one.
std::string ChunkPlan(size_t n, size_t rest) {
  return "parts, tail = chunks(" + std::to_string(n) + ", " + std::to_string(rest) +
         ")\nfor p in parts:\n    c.sendall(p); time.sleep(0.002)\ntime.sleep(0.2)\nc.sendall(tail)\n"
         "c.shutdown(socket.SHUT_WR)\nc.settimeout(20)\ntry:\n    while c.recv(65536): pass\nexcept OSError: pass\n"
         "sys.exit(0)\n";
}

std::string Body(int i, size_t n) {
  std::string s(n, '\0');
  for (size_t k = 0; k < n; k++) s[k] = static_cast<char>((i + k) % 256);
  return s;
}
std::string Pattern(size_t from, size_t n) {
  std::string s(n, '\0');
  for (size_t k = 0; k < n; k++) s[k] = static_cast<char>((from + k) % 251);
  return s;
}

// What a listener of any sender saw, and what its pull events did.
struct TLog {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> bodies;
  std::vector<std::pair<int, int>> closes;
  std::vector<int> totals;
  CONNID conn = 0;
  // Pull: the amount to fetch, what came of it, and what was left to fetch in OnClose.
  std::function<EnFetchResult(CONNID, BYTE*, int, bool)> fetch;
  int want = 0;
  int earlyFetches = 0;
  std::string peeked, fetched, atClose;

  template <class F>
  bool WaitUntil(F pred, int ms = 20000) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), pred);
  }
  void Body(CONNID id, const BYTE* p, int n) {
    std::lock_guard<std::mutex> lock(mutex);
    conn = id;
    bodies.emplace_back(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    cv.notify_all();
  }
  void Length(CONNID id, int n) {
    std::lock_guard<std::mutex> lock(mutex);
    conn = id;
    totals.push_back(n);
    if (n < want) {
      std::string probe(static_cast<size_t>(want), '\0');
      if (fetch(id, reinterpret_cast<BYTE*>(probe.data()), want, true) != FR_NOT_ENOUGH_DATA) earlyFetches++;
    } else if (fetched.empty()) {
      peeked.assign(static_cast<size_t>(want), '\0');
      fetched.assign(static_cast<size_t>(want), '\0');
      fetch(id, reinterpret_cast<BYTE*>(peeked.data()), want, false);
      fetch(id, reinterpret_cast<BYTE*>(fetched.data()), want, true);
    }
    cv.notify_all();
  }
  void Close(CONNID id, EnSocketOp op, int err) {
    std::lock_guard<std::mutex> lock(mutex);
    // After the fetch, each total counts what is buffered: the last one is what is left now.
    if (fetch && !fetched.empty()) {
      const int rest = totals.back();
      atClose.assign(static_cast<size_t>(rest), '\0');
      if (rest > 0 && fetch(id, reinterpret_cast<BYTE*>(atClose.data()), rest, true) != FR_OK) atClose = "?";
    }
    closes.emplace_back(op, err);
    cv.notify_all();
  }
};

template <class TSender, class TBase>
struct CLogListener : TBase {
  TLog log;
  EnHandleResult OnHandshake(TSender*, CONNID) override { return HR_OK; }
  EnHandleResult OnSend(TSender*, CONNID, const BYTE*, int) override { return HR_OK; }
  EnHandleResult OnReceive(TSender*, CONNID id, int n) override {
    log.Length(id, n);
    return HR_OK;
  }
  EnHandleResult OnReceive(TSender*, CONNID id, const BYTE* p, int n) override {
    log.Body(id, p, n);
    return HR_OK;
  }
  EnHandleResult OnClose(TSender*, CONNID id, EnSocketOp op, int err) override {
    log.Close(id, op, err);
    return HR_OK;
  }
};
struct CServerLog : CLogListener<ITcpServer, ITcpServerListener> {
  EnHandleResult OnShutdown(ITcpServer*) override { return HR_OK; }
  EnHandleResult OnPrepareListen(ITcpServer*, SOCKET) override { return HR_OK; }
  EnHandleResult OnAccept(ITcpServer*, CONNID, UINT_PTR) override { return HR_OK; }
};
struct CAgentLog : CLogListener<ITcpAgent, ITcpAgentListener> {
  EnHandleResult OnShutdown(ITcpAgent*) override { return HR_OK; }
  EnHandleResult OnPrepareConnect(ITcpAgent*, CONNID, SOCKET) override { return HR_OK; }
  EnHandleResult OnConnect(ITcpAgent*, CONNID) override { return HR_OK; }
};
struct CClientLog : CLogListener<ITcpClient, ITcpClientListener> {
  EnHandleResult OnPrepareConnect(ITcpClient*, CONNID, SOCKET) override { return HR_OK; }
  EnHandleResult OnConnect(ITcpClient*, CONNID) override { return HR_OK; }
};

// One TLS component of a model (pull: TMixIn IPullSocket / IPullClient; pack: IPackSocket /
// IPackClient) and its python peer.
struct TSide {
  EnSide side;
  CServerLog sl;
  CAgentLog al;
  CClientLog cl;
  ITcpServer* server = nullptr;
  ITcpAgent* agent = nullptr;
  ITcpClient* client = nullptr;
  IPackSocket* packSocket = nullptr;
  IPackClient* packClient = nullptr;
  IPullSocket* pullSocket = nullptr;
  IPullClient* pullClient = nullptr;
  std::unique_ptr<CPythonPeer> peer;
  CONNID agentConn = 0;

  TSide(EnSide s, bool bPack) : side(s) {
    if (bPack) {
      if (side == kServer) server = Transport<IPackSocket, ITcpServer>(packSocket = TW_Create_SSLPackServer(&sl));
      if (side == kAgent) agent = Transport<IPackSocket, ITcpAgent>(packSocket = TW_Create_SSLPackAgent(&al));
      if (side == kClient) client = Transport<IPackClient, ITcpClient>(packClient = TW_Create_SSLPackClient(&cl));
    } else {
      if (side == kServer) server = Transport<IPullSocket, ITcpServer>(pullSocket = TW_Create_SSLPullServer(&sl));
      if (side == kAgent) agent = Transport<IPullSocket, ITcpAgent>(pullSocket = TW_Create_SSLPullAgent(&al));
      if (side == kClient) client = Transport<IPullClient, ITcpClient>(pullClient = TW_Create_SSLPullClient(&cl));
      Log().fetch = [this](CONNID id, BYTE* p, int n, bool bRemove) {
        if (pullClient != nullptr) return bRemove ? pullClient->Fetch(p, n) : pullClient->Peek(p, n);
        return bRemove ? pullSocket->Fetch(id, p, n) : pullSocket->Peek(id, p, n);
      };
    }
    if (server) {
      server->SetSocketObjRecycleDelay(1000);
      EXPECT_TRUE(InitServerComponent(server));
    }
    if (agent) {
      agent->SetSocketObjRecycleDelay(1000);
      EXPECT_TRUE(InitClientComponent(agent));
    }
    if (client) {
      EXPECT_TRUE(InitClientComponent(client));
    }
  }
  ~TSide() {
    if (packSocket && side == kServer) TW_Destroy_SSLPackServer(packSocket);
    if (packSocket && side == kAgent) TW_Destroy_SSLPackAgent(packSocket);
    if (packClient) TW_Destroy_SSLPackClient(packClient);
    if (pullSocket && side == kServer) TW_Destroy_SSLPullServer(pullSocket);
    if (pullSocket && side == kAgent) TW_Destroy_SSLPullAgent(pullSocket);
    if (pullClient) TW_Destroy_SSLPullClient(pullClient);
  }
  TLog& Log() { return side == kServer ? sl.log : side == kAgent ? al.log : cl.log; }
  void SetPack(DWORD dwMaxPackSize, USHORT usFlag) {
    if (packSocket) packSocket->SetMaxPackSize(dwMaxPackSize), packSocket->SetPackHeaderFlag(usFlag);
    if (packClient) packClient->SetMaxPackSize(dwMaxPackSize), packClient->SetPackHeaderFlag(usFlag);
  }
  bool Run(const std::string& prelude) {
    const TTestPki& pki = TestPki();
    const std::string creds = " " + ShellQuote(pki.localhostChain.path) + " " + ShellQuote(pki.leafKey.path) + " " +
                              ShellQuote(pki.root.path);
    if (side == kServer) {
      if (!server->Start("127.0.0.1", 0)) return false;
      CHAR addr[64];
      int len = sizeof(addr);
      USHORT port = 0;
      server->GetListenAddress(addr, len, port);
      peer = std::make_unique<CPythonPeer>(TlsPeer(prelude), "connect " + std::to_string(port) + creds);
      return peer->ReadLine() == "0";
    }
    peer = std::make_unique<CPythonPeer>(TlsPeer(prelude), "listen" + creds);
    const USHORT port = peer->Port();
    if (port == 0) return false;
    if (side == kAgent) return agent->Start() && agent->Connect("127.0.0.1^localhost", port, &agentConn);
    return client->Start("127.0.0.1^localhost", port);
  }
  BOOL SendPackets(CONNID id, const WSABUF* bufs, int n) {
    if (server) return server->SendPackets(id, bufs, n);
    if (agent) return agent->SendPackets(id, bufs, n);
    return client->SendPackets(bufs, n);
  }
  void End(CONNID id) {
    if (server) server->Disconnect(id);
    if (agent) agent->Disconnect(id);
    if (client) client->Stop();
  }
};

}  // namespace

// Split frames (one byte per TLS record), glued frames, and the frames the component sends back as
// python parses them.
TEST(TlsPackModels, DecodeAndEncodeOverTls) {
  for (EnSide s : {kServer, kAgent, kClient}) {
    SCOPED_TRACE(SideName(s));
    TSide side(s, true);
    side.SetPack(0x40000, 3);
    ASSERT_TRUE(
        side.Run(FramePlan("bytewise(frame(3, body(1, 300))) + [frame(3, body(2, 1)) + frame(3, body(3, 70000)) + "
                           "frame(3, body(4, 9))]")));
    TLog& log = side.Log();
    ASSERT_TRUE(log.WaitUntil([&] { return log.bodies.size() == 4; }));
    const std::vector<std::string> expected = {Body(1, 300), Body(2, 1), Body(3, 70000), Body(4, 9)};
    CONNID id;
    {
      std::lock_guard<std::mutex> lock(log.mutex);
      EXPECT_TRUE(log.bodies == expected);
      id = log.conn;
    }
    std::string a = "abc", b = "defgh";
    WSABUF two[2] = {{3, a.data()}, {5, b.data()}};
    ASSERT_TRUE(side.SendPackets(id, two, 2));
    EXPECT_EQ(side.peer->ReadLine(), "3 8");
    side.End(id);
    side.peer->Finish();
  }
}

// Header checks close the connection with SOP_RECEIVE and their codes, over TLS as over TCP.
TEST(TlsPackModels, HeaderChecksCloseWithTheirCodes) {
  struct TCase {
    const char* name;
    DWORD maxPackSize;
    USHORT flag;
    const char* plan;
    DWORD error;
  } const cases[] = {
      {"one above the maximum", 5000, 0, "[frame(0, body(1, 5001))]", ERROR_BAD_LENGTH},
      {"wrong flag", 5000, 6, "[frame(5, body(1, 10))]", ERROR_INVALID_DATA},
  };
  for (EnSide s : {kServer, kAgent, kClient}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(SideName(s)) + ": " + c.name);
      TSide side(s, true);
      side.SetPack(c.maxPackSize, c.flag);
      ASSERT_TRUE(side.Run(FramePlan(c.plan)));
      TLog& log = side.Log();
      ASSERT_TRUE(log.WaitUntil([&] { return log.closes.size() == 1; }));
      std::lock_guard<std::mutex> lock(log.mutex);
      EXPECT_TRUE(log.bodies.empty());
      EXPECT_EQ(log.closes[0].first, SOP_RECEIVE);
      EXPECT_EQ(log.closes[0].second, static_cast<int>(c.error));
    }
  }
}

TEST(TlsPullModels, BufferedPlaintextIsFetchedOnceEnoughIsThere) {
  const size_t kWant = 3 * 4096 + 1, kRest = 777;
  for (EnSide s : {kServer, kAgent, kClient}) {
    SCOPED_TRACE(SideName(s));
    TSide side(s, false);
    TLog& log = side.Log();
    log.want = static_cast<int>(kWant);
    ASSERT_TRUE(side.Run(ChunkPlan(kWant, kRest)));
    ASSERT_TRUE(log.WaitUntil([&] { return log.closes.size() == 1; }));
    std::lock_guard<std::mutex> lock(log.mutex);
    // The totals grow until the fetch, which takes kWant out; then they grow again from what was left.
    size_t k = 0;
    while (k < log.totals.size() && log.totals[k] < static_cast<int>(kWant)) ++k;
    ASSERT_LT(k, log.totals.size());
    for (size_t i = 1; i < log.totals.size(); ++i)
      if (i != k + 1) {
        EXPECT_GT(log.totals[i], log.totals[i - 1]) << i;
      }
    EXPECT_EQ(log.earlyFetches, 0);
    EXPECT_TRUE(log.peeked == Pattern(0, kWant));
    EXPECT_TRUE(log.fetched == Pattern(0, kWant));
    EXPECT_EQ(static_cast<size_t>(log.totals.back()), kRest + static_cast<size_t>(log.totals[k]) - kWant);
    EXPECT_TRUE(log.atClose == Pattern(kWant, kRest + static_cast<size_t>(log.totals[k]) - kWant))
        << log.atClose.size();
    EXPECT_EQ(log.closes[0].first, SOP_CLOSE);
    EXPECT_EQ(log.closes[0].second, 0);
  }
}
