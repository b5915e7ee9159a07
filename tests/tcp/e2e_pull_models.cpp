// The pull server and the pull agent against a python peer that sends 3 x the socket buffer size
// + 1 bytes in random chunks: running totals, fetch refused until enough is buffered, peek and
// fetch returning the same bytes, and the rest still there in OnClose.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/client_peer.h"
#include "tcp/TcpPullAgent.h"
#include "tcp/TcpPullServer.h"

using namespace tw;

using namespace tw::test;

namespace {

// "listen" serves one connection, "connect PORT" connects; either way it sends N pattern bytes
// (k % 251) in random chunks, then SEND_REST more and closes at once.
const char* const kChunkedPeer = R"PY(
import socket, sys, time, random
random.seed(9)
n = int(sys.argv[-2]); rest = int(sys.argv[-1])
data = bytes(k % 251 for k in range(n + rest))
if sys.argv[1] == 'listen':
    s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1)
    print(s.getsockname()[1])
    c, _ = s.accept()
else:
    c = socket.create_connection(('127.0.0.1', int(sys.argv[2])))
    print(0)
c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
off = 0
while off < n:
    k = min(random.randint(1, 600), n - off)
    c.sendall(data[off:off + k]); off += k
    time.sleep(0.005)
time.sleep(0.2)
c.sendall(data[n:])
c.close()
)PY";

std::string Pattern(size_t from, size_t n) {
  std::string s(n, '\0');
  for (size_t k = 0; k < n; k++) s[k] = static_cast<char>((from + k) % 251);
  return s;
}

// What a pull listener observes; the fetching happens inside its events, through the pull interface.
struct TPullLog {
  IPullSocket* pull = nullptr;
  int want = 0;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int> totals;
  int earlyFetches = 0;
  std::string peeked, fetched, atClose;
  bool closed = false;

  EnHandleResult OnLength(CONNID id, int iLength) {
    std::lock_guard<std::mutex> lock(mutex);
    totals.push_back(iLength);
    if (iLength < want) {
      std::string probe(static_cast<size_t>(want), '\0');
      if (pull->Fetch(id, reinterpret_cast<BYTE*>(probe.data()), want) != FR_NOT_ENOUGH_DATA) earlyFetches++;
    } else if (fetched.empty()) {
      peeked.assign(static_cast<size_t>(want), '\0');
      fetched.assign(static_cast<size_t>(want), '\0');
      pull->Peek(id, reinterpret_cast<BYTE*>(peeked.data()), want);
      pull->Fetch(id, reinterpret_cast<BYTE*>(fetched.data()), want);
    }
    return HR_OK;
  }
  void OnClose(CONNID id) {
    std::lock_guard<std::mutex> lock(mutex);
    BYTE b;
    while (pull->Fetch(id, &b, 1) == FR_OK) atClose.push_back(static_cast<char>(b));
    closed = true;
    cv.notify_all();
  }
};

template <class TSender, class TBase>
struct CPullListener : TBase {
  TPullLog log;
  EnHandleResult OnHandshake(TSender*, CONNID) override { return HR_OK; }
  EnHandleResult OnSend(TSender*, CONNID, const BYTE*, int) override { return HR_OK; }
  EnHandleResult OnReceive(TSender*, CONNID id, int iLength) override { return log.OnLength(id, iLength); }
  EnHandleResult OnReceive(TSender*, CONNID, const BYTE*, int) override { return HR_ERROR; }
  EnHandleResult OnClose(TSender*, CONNID id, EnSocketOp, int) override {
    log.OnClose(id);
    return HR_OK;
  }
  EnHandleResult OnShutdown(TSender*) override { return HR_OK; }
};
struct CServerPull : CPullListener<ITcpServer, ITcpServerListener> {
  EnHandleResult OnPrepareListen(ITcpServer*, SOCKET) override { return HR_OK; }
  EnHandleResult OnAccept(ITcpServer*, CONNID, UINT_PTR) override { return HR_OK; }
};
struct CAgentPull : CPullListener<ITcpAgent, ITcpAgentListener> {
  EnHandleResult OnPrepareConnect(ITcpAgent*, CONNID, SOCKET) override { return HR_OK; }
  EnHandleResult OnConnect(ITcpAgent*, CONNID) override { return HR_OK; }
};

void CheckLog(TPullLog& log, int want, int rest) {
  std::unique_lock<std::mutex> lock(log.mutex);
  ASSERT_TRUE(log.cv.wait_for(lock, std::chrono::seconds(20), [&] { return log.closed; }));
  ASSERT_FALSE(log.totals.empty());
  for (size_t i = 1; i < log.totals.size(); i++) {
    // Totals only grow until the application fetches.
    if (log.totals[i - 1] < want) {
      EXPECT_GT(log.totals[i], log.totals[i - 1]);
    }
  }
  EXPECT_GT(log.totals.size(), 3u);
  EXPECT_EQ(log.earlyFetches, 0);
  EXPECT_TRUE(log.fetched == Pattern(0, static_cast<size_t>(want)));
  EXPECT_TRUE(log.peeked == log.fetched);
  // Whatever was not fetched is still there in OnClose.
  EXPECT_TRUE(log.atClose == Pattern(static_cast<size_t>(want), static_cast<size_t>(rest)));
}

