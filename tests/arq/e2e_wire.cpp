// The reliable-UDP server and client against python socket peers on loopback: the handshake
// datagrams as they go on the wire and their pacing, segment data before the handshake and from a
// foreign conversation dropped, datagrams of the wrong sizes drawing the close marker, and a silent
// peer dropped once the handshake time-out has passed (by the server and by the client).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "arq/UdpArqClient.h"
#include "arq/UdpArqServer.h"
#include "support/udp_fixture.h"

using namespace tw;
using namespace tw::test;

namespace {

// Python helpers of the ARQ peers: handshakes (hs, unhs), data segments (push) and a reader that
// gives the next handshake or segment header, skipping what the test does not look at.
const char* const kPyArq = R"PY(
import struct
def hs(flag, mine, yours, magic=0xBB4F, cmd=1):
    return struct.pack('<HBBII', magic, cmd, flag, mine, yours)
def unhs(d):
    return struct.unpack('<HBBII', d) if len(d) == 12 else None
def push(conv, sn, data, una=0):
    return struct.pack('<IBBHIIII', conv, 81, 0, 128, 0, sn, una, len(data)) + data
def unseg(d):
    return struct.unpack('<IBBHIIII', d[:24]) if len(d) >= 24 else None
# Arrival times are the kernel's (SO_TIMESTAMPNS), so a peer that reads late still sees the gaps
# as they were on the wire. next_hs leaves the arrival time of what it returns in LAST_T.
SO_TIMESTAMPNS = getattr(socket, 'SO_TIMESTAMPNS', 35)
LAST_T = 0.0
def recv_stamped(s, seconds):
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    s.settimeout(seconds)
    try:
        d, anc, _, _ = s.recvmsg(70000, 1024)
    except socket.timeout:
        return None
    finally:
        s.settimeout(None)
    t = time.time()
    for level, kind, data in anc:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
            sec, nsec = struct.unpack('qq', data[:16])
            t = sec + nsec / 1e9
    return d, t
def next_hs(s, seconds=5):
    global LAST_T
    end = time.time() + seconds
    while time.time() < end:
        r = recv_stamped(s, max(0.01, end - time.time()))
        if r is None:
            return None
        LAST_T = r[1]
        if len(r[0]) == 12:
            return unhs(r[0])
        if r[0] == MARKER:
            return 'marker'
    return None
def wait_marker(s, seconds=5):
    end = time.time() + seconds
    while time.time() < end:
        r = recv_or_none(s, max(0.01, end - time.time()))
        if r is None:
            return False
        if r[0] == MARKER:
            return True
    return False
# Handshakes paced after an answer: gaps of 2, 4, 6, ... update intervals (60 ms each); a loaded
# machine only makes them longer.
def paced(times):
    gaps = [b - a for a, b in zip(times, times[1:])]
    bad = [g for i, g in enumerate(gaps) if g < 0.120 * (i + 1) - 0.030]
    return 'paced' if not bad else 'too early %r' % gaps
)PY";

// Holds a server and its recorder for tests that drive it from a scripted peer. Each test sets any
// server option first, then calls StartServer, then Peer with the port it returned.
class ArqWireTest : public ::testing::Test {
 protected:
  // The three pieces run as one Python program, in this order: kPyArq reads the socket module as
  // it loads but imports only struct, so kPyUdp has to come before it. The port reaches the script
  // as sys.argv[1].
  std::unique_ptr<CPythonPeer> Peer(const std::string& script, USHORT usPort) {
    return std::make_unique<CPythonPeer>(std::string(kPyUdp) + kPyArq + script, std::to_string(usPort));
  }
  // Binds to port 0 so that the system picks a free port, then asks the server which one it got.
  // The checks are EXPECT because ASSERT cannot be used in a function that returns a value; after
  // a failure the test goes on with whatever port holds, which starts as 0.
  USHORT StartServer() {
    EXPECT_TRUE(server.Start("127.0.0.1", 0)) << server.GetLastError() << " " << ::GetLastError();
    char szAddress[64];
    int iLen = sizeof(szAddress);
    USHORT port = 0;
    EXPECT_TRUE(server.GetListenAddress(szAddress, iLen, port));
    return port;
  }

  // Declared before the server, which takes its address: members are destroyed in reverse order,
  // so the recorder outlives the server that reports to it.
  CUdpServerRecorder rec;
  CUdpArqServer server{&rec};
};

}  // namespace

