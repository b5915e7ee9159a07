// The UDP node against python peers: unicast both ways with the sender's address and port, empty
// datagrams (also those read right after a completion), oversize datagrams reported through
// OnError, the send and start rules, and multicast (loopback on and off) and broadcast inside a
// private network namespace made by the test.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/udp_fixture.h"
#include "udp/UdpNode.h"

using namespace tw;
using namespace tw::test;

namespace {

// Tests that start on port 0 let the system choose a port, and this reads the choice back so it
// can be handed to the python peer as an argument. The check inside is not fatal: if the call
// fails, the test goes on and is marked failed.
USHORT LocalPort(CUdpNode& node, std::string* pAddress = nullptr) {
  char szAddress[64];
  int iLen = sizeof(szAddress);
  USHORT port = 0;
  EXPECT_TRUE(node.GetLocalAddress(szAddress, iLen, port));
  if (pAddress != nullptr) *pAddress = szAddress;
  return port;
}

// Counts exact matches, each comparison adding 0 or 1, so a test can tell one delivery from a
// duplicate or from none.
size_t CountData(CUdpNodeRecorder& rec, const std::string& kind, const std::string& data) {
  size_t n = 0;
  for (const auto& ev : rec.Of(kind)) n += ev.data == data;
  return n;
}

// The node and its peer must both bind the same port, because a group or broadcast datagram
// reaches only sockets bound to its destination port. That rules out a port chosen by the system
// for each side.
constexpr USHORT kGroupPort = 40011;
constexpr USHORT kBroadcastPort = 40012;

}  // namespace

TEST(UdpNode, UnicastBothWaysWithTheSendersAddressAndEmptyDatagrams) {
  CUdpNodeRecorder rec;
  CUdpNode node(&rec);
  // With one worker and one posted receive, the burst of datagrams below outruns the posted
  // receive, so the reads that follow a completion are exercised too.
  node.SetWorkerThreadCount(1);
  node.SetPostReceiveCount(1);
  // Set before the start so that no datagram can arrive without it. The reply goes to the address
  // and port in the event, so the peer only gets "hi-back" if both were reported correctly. Only
  // "hi" is answered, which keeps the reply the last send checked below.
  rec.onReceive = [&](IUdpNode* pSender, const TUdpEvent& ev) {
    if (ev.data == "hi") pSender->Send(ev.address.c_str(), ev.port, reinterpret_cast<const BYTE*>("hi-back"), 7);
  };
  ASSERT_TRUE(node.Start("127.0.0.1", 0));
  EXPECT_EQ(node.GetCastMode(), CM_UNICAST);
  CPythonPeer peer(std::string(kPyUdp) + R"PY(
node = ('127.0.0.1', int(sys.argv[1]))
s = udp4()
out(s.getsockname()[1])
s.sendto(b'hi', node)
r = recv_or_none(s, 5)
out('got', r[0].decode() if r else None)
for i in range(20): s.sendto(b'', node)
s.sendto(b'last', node)
time.sleep(0.5)
)PY",
                   std::to_string(LocalPort(node)));
  // The script's first output line is its port; taking it here leaves "got hi-back" as the next
  // line.
  USHORT usPeer = peer.Port();
  EXPECT_EQ(peer.ReadLine(), "got hi-back");
  // 22 is "hi", the 20 empty datagrams and "last". The peer sends the others only after its wait
  // for the reply, so "hi" is the first event.
  ASSERT_TRUE(rec.WaitUntil([&] { return rec.CountLocked("receive") >= 22; }));
  TUdpEvent first = rec.Of("receive").front();
  EXPECT_EQ(first.data, "hi");
  EXPECT_EQ(first.address, "127.0.0.1");
  EXPECT_EQ(first.port, usPeer);
  size_t empties = 0;
  for (const auto& ev : rec.Of("receive")) empties += ev.data.empty() && ev.error == 0;
  EXPECT_EQ(empties, 20u);
  ASSERT_TRUE(rec.WaitFor("send"));
  TUdpEvent send = rec.Last("send");
  EXPECT_EQ(send.data, "hi-back");
  EXPECT_EQ(send.address, "127.0.0.1");
  EXPECT_EQ(send.port, usPeer);
  EXPECT_TRUE(node.Stop());
  EXPECT_EQ(rec.Count("shutdown"), 1u);
}

