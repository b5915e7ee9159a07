// The TCP agent against python servers on loopback: many asynchronous connects to an asyncio
// echo server, refused and pending connects, host names kept after a caret, blocking connects.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

#include "Tarnwell.h"
#include "frame/SocketAddress.h"
#include "platform/Platform.h"
#include "support/tcp_fixture.h"

using namespace tw;

using namespace tw::test;

namespace {

// argv: mode. echo: asyncio echo server. stall: listens with backlog 1 and never accepts.
// Prints the port, then serves until killed.
const char* const kServerPy = R"PY(
import asyncio, socket, sys, time
mode = sys.argv[1]
if mode == 'echo':
    async def handle(r, w):
        try:
            while True:
                d = await r.read(65536)
                if not d: break
                w.write(d); await w.drain()
        except ConnectionError:
            pass
        w.close()
    async def main():
        srv = await asyncio.start_server(handle, '127.0.0.1', 0, backlog=2048)
        print(srv.sockets[0].getsockname()[1], flush=True)
        async with srv: await srv.serve_forever()
    asyncio.run(main())
else:
    s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1)
    print(s.getsockname()[1], flush=True)
    time.sleep(60)
)PY";

// Binding to port 0 lets the system choose a port, which is read back before the socket is closed.
// Nothing listens on the returned port, so a connect to it is refused. The port is not reserved
// after the call.
USHORT FreePort() {
  SOCKET s = WSASocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  TSocketAddress addr(AF_INET, TRUE);
  StringToSocketAddress("127.0.0.1", 0, addr);
  ::bind(s, addr.SockAddr(), addr.AddrSize());
  // getsockname takes the capacity here and overwrites addr, so GetPort returns the assigned port
  // instead of the 0 that was bound.
  int iLen = addr.AddrSize();
  ::getsockname(s, addr.SockAddr(), &iLen);
  ::closesocket(s);
  return addr.GetPort();
}

// Gives each test its own listener and an agent that is created but not started, so a test can
// still set limits before it calls Start in the mode it needs.
class TcpAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_pAgent = TW_Create_TcpAgent(&m_listener);
    ASSERT_NE(m_pAgent, nullptr);
    m_pAgent->SetWorkerThreadCount(4);
    m_pAgent->SetSocketObjRecycleDelay(1000);
  }
  // Some tests end with the agent still running, so destroying it has to cope with open
  // connections. The agent goes before the server is killed, which keeps the peer's death from
  // showing up as events. m_server is null in tests that never started a peer.
  void TearDown() override {
    TW_Destroy_TcpAgent(m_pAgent);
    if (m_server) m_server->Kill();
  }

  // Returns only once the script has printed its port, which it does after it has begun to listen,
  // so the caller can connect straight away. The process is held in m_server to keep it serving
  // until TearDown.
  USHORT StartPeer(const std::string& mode) {
    m_server = StartPython(kServerPy, mode);
    return static_cast<USHORT>(std::stoi(m_server->FirstLine()));
  }

  CRecordingAgentListener m_listener;
  ITcpAgent* m_pAgent = nullptr;
  std::unique_ptr<CPeerProcess> m_server;
};