// Each side stamps segments with its own conversation number. The peer is A, so its data goes out
// as A and the server's acknowledgement comes back as B, the number learnt from the server's first
// handshake.
TEST_F(ArqWireTest, ServerHandshakeLayoutThenOnlyItsPeersSegments) {
  USHORT port = StartServer();
  auto peer = Peer(R"PY(
srv = ('127.0.0.1', int(sys.argv[1]))
s = udp4()
A = 0x0A0B0C0D
s.sendto(hs(0, A, 0), srv)
first = next_hs(s)
answer = next_hs(s)
B = first[3]
out('first', hex(first[0]), first[1], first[2], 'own' if B != 0 else 'zero', first[4])
out('answer', answer[2], 'same' if answer[3] == B else 'other', 'mine' if answer[4] == A else answer[4])
# Segment data before this side is established is dropped (the peer would resend it).
s.sendto(push(A, 0, b'early'), srv)
time.sleep(0.2)
s.sendto(hs(1, A, B), srv)   # the server is established and fires OnHandshake
h = next_hs(s)
while h is not None and h != 'marker' and h[2] != 1:
    h = next_hs(s)
out('established', h[2] if h not in (None, 'marker') else h)
s.sendto(hs(1, A, B), srv)   # confirms the server
# A segment of another conversation is dropped; the peer's own is delivered and acknowledged.
s.sendto(push(A + 1, 0, b'foreign'), srv)
time.sleep(0.2)
s.sendto(push(A, 0, b'hello'), srv)
end = time.time() + 5
ack = None
while time.time() < end and ack is None:
    r = recv_or_none(s, 1)
    if r is not None and len(r[0]) >= 24:
        seg = unseg(r[0])
        if seg[1] == 82:
            ack = seg
out('ack', 'server' if ack and ack[0] == B else repr(ack), ack[5] if ack else None)
)PY",
                   port);
  // The fields are magic, command, flag, the server's own number (random or not, it must not be
  // zero) and the peer's number, still 0 in this first handshake.
  EXPECT_EQ(peer->ReadLine(), "first 0xbb4f 1 0 own 0");
  // The second handshake keeps the server's number and now echoes A. Its flag stays 0 because the
  // peer has not yet sent a handshake with flag 1.
  EXPECT_EQ(peer->ReadLine(), "answer 0 same mine");
  EXPECT_EQ(peer->ReadLine(), "established 1");
  EXPECT_EQ(peer->ReadLine(), "ack server 0");
  // The acknowledgement reaching the peer does not prove that the event has been recorded here,
  // hence the wait.
  ASSERT_TRUE(rec.WaitFor("receive"));
  auto receives = rec.Of("receive");
  // The early, foreign and real segments all carry sequence number 0, so a wrongly accepted one
  // would show up here as an extra or different message.
  ASSERT_EQ(receives.size(), 1u);
  EXPECT_EQ(receives[0].data, "hello");
  EXPECT_EQ(rec.Count("handshake"), 1u);
  EXPECT_EQ(rec.Count("close"), 0u);
  EXPECT_EQ(server.GetConnectionCount(), 1u);
  // Send events are left out so that the check does not depend on how many there are or where they
  // fall; the remaining events must match exactly, in order.
  std::vector<std::string> kinds;
  for (const std::string& k : rec.Kinds(receives[0].id))
    if (k != "send") kinds.push_back(k);
  EXPECT_EQ(kinds, (std::vector<std::string>{"accept", "handshake", "receive"}));
}

// Sizes 11, 13 and 23 are neither a 12-byte handshake nor a segment of at least 24 bytes. Row 16
// starts like the marker but ends in a zero byte. The last three rows have the handshake's length
// with one field wrong each: flag, magic or command.
TEST_F(ArqWireTest, DatagramsOfTheWrongSizesDrawTheCloseMarker) {
  USHORT port = StartServer();
  // Each row comes from a new source, so it is a connection's first datagram. A datagram of 24
  // bytes or more is segment data (dropped before the handshake), never an error.
  auto peer = Peer(R"PY(
srv = ('127.0.0.1', int(sys.argv[1]))
rows = [('11', b'\x4f' * 11), ('13', b'\x4f' * 13), ('16', MARKER[:15] + b'\x00'), ('23', b'\x4f' * 23),
        ('flag2', hs(2, 7, 0)), ('magic', hs(0, 7, 0, magic=0xBB4E)), ('cmd2', hs(0, 7, 0, cmd=2))]
for name, d in rows:
    s = udp4()
    s.sendto(d, srv)
    out(name, 'marker' if wait_marker(s) else 'none')
s = udp4()
s.sendto(push(7, 0, b''), srv)
out('24', 'marker' if wait_marker(s, 0.5) else 'none')
)PY",
                   port);
  // The names must stay in the order of the script's rows, since each ReadLine takes the next line
  // the peer printed.
  for (const char* row : {"11", "13", "16", "23", "flag2", "magic", "cmd2"})
    EXPECT_EQ(peer->ReadLine(), std::string(row) + " marker");
  EXPECT_EQ(peer->ReadLine(), "24 none");
  ASSERT_TRUE(rec.WaitFor("close", 7));
  // A close counts only if it has both the receive operation and the invalid-data error, so all
  // seven bad rows must end for that same reason.
  size_t iInvalid = 0;
  for (const TUdpEvent& ev : rec.Of("close"))
    if (ev.op == SOP_RECEIVE && ev.error == static_cast<int>(ERROR_INVALID_DATA)) ++iInvalid;
  EXPECT_EQ(iInvalid, 7u);
  EXPECT_EQ(rec.Count("handshake"), 0u);
  EXPECT_EQ(rec.Count("receive"), 0u);
}