// A datagram larger than the buffer reaches OnError (SOP_RECEIVE, WSAEMSGSIZE, its sender, the
// buffer's bytes and size), whether the posted receive or a read after a completion met it, and
// the node goes on.
TEST(UdpNode, OversizeDatagramsGoToOnError) {
  CUdpNodeRecorder rec;
  CUdpNode node(&rec);
  node.SetMaxDatagramSize(100);
  node.SetWorkerThreadCount(1);
  node.SetPostReceiveCount(1);
  ASSERT_TRUE(node.Start("127.0.0.1", 0));
  // The single 'z' datagram meets the posted receive on an idle node. After 0.3 s the five 'y'
  // datagrams and "ok" come back to back, so some can be met by reads after a completion.
  CPythonPeer peer(std::string(kPyUdp) + R"PY(
node = ('127.0.0.1', int(sys.argv[1]))
s = udp4()
out(s.getsockname()[1])
s.sendto(b'z' * 300, node)
time.sleep(0.3)
for i in range(5): s.sendto(b'y' * 300, node)
s.sendto(b'ok', node)
time.sleep(0.5)
)PY",
                   std::to_string(LocalPort(node)));
  USHORT usPeer = peer.Port();
  // Six errors are one 'z' and five 'y' datagrams; only "ok" fits into 100 bytes and counts as a
  // receive.
  ASSERT_TRUE(rec.WaitUntil([&] { return rec.CountLocked("error") >= 6 && rec.CountLocked("receive") >= 1; }));
  for (const auto& ev : rec.Of("error")) {
    EXPECT_EQ(ev.op, SOP_RECEIVE);
    EXPECT_EQ(ev.error, WSAEMSGSIZE);
    EXPECT_EQ(ev.address, "127.0.0.1");
    EXPECT_EQ(ev.port, usPeer);
    EXPECT_EQ(ev.data.size(), 100u);
  }
  EXPECT_EQ(rec.Of("error").front().data, std::string(100, 'z'));
  EXPECT_EQ(rec.Last("receive").data, "ok");
}

