// The TCP server and agent through the shared library and the public header alone: an agent
// connects to a server, the server echoes, the agent checks the bytes, and both stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "Tarnwell.h"

namespace {

// Callbacks arrive on the server's worker threads while the test thread reads the counters, hence
// the atomics.
class CEcho : public ITcpServerListener {
 public:
  std::atomic<int> accepts{0}, closes{0}, shutdowns{0};
  EnHandleResult OnPrepareListen(ITcpServer*, SOCKET) override { return HR_OK; }
  EnHandleResult OnAccept(ITcpServer*, CONNID, UINT_PTR) override {
    ++accepts;
    return HR_OK;
  }
  EnHandleResult OnHandshake(ITcpServer*, CONNID) override { return HR_OK; }
  EnHandleResult OnSend(ITcpServer*, CONNID, const BYTE*, int) override { return HR_OK; }
  EnHandleResult OnReceive(ITcpServer*, CONNID, int) override { return HR_OK; }
  EnHandleResult OnReceive(ITcpServer* pSender, CONNID id, const BYTE* pData, int iLength) override {
    // Each chunk is sent back as it comes, without waiting for a whole message; a failed Send is
    // reported as HR_ERROR.
    return pSender->Send(id, pData, iLength) ? HR_OK : HR_ERROR;
  }
  EnHandleResult OnClose(ITcpServer*, CONNID, EnSocketOp, int) override {
    ++closes;
    return HR_OK;
  }
  EnHandleResult OnShutdown(ITcpServer*) override {
    ++shutdowns;
    return HR_OK;
  }
};

class CClient : public ITcpAgentListener {
 public:
  // Guards received, which the agent's workers append to while the test polls it through
  // Received().
  std::mutex mutex;
  std::string received;
  std::atomic<int> connects{0}, closes{0};
  EnHandleResult OnPrepareConnect(ITcpAgent*, CONNID, SOCKET) override { return HR_OK; }
  EnHandleResult OnConnect(ITcpAgent*, CONNID) override {
    ++connects;
    return HR_OK;
  }
  EnHandleResult OnHandshake(ITcpAgent* pSender, CONNID id) override {
    // 19 is the length of the text without its terminating zero.
    return pSender->Send(id, reinterpret_cast<const BYTE*>("through the library"), 19) ? HR_OK : HR_ERROR;
  }
  EnHandleResult OnSend(ITcpAgent*, CONNID, const BYTE*, int) override { return HR_OK; }
  EnHandleResult OnReceive(ITcpAgent*, CONNID, int) override { return HR_OK; }
  EnHandleResult OnReceive(ITcpAgent*, CONNID, const BYTE* pData, int iLength) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Appends because TCP may deliver the echo in several pieces.
    received.append(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength));
    return HR_OK;
  }
  EnHandleResult OnClose(ITcpAgent*, CONNID, EnSocketOp, int) override {
    ++closes;
    return HR_OK;
  }
  EnHandleResult OnShutdown(ITcpAgent*) override { return HR_OK; }
  std::string Received() {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }
};

template <class F>
bool WaitFor(F pred) {
  // Polls up to 500 times at 10 ms, about 5 seconds. The last call to pred catches a condition
  // that came true during the final sleep, so pred must be repeatable.
  for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pred();
}

TEST(TcpExports, AgentTalksToServerThroughTheSharedLibrary) {
  // The components keep calling these listeners until they are destroyed, so both have to outlive
  // them.
  CEcho echo;
  CClient client;
  ITcpServer* pServer = TW_Create_TcpServer(&echo);
  ITcpAgent* pAgent = TW_Create_TcpAgent(&client);
  ASSERT_NE(pServer, nullptr);
  ASSERT_NE(pAgent, nullptr);
  pServer->SetWorkerThreadCount(2);
  pAgent->SetWorkerThreadCount(2);
  // Port 0 lets the system pick a free port, which GetListenAddress then reports for the agent to
  // connect to.
  ASSERT_TRUE(pServer->Start("127.0.0.1", 0));
  CHAR szAddr[64];
  int iLen = sizeof(szAddr);
  USHORT usPort = 0;
  ASSERT_TRUE(pServer->GetListenAddress(szAddr, iLen, usPort));
  ASSERT_TRUE(pAgent->Start(nullptr, TRUE));
  CONNID id = 0;
  // The part before the caret is the address to connect to; the part after it is the host name
  // that GetRemoteHost must give back.
  ASSERT_TRUE(pAgent->Connect("127.0.0.1^demo.host", usPort, &id));
  EXPECT_TRUE(WaitFor([&] { return client.Received() == "through the library"; }));
  CHAR szHost[32];
  int iHostLen = sizeof(szHost);
  USHORT usRemotePort = 0;
  EXPECT_TRUE(pAgent->GetRemoteHost(id, szHost, iHostLen, usRemotePort));
  EXPECT_STREQ(szHost, "demo.host");
  EXPECT_EQ(usRemotePort, usPort);
  EXPECT_EQ(pServer->GetConnectionCount(), 1u);

  EXPECT_TRUE(pAgent->Stop());
  // Checked without waiting, so the agent's close event must have been delivered before Stop
  // returns. The server learns of the close over the network, so its count is waited for.
  EXPECT_EQ(client.closes.load(), 1);
  EXPECT_TRUE(WaitFor([&] { return echo.closes.load() == 1; }));
  TW_Destroy_TcpAgent(pAgent);
  TW_Destroy_TcpServer(pServer);  // destroying a started server stops it
  EXPECT_EQ(echo.shutdowns.load(), 1);
  // Null has to be accepted; the test passes if these calls simply return.
  TW_Destroy_TcpServer(nullptr);
  TW_Destroy_TcpAgent(nullptr);
}

}  // namespace
