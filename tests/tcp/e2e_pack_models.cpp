// The pack server and the pack agent against a python peer that builds frames with
// struct.pack('<I', flag << 22 | length): split and glued frames, the header checks and their
// close codes, for both the accepting and the connecting side.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/client_peer.h"
#include "tcp/TcpPackAgent.h"
#include "tcp/TcpPackServer.h"

using namespace tw;

using namespace tw::test;

namespace {

// The python side: with "listen" it serves one connection, with "connect PORT" it connects. It
// sends the pieces of PLAN (one sendall each, short pauses), then prints "flag length" for every
// frame it receives until the connection ends.
std::string FramePeer(const std::string& plan) {
  return R"PY(
import socket, struct, sys, time
def body(i, n): return (bytes((i + k) % 256 for k in range(256)) * (n // 256 + 1))[:n]
def frame(flag, data): return struct.pack('<I', flag << 22 | len(data)) + data
def bytewise(b): return [b[k:k + 1] for k in range(len(b))]
if sys.argv[1] == 'listen':
    s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1)
    print(s.getsockname()[1])
    c, _ = s.accept()
else:
    c = socket.create_connection(('127.0.0.1', int(sys.argv[2])))
    print(0)
c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
for p in )PY" +
         plan + R"PY(:
    c.sendall(p); time.sleep(0.001)
buf = b''
c.settimeout(20)
while True:
    try:
        d = c.recv(1 << 20)
    except OSError:
        break
    if not d: break
    buf += d
    while len(buf) >= 4:
        w = struct.unpack('<I', buf[:4])[0]
        n = w & 0x3FFFFF
        if len(buf) < 4 + n: break
        print(w >> 22, n)
        buf = buf[4 + n:]
)PY";
}

std::string Body(int i, size_t n) {
  std::string s(n, '\0');
  for (size_t k = 0; k < n; k++) s[k] = static_cast<char>((i + k) % 256);
  return s;
}

// Records bodies and closes of either kind of sender.
struct TLog {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> bodies;
  std::vector<std::pair<int, int>> closes;
  CONNID conn = 0;
  std::atomic<bool> echo{false};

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
  void Close(EnSocketOp op, int err) {
    std::lock_guard<std::mutex> lock(mutex);
    closes.emplace_back(op, err);
    cv.notify_all();
  }
};

template <class TSender, class TBase>
struct CLogListener : TBase {
  TLog log;
  // Runs after a body was recorded.
  std::function<void(TSender*, CONNID)> onBody;
  EnHandleResult OnHandshake(TSender*, CONNID) override { return HR_OK; }
  EnHandleResult OnSend(TSender*, CONNID, const BYTE*, int) override { return HR_OK; }
  EnHandleResult OnReceive(TSender*, CONNID, int) override { return HR_ERROR; }
  EnHandleResult OnReceive(TSender* pSender, CONNID id, const BYTE* p, int n) override {
    log.Body(id, p, n);
    if (onBody) onBody(pSender, id);
    if (log.echo && !pSender->Send(id, p, n)) return HR_ERROR;
    return HR_OK;
  }
  EnHandleResult OnClose(TSender*, CONNID, EnSocketOp op, int err) override {
    log.Close(op, err);
    return HR_OK;
  }
  EnHandleResult OnShutdown(TSender*) override { return HR_OK; }
};
struct CServerLog : CLogListener<ITcpServer, ITcpServerListener> {
  EnHandleResult OnPrepareListen(ITcpServer*, SOCKET) override { return HR_OK; }
  EnHandleResult OnAccept(ITcpServer*, CONNID, UINT_PTR) override { return HR_OK; }
};
struct CAgentLog : CLogListener<ITcpAgent, ITcpAgentListener> {
  EnHandleResult OnPrepareConnect(ITcpAgent*, CONNID, SOCKET) override { return HR_OK; }
  EnHandleResult OnConnect(ITcpAgent*, CONNID) override { return HR_OK; }
};

