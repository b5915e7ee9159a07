// The TCP server against python peers on loopback: event order and close causes, listener
// results, connection limits and ids, pause and resume, stop with live peers, restart, IPv6.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "Tarnwell.h"
#include "platform/Platform.h"
#include "support/tcp_fixture.h"
#include "tcp/TcpServer.h"

using namespace tw;

using namespace tw::test;

namespace {

// argv: port, mode. Modes: close (connect and close), fin (send then shut down), rst (send then
// reset), hold (stay until the server closes), hold6/v4 (connect over IPv6 / IPv4 and report).
const char* const kClientPy = R"PY(
import socket, struct, sys, time
port, mode = int(sys.argv[1]), sys.argv[2]
fam = socket.AF_INET6 if mode.endswith('6') else socket.AF_INET
mode = mode.rstrip('6')
host = '::1' if fam == socket.AF_INET6 else '127.0.0.1'
s = socket.socket(fam, socket.SOCK_STREAM)
try:
    s.connect((host, port))
except OSError as e:
    print('refused', e.errno); sys.exit(0)
if mode == 'close':
    s.close()
elif mode == 'fin':
    try:
        s.sendall(b'hello'); s.shutdown(socket.SHUT_WR)
        while s.recv(4096): pass
    except OSError:
        pass
    s.close()
elif mode == 'rst':
    s.sendall(b'hello'); time.sleep(0.3)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0)); s.close()
elif mode.startswith('hold'):
    print('connected', flush=True)
    s.settimeout(20)
    data = b''
    try:
        while True:
            d = s.recv(65536)
            if not d: break
            data += d
    except OSError as e:
        print('error', e.errno)
    print('eof', len(data))
)PY";

// Each test gets a new server that is created but not yet started, so limits, policies and hooks
// can be set before StartServer is called. TearDown destroys the server while m_listener still
// exists, because fixture members go only after TearDown has returned; the server therefore keeps
// a valid listener to the end.
class TcpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_pServer = TW_Create_TcpServer(&m_listener);
    ASSERT_NE(m_pServer, nullptr);
    m_pServer->SetWorkerThreadCount(4);
    m_pServer->SetPendingAcceptCount(8);
    // The tests on object reuse are timed against this delay of 1000 ms: they sleep 1200 ms to be
    // past it. Changing it means changing those sleeps and the 900 ms bound too.
    m_pServer->SetSocketObjRecycleDelay(1000);
  }
  void TearDown() override { TW_Destroy_TcpServer(m_pServer); }

  // Binds to port 0, so the system picks a free port, and reads the chosen one back into m_usPort.
  // Client takes its port from there, so this has to run before the first Client call.
  void StartServer(LPCSTR lpszBind = "127.0.0.1") {
    ASSERT_TRUE(m_pServer->Start(lpszBind, 0)) << m_pServer->GetLastError() << " " << ::SYS_GetLastError();
    m_usPort = ListenPort(m_pServer);
    ASSERT_NE(m_usPort, 0);
  }

  // The script exits with 0 even when its connect is refused, and only prints that. A Wait result
  // of 0 therefore means the script ran to its end; a test that cares about the connection must
  // look at the output or the listener's events.
  std::unique_ptr<CPeerProcess> Client(const std::string& mode) {
    return StartPython(kClientPy, std::to_string(m_usPort) + " " + mode);
  }

  CRecordingServerListener m_listener;
  ITcpServer* m_pServer = nullptr;
  USHORT m_usPort = 0;
};

