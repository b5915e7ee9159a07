// The UDP cast endpoint against python peers, multicast and broadcast only inside a private
// network namespace that each test makes (skipped with the reason where none can be made): group
// datagrams both ways with multicast loopback on and off over a veth pair, broadcast both ways,
// the close marker and empty datagrams as data, and the start checks of the cast addresses.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/udp_fixture.h"
#include "udp/UdpCast.h"

using namespace tw;
using namespace tw::test;

namespace {

// Inside the test's own namespace no one else binds ports, so fixed ones are safe there.
constexpr USHORT kGroupPort = 40001;
constexpr USHORT kBroadcastPort = 40002;

bool HasData(CUdpCastRecorder& rec, const std::string& data, TUdpEvent* pEvent = nullptr) {
  for (const auto& ev : rec.Of("receive"))
    if (ev.data == data) {
      if (pEvent != nullptr) *pEvent = ev;
      return true;
    }
  return false;
}

}  // namespace

// Over the veth pair a group datagram comes back to the sending host only through multicast
// loopback: with it on the cast receives its own datagrams (from its interface address and port),
// with it off only the peer's. The peer on the other end gets the cast's datagrams either way.
TEST(UdpCast, MulticastBothWaysWithLoopOnAndOff) {
  std::string why = EnterCastNamespace(true);
  if (!why.empty()) GTEST_SKIP() << why;
  for (BOOL bLoop : {TRUE, FALSE}) {
    SCOPED_TRACE(bLoop ? "loop on" : "loop off");
    CUdpCastRecorder rec;
    CUdpCast cast(&rec);
    cast.SetMultiCastLoop(bLoop);
    cast.SetMultiCastTtl(2);
    cast.SetReusePolicy(RAP_REUSE);
    ASSERT_TRUE(cast.Start("239.9.9.9", kGroupPort, TRUE, "10.9.0.1"))
        << cast.GetLastError() << " " << ::GetLastError();
    EXPECT_TRUE(cast.IsConnected());
    CPythonPeer peer(std::string(kPyUdp) + R"PY(
import struct
G, P = '239.9.9.9', int(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.IPPROTO_IP, 49, 0)  # IP_MULTICAST_ALL off: only the group joined on twb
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
    ASSERT_EQ(peer.ReadLine(), "ready");
    ASSERT_TRUE(cast.Send(reinterpret_cast<const BYTE*>("hello-group"), 11));
    EXPECT_EQ(peer.ReadLine(), "got hello-group 10.9.0.1 " + std::to_string(kGroupPort));
    ASSERT_TRUE(rec.WaitUntil([&] { return rec.CountLocked("receive") >= (bLoop ? 2u : 1u); }));
    PauseMillis(200);
    TUdpEvent ev;
    ASSERT_TRUE(HasData(rec, "from-python", &ev));
    EXPECT_EQ(ev.address, "10.9.0.2");
    EXPECT_EQ(ev.port, kGroupPort);
    EXPECT_EQ(HasData(rec, "hello-group", &ev), bLoop == TRUE);
    if (bLoop) {
      EXPECT_EQ(ev.address, "10.9.0.1");
      EXPECT_EQ(ev.port, kGroupPort);
    }
    EXPECT_TRUE(cast.Stop());
    EXPECT_EQ(rec.Last("close").op, SOP_CLOSE);
  }
}

// Broadcast to 255.255.255.255 on the port (an empty cast address), both ways; the close marker and
// an empty datagram from the peer are delivered as data, and the cast sends empty datagrams.
TEST(UdpCast, BroadcastBothWaysWithMarkerAndEmptyDatagramsAsData) {
  std::string why = EnterCastNamespace();
  if (!why.empty()) GTEST_SKIP() << why;
  CUdpCastRecorder rec;
  CUdpCast cast(&rec);
  cast.SetCastMode(CM_BROADCAST);
  cast.SetReusePolicy(RAP_REUSE);
  ASSERT_TRUE(cast.Start("", kBroadcastPort)) << cast.GetLastError() << " " << ::GetLastError();
  CPythonPeer peer(std::string(kPyUdp) + R"PY(
P = int(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.bind(('0.0.0.0', P))
out('ready')
got = []
while len(got) < 2:
    r = recv_or_none(s, 5)
    if r is None: break
    if r[0] in (b'', b'cast-hello'): got.append(r[0].decode() or 'empty')
out('got', *got)
for d in (b'py-hello', MARKER, b''): s.sendto(d, ('255.255.255.255', P))
time.sleep(1)
)PY",
                   std::to_string(kBroadcastPort));
  ASSERT_EQ(peer.ReadLine(), "ready");
  ASSERT_TRUE(cast.Send(reinterpret_cast<const BYTE*>("cast-hello"), 10));
  ASSERT_TRUE(cast.Send(reinterpret_cast<const BYTE*>(""), 0));
  EXPECT_EQ(peer.ReadLine(), "got cast-hello empty");
  ASSERT_TRUE(rec.WaitUntil([&] {
    size_t n = 0;
    for (const auto& kind : {"receive"}) n += rec.CountLocked(kind);
    return n >= 5;  // our own two, and the peer's three
  }));
  PauseMillis(200);
  TUdpEvent ev;
  ASSERT_TRUE(HasData(rec, "py-hello", &ev));
  EXPECT_EQ(ev.port, kBroadcastPort);
  EXPECT_TRUE(HasData(rec, UdpCloseMarker()));  // data for the cast: it does not close
  EXPECT_TRUE(HasData(rec, ""));
  EXPECT_EQ(rec.Count("close"), 0u);
  EXPECT_TRUE(cast.IsConnected());
  int iPending = -1;
  EXPECT_TRUE(cast.GetPendingDataLength(iPending));
  EXPECT_EQ(iPending, 0);
}

TEST(UdpCast, StartChecksTheCastAddresses) {
  struct Case {
    EnCastMode mode;
    LPCSTR remote, bind;
    DWORD error;
  };
  const Case cases[] = {
      {CM_BROADCAST, "", "::1", WSAEPROTONOSUPPORT},
      {CM_MULTICAST, "239.1.1.1", "::1", WSAEAFNOSUPPORT},
      {CM_MULTICAST, "ff02::1", "127.0.0.1", WSAEAFNOSUPPORT},
      {CM_MULTICAST, "239.1.1.1", "not an address", WSAEADDRNOTAVAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.remote) + " / " + c.bind);
    CUdpCastRecorder rec;
    CUdpCast cast(&rec);
    cast.SetCastMode(c.mode);
    EXPECT_FALSE(cast.Start(c.remote, 40100, TRUE, c.bind));
    EXPECT_EQ(cast.GetLastError(), SEC_SOCKET_CREATE);
    EXPECT_EQ(::GetLastError(), c.error);
    EXPECT_EQ(cast.GetState(), SS_STOPPED);
    EXPECT_EQ(rec.Count("close"), 0u);  // a failed start reports no close
  }
}
