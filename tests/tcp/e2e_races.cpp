// The TCP components under racing calls: Start against Stop on another thread, and a client
// restarted from inside its own events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include "Tarnwell.h"
#include "platform/Platform.h"
#include "support/client_peer.h"
#include "support/tcp_fixture.h"

using namespace tw::test;

namespace {

constexpr int kRounds = 60;

// The library's own server on loopback, echoing everything; stopped and destroyed with the scope.
class CEchoServer {
 public:
  CEchoServer() : m_pServer(TW_Create_TcpServer(&m_listener)) {
    m_listener.hooks.echo = true;
    m_pServer->SetWorkerThreadCount(2);
    if (m_pServer->Start("127.0.0.1", 0)) m_usPort = ListenPort(m_pServer);
  }
  ~CEchoServer() { TW_Destroy_TcpServer(m_pServer); }
  USHORT Port() const { return m_usPort; }

 private:
  CRecordingServerListener m_listener;
  ITcpServer* m_pServer;
  USHORT m_usPort = 0;
};

// Start on one thread, Stop on another after a pause that varies from round to round, so the stop
// falls before, inside and after the start's steps. Every round must end fully started or fully
// stopped: then stopped for sure, Wait returns, and destroying the component leaves no thread.
template <class TComponent>
void RaceStartAgainstStop(const std::function<TComponent*()>& create, const std::function<BOOL(TComponent*)>& start,
                          const std::function<bool(TComponent*)>& servesWhenStarted,
                          const std::function<void(TComponent*)>& destroy) {
  int startMicros = 1;
  {
    // Process-wide threads of the library (the event-select poller) come up once; the time a start
    // takes tells where the stops must fall.
    TComponent* pComponent = create();
    auto t0 = std::chrono::steady_clock::now();
    start(pComponent);
    startMicros += static_cast<int>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
    pComponent->Stop();
    pComponent->Wait(10000);
    destroy(pComponent);
  }
  const int baseline = ThreadCount();
  std::mt19937 random(7);
  int started = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    TComponent* pComponent = create();
    std::atomic<BOOL> startResult{-1};
    std::atomic<BOOL> stopResult{-1};
    int pauseMicros = static_cast<int>(random() % static_cast<unsigned>(2 * startMicros));
    std::thread starter([&] { startResult = start(pComponent); });
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(pauseMicros));
      stopResult = pComponent->Stop();
    });
    starter.join();
    stopper.join();
    EnServiceState state = pComponent->GetState();
    if (state != SS_STOPPED) {
      // The stop came before the start: the start won and stands whole.
      EXPECT_TRUE(startResult.load());
      EXPECT_FALSE(stopResult.load());
      EXPECT_TRUE(servesWhenStarted(pComponent));
      EXPECT_TRUE(pComponent->Stop());
      ++started;
    }
    EXPECT_TRUE(pComponent->Wait(10000));
    EXPECT_EQ(pComponent->GetState(), SS_STOPPED);
    destroy(pComponent);
    EXPECT_LE(WaitForThreadCountAtMost(baseline), baseline);
  }
  ::testing::Test::RecordProperty("rounds_started", started);
}

TEST(TcpRaces, ServerStartAgainstStop) {
  CRecordingServerListener listener;
  RaceStartAgainstStop<ITcpServer>(
      [&] {
        ITcpServer* p = TW_Create_TcpServer(&listener);
        p->SetWorkerThreadCount(8);
        p->SetPendingAcceptCount(16);
        return p;
      },
      [](ITcpServer* p) { return p->Start("127.0.0.1", 0); },
      [](ITcpServer* p) { return ListenPort(p) != 0 && p->GetState() == SS_STARTED; },
      [](ITcpServer* p) { TW_Destroy_TcpServer(p); });
  // One OnShutdown for every start that got past its state check, none for the others.
  EXPECT_GE(listener.Count("shutdown"), 1u);
}