// One side under test with its python peer: the pack server with a connecting peer, or the pack
// agent with a listening one.
struct TSide {
  bool server;
  std::unique_ptr<CServerLog> sl;
  std::unique_ptr<CAgentLog> al;
  std::unique_ptr<CTcpPackServer> srv;
  std::unique_ptr<CTcpPackAgent> agt;
  std::unique_ptr<CPythonPeer> peer;

  explicit TSide(bool bServer) : server(bServer) {
    if (server) {
      sl = std::make_unique<CServerLog>();
      srv = std::make_unique<CTcpPackServer>(sl.get());
    } else {
      al = std::make_unique<CAgentLog>();
      agt = std::make_unique<CTcpPackAgent>(al.get());
    }
  }
  IPackSocket* Pack() { return server ? static_cast<IPackSocket*>(srv.get()) : static_cast<IPackSocket*>(agt.get()); }
  TLog& Log() { return server ? sl->log : al->log; }
  bool Run(const std::string& plan) {
    if (server) {
      if (!srv->Start("127.0.0.1", 0)) return false;
      CHAR addr[64];
      int len = sizeof(addr);
      USHORT port = 0;
      srv->GetListenAddress(addr, len, port);
      peer = std::make_unique<CPythonPeer>(FramePeer(plan), "connect " + std::to_string(port));
      return peer->ReadLine() == "0";
    }
    peer = std::make_unique<CPythonPeer>(FramePeer(plan), "listen");
    USHORT port = peer->Port();
    return port != 0 && agt->Start("127.0.0.1", TRUE) && agt->Connect("127.0.0.1", port);
  }
  BOOL Send(CONNID id, const WSABUF* bufs, int n) {
    return server ? srv->SendPackets(id, bufs, n) : agt->SendPackets(id, bufs, n);
  }
  BOOL Disconnect(CONNID id) { return server ? srv->Disconnect(id) : agt->Disconnect(id); }
  void Stop() {
    if (server)
      srv->Stop();
    else
      agt->Stop();
  }
};

}  // namespace

// Split frames, glued frames, and the frames the component sends back as python parses them.
TEST(PackModels, ServerAndAgentDecodeAndEncode) {
  for (bool server : {true, false}) {
    SCOPED_TRACE(server ? "server" : "agent");
    TSide side(server);
    side.Pack()->SetPackHeaderFlag(3);
    ASSERT_TRUE(side.Run(
        "bytewise(frame(3, body(1, 300))) + [frame(3, body(2, 1)) + frame(3, body(3, 70000)) + frame(3, body(4, 9))]"));
    TLog& log = side.Log();
    ASSERT_TRUE(log.WaitUntil([&] { return log.bodies.size() == 4; }));
    std::vector<std::string> expected = {Body(1, 300), Body(2, 1), Body(3, 70000), Body(4, 9)};
    CONNID id;
    {
      std::lock_guard<std::mutex> lock(log.mutex);
      EXPECT_TRUE(log.bodies == expected);
      id = log.conn;
    }
    std::string a = "abc", b = "defgh";
    WSABUF two[2] = {{3, a.data()}, {5, b.data()}};
    ASSERT_TRUE(side.Send(id, two, 2));
    WSABUF none[1] = {{0, a.data()}};
    EXPECT_FALSE(side.Send(id, none, 1));
    EXPECT_EQ(::GetLastError(), ERROR_BAD_LENGTH);
    ::Sleep(200);
    side.Disconnect(id);
    std::string out;
    side.peer->Finish(&out);
    EXPECT_EQ(out, "3 8\n");
    side.Stop();
  }
}

