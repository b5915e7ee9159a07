// Calls that take a connection id, made from application threads while the TCP server, the agent
// and the pull server stop and start again: each call succeeds or fails cleanly, never races the
// stop's release of the connection table and the objects, and once stopped every one fails with
// ERROR_OBJECT_NOT_FOUND.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "Tarnwell.h"
#include "platform/Platform.h"
#include "support/id_calls.h"
#include "support/tcp_fixture.h"
#include "tcp/TcpPullServer.h"

using namespace tw::test;

namespace {

constexpr int kRounds = 12;
constexpr int kPeersPerRound = 6;

// Rounds of start, peers connecting, a pause that varies, and stop, with callers hammering the
// component all along.
void StopAndStartUnderIdCalls(IComplexSocket* pSocket, const std::function<BOOL()>& fnStart,
                              const std::function<void()>& fnConnectPeers,
                              const std::function<void(CONNID)>& fnMore = {}) {
  std::mt19937 random(11);
  long lLiveHits = 0;
  {
    CIdCallers callers(pSocket, 4, fnMore);
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      ASSERT_TRUE(fnStart()) << ::GetLastError();
      fnConnectPeers();
      for (int i = 0; i < 200 && pSocket->GetConnectionCount() < kPeersPerRound / 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
      ASSERT_TRUE(pSocket->Stop());
      EXPECT_EQ(pSocket->GetState(), SS_STOPPED);
    }
    callers.Join();
    lLiveHits = callers.LiveHits();
  }
  EXPECT_GT(lLiveHits, 0) << "the callers never met a live connection";
  for (CONNID id = 1; id <= 16; ++id) ExpectIdCallsRefused(pSocket, id);
}

class TcpIdCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_serverListener.KeepData(false);
    m_agentListener.KeepData(false);
  }

  CRecordingServerListener m_serverListener;
  CRecordingAgentListener m_agentListener;
};

TEST_F(TcpIdCallsTest, ServerStoppingUnderCallsOnLiveAndStaleIds) {
  ITcpServer* pServer = TW_Create_TcpServer(&m_serverListener);
  ITcpAgent* pPeers = TW_Create_TcpAgent(&m_agentListener);
  pServer->SetWorkerThreadCount(2);
  pServer->SetSocketObjRecycleDelay(1000);
  ASSERT_TRUE(pPeers->Start("127.0.0.1", TRUE));
  USHORT usPort = 0;
  StopAndStartUnderIdCalls(
      pServer,
      [&] {
        BOOL bOk = pServer->Start("127.0.0.1", 0);
        usPort = ListenPort(pServer);
        return bOk;
      },
      [&] {
        for (int i = 0; i < kPeersPerRound; ++i) pPeers->Connect("127.0.0.1", usPort);
      });
  TW_Destroy_TcpAgent(pPeers);
  TW_Destroy_TcpServer(pServer);
}

// The agent's own Connect races the stop as well: it fails with ERROR_INVALID_STATE once the
// stop has begun, and never leaves a connection behind in the stopped agent.
TEST_F(TcpIdCallsTest, AgentStoppingUnderCallsAndConnects) {
  ITcpServer* pPeer = TW_Create_TcpServer(&m_serverListener);
  ITcpAgent* pAgent = TW_Create_TcpAgent(&m_agentListener);
  pAgent->SetWorkerThreadCount(2);
  pAgent->SetSocketObjRecycleDelay(1000);
  ASSERT_TRUE(pPeer->Start("127.0.0.1", 0));
  const USHORT usPort = ListenPort(pPeer);
  std::atomic<bool> bDone{false};
  std::atomic<long> lRefused{0};
  std::thread connector([&] {
    while (!bDone) {
      CONNID id = 0;
      if (!pAgent->Connect("127.0.0.1", usPort, &id)) {
        DWORD dwError = ::GetLastError();
        EXPECT_TRUE(dwError == ERROR_INVALID_STATE || dwError == ERROR_CONNECTION_COUNT_LIMIT) << dwError;
        ++lRefused;
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  });
  StopAndStartUnderIdCalls(
      pAgent, [&] { return pAgent->Start("127.0.0.1", TRUE); },
      [&] {
        for (int i = 0; i < kPeersPerRound; ++i) pAgent->Connect("127.0.0.1", usPort);
      });
  bDone = true;
  connector.join();
  EXPECT_GT(lRefused.load(), 0);
  EXPECT_EQ(pAgent->GetConnectionCount(), 0u);
  TW_Destroy_TcpAgent(pAgent);
  TW_Destroy_TcpServer(pPeer);
}

// The pull model's buffers go with the stop too: Fetch and Peek race it like the other calls.
TEST_F(TcpIdCallsTest, PullServerStoppingUnderFetches) {
  tw::CTcpPullServer server(&m_serverListener);
  ITcpServer* pServer = &server;
  IPullSocket* pPull = &server;
  ITcpAgent* pPeers = TW_Create_TcpAgent(&m_agentListener);
  const BYTE abHello[] = "hello, pull server";
  m_agentListener.hooks.onAccept = [&](ITcpAgent* pSender, CONNID id) {
    pSender->Send(id, abHello, sizeof(abHello));
    return HR_OK;
  };
  pServer->SetWorkerThreadCount(2);
  pServer->SetSocketObjRecycleDelay(1000);
  ASSERT_TRUE(pPeers->Start("127.0.0.1", TRUE));
  USHORT usPort = 0;
  StopAndStartUnderIdCalls(
      pServer,
      [&] {
        BOOL bOk = pServer->Start("127.0.0.1", 0);
        usPort = ListenPort(pServer);
        return bOk;
      },
      [&] {
        for (int i = 0; i < kPeersPerRound; ++i) pPeers->Connect("127.0.0.1", usPort);
      },
      [&](CONNID id) {
        BYTE abData[4];
        pPull->Peek(id, abData, sizeof(abData));
        pPull->Fetch(id, abData, sizeof(abData));
      });
  BYTE abData[4];
  ::SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(pPull->Fetch(1, abData, sizeof(abData)), FR_NOT_ENOUGH_DATA);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_OBJECT_NOT_FOUND));
  TW_Destroy_TcpAgent(pPeers);
}

}  // namespace