TEST_F(TcpAgentTest, ThousandConcurrentConnectsEchoAndClose) {
  USHORT usPort = StartPeer("echo");
  // The limit stays above the 1000 connections opened below, so it cannot be what makes a Connect
  // fail.
  m_pAgent->SetMaxConnectionCount(2000);
  ASSERT_TRUE(m_pAgent->Start(nullptr, TRUE));
  // For an agent this hook answers OnConnect. Each connection sends a text holding its own id, so
  // an echo delivered to the wrong connection would not match.
  m_listener.hooks.onAccept = [](ITcpAgent* pAgent, CONNID id) {
    std::string msg = "ping " + std::to_string(id);
    return pAgent->Send(id, reinterpret_cast<const BYTE*>(msg.data()), static_cast<int>(msg.size())) ? HR_OK : HR_ERROR;
  };
  std::atomic<int> echoed{0};
  m_listener.hooks.onReceive = [&](ITcpAgent* pAgent, CONNID id, const BYTE*, int) {
    std::string want = "ping " + std::to_string(id);
    // TCP may split the echo, so the comparison uses everything received so far and not just this
    // piece. For id 7, "ping" alone does not match, while "ping 7" does.
    if (m_listener.Received(id) == want) {
      echoed.fetch_add(1);
      pAgent->Disconnect(id);
    }
    return HR_OK;
  };
  const int kCount = 1000;
  for (int i = 0; i < kCount; ++i) {
    CONNID id = 0;
    ASSERT_TRUE(m_pAgent->Connect("127.0.0.1", usPort, &id)) << ::GetLastError();
    ASSERT_NE(id, 0u);
  }
  // The hook raises echoed before it disconnects, so once all the closes are in, the counter is
  // final and can be compared with kCount.
  ASSERT_TRUE(m_listener.WaitForCount("close", kCount, 60000)) << m_listener.Count("close");
  EXPECT_EQ(echoed.load(), kCount);
  EXPECT_EQ(m_listener.Count("prepare-connect"), static_cast<size_t>(kCount));
  EXPECT_EQ(m_listener.Count("connect"), static_cast<size_t>(kCount));
  for (const auto& ev : m_listener.Events()) {
    if (ev.kind == "close") {
      EXPECT_EQ(ev.op, SOP_CLOSE);
    }
  }
  // OnSend fires under no lock here, so it may come at any point after the send.
  for (CONNID id : {m_listener.IdsOf("connect")[0], m_listener.IdsOf("connect")[kCount / 2]}) {
    std::vector<std::string> kinds = m_listener.KindsOf(id);
    kinds.erase(std::remove(kinds.begin(), kinds.end(), "send"), kinds.end());
    EXPECT_EQ(kinds, (std::vector<std::string>{"prepare-connect", "connect", "handshake", "receive", "close"}));
  }
  // Polled, because the test does not assume the count has already dropped when the last close is
  // recorded.
  EXPECT_TRUE(m_listener.WaitUntil([&] { return m_pAgent->GetConnectionCount() == 0; }));
  EXPECT_TRUE(m_pAgent->Stop());
  EXPECT_EQ(m_listener.Events().back().kind, "shutdown");
}

TEST_F(TcpAgentTest, RefusedPortByConnectMode) {
  USHORT usPort = FreePort();
  // Asynchronous: Connect succeeds, the refusal comes through OnClose.
  ASSERT_TRUE(m_pAgent->Start(nullptr, TRUE));
  CONNID id = 0;
  ASSERT_TRUE(m_pAgent->Connect("127.0.0.1", usPort, &id));
  ASSERT_TRUE(m_listener.WaitForCount("close", 1));
  EXPECT_EQ(m_listener.KindsOf(id), (std::vector<std::string>{"prepare-connect", "close"}));
  // SOP_CONNECT tells a connect that never succeeded from the SOP_CLOSE of an established
  // connection.
  EXPECT_EQ(m_listener.EventsOf(id).back().op, SOP_CONNECT);
  EXPECT_EQ(m_listener.EventsOf(id).back().error, WSAECONNREFUSED);
  EXPECT_TRUE(m_pAgent->Stop());

  // Blocking: Connect fails with the refusal after OnPrepareConnect only.
  ASSERT_TRUE(m_pAgent->Start(nullptr, FALSE));
  // The recorder still holds the events of the asynchronous half, including its shutdown, so only
  // the growth from here on is checked.
  size_t before = m_listener.Events().size();
  CONNID id2 = 0;
  EXPECT_FALSE(m_pAgent->Connect("127.0.0.1", usPort, &id2));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(WSAECONNREFUSED));
  // The id is handed out even though Connect fails, which lets the caller match it to the
  // OnPrepareConnect event.
  EXPECT_NE(id2, 0u);
  std::vector<TTcpEvent> events = m_listener.Events();
  ASSERT_EQ(events.size(), before + 1);
  EXPECT_EQ(events.back().kind, "prepare-connect");
  EXPECT_EQ(events.back().id, id2);
  EXPECT_EQ(m_pAgent->GetConnectionCount(), 0u);
}

