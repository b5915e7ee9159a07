// A TCP server whose application threads flood sends to busy connections: the other connections
// must keep being served (their receives read, their echoes written) and new peers accepted, however
// many send commands wait in the completion port.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Tarnwell.h"
#include "support/net.h"
#include "support/tcp_fixture.h"

using namespace tw::test;

namespace {

// A peer that reads and drops everything the server sends it, on a thread of its own.
class CDrainingPeer {
 public:
  explicit CDrainingPeer(USHORT port) : m_socket(twtest::ConnectTo(AF_INET, port)) {
    m_reader = std::thread([this] {
      char buf[65536];
      while (recv(m_socket, buf, sizeof(buf), 0) > 0) {
      }
    });
  }
  ~CDrainingPeer() {
    shutdown(m_socket, SD_BOTH);
    m_reader.join();
    closesocket(m_socket);
  }

 private:
  SOCKET m_socket;
  std::thread m_reader;
};

// Sends a short message and waits for its echo; false if it does not come back within the time-out.
bool PingEchoes(SOCKET s, int timeoutMs, int round) {
  DWORD timeout = static_cast<DWORD>(timeoutMs);
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof(timeout));
  char ping[8] = {'p', 'i', 'n', 'g', static_cast<char>('0' + round % 10), '-', '-', '!'};
  if (send(s, ping, sizeof(ping), 0) != static_cast<int>(sizeof(ping))) return false;
  char echo[sizeof(ping)];
  return twtest::RecvAll(s, echo, sizeof(echo)) && std::equal(ping, ping + sizeof(ping), echo);
}

TEST(TcpFlood, ConnectionsAndAcceptsAreServedWhileThreadsFloodSends) {
  CRecordingServerListener listener;
  listener.KeepData(false);
  listener.hooks.echo = true;
  ITcpServer* pServer = TW_Create_TcpServer(&listener);
  pServer->SetWorkerThreadCount(4);
  ASSERT_TRUE(pServer->Start("127.0.0.1", 0));
  const USHORT port = ListenPort(pServer);

  // Enough connections that their send commands keep the workers' queue from ever running dry.
  constexpr int kBusy = 200;
  std::vector<std::unique_ptr<CDrainingPeer>> busyPeers;
  for (int i = 0; i < kBusy; ++i) busyPeers.push_back(std::make_unique<CDrainingPeer>(port));
  ASSERT_TRUE(listener.WaitForCount("accept", kBusy));
  const std::vector<CONNID> busyIds = listener.IdsOf("accept");

  SOCKET pinger = twtest::ConnectTo(AF_INET, port);
  ASSERT_TRUE(listener.WaitForCount("accept", kBusy + 1));

  // Eight application threads send one byte at a time to the busy connections, each send a
  // command for the workers.
  std::atomic<bool> flooding{true};
  std::atomic<long long> sends{0};
  std::vector<std::thread> flooders;
  for (int t = 0; t < 8; ++t) {
    flooders.emplace_back([&, t] {
      const BYTE byte = 'x';
      for (size_t i = static_cast<size_t>(t); flooding.load(std::memory_order_relaxed); ++i) {
        // As a well-behaved application does, nothing more for a connection whose peer lags.
        const CONNID id = busyIds[i % busyIds.size()];
        int pending = 0;
        if (pServer->GetPendingDataLength(id, pending) && pending > 65536) continue;
        if (pServer->Send(id, &byte, 1)) sends.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  while (sends.load() < 10000) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // The established connection is echoed and a newcomer is accepted and echoed, under the flood.
  for (int round = 0; round < 10; ++round) {
    if (!PingEchoes(pinger, 15000, round)) {
      ADD_FAILURE() << "ping " << round << " was not echoed within 15 s";
      break;
    }
  }
  SOCKET newcomer = twtest::ConnectTo(AF_INET, port);
  EXPECT_TRUE(listener.WaitForCount("accept", kBusy + 2, 15000));
  EXPECT_TRUE(PingEchoes(newcomer, 15000, 0));

  flooding = false;
  for (auto& t : flooders) t.join();
  closesocket(newcomer);
  closesocket(pinger);
  busyPeers.clear();
  EXPECT_TRUE(pServer->Stop());
  EXPECT_TRUE(pServer->Wait(10000));
  TW_Destroy_TcpServer(pServer);
}

}  // namespace