// The peers run one after another, each one's close awaited before the next starts, so the last id
// with a close event is the current case's connection. The recorder is not cleared between cases,
// hence the running total in closes.
TEST_F(TcpServerTest, EventOrderAndCloseCauseByPeerBehaviour) {
  struct TCase {
    const char* mode;
    std::vector<std::string> kinds;
    int op;
    int error;
    const char* received;
  };
  // An orderly end by the peer is SOP_CLOSE with error 0, with or without data before it. A reset
  // shows up as a failed receive instead: SOP_RECEIVE with WSAECONNRESET. The script waits 0.3 s
  // between its data and the reset, so that hello is delivered as an event of its own first.
  const TCase cases[] = {
      {"close", {"accept", "handshake", "close"}, SOP_CLOSE, 0, ""},
      {"fin", {"accept", "handshake", "receive", "close"}, SOP_CLOSE, 0, "hello"},
      {"rst", {"accept", "handshake", "receive", "close"}, SOP_RECEIVE, WSAECONNRESET, "hello"},
  };
  StartServer();
  size_t closes = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.mode);
    auto peer = Client(c.mode);
    EXPECT_EQ(peer->Wait(), 0);
    ASSERT_TRUE(m_listener.WaitForCount("close", ++closes));
    CONNID id = m_listener.IdsOf("close").back();
    EXPECT_EQ(m_listener.KindsOf(id), c.kinds);
    TTcpEvent close = m_listener.EventsOf(id).back();
    EXPECT_EQ(close.op, c.op);
    EXPECT_EQ(close.error, c.error);
    EXPECT_EQ(m_listener.Received(id), c.received);
  }
  EXPECT_TRUE(m_listener.WaitUntil([&] { return m_pServer->GetConnectionCount() == 0; }));
  // The listening socket is prepared once per start, however many connections follow.
  EXPECT_EQ(m_listener.Count("prepare-listen"), 1u);
}

TEST_F(TcpServerTest, ConnectionIdsComeFromTheActiveTableInOrder) {
  m_pServer->SetMaxConnectionCount(3);
  StartServer();
  for (int i = 1; i <= 5; ++i) {
    // Only one peer is alive at a time, so the limit of 3 never turns one away and the ids follow
    // the order of the connects. Taking 3 as the table size, the first three get slots 0 to 2 of
    // generation 0, ids 1 to 3; the fourth is 1 x 3 + 0 + 1 = 4, the fifth 1 x 3 + 1 + 1 = 5.
    auto peer = Client("close");
    EXPECT_EQ(peer->Wait(), 0);
    ASSERT_TRUE(m_listener.WaitForCount("close", static_cast<size_t>(i)));
  }
  // Generation x table size + slot + 1: the slots rotate, each reuse moves to the next generation.
  EXPECT_EQ(m_listener.IdsOf("accept"), (std::vector<CONNID>{1, 2, 3, 4, 5}));
}

// Refusing in the accept or handshake event ends the connection without a close event. Refusing in
// the receive event does produce one, carrying the last error the listener set, or ERROR_CANCELLED
// when it set none.
TEST_F(TcpServerTest, ListenerResultsDecideTheConnection) {
  struct TCase {
    const char* name;
    const char* rejecting;  // the event that returns HR_ERROR
    DWORD dwSetError;       // last error the listener sets before returning
    std::vector<std::string> kinds;
    // -1 stands for a case that must have no close event; the exact comparison of kinds is what
    // proves its absence.
    int closeError;
  };
  const TCase cases[] = {
      {"accept", "accept", 0, {"accept"}, -1},
      {"handshake", "handshake", 0, {"accept", "handshake"}, -1},
      {"receive without error", "receive", 0, {"accept", "handshake", "receive", "close"}, ERROR_CANCELLED},
      {"receive with error", "receive", 1234, {"accept", "handshake", "receive", "close"}, 1234},
  };
  StartServer();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string rejecting = c.rejecting;
    DWORD dwErr = c.dwSetError;
    auto reject = [dwErr] {
      if (dwErr != 0) ::SetLastError(dwErr);
      return HR_ERROR;
    };
    // Drops the previous case's refusal, so that exactly one event refuses in each round. This
    // happens while no connection is alive, as the round before waited for the count to reach 0.
    m_listener.hooks = {};
    if (rejecting == "accept") m_listener.hooks.onAccept = [&](ITcpServer*, CONNID) { return reject(); };
    if (rejecting == "handshake") m_listener.hooks.onHandshake = [&](ITcpServer*, CONNID) { return reject(); };
    if (rejecting == "receive")
      m_listener.hooks.onReceive = [&](ITcpServer*, CONNID, const BYTE*, int) { return reject(); };
    size_t accepts = m_listener.Count("accept");
    auto peer = Client("fin");
    EXPECT_EQ(peer->Wait(), 0);  // the peer sees the connection closed in every case
    ASSERT_TRUE(m_listener.WaitForCount("accept", accepts + 1));
    CONNID id = m_listener.IdsOf("accept").back();
    // Two of the cases never fire a close event, so the connection count is the one sign of the
    // end that fits them all. The wait also keeps the hooks, which refer to this round's reject,
    // from outliving it while a connection could still call them.
    ASSERT_TRUE(m_listener.WaitUntil([&] { return m_pServer->GetConnectionCount() == 0; }));
    std::vector<std::string> kinds = m_listener.KindsOf(id);
    EXPECT_EQ(kinds, c.kinds);
    // The EXPECT_EQ above does not end the test on a mismatch, so the list may be empty or end
    // differently here; without these conditions back() could be called on an empty vector.
    if (c.closeError >= 0 && !kinds.empty() && kinds.back() == "close") {
      EXPECT_EQ(m_listener.EventsOf(id).back().op, SOP_RECEIVE);
      EXPECT_EQ(m_listener.EventsOf(id).back().error, c.closeError);
    }
  }
}