TEST(UdpNode, SendRules) {
  CUdpNodeRecorder rec;
  CUdpNode node(&rec);
  const BYTE* p = reinterpret_cast<const BYTE*>("data");
  // The call under test runs as the argument, so its last error is still in place when the body
  // reads it. Put no other call that may set the last error in between.
  auto fails = [&](BOOL bResult, DWORD dwError) {
    EXPECT_FALSE(bResult);
    EXPECT_EQ(::GetLastError(), dwError);
  };
  fails(node.Send("127.0.0.1", 9, p, 4), ERROR_INVALID_STATE);
  ASSERT_TRUE(node.Start("127.0.0.1", 0));
  CPythonPeer peer(std::string(kPyUdp) + R"PY(
s = udp4()
out(s.getsockname()[1])
while True:
    r = recv_or_none(s, 2)
    if r is None: break
    out('got', len(r[0]), r[0].decode())
out('end')
)PY");
  USHORT usPeer = peer.Port();
  // The two cast calls refuse a unicast node with different error codes, so a caller can't test
  // for just one of them.
  fails(node.SendCast(p, 4), ERROR_INVALID_OPERATION);
  WSABUF bufs[] = {{4, const_cast<char*>("data")}};
  fails(node.SendCastPackets(bufs, 1), ERROR_INCORRECT_ADDRESS);
  fails(node.Send("::1", usPeer, p, 4), WSAEAFNOSUPPORT);
  fails(node.Send("127.0.0.1", usPeer, nullptr, 4), ERROR_INVALID_PARAMETER);
  const std::string big(1433, 'b');
  fails(node.Send("127.0.0.1", usPeer, reinterpret_cast<const BYTE*>(big.data()), 1433), ERROR_INVALID_PARAMETER);
  // Buffers that add up to zero bytes are refused here, whereas Send with length 0 below sends an
  // empty datagram.
  WSABUF empty[] = {{0, nullptr}, {0, const_cast<char*>("x")}};
  fails(node.SendPackets("127.0.0.1", usPeer, empty, 2), ERROR_INCORRECT_SIZE);
  fails(node.SendPackets("127.0.0.1", usPeer, nullptr, 1), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(node.Send("127.0.0.1", usPeer, p, 0));  // an empty datagram
  // The lengths 2 + 0 + 2 make one datagram of 4 bytes, "abcd"; a null pointer is accepted where
  // its length is 0. The host may also be a name.
  WSABUF joined[] = {{2, const_cast<char*>("ab")}, {0, nullptr}, {2, const_cast<char*>("cd")}};
  EXPECT_TRUE(node.SendPackets("localhost", usPeer, joined, 3));
  EXPECT_EQ(peer.ReadLine(), "got 0 ");
  EXPECT_EQ(peer.ReadLine(), "got 4 abcd");
  // The peer prints this after 2 s without a datagram, so its coming straight after the two good
  // sends proves that no refused call put anything on the wire.
  EXPECT_EQ(peer.ReadLine(), "end");
  int iPending = -1;
  EXPECT_TRUE(node.GetPendingDataLength(iPending));
  EXPECT_EQ(iPending, 0);
  EXPECT_EQ(rec.Count("send"), 2u);
}

TEST(UdpNode, StartRules) {
  {
    // No group: a multicast start fails, and the stop that cleans up fires OnShutdown.
    CUdpNodeRecorder rec;
    CUdpNode node(&rec);
    EXPECT_FALSE(node.Start("", 0, CM_MULTICAST, ""));
    EXPECT_EQ(node.GetLastError(), SEC_SOCKET_CREATE);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(WSAEADDRNOTAVAIL));
    EXPECT_EQ(rec.Count("shutdown"), 1u);
  }
  {
    // An empty bind address is the IPv4 wildcard; a refused second start leaves the mode alone.
    CUdpNodeRecorder rec;
    CUdpNode node(&rec);
    ASSERT_TRUE(node.Start(nullptr, 0, CM_UNICAST));
    std::string address;
    USHORT port = LocalPort(node, &address);
    EXPECT_EQ(address, "0.0.0.0");
    EXPECT_NE(port, 0);
    EXPECT_FALSE(node.Start(nullptr, 0, CM_BROADCAST));
    EXPECT_EQ(node.GetLastError(), SEC_ILLEGAL_STATE);
    EXPECT_EQ(node.GetCastMode(), CM_UNICAST);

    // A port in use: the bind step fails, and its stop fires OnShutdown once.
    CUdpNodeRecorder rec2;
    // The first node is still running in this scope and holds the port, which is what makes this
    // bind fail.
    CUdpNode node2(&rec2);
    EXPECT_FALSE(node2.Start("0.0.0.0", port));
    EXPECT_EQ(node2.GetLastError(), SEC_SOCKET_BIND);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(WSAEADDRINUSE));
    EXPECT_EQ(rec2.Count("shutdown"), 1u);
  }
  {
    CUdpNodeRecorder rec;
    CUdpNode node(&rec);
    // The listener refuses the socket and sets its own error code; the 5 must still be the last
    // error after the failed start has cleaned up.
    rec.onPrepareListen = [](IUdpNode*, SOCKET) {
      ::SetLastError(5);
      return HR_ERROR;
    };
    EXPECT_FALSE(node.Start("127.0.0.1", 0));
    EXPECT_EQ(node.GetLastError(), SEC_SOCKET_PREPARE);
    EXPECT_EQ(::GetLastError(), 5u);
  }
}