TEST_F(TcpAgentTest, HostNameAfterTheCaretIsKept) {
  USHORT usPort = StartPeer("echo");
  ASSERT_TRUE(m_pAgent->Start(nullptr, TRUE));
  // The part before the caret is what gets connected to and the part after it is what
  // GetRemoteHost reports. With nothing after the caret, the address itself is reported.
  struct TCase {
    const char* address;
    const char* host;
  };
  const TCase cases[] = {
      {"127.0.0.1^service.example", "service.example"},
      {"127.0.0.1^", "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.address);
    CONNID id = 0;
    ASSERT_TRUE(m_pAgent->Connect(c.address, usPort, &id));
    ASSERT_TRUE(m_listener.WaitUntil([&] { return m_pAgent->IsConnected(id); }));
    int iNeeded = static_cast<int>(strlen(c.host));
    CHAR szHost[64] = {};
    USHORT usGot = 0;
    int iLen = iNeeded;  // no room for the terminator
    EXPECT_FALSE(m_pAgent->GetRemoteHost(id, szHost, iLen, usGot));
    EXPECT_EQ(iLen, iNeeded + 1);
    EXPECT_TRUE(m_pAgent->GetRemoteHost(id, szHost, iLen, usGot));
    EXPECT_STREQ(szHost, c.host);
    EXPECT_EQ(usGot, usPort);
    EXPECT_TRUE(m_pAgent->Disconnect(id));
  }
  CONNID bad = 0;
  EXPECT_FALSE(m_pAgent->Connect("127.0.0.1^bad\r\nhost", usPort, &bad));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // The control characters are refused before an id is assigned, unlike a refused connect, which
  // leaves one behind.
  EXPECT_EQ(bad, 0u);
}

TEST_F(TcpAgentTest, StopWithConnectsPendingClosesEachThenShutsDown) {
  USHORT usPort = StartPeer("stall");
  ASSERT_TRUE(m_pAgent->Start(nullptr, TRUE));
  // The stalled listener takes one or two; the rest stay connecting.
  std::vector<CONNID> ids;
  for (int i = 0; i < 20; ++i) {
    CONNID id = 0;
    ASSERT_TRUE(m_pAgent->Connect("127.0.0.1", usPort, &id));
    ids.push_back(id);
  }
  // Gives the connects that the listener's short queue can take time to finish, so those left over
  // are really stuck.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  size_t pending = 0;
  for (CONNID id : ids) {
    ::SetLastError(0);
    // FALSE alone does not prove that a connect is pending. The error is cleared before each call,
    // and only FALSE with the error still 0 is counted.
    pending += !m_pAgent->IsConnected(id) && ::GetLastError() == 0;
  }
  EXPECT_GT(pending, 0u);
  // A connection still connecting cannot be sent to.
  for (CONNID id : ids) {
    if (!m_pAgent->IsConnected(id)) {
      BYTE b = 'x';
      EXPECT_FALSE(m_pAgent->Send(id, &b, 1));
      EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_STATE));
      break;
    }
  }
  EXPECT_TRUE(m_pAgent->Stop());
  // Checked without waiting, so Stop must have delivered every OnClose by the time it returns, for
  // connected and pending ids alike.
  EXPECT_EQ(m_listener.Count("close"), ids.size());
  for (const auto& ev : m_listener.Events()) {
    if (ev.kind == "close") {
      EXPECT_EQ(ev.op, SOP_CLOSE);
      EXPECT_EQ(ev.error, 0);
    }
  }
  EXPECT_EQ(m_listener.Events().back().kind, "shutdown");
  EXPECT_EQ(m_listener.Count("shutdown"), 1u);
}