// The connection's buffer goes away right after OnClose returns: from then on a fetch or peek by
// its id fails cleanly with ERROR_OBJECT_NOT_FOUND.
template <class F>
bool BufferReleased(F fetch) {
  for (int i = 0; i < 500; i++) {
    BYTE b;
    ::SetLastError(0);
    if (fetch(&b) == FR_NOT_ENOUGH_DATA && ::GetLastError() == ERROR_OBJECT_NOT_FOUND) return true;
    ::Sleep(10);
  }
  return false;
}

}  // namespace

TEST(PullModels, ServerAndAgentFetchAndPeekRunningTotals) {
  const int kBufferSize = 1024;
  const int kWant = 3 * kBufferSize + 1;
  const int kRest = 50;
  {
    SCOPED_TRACE("server");
    CServerPull listener;
    CTcpPullServer server(&listener);
    listener.log.pull = &server;
    listener.log.want = kWant;
    server.SetSocketBufferSize(kBufferSize);
    ASSERT_TRUE(server.Start("127.0.0.1", 0));
    CHAR addr[64];
    int len = sizeof(addr);
    USHORT port = 0;
    ASSERT_TRUE(server.GetListenAddress(addr, len, port));
    CPythonPeer peer(kChunkedPeer,
                     "connect " + std::to_string(port) + " " + std::to_string(kWant) + " " + std::to_string(kRest));
    CheckLog(listener.log, kWant, kRest);
    EXPECT_TRUE(BufferReleased([&](BYTE* b) { return server.Fetch(1, b, 1); }));
  }
  {
    SCOPED_TRACE("agent");
    CAgentPull listener;
    CTcpPullAgent agent(&listener);
    listener.log.pull = &agent;
    listener.log.want = kWant;
    agent.SetSocketBufferSize(kBufferSize);
    CPythonPeer peer(kChunkedPeer, "listen " + std::to_string(kWant) + " " + std::to_string(kRest));
    USHORT port = peer.Port();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(agent.Start("127.0.0.1", TRUE));
    CONNID id = 0;
    ASSERT_TRUE(agent.Connect("127.0.0.1", port, &id));
    CheckLog(listener.log, kWant, kRest);
    EXPECT_TRUE(BufferReleased([&](BYTE* b) { return agent.Peek(id, b, 1); }));
  }
}

namespace {

// Opens connections one after another; each sends some bytes and closes at once.
const char* const kShortLivedPeers = R"PY(
import socket, sys
port = int(sys.argv[1]); count = int(sys.argv[2])
for i in range(count):
    c = socket.create_connection(('127.0.0.1', port))
    c.sendall(bytes(range(256)) * 8)
    c.close()
print('done')
)PY";

struct CQuietPullListener : ITcpServerListener {
  EnHandleResult OnPrepareListen(ITcpServer*, SOCKET) override { return HR_OK; }
  EnHandleResult OnAccept(ITcpServer*, CONNID, UINT_PTR) override { return HR_OK; }
  EnHandleResult OnHandshake(ITcpServer*, CONNID) override { return HR_OK; }
  EnHandleResult OnSend(ITcpServer*, CONNID, const BYTE*, int) override { return HR_OK; }
  EnHandleResult OnReceive(ITcpServer*, CONNID, int) override { return HR_OK; }
  EnHandleResult OnReceive(ITcpServer*, CONNID, const BYTE*, int) override { return HR_OK; }
  EnHandleResult OnClose(ITcpServer*, CONNID, EnSocketOp, int) override {
    closes.fetch_add(1);
    return HR_OK;
  }
  EnHandleResult OnShutdown(ITcpServer*) override { return HR_OK; }
  std::atomic<int> closes{0};
};

}  // namespace

// An application thread fetches and peeks by id while the connections receive and close on the
// workers: each call either copies bytes or fails cleanly, never racing the buffer's release.
TEST(PullModels, FetchFromAnotherThreadWhileConnectionsClose) {
  const int kConnections = 40;
  CQuietPullListener listener;
  CTcpPullServer server(&listener);
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  CHAR addr[64];
  int len = sizeof(addr);
  USHORT port = 0;
  ASSERT_TRUE(server.GetListenAddress(addr, len, port));
  std::atomic<bool> stop{false};
  std::atomic<long> copied{0};
  std::thread fetcher([&] {
    BYTE buf[64];
    while (!stop.load()) {
      for (CONNID id = 1; id <= kConnections + 2; id++) {
        if (server.Peek(id, buf, 1) == FR_OK) copied++;
        if (server.Fetch(id, buf, sizeof(buf)) == FR_OK) copied++;
      }
    }
  });
  CPythonPeer peer(kShortLivedPeers, std::to_string(port) + " " + std::to_string(kConnections));
  EXPECT_EQ(peer.ReadLine(30000), "done");
  for (int i = 0; i < 2000 && listener.closes.load() < kConnections; i++) ::Sleep(10);
  stop.store(true);
  fetcher.join();
  EXPECT_EQ(listener.closes.load(), kConnections);
  EXPECT_TRUE(server.Stop());
}
