// Pressure on the TCP server: ten thousand connections opened and closed, with every descriptor
// given back; a stop while peers keep connecting.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Tarnwell.h"
#include "platform/Platform.h"
#include "support/tcp_fixture.h"

using namespace tw::test;

namespace {

// argv: port, count, parallel. Opens count connections, parallel at a time; half send a few bytes
// first. Prints the number that connected.
const char* const kChurnPy = R"PY(
import socket, sys
port, count, par = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
done = 0
while done < count:
    batch = []
    for i in range(min(par, count - done)):
        try:
            s = socket.create_connection(('127.0.0.1', port))
            if (done + i) % 2: s.sendall(b'x' * 100)
            batch.append(s)
        except OSError:
            pass
    for s in batch: s.close()
    done += par
print(done, flush=True)
)PY";

// argv: port, seconds. Connects and closes in a loop for that long.
const char* const kStormPy = R"PY(
import socket, sys, time
port, secs = int(sys.argv[1]), float(sys.argv[2])
end = time.time() + secs
while time.time() < end:
    try:
        s = socket.create_connection(('127.0.0.1', port), timeout=2); s.close()
    except OSError:
        time.sleep(0.01)
)PY";

TEST(TcpPressure, TenThousandConnectionsOpenedAndClosedLeaveNoDescriptors) {
  CRecordingServerListener listener;
  listener.KeepData(false);
  ITcpServer* pServer = TW_Create_TcpServer(&listener);
  pServer->SetWorkerThreadCount(4);
  pServer->SetSocketObjRecycleDelay(1000);
  // One start and stop first: the platform layer opens its process-wide descriptors on first use.
  ASSERT_TRUE(pServer->Start("127.0.0.1", 0));
  ASSERT_TRUE(pServer->Stop());
  int fdsBefore = OpenDescriptorCount();
  ASSERT_TRUE(pServer->Start("127.0.0.1", 0));
  const int kCount = 10000;
  auto peer = StartPython(kChurnPy, std::to_string(ListenPort(pServer)) + " " + std::to_string(kCount) + " 50");
  EXPECT_EQ(peer->Wait(120000), 0);
  peer.reset();
  ASSERT_TRUE(listener.WaitForCount("close", kCount, 60000)) << listener.Count("close");
  EXPECT_EQ(listener.Count("accept"), static_cast<size_t>(kCount));
  EXPECT_TRUE(listener.WaitUntil([&] { return pServer->GetConnectionCount() == 0; }));
  EXPECT_EQ(listener.ReceivedTotal(), 100LL * (kCount / 2));
  EXPECT_TRUE(pServer->Stop());
  EXPECT_EQ(OpenDescriptorCount(), fdsBefore);
  TW_Destroy_TcpServer(pServer);
}

TEST(TcpPressure, StopWhilePeersKeepConnecting) {
  CRecordingServerListener listener;
  listener.KeepData(false);
  ITcpServer* pServer = TW_Create_TcpServer(&listener);
  pServer->SetWorkerThreadCount(4);
  pServer->SetSocketObjRecycleDelay(1000);
  ASSERT_TRUE(pServer->Start("127.0.0.1", 0));  // the platform's process-wide descriptors
  ASSERT_TRUE(pServer->Stop());
  int fdsBefore = OpenDescriptorCount();
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(pServer->Start("127.0.0.1", 0));
    auto peer = StartPython(kStormPy, std::to_string(ListenPort(pServer)) + " 1.5");
    ASSERT_TRUE(listener.WaitForCount("accept", listener.Count("accept") + 20));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(pServer->Stop());
    // Accepts that finish while stopping are closed too; the stop does not wait for the peers.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(pServer->GetConnectionCount(), 0u);
    EXPECT_EQ(listener.Count("accept"), listener.Count("close"));
    EXPECT_EQ(listener.Events().back().kind, "shutdown");
    EXPECT_EQ(peer->Wait(), 0);
  }
  EXPECT_EQ(OpenDescriptorCount(), fdsBefore);
  TW_Destroy_TcpServer(pServer);
}

}  // namespace