TEST_F(TcpAgentTest, BlockingConnectFiresConnectOnTheCallingThread) {
  USHORT usPort = StartPeer("echo");
  ASSERT_TRUE(m_pAgent->Start("127.0.0.1", FALSE));
  // Serves twice: the hook stores its thread id here, and the variable's address is the extra
  // pointer given to Connect, which must already be readable inside OnConnect.
  std::thread::id connectThread;
  m_listener.hooks.onAccept = [&](ITcpAgent* pAgent, CONNID id) {
    connectThread = std::this_thread::get_id();
    PVOID pExtra = nullptr;
    EXPECT_TRUE(pAgent->GetConnectionExtra(id, &pExtra));
    EXPECT_EQ(pExtra, &connectThread);
    return pAgent->Send(id, reinterpret_cast<const BYTE*>("abc"), 3) ? HR_OK : HR_ERROR;
  };
  CONNID id = 0;
  ASSERT_TRUE(m_pAgent->Connect("127.0.0.1", usPort, &id, &connectThread));
  EXPECT_EQ(connectThread, std::this_thread::get_id());
  // The echo arrives asynchronously even in blocking mode, so it has to be waited for.
  ASSERT_TRUE(m_listener.WaitUntil([&] { return m_listener.Received(id) == "abc"; }));
  // An IPv4 bind address cannot reach an IPv6 peer; a host name is no local address.
  CONNID id2 = 0;
  EXPECT_FALSE(m_pAgent->Connect("::1", usPort, &id2));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(WSAEAFNOSUPPORT));
  // The last argument is a local address for this one connect, given in place of the one passed to
  // Start.
  EXPECT_FALSE(m_pAgent->Connect("127.0.0.1", usPort, &id2, nullptr, 0, "localhost"));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(WSAEADDRNOTAVAIL));
  EXPECT_EQ(id2, 0u);
  EXPECT_TRUE(m_pAgent->Stop());
  ::SetLastError(0);
  EXPECT_FALSE(m_pAgent->Connect("127.0.0.1", usPort, &id2));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_STATE));
}

TEST_F(TcpAgentTest, RejectingEventsAndTheConnectionLimit) {
  USHORT usPort = StartPeer("echo");
  m_pAgent->SetMaxConnectionCount(2);
  ASSERT_TRUE(m_pAgent->Start(nullptr, TRUE));
  // The error set by the hook must reach the caller of Connect unchanged.
  m_listener.hooks.onPrepare = [](ITcpAgent*, CONNID, SOCKET) {
    ::SetLastError(4321);
    return HR_ERROR;
  };
  CONNID id = 0;
  EXPECT_FALSE(m_pAgent->Connect("127.0.0.1", usPort, &id));
  EXPECT_EQ(::GetLastError(), 4321u);
  EXPECT_NE(id, 0u);
  // Left in place, this hook would refuse the connects that follow as well.
  m_listener.hooks.onPrepare = nullptr;

  // OnConnect rejecting: the connection vanishes without OnClose.
  m_listener.hooks.onAccept = [](ITcpAgent*, CONNID) { return HR_ERROR; };
  ASSERT_TRUE(m_pAgent->Connect("127.0.0.1", usPort, &id));
  ASSERT_TRUE(m_listener.WaitForCount("connect", 1));
  // The rejected connection must be gone before the limit is tested, or it would still take one of
  // the two slots.
  ASSERT_TRUE(m_listener.WaitUntil([&] { return m_pAgent->GetConnectionCount() == 0; }));
  EXPECT_EQ(m_listener.KindsOf(id), (std::vector<std::string>{"prepare-connect", "connect"}));
  m_listener.hooks.onAccept = nullptr;

  CONNID a = 0, b = 0, c = 0;
  ASSERT_TRUE(m_pAgent->Connect("127.0.0.1", usPort, &a));
  ASSERT_TRUE(m_pAgent->Connect("127.0.0.1", usPort, &b));
  // Connections count from the moment Connect returns, with no wait for them to be established: a
  // and b fill the limit of 2, so c is refused before it gets an id.
  EXPECT_FALSE(m_pAgent->Connect("127.0.0.1", usPort, &c));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_CONNECTION_COUNT_LIMIT));
  EXPECT_EQ(c, 0u);
}

}  // namespace
