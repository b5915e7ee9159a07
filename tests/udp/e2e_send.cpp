// Sending of the UDP server against python peers: the three send policies with both OnSend locks
// under a bounded burst (pending accounting, one OnSend per datagram, nothing lost on loopback),
// the size rules of Send and SendPackets, and send completions that outlive their connection.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "support/udp_fixture.h"
#include "udp/UdpServer.h"

using namespace tw;
using namespace tw::test;

namespace {

USHORT ListenPort(CUdpServer& server) {
  char szAddress[64];
  int iLen = sizeof(szAddress);
  USHORT port = 0;
  EXPECT_TRUE(server.GetListenAddress(szAddress, iLen, port));
  return port;
}

std::string Numbered(int i, size_t size) {
  char head[24];
  std::snprintf(head, sizeof(head), "seq:%05d:", i);
  std::string s(head);
  s.resize(size, static_cast<char>('a' + i % 26));
  return s;
}

}  // namespace

// The peer's datagram makes the one worker send the whole burst from inside OnReceive, so every
// completion waits until the burst is queued or posted: the pending count is then exact at each
// OnSend. The last OnSend sends one more datagram from inside the event (under OSSP_CLOSE it holds
// the send lock, which the send takes again).
TEST(UdpServerSend, PoliciesUnderABurst) {
  constexpr int kCount = 200;
  constexpr int kSize = 1000;
  const EnSendPolicy policies[] = {SENDP_BATCH, SENDP_BUDGET, SENDP_DIRECT};
  const EnOnSendSyncPolicy locks[] = {OSSP_NONE, OSSP_CLOSE};
  for (EnSendPolicy policy : policies) {
    for (EnOnSendSyncPolicy lock : locks) {
      SCOPED_TRACE(std::to_string(policy) + "/" + std::to_string(lock));
      CUdpServerRecorder rec;
      CUdpServer server(&rec);
      server.SetSendPolicy(policy);
      server.SetOnSendSyncPolicy(lock);
      server.SetWorkerThreadCount(1);
      int iPendingAfterBurst = -1;
      int iSent = 0;
      std::vector<int> pendingAtSend;
      rec.onReceive = [&](IUdpServer* pSender, CONNID id, const BYTE*, int) {
        for (int i = 0; i < kCount; i++) {
          std::string d = Numbered(i, kSize);
          EXPECT_TRUE(pSender->Send(id, reinterpret_cast<const BYTE*>(d.data()), kSize));
        }
        pSender->GetPendingDataLength(id, iPendingAfterBurst);
        return HR_OK;
      };
      rec.onSend = [&](IUdpServer* pSender, CONNID id, const BYTE*, int) {
        int iPending = -1;
        pSender->GetPendingDataLength(id, iPending);
        pendingAtSend.push_back(iPending);
        if (++iSent == kCount) {
          std::string d = Numbered(kCount, kSize);
          EXPECT_TRUE(pSender->Send(id, reinterpret_cast<const BYTE*>(d.data()), kSize));
        }
      };
      ASSERT_TRUE(server.Start("127.0.0.1", 0));
      CPythonPeer peer(std::string(kPyUdp) + R"PY(
srv = ('127.0.0.1', int(sys.argv[1])); n = int(sys.argv[2])
s = udp4()
s.sendto(b'go', srv)
got = []
while len(got) < n:
    r = recv_or_none(s, 5)
    if r is None: break
    got.append(r[0])
ok = all(len(d) == 1000 and d.startswith(b'seq:%05d:' % i) for i, d in enumerate(got))
out('count', len(got), 'inorder', ok)
)PY",
                       std::to_string(ListenPort(server)) + " " + std::to_string(kCount + 1));
      EXPECT_EQ(peer.ReadLine(), "count 201 inorder True");
      ASSERT_TRUE(rec.WaitFor("send", kCount + 1));
      CONNID id = rec.Last("receive").id;

      EXPECT_EQ(iPendingAfterBurst, kCount * kSize);
      ASSERT_EQ(pendingAtSend.size(), static_cast<size_t>(kCount + 1));
      for (int k = 0; k < kCount; k++) {
        if (policy == SENDP_DIRECT) {
          // Counted from the send call until the completion, taken off just before OnSend.
          EXPECT_EQ(pendingAtSend[k], (kCount - 1 - k) * kSize) << k;
        } else {
          // Counted only while queued: the first drain posted the whole queue.
          EXPECT_EQ(pendingAtSend[k], 0) << k;
        }
      }
      int iPending = -1;
      EXPECT_TRUE(server.GetPendingDataLength(id, iPending));
      EXPECT_EQ(iPending, 0);
      std::set<std::string> seen;
      for (const auto& ev : rec.Of("send")) seen.insert(ev.data);
      EXPECT_EQ(seen.size(), static_cast<size_t>(kCount + 1));
      EXPECT_TRUE(seen.count(Numbered(0, kSize)) && seen.count(Numbered(kCount, kSize)));
    }
  }
}