TEST_F(TcpServerTest, PeersOverTheConnectionLimitAreClosedWithoutEvents) {
  m_pServer->SetMaxConnectionCount(1);
  StartServer();
  auto first = Client("hold");
  EXPECT_EQ(first->FirstLine(), "connected");
  // The first peer must hold the only slot before the second one is started, or the two could swap
  // roles.
  ASSERT_TRUE(m_listener.WaitForCount("handshake", 1));
  auto second = Client("hold");
  EXPECT_EQ(second->Wait(), 0);
  // The peer over the limit does get through its connect, then sees the end of the stream without
  // a single byte. The script prints the eof line after a receive error as well, so a reset would
  // also match.
  EXPECT_NE(second->Output().find("eof 0"), std::string::npos) << second->Output();
  EXPECT_EQ(m_listener.Count("accept"), 1u);
  EXPECT_EQ(m_pServer->GetConnectionCount(), 1u);
  EXPECT_TRUE(m_pServer->Disconnect(m_listener.IdsOf("accept")[0]));
  EXPECT_EQ(first->Wait(), 0);
  ASSERT_TRUE(m_listener.WaitForCount("close", 1));
  EXPECT_EQ(m_listener.Events().back().op, SOP_CLOSE);
}

// The pause is set in the accept event, ahead of any receive. The peer sends at once, so hello
// lies unread during the 300 ms; after the resume both the data and the peer's shutdown come
// through, which leads to the close event.
TEST_F(TcpServerTest, PausedInOnAcceptReceivesNothingUntilResumed) {
  m_listener.hooks.onAccept = [](ITcpServer* pServer, CONNID id) {
    return pServer->PauseReceive(id, TRUE) ? HR_OK : HR_ERROR;
  };
  StartServer();
  auto peer = Client("fin");
  ASSERT_TRUE(m_listener.WaitForCount("handshake", 1));
  CONNID id = m_listener.IdsOf("accept")[0];
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(m_listener.Count("receive"), 0u);
  BOOL bPaused = FALSE;
  EXPECT_TRUE(m_pServer->IsPauseReceive(id, bPaused));
  EXPECT_TRUE(bPaused);
  EXPECT_TRUE(m_pServer->PauseReceive(id, TRUE));  // again: nothing changes
  EXPECT_TRUE(m_pServer->PauseReceive(id, FALSE));
  ASSERT_TRUE(m_listener.WaitForCount("close", 1));
  EXPECT_EQ(m_listener.Received(id), "hello");
  EXPECT_EQ(peer->Wait(), 0);

  ::SetLastError(0);
  // The connection is gone, so its id no longer resolves. The last error was set to 0 just before,
  // so the code checked next cannot be a leftover from earlier calls.
  EXPECT_FALSE(m_pServer->PauseReceive(id, TRUE));
  EXPECT_EQ(::SYS_GetLastError(), static_cast<DWORD>(ERROR_OBJECT_NOT_FOUND));
  EXPECT_FALSE(m_pServer->Disconnect(id));
  EXPECT_EQ(::SYS_GetLastError(), static_cast<DWORD>(ERROR_OBJECT_NOT_FOUND));
}

