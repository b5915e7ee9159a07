// The UDP server, client, cast and node through the shared library and the public header alone: a
// client talks to a server that echoes, a node sends to another node, and every component is
// destroyed through its export (a null one too).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "Tarnwell.h"

namespace {

// Polls pred about every 5 ms until it holds or the time is up. pred runs before the deadline is
// checked, so it is tried at least once even with a timeout of 0. The steady clock keeps changes
// of the system time from shortening or stretching the wait.
template <class F>
bool WaitUntil(F&& pred, int timeoutMs = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Sends each datagram back to its sender and counts events. The counters are atomic because the
// test thread reads them while callbacks may run on other threads.
class CEcho : public IUdpServerListener {
 public:
  std::atomic<int> accepts{0}, closes{0}, shutdowns{0};
  EnHandleResult OnPrepareListen(IUdpServer*, SOCKET) override { return HR_OK; }
  EnHandleResult OnAccept(IUdpServer*, CONNID, UINT_PTR) override {
    ++accepts;
    return HR_OK;
  }
  EnHandleResult OnHandshake(IUdpServer*, CONNID) override { return HR_OK; }
  EnHandleResult OnSend(IUdpServer*, CONNID, const BYTE*, int) override { return HR_OK; }
  EnHandleResult OnReceive(IUdpServer*, CONNID, int) override { return HR_OK; }
  EnHandleResult OnReceive(IUdpServer* pSender, CONNID id, const BYTE* pData, int iLength) override {
    // Replies through the interface pointer passed in, so the listener needs no link to the server
    // it serves. A failed send is reported as HR_ERROR.
    return pSender->Send(id, pData, iLength) ? HR_OK : HR_ERROR;
  }
  EnHandleResult OnClose(IUdpServer*, CONNID, EnSocketOp, int) override {
    ++closes;
    return HR_OK;
  }
  EnHandleResult OnShutdown(IUdpServer*) override {
    ++shutdowns;
    return HR_OK;
  }
};

template <class I, class L>
class CClient : public L {
 public:
  std::mutex mutex;
  std::string received;
  std::atomic<int> closes{0};
  EnHandleResult OnPrepareConnect(I*, CONNID, SOCKET) override { return HR_OK; }
  EnHandleResult OnConnect(I*, CONNID) override { return HR_OK; }
  EnHandleResult OnHandshake(I*, CONNID) override { return HR_OK; }
  EnHandleResult OnSend(I*, CONNID, const BYTE*, int) override { return HR_OK; }
  EnHandleResult OnReceive(I*, CONNID, int) override { return HR_OK; }
  EnHandleResult OnReceive(I*, CONNID, const BYTE* pData, int iLength) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Appends by length, since the data is not a terminated string. Because input accumulates, a
    // repeated echo would make the comparison in the test fail.
    received.append(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength));
    return HR_OK;
  }
  EnHandleResult OnClose(I*, CONNID, EnSocketOp, int) override {
    ++closes;
    return HR_OK;
  }
  // Returns a copy made under the lock, so the caller can compare it while more data arrives.
  std::string Received() {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }
};

// Like CClient, but for a node, which has no connection: its callbacks carry an address and port
// instead of a CONNID, and its end is seen in OnShutdown.
class CNode : public IUdpNodeListener {
 public:
  std::mutex mutex;
  std::string received;
  std::atomic<int> shutdowns{0};
  EnHandleResult OnPrepareListen(IUdpNode*, SOCKET) override { return HR_OK; }
  EnHandleResult OnSend(IUdpNode*, LPCSTR, USHORT, const BYTE*, int) override { return HR_OK; }
  EnHandleResult OnReceive(IUdpNode*, LPCSTR, USHORT, const BYTE* pData, int iLength) override {
    std::lock_guard<std::mutex> lock(mutex);
    received.append(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength));
    return HR_OK;
  }
  EnHandleResult OnError(IUdpNode*, EnSocketOp, int, LPCSTR, USHORT, const BYTE*, int) override { return HR_OK; }
  EnHandleResult OnShutdown(IUdpNode*) override {
    ++shutdowns;
    return HR_OK;
  }
  std::string Received() {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }
};

}  // namespace