TEST_F(ArqWireTest, APeerRejectedAtAcceptGetsNoHandshake) {
  // Set before the server starts, so that the hook is in place for the first datagram.
  rec.onAccept = [](IUdpServer*, CONNID, const TSocketAddress*) { return HR_ERROR; };
  USHORT port = StartServer();
  auto peer = Peer(R"PY(
srv = ('127.0.0.1', int(sys.argv[1]))
s = udp4()
s.sendto(hs(0, 5, 0), srv)
got = []
while True:
    r = recv_or_none(s, 1)
    if r is None:
        break
    got.append('marker' if r[0] == MARKER else len(r[0]))
out('got', got)
)PY",
                   port);
  // The peer collects datagrams until a second passes in silence. A handshake would appear in the
  // list as 12, so a lone marker shows that none was sent.
  EXPECT_EQ(peer->ReadLine(), "got ['marker']");
  EXPECT_EQ(rec.Count("accept"), 1u);
  // A connection refused in OnAccept gets no OnClose, although the peer is sent the marker.
  EXPECT_EQ(rec.Count("close"), 0u);
  EXPECT_TRUE(rec.WaitUntil([&] { return server.GetConnectionCount() == 0; }));
}

TEST_F(ArqWireTest, ServerDropsAPeerThatNeverCompletesTheHandshake) {
  // Must come before StartServer, because the setters are refused once the component runs.
  server.SetHandshakeTimeout(1500);
  USHORT port = StartServer();
  // The script waits up to 5 s for each handshake, well over the 1.5 s time-out. Pacing is
  // measured from the second one, the answer, as the first is outside the series. With gaps of
  // 120, 240, 360 and 480 ms, resends fall about 0.12, 0.36, 0.72 and 1.2 s after the answer, so
  // six datagrams fit and asking for four leaves room for a slow machine.
  auto peer = Peer(R"PY(
srv = ('127.0.0.1', int(sys.argv[1]))
s = udp4()
s.sendto(hs(0, 99, 0), srv)
t0 = time.time()
times, layouts = [], set()
while True:
    h = next_hs(s, 5)
    if h is None or h == 'marker':
        break
    times.append(LAST_T)
    layouts.add((h[2], h[4]))
out('closed', 'marker' if h == 'marker' else 'none', 'late' if time.time() - t0 >= 1.4 else 'early')
out('layout', sorted(layouts))
out('pacing', paced(times[1:]), 'enough' if len(times) >= 4 else len(times))
)PY",
                   port);
  EXPECT_EQ(peer->ReadLine(), "closed marker late");
  // The pairs are flag and echoed number: 0 before the server has answered the peer, 99 after.
  // Flag 1 never appears, as the peer never moves past its first handshake.
  EXPECT_EQ(peer->ReadLine(), "layout [(0, 0), (0, 99)]");
  EXPECT_EQ(peer->ReadLine(), "pacing paced enough");
  ASSERT_TRUE(rec.WaitFor("close"));
  TUdpEvent close = rec.Last("close");
  // On the server this time-out is reported as an ordinary close with error 0, whereas the client
  // reports ERROR_TIMEOUT.
  EXPECT_EQ(close.op, SOP_CLOSE);
  EXPECT_EQ(close.error, 0);
  EXPECT_EQ(rec.Count("handshake"), 0u);
  // The connection leaves the table right after OnClose.
  EXPECT_TRUE(rec.WaitUntil([&] { return server.GetConnectionCount() == 0; }));
}