TEST_F(TcpServerTest, ServicesInsideAndAfterOnClose) {
  struct TSeen {
    // Every starting value is the opposite of what the test expects, so a hook that never ran, or
    // a result that was never stored, fails the checks.
    BOOL extra = FALSE, remote = FALSE, local = TRUE, connected = TRUE, period = TRUE;
    PVOID pExtra = nullptr;
    DWORD localError = 0;
  };
  TSeen seen;
  int marker = 0;
  m_listener.hooks.onAccept = [&](ITcpServer* pServer, CONNID id) {
    // Starts as a non-null pointer, so that finding null afterwards proves the call wrote it.
    PVOID p = &seen;
    EXPECT_TRUE(pServer->GetConnectionExtra(id, &p));
    EXPECT_EQ(p, nullptr);  // a new connection starts without a value
    pServer->SetConnectionExtra(id, &marker);
    return HR_OK;
  };
  // During the close event the extra value and the remote address can still be read, while the
  // local address, the connected state and the connect period are already refused.
  m_listener.hooks.onClose = [&](ITcpServer* pServer, CONNID id, EnSocketOp, int) {
    CHAR szAddr[64];
    int iLen = sizeof(szAddr);
    USHORT usPort = 0;
    DWORD dwPeriod = 0;
    seen.extra = pServer->GetConnectionExtra(id, &seen.pExtra);
    seen.remote = pServer->GetRemoteAddress(id, szAddr, iLen, usPort);
    // The length is passed by reference and may have been changed by the call before, so it is set
    // to the full buffer size again.
    iLen = sizeof(szAddr);
    seen.local = pServer->GetLocalAddress(id, szAddr, iLen, usPort);
    seen.localError = ::SYS_GetLastError();
    seen.connected = pServer->IsConnected(id);
    seen.period = pServer->GetConnectPeriod(id, dwPeriod);
  };
  StartServer();
  auto peer = Client("close");
  EXPECT_EQ(peer->Wait(), 0);
  ASSERT_TRUE(m_listener.WaitForCount("close", 1));
  EXPECT_TRUE(seen.extra);
  EXPECT_EQ(seen.pExtra, &marker);
  EXPECT_TRUE(seen.remote);
  EXPECT_FALSE(seen.local);
  EXPECT_EQ(seen.localError, static_cast<DWORD>(ERROR_OBJECT_NOT_FOUND));
  EXPECT_FALSE(seen.connected);
  EXPECT_FALSE(seen.period);
  CONNID id = m_listener.IdsOf("close")[0];
  ASSERT_TRUE(m_listener.WaitUntil([&] { return m_pServer->GetConnectionCount() == 0; }));
  PVOID p = nullptr;
  EXPECT_FALSE(m_pServer->GetConnectionExtra(id, &p));
}