TEST(UdpNode, MulticastWithLoopOnAndOffAndBroadcast) {
  std::string why = EnterCastNamespace(true);
  if (!why.empty()) GTEST_SKIP() << why;
  for (BOOL bLoop : {TRUE, FALSE}) {
    SCOPED_TRACE(bLoop ? "loop on" : "loop off");
    CUdpNodeRecorder rec;
    CUdpNode node(&rec);
    node.SetMultiCastLoop(bLoop);
    // The peer binds the same port in the same namespace, and Linux allows that only if both
    // sockets ask for address reuse.
    node.SetReusePolicy(RAP_REUSE);
    ASSERT_TRUE(node.Start("10.9.0.1", kGroupPort, CM_MULTICAST, "239.7.7.7")) << node.GetLastError();
    char szAddress[64];
    int iLen = sizeof(szAddress);
    USHORT usPort = 0;
    ASSERT_TRUE(node.GetCastAddress(szAddress, iLen, usPort));
    EXPECT_STREQ(szAddress, "239.7.7.7");
    EXPECT_EQ(usPort, kGroupPort);
    CPythonPeer peer(std::string(kPyUdp) + R"PY(
import struct
G, P = '239.7.7.7', int(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.IPPROTO_IP, 49, 0)  # IP_MULTICAST_ALL off
s.bind(('0.0.0.0', P))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, struct.pack('4s4s', socket.inet_aton(G), socket.inet_aton('10.9.0.2')))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton('10.9.0.2'))
out('ready')
r = recv_or_none(s, 5)
out('got', r[0].decode() if r else None, r[1][0] if r else None, r[1][1] if r else None)
s.sendto(b'from-python', (G, P))
time.sleep(1)
)PY",
                     std::to_string(kGroupPort));
    // The peer prints this after joining the group; a datagram sent earlier could be lost.
    ASSERT_EQ(peer.ReadLine(), "ready");
    ASSERT_TRUE(node.SendCast(reinterpret_cast<const BYTE*>("node-cast"), 9));
    EXPECT_EQ(peer.ReadLine(), "got node-cast 10.9.0.1 " + std::to_string(kGroupPort));
    ASSERT_TRUE(rec.WaitUntil([&] { return rec.CountLocked("receive") >= (bLoop ? 2u : 1u); }));
    // Leaves time for a datagram that should not come, such as a looped one with loopback off, so
    // the exact counts below mean something.
    PauseMillis(200);
    EXPECT_EQ(CountData(rec, "receive", "from-python"), 1u);
    EXPECT_EQ(CountData(rec, "receive", "node-cast"), bLoop ? 1u : 0u);
    for (const auto& ev : rec.Of("receive")) {
      EXPECT_EQ(ev.address, ev.data == "from-python" ? "10.9.0.2" : "10.9.0.1");
      EXPECT_EQ(ev.port, kGroupPort);
    }
  }

  CUdpNodeRecorder rec;
  CUdpNode node(&rec);
  node.SetReusePolicy(RAP_REUSE);
  ASSERT_TRUE(node.Start("", kBroadcastPort, CM_BROADCAST, nullptr)) << node.GetLastError();
  char szAddress[64];
  int iLen = sizeof(szAddress);
  USHORT usPort = 0;
  ASSERT_TRUE(node.GetCastAddress(szAddress, iLen, usPort));
  EXPECT_STREQ(szAddress, "255.255.255.255");
  CPythonPeer peer(std::string(kPyUdp) + R"PY(
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.bind(('0.0.0.0', int(sys.argv[1])))
out('ready')
r = recv_or_none(s, 5)
out('got', r[0].decode() if r else None)
s.sendto(b'py-broadcast', ('255.255.255.255', int(sys.argv[1])))
time.sleep(1)
)PY",
                   std::to_string(kBroadcastPort));
  ASSERT_EQ(peer.ReadLine(), "ready");
  WSABUF bufs[] = {{4, const_cast<char*>("node")}, {6, const_cast<char*>("-bcast")}};
  ASSERT_TRUE(node.SendCastPackets(bufs, 2));
  EXPECT_EQ(peer.ReadLine(), "got node-bcast");
  // Two receives are the node's own broadcast, which comes back to it, and the peer's.
  ASSERT_TRUE(rec.WaitUntil([&] {
    size_t n = 0;
    for (const auto& kind : {"receive"}) n += rec.CountLocked(kind);
    return n >= 2;
  }));
  PauseMillis(200);
  EXPECT_EQ(CountData(rec, "receive", "py-broadcast"), 1u);
}