// Here the client speaks first, so its very first handshake opens the paced series and all arrival
// times are checked, unlike in the server's test.
TEST(ArqClientWire, ClientHandshakesThenGivesUpOnASilentServer) {
  CUdpClientRecorder rec;
  CUdpArqClient client(&rec);
  client.SetHandshakeTimeout(1500);
  CPythonPeer peer(std::string(kPyUdp) + kPyArq + R"PY(
s = udp4()
out(s.getsockname()[1])
times, convs, layouts = [], set(), set()
while True:
    h = next_hs(s, 5)
    if h is None or h == 'marker':
        break
    times.append(LAST_T)
    convs.add(h[3])
    layouts.add((hex(h[0]), h[1], h[2], h[4]))
out('closed', 'marker' if h == 'marker' else 'none')
out('layout', sorted(layouts), 'one-conv' if len(convs) == 1 and 0 not in convs else convs)
out('pacing', paced(times), 'enough' if len(times) >= 4 else len(times))
)PY");
  USHORT port = peer.Port();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(client.Start("127.0.0.1", port, FALSE));
  EXPECT_EQ(peer.ReadLine(), "closed marker");
  // The echoed number stays 0 because the peer never answers, and every resend carries the same
  // nonzero conversation number.
  EXPECT_EQ(peer.ReadLine(), "layout [('0xbb4f', 1, 0, 0)] one-conv");
  EXPECT_EQ(peer.ReadLine(), "pacing paced enough");
  ASSERT_TRUE(rec.WaitFor("close"));
  TUdpEvent close = rec.Last("close");
  EXPECT_EQ(close.op, SOP_CLOSE);
  EXPECT_EQ(close.error, static_cast<int>(ERROR_TIMEOUT));
  EXPECT_EQ(rec.Count("handshake"), 0u);
  // OnConnect comes with the start and does not wait for the handshake, so it is seen even though
  // OnHandshake never fires.
  EXPECT_EQ(rec.Count("connect"), 1u);
  // The close event can be recorded before the client has fully stopped, so the query below waits
  // for that.
  EXPECT_TRUE(client.Wait(5000));
  int iCount = 0;
  // With no session left the call fails and sets the count to -1, which keeps it distinct from an
  // empty queue.
  EXPECT_FALSE(client.GetWaitingSendMessageCount(iCount));
  EXPECT_EQ(iCount, -1);
}

// The mirror of the server's test: the script plays the server with number B, learns the client's
// A from its first handshake, and sends flag 1 twice, once to establish the client and once to
// confirm it.
TEST(ArqClientWire, ClientAnswersAPythonServerAndTakesOnlyItsSegments) {
  CUdpClientRecorder rec;
  CUdpArqClient client(&rec);
  CPythonPeer peer(std::string(kPyUdp) + kPyArq + R"PY(
s = udp4()
out(s.getsockname()[1])
r = None
while True:
    r = s.recvfrom(70000)
    if len(r[0]) == 12:
        break
cli = r[1]
A = unhs(r[0])[3]
B = 0x51525354
s.sendto(hs(0, B, 0), cli)
h = next_hs(s)
out('learnt', 'mine' if h[4] == B else h[4], h[2])
s.sendto(hs(1, B, A), cli)    # the client is established
s.sendto(hs(1, B, A), cli)    # and confirmed
s.sendto(push(B + 1, 0, b'foreign'), cli)
time.sleep(0.2)
s.sendto(push(B, 0, b'from python'), cli)
end = time.time() + 5
ack = None
while time.time() < end and ack is None:
    r = recv_or_none(s, 1)
    if r is not None and len(r[0]) >= 24 and unseg(r[0])[1] == 82:
        ack = unseg(r[0])
out('ack', 'client' if ack and ack[0] == A else repr(ack))
)PY");
  USHORT port = peer.Port();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(client.Start("127.0.0.1", port, FALSE));
  // The client's next handshake echoes B, still with flag 0, since the script has sent only flag 0
  // so far.
  EXPECT_EQ(peer.ReadLine(), "learnt mine 0");
  // The acknowledgement carries A, the client's own number, although the data it answers was sent
  // under B.
  EXPECT_EQ(peer.ReadLine(), "ack client");
  ASSERT_TRUE(rec.WaitFor("receive"));
  auto receives = rec.Of("receive");
  // The foreign segment under B + 1 was sent first and has the same sequence number 0, so exactly
  // one message means it was dropped by its conversation number.
  ASSERT_EQ(receives.size(), 1u);
  EXPECT_EQ(receives[0].data, "from python");
  EXPECT_EQ(rec.Count("handshake"), 1u);
  EXPECT_EQ(rec.Count("close"), 0u);
}