TEST_F(TcpServerTest, StopClosesLivePeersThenShutsDownAndRestartsOnTheSamePort) {
  StartServer();
  std::vector<std::unique_ptr<CPeerProcess>> peers;
  for (int i = 0; i < 5; ++i) peers.push_back(Client("hold"));
  for (auto& p : peers) EXPECT_EQ(p->FirstLine(), "connected");
  ASSERT_TRUE(m_listener.WaitForCount("handshake", 5));
  EXPECT_EQ(m_pServer->GetConnectionCount(), 5u);

  // Stop does its work before it returns: the state, all five close events and the final shutdown
  // event are checked right after it without waiting.
  EXPECT_TRUE(m_pServer->Stop());
  EXPECT_EQ(m_pServer->GetState(), SS_STOPPED);
  EXPECT_TRUE(m_pServer->Wait(0));
  std::vector<TTcpEvent> events = m_listener.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, "shutdown");
  EXPECT_EQ(m_listener.Count("shutdown"), 1u);
  EXPECT_EQ(m_listener.Count("close"), 5u);
  for (const auto& ev : events)
    if (ev.kind == "close") {
      EXPECT_EQ(ev.op, SOP_CLOSE);
      EXPECT_EQ(ev.error, 0);
    }
  for (auto& p : peers) EXPECT_EQ(p->Wait(), 0);

  // The same port again at once.
  ASSERT_TRUE(m_pServer->Start("127.0.0.1", m_usPort)) << ::SYS_GetLastError();
  EXPECT_EQ(ListenPort(m_pServer), m_usPort);
  auto again = Client("fin");
  EXPECT_EQ(again->Wait(), 0);
  // The recorder keeps its events across the restart: five closes from the stop plus this one make
  // 6.
  ASSERT_TRUE(m_listener.WaitForCount("close", 6));
  EXPECT_TRUE(m_pServer->Stop());
  EXPECT_FALSE(m_pServer->Stop());
  EXPECT_EQ(m_pServer->GetLastError(), SEC_ILLEGAL_STATE);
  CHAR szAddr[64];
  int iLen = sizeof(szAddr);
  USHORT usPort = 0;
  EXPECT_FALSE(m_pServer->GetListenAddress(szAddr, iLen, usPort));
}

TEST_F(TcpServerTest, IPv6AnyAddressDoesNotAcceptIPv4) {
  StartServer("::");
  auto v6 = Client("fin6");
  EXPECT_EQ(v6->Wait(), 0);
  ASSERT_TRUE(m_listener.WaitForCount("close", 1));
  CONNID id = m_listener.IdsOf("close")[0];
  EXPECT_EQ(m_listener.Received(id), "hello");
  CHAR szAddr[64];
  int iLen = sizeof(szAddr);
  USHORT usPort = 0;
  EXPECT_TRUE(m_pServer->GetListenAddress(szAddr, iLen, usPort));
  EXPECT_STREQ(szAddr, "::");

  auto v4 = Client("fin");
  EXPECT_EQ(v4->Wait(), 0);
  EXPECT_NE(v4->Output().find("refused"), std::string::npos) << v4->Output();
  EXPECT_EQ(m_listener.Count("accept"), 1u);
}

TEST_F(TcpServerTest, LongAndSilentConnectionsAreDisconnected) {
  StartServer();
  auto a = Client("hold");
  auto b = Client("hold");
  EXPECT_EQ(a->FirstLine(), "connected");
  EXPECT_EQ(b->FirstLine(), "connected");
  ASSERT_TRUE(m_listener.WaitForCount("handshake", 2));

  // A period this large is rejected as an argument by both calls. That differs from the 60000
  // below, which is accepted and simply matches no connection.
  EXPECT_FALSE(m_pServer->DisconnectLongConnections(0x40000000));
  EXPECT_FALSE(m_pServer->DisconnectSilenceConnections(0x40000000));
  EXPECT_TRUE(m_pServer->DisconnectLongConnections(60000));  // nobody that old
  // Serves two checks: a wrong disconnect gets time to show, and both peers, which send nothing,
  // become silent for longer than the 100 ms asked for below.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(m_pServer->GetConnectionCount(), 2u);

  DWORD dwSilence = 0;
  CONNID id = m_listener.IdsOf("accept")[0];
  EXPECT_TRUE(m_pServer->GetSilencePeriod(id, dwSilence));
  EXPECT_TRUE(m_pServer->DisconnectSilenceConnections(100));
  ASSERT_TRUE(m_listener.WaitForCount("close", 2));
  for (const auto& ev : m_listener.Events()) {
    if (ev.kind == "close") {
      EXPECT_EQ(ev.op, SOP_CLOSE);
    }
  }
  EXPECT_EQ(a->Wait(), 0);
  EXPECT_EQ(b->Wait(), 0);
}