TEST(UdpServerSend, SizeRulesOfSendAndSendPackets) {
  CUdpServerRecorder rec;
  CUdpServer server(&rec);
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  CPythonPeer peer(std::string(kPyUdp) + R"PY(
s = udp4()
s.sendto(b'hi', ('127.0.0.1', int(sys.argv[1])))
while True:
    r = recv_or_none(s, 2)
    if r is None: break
    out(len(r[0]), r[0][:1].decode(), r[0][-1:].decode())
out('end')
)PY",
                   std::to_string(ListenPort(server)));
  ASSERT_TRUE(rec.WaitFor("receive"));
  CONNID id = rec.Last("receive").id;
  const std::string big(1433, 'm');
  const BYTE* p = reinterpret_cast<const BYTE*>(big.data());
  auto fails = [&](BOOL bResult, DWORD dwError) {
    EXPECT_FALSE(bResult);
    EXPECT_EQ(::GetLastError(), dwError);
  };

  EXPECT_TRUE(server.Send(id, p, 1432));
  fails(server.Send(id, p, 1433), ERROR_INVALID_PARAMETER);
  fails(server.Send(id, p, 0), ERROR_INVALID_PARAMETER);
  fails(server.Send(id, nullptr, 5), ERROR_INVALID_PARAMETER);
  fails(server.Send(id + 7777, p, 5), ERROR_OBJECT_NOT_FOUND);

  std::string head(1000, 'h'), tail(500, 't');
  WSABUF tooBig[] = {{1000, head.data()}, {500, tail.data()}};
  fails(server.SendPackets(id, tooBig, 2), ERROR_INCORRECT_SIZE);
  WSABUF exact[] = {{1000, head.data()}, {0, nullptr}, {432, tail.data()}};
  EXPECT_TRUE(server.SendPackets(id, exact, 3));
  WSABUF empty[] = {{0, head.data()}, {0, nullptr}};
  fails(server.SendPackets(id, empty, 2), ERROR_INCORRECT_SIZE);
  fails(server.SendPackets(id, nullptr, 1), ERROR_INVALID_PARAMETER);
  fails(server.SendPackets(id, exact, 0), ERROR_INVALID_PARAMETER);

  EXPECT_EQ(peer.ReadLine(), "1432 m m");
  EXPECT_EQ(peer.ReadLine(), "1432 h t");
  EXPECT_EQ(peer.ReadLine(), "end");
  EXPECT_EQ(rec.Count("send"), 2u);
}

// A send completion counts for the connection it was sent on. Here the connection closes while its
// send's completion still waits for the one worker, and the next datagram from the same address
// (read right after) makes a new connection: the old send must not fire OnSend there, nor take its
// bytes off the new connection's pending count.
TEST(UdpServerSend, CompletionOfAClosedConnectionsSendCountsNowhere) {
  CUdpServerRecorder rec;
  CUdpServer server(&rec);
  server.SetSendPolicy(SENDP_DIRECT);
  server.SetWorkerThreadCount(1);
  server.SetPostReceiveCount(1);
  rec.onReceive = [&](IUdpServer* pSender, CONNID id, const BYTE* pData, int iLength) {
    if (std::string(reinterpret_cast<const char*>(pData), iLength) != "one") return HR_OK;
    EXPECT_TRUE(pSender->Send(id, reinterpret_cast<const BYTE*>("reply"), 5));
    PauseMillis(300);  // the peer's second datagram is waiting by now
    ::SetLastError(ERROR_SUCCESS);
    return HR_ERROR;
  };
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  CPythonPeer peer(std::string(kPyUdp) + R"PY(
srv = ('127.0.0.1', int(sys.argv[1]))
s = udp4()
s.sendto(b'one', srv)
time.sleep(0.05)
s.sendto(b'two', srv)
got = []
while True:
    r = recv_or_none(s, 1.5)
    if r is None: break
    got.append('marker' if r[0] == MARKER else r[0].decode())
out(' '.join(got))
)PY",
                   std::to_string(ListenPort(server)));
  EXPECT_EQ(peer.ReadLine(), "reply marker");
  ASSERT_EQ(rec.Count("accept"), 2u);
  CONNID idNew = rec.Last("accept").id;
  EXPECT_EQ(rec.Last("receive").data, "two");
  EXPECT_EQ(rec.Count("send"), 0u);
  int iPending = -1;
  EXPECT_TRUE(server.GetPendingDataLength(idNew, iPending));
  EXPECT_EQ(iPending, 0);
}
