// Calls that take a connection id, made from application threads while the UDP server stops and
// starts again: each succeeds or fails cleanly, never races the stop's release of the connection
// table and the peers' objects, and once stopped every one fails with ERROR_OBJECT_NOT_FOUND.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "Tarnwell.h"
#include "platform/Platform.h"
#include "support/id_calls.h"
#include "support/udp_fixture.h"
#include "udp/UdpServer.h"

using namespace tw;
using namespace tw::test;

namespace {

TEST(UdpIdCalls, ServerStoppingUnderCallsOnLiveAndStaleIds) {
  CUdpServerRecorder rec;
  rec.logReceives = false;
  CUdpServer server(&rec);
  server.SetWorkerThreadCount(2);
  server.SetSocketObjRecycleDelay(1000);
  std::mt19937 random(5);
  long lLiveHits = 0;
  {
    CIdCallers callers(&server, 4);
    for (int round = 0; round < 12; ++round) {
      SCOPED_TRACE(round);
      ASSERT_TRUE(server.Start("127.0.0.1", 0)) << ::GetLastError();
      char szAddress[64];
      int iLen = sizeof(szAddress);
      USHORT usPort = 0;
      ASSERT_TRUE(server.GetListenAddress(szAddress, iLen, usPort));
      std::vector<std::unique_ptr<CUdpClientRecorder>> listeners;
      std::vector<IUdpClient*> peers;
      for (int i = 0; i < 4; ++i) {
        listeners.push_back(std::make_unique<CUdpClientRecorder>());
        IUdpClient* pPeer = TW_Create_UdpClient(listeners.back().get());
        if (pPeer->Start("127.0.0.1", usPort, FALSE)) pPeer->Send(reinterpret_cast<const BYTE*>("hi"), 2);
        peers.push_back(pPeer);
      }
      for (int i = 0; i < 200 && server.GetConnectionCount() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
      ASSERT_TRUE(server.Stop());
      for (IUdpClient* pPeer : peers) TW_Destroy_UdpClient(pPeer);
    }
    callers.Join();
    lLiveHits = callers.LiveHits();
  }
  EXPECT_GT(lLiveHits, 0) << "the callers never met a live connection";
  for (CONNID id = 1; id <= 16; ++id) ExpectIdCallsRefused(&server, id);
}

}  // namespace