TEST_F(TcpServerTest, AllConnectionIdsQueryAndCopy) {
  StartServer();
  std::vector<std::unique_ptr<CPeerProcess>> peers;
  for (int i = 0; i < 3; ++i) peers.push_back(Client("hold"));
  for (auto& p : peers) EXPECT_EQ(p->FirstLine(), "connected");
  ASSERT_TRUE(m_listener.WaitForCount("handshake", 3));
  DWORD dwCount = 0;
  // Without a buffer the call fails but still stores the number of connections, which is how a
  // caller learns the size it needs.
  EXPECT_FALSE(m_pServer->GetAllConnectionIDs(nullptr, dwCount));
  EXPECT_EQ(dwCount, 3u);
  CONNID ids[2] = {};
  dwCount = 2;
  // A buffer of 2 for 3 connections is filled as far as it goes, and the call succeeds. The array
  // starts zeroed and no id is 0, so the checks below show that both entries were written.
  EXPECT_TRUE(m_pServer->GetAllConnectionIDs(ids, dwCount));
  EXPECT_EQ(dwCount, 2u);
  EXPECT_NE(ids[0], 0u);
  EXPECT_NE(ids[1], 0u);
  EXPECT_TRUE(m_pServer->Stop());
}

TEST_F(TcpServerTest, DisconnectTwiceClosesOnceAndNoSendEventFollowsTheClose) {
  m_pServer->SetOnSendSyncPolicy(OSSP_CLOSE);
  std::string chunk(65536, 'z');
  std::atomic<bool> queued{false};
  // Queues 32 x 64 KiB, 2 MiB in all, from inside the handshake event, so that there is plenty to
  // send around the time of the disconnect.
  m_listener.hooks.onHandshake = [&](ITcpServer* pServer, CONNID id) {
    for (int i = 0; i < 32; ++i)
      pServer->Send(id, reinterpret_cast<const BYTE*>(chunk.data()), static_cast<int>(chunk.size()));
    queued = true;
    return HR_OK;
  };
  StartServer();
  auto peer = Client("hold");
  ASSERT_TRUE(m_listener.WaitUntil([&] { return queued.load(); }));
  CONNID id = m_listener.IdsOf("accept")[0];
  ASSERT_TRUE(m_listener.WaitUntil([&] { return m_listener.SentTotal(id) > 0; }));
  EXPECT_TRUE(m_pServer->Disconnect(id));
  m_pServer->Disconnect(id);  // may already fail: the first one is being handled
  ASSERT_TRUE(m_listener.WaitForCount("close", 1));
  // Leaves time for a second close or a late send event to appear; the checks below would pass too
  // early without it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(m_listener.Count("close"), 1u);
  std::vector<std::string> kinds = m_listener.KindsOf(id);
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.back(), "close");
  EXPECT_EQ(peer->Wait(), 0);
}

TEST_F(TcpServerTest, ReleasedSocketObjectsAreReusedOnlyAfterTheRecycleDelay) {
  using SteadyClock = std::chrono::steady_clock;
  std::vector<TSocketObj*> objects;
  std::vector<SteadyClock::time_point> acceptedAt;
  std::mutex mutex;
  m_listener.hooks.onAccept = [&](ITcpServer* pServer, CONNID id) {
    std::lock_guard<std::mutex> lock(mutex);
    auto pSocketObj = dynamic_cast<CTcpServer*>(pServer)->FindSocketObj(id);
    objects.push_back(pSocketObj);
    acceptedAt.push_back(SteadyClock::now());
    return HR_OK;
  };
  StartServer();
  auto connectOnce = [&](size_t n) {
    auto peer = Client("close");
    EXPECT_EQ(peer->Wait(), 0);
    ASSERT_TRUE(m_listener.WaitForCount("close", n));
    ASSERT_TRUE(m_listener.WaitUntil([&] { return m_pServer->GetConnectionCount() == 0; }));
  };
  connectOnce(1);
  // Taken after the count fell to 0, so the object may have been released slightly earlier than
  // this. The 900 ms bound below leaves 100 ms of the delay for that gap.
  const auto firstReleased = SteadyClock::now();
  connectOnce(2);  // within the delay: a new object
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  connectOnce(3);  // a released object has rested long enough and is taken again
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_NE(objects[0], nullptr);
  // On a slow machine the second peer may come only after the first object has rested its full
  // delay; then taking it again is right, and only a peer that came within the delay tells.
  if (acceptedAt[1] - firstReleased < std::chrono::milliseconds(900)) {
    EXPECT_NE(objects[1], objects[0]);
  }
  // Both earlier objects have rested at least 1200 ms by now, and which one is taken first is not
  // fixed.
  EXPECT_TRUE(objects[2] == objects[0] || objects[2] == objects[1]);
}