// Header checks on the receiving side: the maximum accepted, one above refused, length 0 and a
// wrong flag refused; each refusal closes the connection with SOP_RECEIVE and its code.
TEST(PackModels, HeaderChecksCloseWithTheirCodes) {
  struct Case {
    const char* name;
    DWORD maxPackSize;
    USHORT flag;
    const char* plan;
    DWORD error;  // 0: the body is delivered
  };
  const Case cases[] = {
      {"maximum", 5000, 0, "[frame(0, body(1, 5000))]", 0},
      {"one above the maximum", 5000, 0, "[frame(0, body(1, 5001))]", ERROR_BAD_LENGTH},
      {"largest possible", 0x3FFFFF, 1, "[frame(1, body(1, 0x3FFFFF))]", 0},
      {"length 0", 5000, 0, "[struct.pack('<I', 2 << 22) + b'xyz']", ERROR_BAD_LENGTH},
      {"wrong flag", 5000, 6, "[frame(5, body(1, 10))]", ERROR_INVALID_DATA},
  };
  for (bool server : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(server ? "server: " : "agent: ") + c.name);
      TSide side(server);
      side.Pack()->SetMaxPackSize(c.maxPackSize);
      side.Pack()->SetPackHeaderFlag(c.flag);
      ASSERT_TRUE(side.Run(c.plan));
      TLog& log = side.Log();
      if (c.error == 0) {
        ASSERT_TRUE(log.WaitUntil([&] { return log.bodies.size() == 1; }));
        std::lock_guard<std::mutex> lock(log.mutex);
        EXPECT_TRUE(log.bodies[0] == Body(1, c.maxPackSize));
        EXPECT_TRUE(log.closes.empty());
      } else {
        ASSERT_TRUE(log.WaitUntil([&] { return log.closes.size() == 1; }));
        std::lock_guard<std::mutex> lock(log.mutex);
        EXPECT_TRUE(log.bodies.empty());
        EXPECT_EQ(log.closes[0].first, SOP_RECEIVE);
        EXPECT_EQ(log.closes[0].second, static_cast<int>(c.error));
      }
      side.Stop();
    }
  }
}

// Settings out of range fail the start with SEC_INVALID_PARAM.
TEST(PackModels, SettingsCheckedAtStart) {
  for (bool server : {true, false}) {
    for (auto [maxPack, flag] : {std::pair<DWORD, USHORT>{0, 0}, {0x400000, 0}, {100, 1024}}) {
      TSide side(server);
      side.Pack()->SetMaxPackSize(maxPack);
      side.Pack()->SetPackHeaderFlag(flag);
      BOOL started = server ? side.srv->Start("127.0.0.1", 0) : side.agt->Start("127.0.0.1", TRUE);
      EXPECT_FALSE(started);
      EXPECT_EQ(::GetLastError(), ERROR_INVALID_PARAMETER);
      EXPECT_EQ(server ? side.srv->GetLastError() : side.agt->GetLastError(), SEC_INVALID_PARAM);
    }
  }
}

// Pausing inside a body event holds back the frames behind it on the connection; the resume
// delivers them, parsed under the connection's receive lock, before anything new is read.
TEST(PackModels, PauseInsideBodyEventThenResume) {
  for (bool server : {true, false}) {
    SCOPED_TRACE(server ? "server" : "agent");
    TSide side(server);
    std::atomic<int> seen{0};
    auto pauseFirst = [&](auto* pSender, CONNID id) {
      if (seen++ == 0) pSender->PauseReceive(id, TRUE);
    };
    if (server)
      side.sl->onBody = [&](ITcpServer* s, CONNID id) { pauseFirst(s, id); };
    else
      side.al->onBody = [&](ITcpAgent* a, CONNID id) { pauseFirst(a, id); };
    ASSERT_TRUE(side.Run("[b''.join(frame(0, body(i, 300)) for i in range(6))]"));
    TLog& log = side.Log();
    ASSERT_TRUE(log.WaitUntil([&] { return log.bodies.size() == 1; }));
    ::Sleep(300);
    CONNID id;
    {
      std::lock_guard<std::mutex> lock(log.mutex);
      EXPECT_EQ(log.bodies.size(), 1u);
      id = log.conn;
    }
    BOOL resumed = server ? side.srv->PauseReceive(id, FALSE) : side.agt->PauseReceive(id, FALSE);
    ASSERT_TRUE(resumed);
    ASSERT_TRUE(log.WaitUntil([&] { return log.bodies.size() == 6; }));
    {
      std::lock_guard<std::mutex> lock(log.mutex);
      for (int i = 0; i < 6; i++) EXPECT_TRUE(log.bodies[static_cast<size_t>(i)] == Body(i, 300));
    }
    side.Stop();
  }
}