TEST(UdpExports, ClientAndServerThroughTheLibrary) {
  CEcho echo;
  IUdpServer* server = TW_Create_UdpServer(&echo);
  ASSERT_NE(server, nullptr);
  // Port 0 lets the system pick a free one, so parallel runs don't collide. GetListenAddress then
  // tells the client where to connect.
  ASSERT_TRUE(server->Start("127.0.0.1", 0));
  char szAddress[64];
  int iLen = sizeof(szAddress);
  USHORT port = 0;
  ASSERT_TRUE(server->GetListenAddress(szAddress, iLen, port));

  CClient<IUdpClient, IUdpClientListener> listener;
  IUdpClient* client = TW_Create_UdpClient(&listener);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Start("127.0.0.1", port, FALSE));
  // 19 is the text's length without its terminator, so the echo equals the literal exactly.
  ASSERT_TRUE(client->Send(reinterpret_cast<const BYTE*>("through the library"), 19));
  EXPECT_TRUE(WaitUntil([&] { return listener.Received() == "through the library"; }));
  // Needs no wait: the echo has already come back through the accepted connection.
  EXPECT_EQ(echo.accepts.load(), 1);
  TW_Destroy_UdpClient(client);  // stops it: the server gets the close marker
  // Read at once, so the client's OnClose must have run before the destroy call returned. The
  // server learns of the close over the network, which is why its counter is waited for.
  EXPECT_EQ(listener.closes.load(), 1);
  EXPECT_TRUE(WaitUntil([&] { return echo.closes.load() == 1; }));
  // The listener is declared before the server and outlives it, as OnShutdown still arrives during
  // this call.
  TW_Destroy_UdpServer(server);
  EXPECT_EQ(echo.shutdowns.load(), 1);

  // Nothing is asserted for null; returning from the call is the check.
  TW_Destroy_UdpServer(nullptr);
  TW_Destroy_UdpClient(nullptr);
}

TEST(UdpExports, NodesAndCastThroughTheLibrary) {
  CNode a, b;
  IUdpNode* nodeA = TW_Create_UdpNode(&a);
  IUdpNode* nodeB = TW_Create_UdpNode(&b);
  ASSERT_TRUE(nodeA != nullptr && nodeB != nullptr);
  ASSERT_TRUE(nodeA->Start("127.0.0.1", 0));
  ASSERT_TRUE(nodeB->Start("127.0.0.1", 0));
  char szAddress[64];
  int iLen = sizeof(szAddress);
  USHORT portB = 0;
  // Only B's port is needed, as A sends and B receives.
  ASSERT_TRUE(nodeB->GetLocalAddress(szAddress, iLen, portB));
  // 12 is the length of "node to node" without its terminator.
  ASSERT_TRUE(nodeA->Send("127.0.0.1", portB, reinterpret_cast<const BYTE*>("node to node"), 12));
  EXPECT_TRUE(WaitUntil([&] { return b.Received() == "node to node"; }));
  TW_Destroy_UdpNode(nodeA);
  TW_Destroy_UdpNode(nodeB);
  // No wait here either: each node must have reported its shutdown by the time its destroy call
  // returned.
  EXPECT_EQ(a.shutdowns.load(), 1);
  EXPECT_EQ(b.shutdowns.load(), 1);
  TW_Destroy_UdpNode(nullptr);

  // The cast is created but not started, so this checks its initial mode and state, and that
  // destroying a stopped one works.
  CClient<IUdpCast, IUdpCastListener> listener;
  IUdpCast* cast = TW_Create_UdpCast(&listener);
  ASSERT_NE(cast, nullptr);
  EXPECT_EQ(cast->GetCastMode(), CM_MULTICAST);
  EXPECT_EQ(cast->GetState(), SS_STOPPED);
  TW_Destroy_UdpCast(cast);
  TW_Destroy_UdpCast(nullptr);
}