// A stop on another thread while the start is inside its own listener event (OnPrepareListen)
// waits for the start to finish; the server then stops whole, workers and listening socket.
TEST(TcpRaces, ServerStopWaitsForAStartInsideItsListenerEvent) {
  struct CHoldingListener : CRecordingServerListener {
    std::function<void()> onPrepareListen;
    EnHandleResult OnPrepareListen(ITcpServer* pSender, SOCKET soListen) override {
      if (onPrepareListen) onPrepareListen();
      return CRecordingServerListener::OnPrepareListen(pSender, soListen);
    }
  } listener;
  {
    // Threads that come up once per process (a sanitizer's own) are there before the count.
    CEchoServer warmUp;
  }
  const int baseline = ThreadCount();
  ITcpServer* pServer = TW_Create_TcpServer(&listener);
  pServer->SetWorkerThreadCount(4);
  std::atomic<bool> stopReturned{false};
  std::atomic<bool> stopReturnedInsideStart{false};
  std::thread stopper;
  listener.onPrepareListen = [&] {
    stopper = std::thread([&] {
      EXPECT_TRUE(pServer->Stop());
      stopReturned = true;
    });
    // Long enough for a stop that does not wait to have finished.
    for (int i = 0; i < 30 && !stopReturned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stopReturnedInsideStart = stopReturned.load();
  };
  EXPECT_TRUE(pServer->Start("127.0.0.1", 0));
  stopper.join();
  EXPECT_FALSE(stopReturnedInsideStart.load());
  EXPECT_EQ(pServer->GetState(), SS_STOPPED);
  EXPECT_EQ(ListenPort(pServer), 0);
  EXPECT_EQ(listener.Count("shutdown"), 1u);
  TW_Destroy_TcpServer(pServer);
  EXPECT_LE(WaitForThreadCountAtMost(baseline), baseline);
}

TEST(TcpRaces, AgentStartAgainstStop) {
  CEchoServer server;
  USHORT port = server.Port();
  ASSERT_NE(port, 0);
  CRecordingAgentListener listener;
  RaceStartAgainstStop<ITcpAgent>(
      [&] {
        ITcpAgent* p = TW_Create_TcpAgent(&listener);
        p->SetWorkerThreadCount(8);
        return p;
      },
      [](ITcpAgent* p) { return p->Start(nullptr, TRUE); },
      [&](ITcpAgent* p) {
        CONNID id = 0;
        return p->Connect("127.0.0.1", port, &id) != FALSE;
      },
      [](ITcpAgent* p) { TW_Destroy_TcpAgent(p); });
}

TEST(TcpRaces, ClientStartAgainstStop) {
  CEchoServer server;
  USHORT port = server.Port();
  ASSERT_NE(port, 0);
  for (BOOL bAsync : {TRUE, FALSE}) {
    SCOPED_TRACE(bAsync ? "asynchronous connect" : "blocking connect");
    CClientRecorder listener;
    RaceStartAgainstStop<ITcpClient>([&] { return TW_Create_TcpClient(&listener); },
                                     [&](ITcpClient* p) { return p->Start("127.0.0.1", port, bAsync); },
                                     [&](ITcpClient* p) {
                                       size_t before = listener.Received().size();
                                       BYTE ping[4] = {'p', 'i', 'n', 'g'};
                                       // A started client connects (or has connected) and echoes.
                                       return listener.WaitUntil([&] { return p->IsConnected() != FALSE; }) &&
                                              p->Send(ping, 4) && listener.WaitReceived(before + 4);
                                     },
                                     [](ITcpClient* p) { TW_Destroy_TcpClient(p); });
  }
}

// Stop then Start inside each client event: the stop goes through, the start is refused with
// ERROR_INVALID_STATE (the event's worker is still winding down on the client), the client ends
// stopped, and a start from the application's thread afterwards works.
TEST(TcpRaces, ClientRestartFromInsideItsEventsIsRefused) {
  CEchoServer server;
  USHORT port = server.Port();
  ASSERT_NE(port, 0);
  for (const std::string event : {"connect", "handshake", "receive", "send", "close"}) {
    SCOPED_TRACE(event);
    CClientRecorder listener;
    ITcpClient* pClient = TW_Create_TcpClient(&listener);
    std::atomic<int> stopResult{-1}, startResult{-1};
    std::atomic<DWORD> startError{0};
    std::atomic<bool> done{false};
    auto restart = [&](ITcpClient* pSender) {
      if (done.exchange(true)) return;
      stopResult = event == "close" ? -1 : pSender->Stop();
      startResult = pSender->Start("127.0.0.1", port, TRUE);
      startError = ::GetLastError();
    };
    listener.onConnect = [&](ITcpClient* s) {
      if (event == "connect") restart(s);
      return HR_OK;
    };
    listener.onHandshake = [&](ITcpClient* s) {
      if (event == "handshake") restart(s);
      return HR_OK;
    };
    listener.onReceive = [&](ITcpClient* s, const BYTE*, int) {
      if (event == "receive") restart(s);
      return HR_OK;
    };
    listener.onSend = [&](ITcpClient* s, const BYTE*, int) {
      if (event == "send") restart(s);
    };
    listener.onClose = [&](ITcpClient* s, EnSocketOp, int) {
      if (event == "close") restart(s);
    };
    ASSERT_TRUE(pClient->Start("127.0.0.1", port, TRUE));
    if (event != "connect") {
      ASSERT_TRUE(listener.WaitFor("handshake"));
    }
    std::string data(64 * 1024, 'r');
    if (event == "close")
      pClient->Stop();
    else if (event == "send" || event == "receive")
      pClient->Send(reinterpret_cast<const BYTE*>(data.data()), static_cast<int>(data.size()));
    ASSERT_TRUE(listener.WaitUntil([&] { return done.load(); }));
    ASSERT_TRUE(pClient->Wait(10000));
    if (event != "close") {
      EXPECT_EQ(stopResult.load(), TRUE);
    }
    EXPECT_EQ(startResult.load(), FALSE);
    EXPECT_EQ(startError.load(), static_cast<DWORD>(ERROR_INVALID_STATE));
    EXPECT_EQ(pClient->GetState(), SS_STOPPED);
    EXPECT_EQ(listener.Count("close"), 1u);

    // Restarted from the application's thread, the client serves a new connection.
    listener.onConnect = nullptr;
    listener.onHandshake = nullptr;
    listener.onReceive = nullptr;
    listener.onSend = nullptr;
    listener.onClose = nullptr;
    size_t received = listener.Received().size();
    ASSERT_TRUE(pClient->Start("127.0.0.1", port, TRUE));
    ASSERT_TRUE(listener.WaitUntil([&] { return pClient->IsConnected() != FALSE; }));
    BYTE ping[4] = {'p', 'i', 'n', 'g'};
    ASSERT_TRUE(pClient->Send(ping, 4));
    ASSERT_TRUE(listener.WaitReceived(received + 4));
    TW_Destroy_TcpClient(pClient);
  }
}

}  // namespace
