// Reliable UDP under loss: inside a network namespace of the test's own, nftables drops 10 % of
// the UDP datagrams sent to the server's port; every message of mixed sizes still arrives once, in
// order and whole, at the server and back at the client, with the default settings and with fast
// resends, no congestion window and a short interval.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <ostream>
#include <string>

#include "arq/UdpArqClient.h"
#include "arq/UdpArqServer.h"
#include "support/udp_fixture.h"

using namespace tw;
using namespace tw::test;

namespace {

std::string Message(uint32_t n) {
  static const size_t kSizes[] = {4, 100, 1408, 1409, 4096, 2500};
  std::string s(kSizes[n % 6], '\0');
  std::memcpy(&s[0], &n, 4);
  for (size_t i = 4; i < s.size(); ++i) s[i] = static_cast<char>((n + i * 7) & 0xFF);
  return s;
}

// How many messages came in order and whole, and whether any did not.
struct TOrder {
  uint32_t next = 0;
  bool bad = false;
  void Take(const std::string& data) {
    if (data != Message(next)) bad = true;
    ++next;
  }
};

struct TLossRow {
  const char* name;
  bool tuned;
  uint32_t messages;
};

void PrintTo(const TLossRow& row, std::ostream* os) { *os << row.name; }

class ArqLossTest : public ::testing::TestWithParam<TLossRow> {};

}  // namespace

TEST_P(ArqLossTest, EverythingArrivesInOrderThroughTenPercentLoss) {
  const TLossRow& row = GetParam();
  std::string why = twtest::EnterLossyNamespace();
  if (!why.empty()) GTEST_SKIP() << "no lossy network namespace: " << why;

  CUdpServerRecorder srec;
  srec.logReceives = false;
  TOrder atServer;
  std::mutex mServer;
  CUdpArqServer server(&srec);
  srec.onReceive = [&](IUdpServer* pSender, CONNID id, const BYTE* pData, int iLength) {
    {
      std::lock_guard<std::mutex> lock(mServer);
      atServer.Take(std::string(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength)));
    }
    return pSender->Send(id, pData, iLength) ? HR_OK : HR_ERROR;
  };

  CUdpClientRecorder crec;
  TOrder atClient;
  std::mutex mClient;
  crec.onReceive = [&](IUdpClient*, const BYTE* pData, int iLength) {
    std::lock_guard<std::mutex> lock(mClient);
    atClient.Take(std::string(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength)));
    return HR_OK;
  };
  CUdpArqClient client(&crec);
  if (row.tuned) {
    client.SetFastResendAcks(2);
    client.SetNoCongestionWindow(TRUE);
    client.SetUpdateInterval(10);
    server.SetFastResendAcks(2);
    server.SetNoCongestionWindow(TRUE);
    server.SetUpdateInterval(10);
  }
  // Handshakes are lost too: give them time.
  server.SetHandshakeTimeout(20000);
  client.SetHandshakeTimeout(20000);

  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  char szAddress[64];
  int iLen = sizeof(szAddress);
  USHORT port = 0;
  ASSERT_TRUE(server.GetListenAddress(szAddress, iLen, port));
  why = twtest::DropUdpTo(port, 10);
  if (!why.empty()) GTEST_SKIP() << why;

  ASSERT_TRUE(client.Start("127.0.0.1", port, FALSE));
  ASSERT_TRUE(crec.WaitFor("handshake", 1, 30000));
  for (uint32_t n = 0; n < row.messages; ++n) {
    int iWaiting = 0;
    ASSERT_TRUE(crec.WaitUntil([&] { return client.GetWaitingSendMessageCount(iWaiting) && iWaiting < 128; }, 60000))
        << "message " << n << ", waiting " << iWaiting << ", client closes " << crec.Count("close")
        << ", server closes " << srec.Count("close");
    std::string m = Message(n);
    ASSERT_TRUE(client.Send(reinterpret_cast<const BYTE*>(m.data()), static_cast<int>(m.size()))) << n;
  }
  auto clientDone = [&] {
    std::lock_guard<std::mutex> lock(mClient);
    return atClient.next >= row.messages;
  };
  ASSERT_TRUE(crec.WaitUntil([&] { return clientDone(); }, 120000));
  {
    std::lock_guard<std::mutex> lock(mServer);
    EXPECT_EQ(atServer.next, row.messages);
    EXPECT_FALSE(atServer.bad);
  }
  {
    std::lock_guard<std::mutex> lock(mClient);
    EXPECT_EQ(atClient.next, row.messages);
    EXPECT_FALSE(atClient.bad);
  }
  EXPECT_EQ(srec.Count("handshake"), 1u);
  EXPECT_EQ(srec.Count("close"), 0u);
  EXPECT_EQ(crec.Count("close"), 0u);
}

#if defined(__SANITIZE_THREAD__)
// The race detector slows both sides so much that their round-trip estimates, and with them the
// back-off of a segment lost twice, grow to many seconds: that build sends fewer messages.
constexpr uint32_t kTunedMessages = 600;
#else
constexpr uint32_t kTunedMessages = 3000;
#endif

INSTANTIATE_TEST_SUITE_P(Settings, ArqLossTest,
                         ::testing::Values(TLossRow{"defaults", false, 600}, TLossRow{"tuned", true, kTunedMessages}),
                         [](const ::testing::TestParamInfo<TLossRow>& info) { return info.param.name; });