TEST_F(TcpServerTest, ReleasedSocketObjectStillHeldIsNotReused) {
  std::vector<TSocketObj*> objects;
  std::mutex mutex;
  std::unique_ptr<CSocketObjRefGuard> holder;
  m_listener.hooks.onAccept = [&](ITcpServer* pServer, CONNID id) {
    std::lock_guard<std::mutex> lock(mutex);
    auto pSocketObj = dynamic_cast<CTcpServer*>(pServer)->FindSocketObj(id);
    objects.push_back(pSocketObj);
    return HR_OK;
  };
  // A thread that took the object before the close keeps working on it past the recycle delay.
  m_listener.hooks.onClose = [&](ITcpServer* pServer, CONNID id, EnSocketOp, int) {
    std::lock_guard<std::mutex> lock(mutex);
    auto pSocketObj = dynamic_cast<CTcpServer*>(pServer)->FindSocketObj(id);
    // Only the first connection's object is held; the close of the second leaves the holder alone.
    // The hold is taken here because the object can still be found by its id during the close
    // event.
    if (!holder) holder = std::make_unique<CSocketObjRefGuard>(pSocketObj.Get());
  };
  StartServer();
  auto connectOnce = [&](size_t n) {
    auto peer = Client("close");
    EXPECT_EQ(peer->Wait(), 0);
    ASSERT_TRUE(m_listener.WaitForCount("close", n));
    ASSERT_TRUE(m_listener.WaitUntil([&] { return m_pServer->GetConnectionCount() == 0; }));
  };
  connectOnce(1);
  // Past the 1000 ms delay, so time alone would allow the reuse and only the held reference stands
  // against it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  connectOnce(2);
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_NE(objects[1], objects[0]);
  EXPECT_GE(objects[0]->Get(), 1);  // the holder's count was not reset
  holder.reset();
}

TEST_F(TcpServerTest, StopFromInsideAnEventFailsAndTheServerGoesOn) {
  std::atomic<int> stopResult{-1};
  std::atomic<DWORD> stopError{0};
  m_listener.hooks.onReceive = [&](ITcpServer* pServer, CONNID, const BYTE*, int) {
    int expected = -1;
    BOOL bStopped = pServer->Stop();
    DWORD dwError = ::SYS_GetLastError();
    // The receive event may fire more than once, and again for the second peer, but only the first
    // result replaces the -1. A -1 left at the end would mean that the hook never ran.
    if (stopResult.compare_exchange_strong(expected, bStopped ? 1 : 0)) stopError = dwError;
    return HR_OK;
  };
  StartServer();
  auto peer = Client("fin");
  EXPECT_EQ(peer->Wait(), 0);
  ASSERT_TRUE(m_listener.WaitForCount("close", 1));
  EXPECT_EQ(stopResult.load(), 0);
  EXPECT_EQ(stopError.load(), static_cast<DWORD>(ERROR_INVALID_STATE));
  EXPECT_EQ(m_pServer->GetState(), SS_STARTED);
  // A second peer served in full shows that the refused stop left the server working; the single
  // shutdown event at the end belongs to the real stop.
  auto again = Client("fin");
  EXPECT_EQ(again->Wait(), 0);
  ASSERT_TRUE(m_listener.WaitForCount("close", 2));
  EXPECT_TRUE(m_pServer->Stop());
  EXPECT_EQ(m_listener.Count("shutdown"), 1u);
}

TEST_F(TcpServerTest, CommandLinePeersEchoAndClose) {
  m_listener.hooks.echo = true;
  StartServer();
  struct TCase {
    const char* name;
    std::string command;
  };
  const std::string port = std::to_string(m_usPort);
  const TCase cases[] = {
      // A peer's FIN closes the connection at once (queued sends are dropped), so the tools keep
      // their sending side open for a moment after their input ends and then close.
      {"nc", "printf 'net cat line' | nc -w 1 127.0.0.1 " + port},
      {"socat", "printf 'net cat line' | socat -t 1 - TCP:127.0.0.1:" + port + ",shut-none"},
  };
  size_t closes = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    CPeerProcess peer(c.command);
    EXPECT_EQ(peer.Wait(), 0);
    // The echo is checked at both ends: here what the tool got back, below what the server
    // received.
    EXPECT_EQ(peer.Output(), "net cat line");
    ASSERT_TRUE(m_listener.WaitForCount("close", ++closes));
    CONNID id = m_listener.IdsOf("close").back();
    EXPECT_EQ(m_listener.Received(id), "net cat line");
    EXPECT_EQ(m_listener.EventsOf(id).back().op, SOP_CLOSE);
    EXPECT_EQ(m_listener.EventsOf(id).back().error, 0);
  }
}

// Reaches the server's completion port, as the engine's own senders do.
class CPortServer : public CTcpServer {
 public:
  using CTcpServer::CTcpServer;
  HANDLE Port() const { return m_hCompletePort; }
};

TEST(TcpServerCommands, CloseCommandReportsItsErrorAndOtherCommandsActOnTheirConnection) {
  CRecordingServerListener listener;
  // Declared after the listener and so destroyed before it, which keeps the listener valid for as
  // long as the server can call it.
  CPortServer server(&listener);
  server.SetWorkerThreadCount(2);
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  std::vector<std::unique_ptr<CPeerProcess>> peers;
  for (int i = 0; i < 2; ++i) peers.push_back(StartPython(kClientPy, std::to_string(ListenPort(&server)) + " hold"));
  for (auto& p : peers) EXPECT_EQ(p->FirstLine(), "connected");
  ASSERT_TRUE(listener.WaitForCount("handshake", 2));
  // The two peers start side by side, so the order of the ids need not match that of the
  // processes; nothing below pairs one with the other.
  std::vector<CONNID> ids = listener.IdsOf("accept");

  // The result only tells that the command was queued; a worker carries it out later, hence the
  // wait. The given error reaches the close event with SOP_CLOSE, whereas a real reset by the peer
  // is reported with SOP_RECEIVE.
  EXPECT_TRUE(PostIocpClose(server.Port(), ids[0], WSAECONNRESET));
  ASSERT_TRUE(listener.WaitForCount("close", 1));
  EXPECT_EQ(listener.EventsOf(ids[0]).back().op, SOP_CLOSE);
  EXPECT_EQ(listener.EventsOf(ids[0]).back().error, WSAECONNRESET);
  // Code 0 is refused: it would stop a worker.
  EXPECT_FALSE(PostIocpClose(server.Port(), ids[1], 0));
  // Also shows that the refused command above left this connection alive.
  EXPECT_TRUE(PostIocpDisconnect(server.Port(), ids[1]));
  ASSERT_TRUE(listener.WaitForCount("close", 2));
  EXPECT_EQ(listener.EventsOf(ids[1]).back().op, SOP_CLOSE);
  EXPECT_EQ(listener.EventsOf(ids[1]).back().error, 0);
  // Commands for connections that are gone change nothing.
  EXPECT_TRUE(PostIocpSend(server.Port(), ids[0]));
  // Posting succeeds even for an id that is gone, as the connection is not looked up at this
  // point. That nothing came of it is shown by the close count, still 2 after the stop.
  EXPECT_TRUE(PostIocpUnpause(server.Port(), ids[0]));
  EXPECT_TRUE(server.Stop());
  EXPECT_EQ(listener.Count("close"), 2u);
  for (auto& p : peers) EXPECT_EQ(p->Wait(), 0);
}

}  // namespace
