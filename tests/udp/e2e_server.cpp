// The UDP server against python socket peers on loopback: peers becoming connections, the close
// marker and the empty probe on the wire, heartbeat detection, the connection table's limit,
// oversize datagrams and failed receives, listener results, and the connection services.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/udp_fixture.h"
#include "udp/UdpServer.h"

using namespace tw;
using namespace tw::test;

namespace {

// Holds one recorder and one server for each test, which sets options and listener callbacks
// first, then calls Start and then Peer. Start fills port and Peer hands that port to the python
// script, so a peer made before the server listens would aim at port 0.
class UdpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { server = std::make_unique<CUdpServer>(&rec); }
  // Destroys the server while the recorder it reports to still exists, so events fired on the way
  // down have a live listener.
  void TearDown() override { server.reset(); }

  // Port 0 lets the system choose a free port, so tests don't collide. GetListenAddress then reads
  // back the real one for the peers.
  void Start(LPCSTR lpszAddress = "127.0.0.1") {
    ASSERT_TRUE(server->Start(lpszAddress, 0)) << server->GetLastError() << " " << ::GetLastError();
    char szAddress[64];
    int iLen = sizeof(szAddress);
    ASSERT_TRUE(server->GetListenAddress(szAddress, iLen, port));
  }
  // The text of kPyUdp goes in front of the script, and the listen port becomes sys.argv[1].
  // Anything else a script needs has to be pasted into its text, as the burst count is in the
  // oversize test.
  std::unique_ptr<CPythonPeer> Peer(const std::string& script) {
    return std::make_unique<CPythonPeer>(std::string(kPyUdp) + script, std::to_string(port));
  }
  // The connection of the peer whose port is given.
  CONNID ConnectionOf(USHORT usPeerPort) {
    // Searches only accepts already recorded, so wait for the accept or a later event first. The
    // first match wins, and 0 means that no connection was found.
    for (const auto& ev : rec.Of("accept"))
      if (ev.port == usPeerPort) return ev.id;
    return 0;
  }

  // Must stay declared before server: members are destroyed in reverse order, and the server holds
  // a pointer to the recorder.
  CUdpServerRecorder rec;
  std::unique_ptr<CUdpServer> server;
  USHORT port = 0;
};

// The braces hold two iterators, which can't convert to std::string, so the vector's range
// constructor runs and copies each name into a string that can be compared with the result of
// Kinds.
std::vector<std::string> Strings(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

}  // namespace

TEST_F(UdpServerTest, FirstDatagramMakesTheConnectionProbesAreAnsweredAndTheMarkerCloses) {
  Start();
  auto peer = Peer(R"PY(
srv = ('127.0.0.1', int(sys.argv[1]))
s = udp4()
out('port', s.getsockname()[1])
s.sendto(b'hello', srv)
time.sleep(0.2)  # datagrams of different posted receives may be handled in any order
s.sendto(b'', srv)
r = recv_or_none(s, 5)
out('probe', 'answered' if r is not None and r[0] == b'' else repr(r))
s.sendto(MARKER + b'x', srv)
time.sleep(0.2)
s.sendto(MARKER, srv)
r = recv_or_none(s, 0.5)
out('after-marker', 'silent' if r is None else repr(r[0]))
)PY");
  std::string portLine = peer->ReadLine();
  // rfind with start position 0 can match only at the beginning, so this is a prefix test. It
  // guards the substr(5) below, which skips the five characters of "port ".
  ASSERT_EQ(portLine.rfind("port ", 0), 0u) << portLine;
  USHORT usPeer = static_cast<USHORT>(std::stoi(portLine.substr(5)));
  EXPECT_EQ(peer->ReadLine(), "probe answered");
  ASSERT_TRUE(rec.WaitFor("close"));
  EXPECT_EQ(peer->ReadLine(), "after-marker silent");

  CONNID id = ConnectionOf(usPeer);
  ASSERT_NE(id, 0u);
  // Four datagrams arrive but only two receives are recorded: the empty probe is answered without
  // reaching OnReceive, and the exact marker shows up as the close.
  EXPECT_EQ(rec.Kinds(id), Strings({"accept", "handshake", "receive", "receive", "close"}));
  auto receives = rec.Of("receive");
  ASSERT_EQ(receives.size(), 2u);
  EXPECT_EQ(receives[0].data, "hello");
  // The marker with one byte more is data.
  EXPECT_EQ(receives[1].data, UdpCloseMarker() + "x");
  // A close asked for by the peer is reported as an orderly one: operation SOP_CLOSE and error 0.
  TUdpEvent close = rec.Last("close");
  EXPECT_EQ(close.op, SOP_CLOSE);
  EXPECT_EQ(close.error, 0);
  EXPECT_EQ(server->GetConnectionCount(), 0u);
}

TEST_F(UdpServerTest, ProbesAndMarkersOfNewPeers) {
  Start();
  // A first probe makes a connection and is answered; a first marker makes one that closes at
  // once, without a marker back.
  auto peer = Peer(R"PY(
srv = ('127.0.0.1', int(sys.argv[1]))
p, m = udp4(), udp4()
p.sendto(b'', srv)
r = recv_or_none(p, 5)
out('probe', 'answered' if r is not None and r[0] == b'' else repr(r))
m.sendto(MARKER, srv)
r = recv_or_none(m, 0.5)
out('marker', 'silent' if r is None else repr(r[0]))
)PY");
  EXPECT_EQ(peer->ReadLine(), "probe answered");
  EXPECT_EQ(peer->ReadLine(), "marker silent");
  // The close is the last event expected here, so waiting for it makes the exact counts below
  // meaningful.
  ASSERT_TRUE(rec.WaitFor("close"));
  EXPECT_EQ(rec.Count("accept"), 2u);
  EXPECT_EQ(rec.Count("handshake"), 2u);
  EXPECT_EQ(rec.Count("receive"), 0u);
  EXPECT_EQ(rec.Count("close"), 1u);
  // Two connections were accepted and the marker closed its own, so the one left is the prober's.
  EXPECT_EQ(server->GetConnectionCount(), 1u);
}

TEST_F(UdpServerTest, ListenerResultsOfNewConnections) {
  // One row gives the listener's three answers, the error set before OnReceive returns, and the
  // expected events. A closeError of -1 means that no close event is expected, because the
  // connection was refused before it was fully set up.
  struct Case {
    const char* name;
    EnHandleResult accept, handshake, receive;
    DWORD receiveError;
    std::vector<std::string> kinds;
    int closeError;
  };
  // The last two rows differ only in the thread's last error: 13 is passed on to OnClose as it is,
  // while 0 with HR_ERROR is reported as ERROR_CANCELLED.
  const Case cases[] = {
      {"accept refused", HR_ERROR, HR_OK, HR_OK, 0, Strings({"accept"}), -1},
      {"handshake refused", HR_OK, HR_ERROR, HR_OK, 0, Strings({"accept", "handshake"}), -1},
      {"receive error 13", HR_OK, HR_OK, HR_ERROR, 13, Strings({"accept", "handshake", "receive", "close"}), 13},
      {"receive error unset", HR_OK, HR_OK, HR_ERROR, 0, Strings({"accept", "handshake", "receive", "close"}),
       static_cast<int>(ERROR_CANCELLED)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a recorder and server of its own, so counts and connection ids start afresh.
    // The fixture's server is never started in this test.
    CUdpServerRecorder local;
    CUdpServer udp(&local);
    local.onAccept = [&](IUdpServer*, CONNID, const TSocketAddress*) { return c.accept; };
    local.onHandshake = [&](IUdpServer*, CONNID) { return c.handshake; };
    // The error travels through the thread's last-error value, so it is set right before the
    // result is returned.
    local.onReceive = [&](IUdpServer*, CONNID, const BYTE*, int) {
      ::SetLastError(c.receiveError);
      return c.receive;
    };
    ASSERT_TRUE(udp.Start("127.0.0.1", 0));
    char szAddress[64];
    int iLen = sizeof(szAddress);
    // Writes into the fixture's port, which makes the Peer call below reach this row's server.
    ASSERT_TRUE(udp.GetListenAddress(szAddress, iLen, port));
    auto peer = Peer(R"PY(
srv = ('127.0.0.1', int(sys.argv[1]))
s = udp4()
s.sendto(b'data', srv)
r = recv_or_none(s, 5)
out('got', 'marker' if r is not None and r[0] == MARKER else repr(r))
)PY");
    // The peer is sent the marker in all four rows, also where the listener refused it and no
    // OnClose follows.
    EXPECT_EQ(peer->ReadLine(), "got marker");
    if (c.closeError >= 0) {
      ASSERT_TRUE(local.WaitFor("close"));
    }
    // Gives an event that should not happen, such as a close after a refused accept, time to be
    // recorded before the exact comparison.
    PauseMillis(100);
    // The accept is recorded even when the listener refuses it, so the id is available in every
    // row.
    CONNID id = local.Last("accept").id;
    EXPECT_EQ(local.Kinds(id), c.kinds);
    if (c.closeError >= 0) {
      EXPECT_EQ(local.Last("close").op, SOP_RECEIVE);
      EXPECT_EQ(local.Last("close").error, c.closeError);
    }
    EXPECT_EQ(udp.GetConnectionCount(), 0u);
  }
}

TEST_F(UdpServerTest, StopSendsTheMarkerToEveryPeer) {
  Start();
  auto peer = Peer(R"PY(
srv = ('127.0.0.1', int(sys.argv[1]))
socks = [udp4() for _ in range(3)]
for s in socks: s.sendto(b'x', srv)
out('sent')
n = 0
for s in socks:
    r = recv_or_none(s, 10)
    n += r is not None and r[0] == MARKER
out('markers', n)
)PY");
  EXPECT_EQ(peer->ReadLine(), "sent");
  // Waiting for all three receives ensures that three connections exist before the stop; a
  // datagram still unread would leave its peer without a marker.
  ASSERT_TRUE(rec.WaitFor("receive", 3));
  EXPECT_TRUE(server->Stop());
  EXPECT_EQ(peer->ReadLine(), "markers 3");
  EXPECT_EQ(rec.Count("close"), 3u);
  EXPECT_EQ(rec.Count("shutdown"), 1u);
  // The shutdown has to be the last event, after all three closes.
  EXPECT_EQ(rec.Events().back().kind, "shutdown");
  EXPECT_EQ(server->GetState(), SS_STOPPED);
}

// A silent peer is dropped after its attempts; one that keeps probing stays, also while the
// server is busy with a flood from a third peer, which makes the server read almost everything
// with the immediate reads after each completion.
TEST_F(UdpServerTest, DetectionDropsTheSilentPeerAndKeepsTheProberDuringAFlood) {
  server->SetDetectAttempts(3);
  server->SetDetectInterval(1000);
  server->SetWorkerThreadCount(1);
  server->SetPostReceiveCount(1);
  // Keeps the flood's datagrams out of the event list. The receiveCount counter still runs and is
  // checked at the end.
  rec.logReceives = false;
  Start();
  auto peer = Peer(R"PY(
srv = ('127.0.0.1', int(sys.argv[1]))
a, b, c = udp4(), udp4(), udp4()
out('ports', a.getsockname()[1], b.getsockname()[1], c.getsockname()[1])
a.sendto(b'a', srv); b.sendto(b'b', srv); c.sendto(b'c', srv)
b.setblocking(False)
t0 = time.time(); replies = 0; markers = 0; nextprobe = t0 + 0.3; payload = b'f' * 200
while time.time() - t0 < 7:
    for i in range(40): c.sendto(payload, srv)
    if time.time() >= nextprobe:
        b.sendto(b'', srv); nextprobe += 0.3
    try:
        while True:
            d, _ = b.recvfrom(100)
            if d == b'': replies += 1
            elif d == MARKER: markers += 1
    except BlockingIOError: pass
    time.sleep(0.001)
r = recv_or_none(a, 0.1)
out('a', 'silent' if r is None else repr(r[0]))
out('b', replies > 10, markers)
)PY");
  std::string ports = peer->ReadLine();
  ASSERT_EQ(ports.rfind("ports ", 0), 0u) << ports;
  USHORT usA = 0, usB = 0, usC = 0;
  ASSERT_EQ(std::sscanf(ports.c_str(), "ports %hu %hu %hu", &usA, &usB, &usC), 3);
  ASSERT_TRUE(rec.WaitFor("accept", 3));
  auto accepted = std::chrono::steady_clock::now();
  // The ids are looked up by port, so the test doesn't depend on the order in which the three
  // first datagrams were handled.
  CONNID idA = ConnectionOf(usA), idB = ConnectionOf(usB), idC = ConnectionOf(usC);

  ASSERT_TRUE(rec.WaitForConnection("close", idA, 9000));
  // The clock started only after the wait for the accepts returned, and the first tick may fall
  // soon after the datagram. Three full intervals, 3000 ms, are then the least to expect, and the
  // lower bound gives 100 ms of slack.
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - accepted);
  // Four ticks of 1000 ms after its only datagram (the machine may be loaded: generous on top).
  EXPECT_GE(elapsed.count(), 2900);
  EXPECT_LE(elapsed.count(), 6000);
  TUdpEvent closeA = rec.Last("close");
  EXPECT_EQ(closeA.op, SOP_CLOSE);
  EXPECT_EQ(closeA.error, 0);

  // The script prints this line only after its loop of 7 seconds, hence the long timeout.
  EXPECT_EQ(peer->ReadLine(15000), "a silent");  // a timed-out peer gets no marker
  EXPECT_EQ(peer->ReadLine(), "b True 0");
  // B stays through its empty probes and C through its data alone, so either kind of datagram
  // counts as a sign of life.
  auto kindsB = rec.Kinds(idB), kindsC = rec.Kinds(idC);
  EXPECT_EQ(std::count(kindsB.begin(), kindsB.end(), "close"), 0);
  EXPECT_EQ(std::count(kindsC.begin(), kindsC.end(), "close"), 0);
  // Shows that the flood really reached the server; without it the test would pass under light
  // load and prove little.
  EXPECT_GT(rec.receiveCount.load(), 1000u);
}

TEST_F(UdpServerTest, FullTableAnswersNewPeersWithTheMarker) {
  // With a limit of 1, the first peer fills the table and the second finds no room.
  server->SetMaxConnectionCount(1);
  Start();
  auto peer = Peer(R"PY(
srv = ('127.0.0.1', int(sys.argv[1]))
a, b = udp4(), udp4()
a.sendto(b'a', srv)
time.sleep(0.3)
b.sendto(b'b', srv)
r = recv_or_none(b, 5)
out('b', 'marker' if r is not None and r[0] == MARKER else repr(r))
a.sendto(b'a2', srv)
out('done')
)PY");
  // The marker is the only answer b gets: no accept is recorded for it, as the count below checks.
  EXPECT_EQ(peer->ReadLine(), "b marker");
  EXPECT_EQ(peer->ReadLine(), "done");
  // The second datagram of a arrives after b was turned away, which shows that the refusal left
  // the existing connection working.
  ASSERT_TRUE(rec.WaitFor("receive", 2));
  PauseMillis(100);
  EXPECT_EQ(rec.Count("accept"), 1u);
  auto receives = rec.Of("receive");
  ASSERT_EQ(receives.size(), 2u);
  EXPECT_EQ(receives[0].data, "a");
  EXPECT_EQ(receives[1].data, "a2");
}

// A datagram too large for the buffer closes its own sender's connection (and sends it the
// marker), whether a posted receive or an immediate read after a completion met it; the other
// peer stays.
TEST_F(UdpServerTest, OversizeDatagramClosesOnlyItsSender) {
  // The 300 bytes that a sends exceed this limit, while the short datagrams of b fit.
  server->SetMaxDatagramSize(100);
  server->SetWorkerThreadCount(1);
  server->SetPostReceiveCount(1);
  Start();
  // The count is pasted between the two halves of the script, giving range(0) or range(200). With
  // 0 nothing is queued ahead of the oversize datagram; with 200 a backlog is likely, so that an
  // immediate read meets it.
  for (const char* burst : {"0", "200"}) {
    SCOPED_TRACE(std::string("burst of ") + burst);
    // Server and recorder live through both rounds, and each round adds two closes: the oversize
    // sender's and then b's. The count before is 0 in the first round and 2 in the second.
    size_t closesBefore = rec.Count("close");
    auto peer = Peer(std::string(R"PY(
srv = ('127.0.0.1', int(sys.argv[1]))
a, b = udp4(), udp4()
out('ports', a.getsockname()[1], b.getsockname()[1])
a.sendto(b'a', srv); b.sendto(b'b', srv)
time.sleep(0.2)
for i in range()PY") +
                     burst + R"PY(): b.sendto(b'burst', srv)
a.sendto(b'z' * 300, srv)
r = recv_or_none(a, 5)
out('a', 'marker' if r is not None and r[0] == MARKER else repr(r))
b.sendto(b'b2', srv)
r = recv_or_none(b, 0.5)
while r is not None and r[0] != MARKER: r = recv_or_none(b, 0.5)
out('b', 'silent' if r is None else 'marker')
)PY");
    std::string ports = peer->ReadLine();
    USHORT usA = 0, usB = 0;
    ASSERT_EQ(std::sscanf(ports.c_str(), "ports %hu %hu", &usA, &usB), 2) << ports;
    EXPECT_EQ(peer->ReadLine(), "a marker");
    EXPECT_EQ(peer->ReadLine(), "b silent");
    ASSERT_TRUE(rec.WaitFor("close", closesBefore + 1));
    CONNID idA = ConnectionOf(usA), idB = ConnectionOf(usB);
    // At this point b has not been disconnected, so the latest close must belong to a.
    TUdpEvent close = rec.Last("close");
    EXPECT_EQ(close.id, idA);
    EXPECT_EQ(close.op, SOP_RECEIVE);
    EXPECT_EQ(close.error, WSAEMSGSIZE);
    EXPECT_TRUE(server->IsConnected(idB));
    const std::string b2 = "b2";
    // Waits for this very text on this connection, since a plain receive count couldn't tell it
    // from the burst.
    ASSERT_TRUE(rec.WaitUntil([&] { return rec.CountLocked("receive", idB, &b2) > 0; }));
    // Closes b as well, so the next round starts with an empty table and a predictable close
    // count.
    server->Disconnect(idB);
    ASSERT_TRUE(rec.WaitFor("close", closesBefore + 2));
  }
}

namespace {

// Hands the server's completion dispatch a receive that failed, as a worker would (no error but
// the oversize one can be provoked on loopback).
class CProbeUdpServer : public CUdpServer {
 public:
  using CUdpServer::CUdpServer;
  // Workers stop before this class's part of the object goes (their calls are virtual).
  ~CProbeUdpServer() override { StopAndWait(); }
  // The address must be that of a connected peer, because the dispatch finds the connection to
  // close through it. The dispatch runs on the calling thread, beside the server's own workers.
  void FailReceive(const TSocketAddress& addr, int iErrorCode) {
    ::InterlockedIncrement(&m_iRemainPostReceives);  // the receive this completion stands for
    // The buffer is taken from the server itself and given the address and operation of a real
    // receive before it is dispatched, with a length of 0 because no data arrived.
    TUdpBufferObj* pBufferObj = TakeBufferObj();
    addr.CopyTo(pBufferObj->m_remoteAddr);
    pBufferObj->m_enOperation = SOP_RECEIVE;
    DispatchCompletion(static_cast<ULONG_PTR>(ListenSocket()), pBufferObj, 0, iErrorCode);
  }
};

}  // namespace

// A failed receive closes the connection of the address its buffer holds only when the failure is
// that datagram's own (too large); any other error says nothing of the peer that sent through the
// buffer last, which stays connected.
TEST(UdpServerErrors, FailedReceiveClosesOnlyWhenTheErrorIsTheDatagrams) {
  struct Case {
    int error;
    bool closes;
  };
  for (const Case& c : {Case{WSAENETDOWN, false}, Case{WSAENOBUFS, false}, Case{WSAEMSGSIZE, true}}) {
    SCOPED_TRACE(c.error);
    CUdpServerRecorder rec;
    CProbeUdpServer server(&rec);
    TSocketAddress peerAddr(AF_UNSPEC, TRUE);
    // Keeps the peer's address in the server's own form, ready to be put into the failed buffer
    // later.
    rec.onAccept = [&](IUdpServer*, CONNID, const TSocketAddress* pAddr) {
      pAddr->CopyTo(peerAddr);
      return HR_OK;
    };
    ASSERT_TRUE(server.Start("127.0.0.1", 0));
    char szAddress[64];
    int iLen = sizeof(szAddress);
    USHORT port = 0;
    ASSERT_TRUE(server.GetListenAddress(szAddress, iLen, port));
    // Where no marker is expected, the script has to sit out its whole timeout, so it gets 1
    // second there and 5 where an answer should come.
    CPythonPeer peer(std::string(kPyUdp) + R"PY(
s = udp4()
s.sendto(b'a', ('127.0.0.1', int(sys.argv[1])))
r = recv_or_none(s, float(sys.argv[2]))
out('got', 'marker' if r is not None and r[0] == MARKER else 'nothing')
)PY",
                     std::to_string(port) + (c.closes ? " 5" : " 1"));
    // The receive follows the accept, so once it is recorded peerAddr has been filled and the
    // connection exists.
    ASSERT_TRUE(rec.WaitFor("receive"));
    CONNID id = rec.Last("accept").id;
    server.FailReceive(peerAddr, c.error);
    if (c.closes) {
      EXPECT_EQ(peer.ReadLine(), "got marker");
      ASSERT_TRUE(rec.WaitFor("close"));
      EXPECT_EQ(rec.Last("close").op, SOP_RECEIVE);
      EXPECT_EQ(rec.Last("close").error, c.error);
    } else {
      // This line comes only after the peer's second of silence, so the checks below also cover a
      // close that came late.
      EXPECT_EQ(peer.ReadLine(), "got nothing");
      EXPECT_EQ(rec.Count("close"), 0u);
      EXPECT_TRUE(server.IsConnected(id));
    }
  }
}

TEST_F(UdpServerTest, DatagramsArriveWholeUpToTheLargestIPv4Payload) {
  // The largest size tried is 65507, which is 65535 less 20 bytes of IP header and 8 of UDP
  // header. The setting also raises the limit of Send: the echo of 1433 bytes succeeds here.
  server->SetMaxDatagramSize(65536);
  rec.onReceive = [&](IUdpServer* pSender, CONNID id, const BYTE* pData, int iLength) {
    EXPECT_TRUE(pSender->Send(id, pData, iLength));
    return HR_OK;
  };
  Start();
  // Each byte depends on its position and on the size, so shifted, cut or mixed-up data is
  // noticed: size 2 gives the bytes 2 and 9. The script waits for each echo before sending the
  // next size.
  auto peer = Peer(R"PY(
srv = ('127.0.0.1', int(sys.argv[1]))
s = udp4()
for size in (1, 2, 1432, 1433, 4096, 32768, 65507):
    payload = bytes((i * 7 + size) & 255 for i in range(size))
    s.sendto(payload, srv)
    r = recv_or_none(s, 5)
    out(size, 'ok' if r is not None and r[0] == payload else 'bad')
)PY");
  for (const char* size : {"1", "2", "1432", "1433", "4096", "32768", "65507"})
    EXPECT_EQ(peer->ReadLine(), std::string(size) + " ok");
  // The echo leaves from inside OnReceive, before the receive is recorded, so the records of
  // different workers may come in any order.
  ASSERT_TRUE(rec.WaitFor("receive", 7));
  std::vector<size_t> sizes;
  for (const auto& ev : rec.Of("receive")) sizes.push_back(ev.data.size());
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 2, 1432, 1433, 4096, 32768, 65507}));
}

TEST_F(UdpServerTest, IPv6PeersBecomeConnectionsToo) {
  // The script opens its own IPv6 socket, since a peer of the other family couldn't reach this
  // listen address.
  Start("::1");
  auto peer = Peer(R"PY(
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); s.bind(('::1', 0))
s.sendto(b'six', ('::1', int(sys.argv[1])))
r = recv_or_none(s, 5)
out('got', repr(r[0]) if r else None)
)PY");
  ASSERT_TRUE(rec.WaitFor("receive"));
  CONNID id = rec.Last("receive").id;
  char szAddress[64];
  int iLen = sizeof(szAddress);
  USHORT usPort = 0;
  ASSERT_TRUE(server->GetRemoteAddress(id, szAddress, iLen, usPort));
  EXPECT_STREQ(szAddress, "::1");
  // This send comes from the test's thread, outside any event, and uses only the id to find the
  // peer.
  ASSERT_TRUE(server->Send(id, reinterpret_cast<const BYTE*>("back"), 4));
  EXPECT_EQ(peer->ReadLine(), "got b'back'");
}

TEST_F(UdpServerTest, ConnectionServicesAndDisconnect) {
  // Each flag starts as the opposite of what the test expects, so an OnClose that never ran, or a
  // call whose result was not stored, makes the checks fail.
  struct Seen {
    BOOL remote = FALSE, local = TRUE, connected = TRUE, period = TRUE, extra = FALSE;
    DWORD localError = 0, periodError = 0;
    std::string address;
  } seen;
  // Asks the services from inside OnClose. Each last error is read right after its call, before
  // another call can replace it.
  rec.onClose = [&](IUdpServer* pSender, CONNID id, EnSocketOp, int) {
    char szAddress[64];
    int iLen = sizeof(szAddress);
    USHORT usPort = 0;
    seen.remote = pSender->GetRemoteAddress(id, szAddress, iLen, usPort);
    if (seen.remote) seen.address = szAddress;
    // The length is set to the full buffer size again, because the address call before may have
    // changed it.
    iLen = sizeof(szAddress);
    seen.local = pSender->GetLocalAddress(id, szAddress, iLen, usPort);
    seen.localError = ::GetLastError();
    seen.connected = pSender->IsConnected(id);
    DWORD dwPeriod = 0;
    seen.period = pSender->GetConnectPeriod(id, dwPeriod);
    seen.periodError = ::GetLastError();
    PVOID pExtra = nullptr;
    seen.extra = pSender->GetConnectionExtra(id, &pExtra) && pExtra == &seen;
  };
  Start();
  auto peer = Peer(R"PY(
srv = ('127.0.0.1', int(sys.argv[1]))
s = udp4()
s.sendto(b'x', srv)
r = recv_or_none(s, 10)
out('got', 'marker' if r is not None and r[0] == MARKER else repr(r))
)PY");
  ASSERT_TRUE(rec.WaitFor("receive"));
  CONNID id = rec.Last("receive").id;

  // A null array with count 0 is the way to ask for the size: the call fails but leaves the needed
  // count, 1, in dwCount. The second call passes a capacity of 4 and gets back the number filled
  // in, again 1.
  DWORD dwCount = 0;
  EXPECT_FALSE(server->GetAllConnectionIDs(nullptr, dwCount));
  EXPECT_EQ(dwCount, 1u);
  CONNID ids[4] = {};
  dwCount = 4;
  EXPECT_TRUE(server->GetAllConnectionIDs(ids, dwCount));
  EXPECT_EQ(dwCount, 1u);
  EXPECT_EQ(ids[0], id);
  // Starts as TRUE to show that the query writes FALSE even though it returns failure.
  BOOL bPaused = TRUE;
  EXPECT_FALSE(server->PauseReceive(id, TRUE));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
  EXPECT_FALSE(server->IsPauseReceive(id, bPaused));
  EXPECT_FALSE(bPaused);
  // The period is far longer than this connection has lived, so nothing qualifies and the call
  // returns FALSE.
  EXPECT_FALSE(server->DisconnectLongConnections(0x40000000));
  DWORD dwPeriod = 0;
  EXPECT_TRUE(server->GetSilencePeriod(id, dwPeriod));
  EXPECT_TRUE(server->GetConnectPeriod(id, dwPeriod));
  EXPECT_TRUE(server->IsConnected(id));
  char szAddress[64];
  int iLen = sizeof(szAddress);
  USHORT usPort = 0;
  // The local address of a connection is the server's listen address and port, as all peers share
  // the one socket.
  ASSERT_TRUE(server->GetLocalAddress(id, szAddress, iLen, usPort));
  EXPECT_STREQ(szAddress, "127.0.0.1");
  EXPECT_EQ(usPort, port);
  // Must be set before the disconnect, because OnClose compares the stored pointer with this same
  // address.
  EXPECT_TRUE(server->SetConnectionExtra(id, &seen));
  EXPECT_FALSE(server->Disconnect(id + 12345));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_OBJECT_NOT_FOUND));

  ASSERT_TRUE(server->Disconnect(id));
  EXPECT_EQ(peer->ReadLine(), "got marker");
  ASSERT_TRUE(rec.WaitFor("close"));
  EXPECT_EQ(rec.Last("close").op, SOP_CLOSE);
  EXPECT_EQ(rec.Last("close").error, 0);
  // Inside OnClose the address and the extra pointer are still there; the rest is gone.
  EXPECT_TRUE(seen.remote);
  EXPECT_EQ(seen.address, "127.0.0.1");
  EXPECT_TRUE(seen.extra);
  EXPECT_FALSE(seen.local);
  EXPECT_EQ(seen.localError, static_cast<DWORD>(ERROR_OBJECT_NOT_FOUND));
  EXPECT_FALSE(seen.connected);
  EXPECT_FALSE(seen.period);
  EXPECT_EQ(seen.periodError, static_cast<DWORD>(ERROR_OBJECT_NOT_FOUND));
  // After the close the id is unknown, so a send fails in the same way as for an id that never
  // existed.
  EXPECT_FALSE(server->Send(id, reinterpret_cast<const BYTE*>("x"), 1));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_OBJECT_NOT_FOUND));

  server->SetTrackSilence(FALSE);  // ignored while started
  EXPECT_TRUE(server->IsTrackSilence());
}

TEST_F(UdpServerTest, StopFromAWorkerIsRefused) {
  // Starts as TRUE, so the check below holds only if the callback ran and Stop returned FALSE.
  BOOL bStopped = TRUE;
  DWORD dwError = 0;
  rec.onReceive = [&](IUdpServer* pSender, CONNID, const BYTE*, int) {
    bStopped = pSender->Stop();
    dwError = ::GetLastError();
    return HR_OK;
  };
  Start();
  auto peer = Peer(R"PY(
udp4().sendto(b'x', ('127.0.0.1', int(sys.argv[1])))
out('sent')
)PY");
  // The receive is recorded after the callback has returned, so both captured values are written
  // by the time this wait ends.
  ASSERT_TRUE(rec.WaitFor("receive"));
  EXPECT_FALSE(bStopped);
  EXPECT_EQ(dwError, static_cast<DWORD>(ERROR_INVALID_STATE));
  // The refused stop changed nothing: the server is still started, and the fixture's teardown ends
  // it from the test's thread.
  EXPECT_EQ(server->GetState(), SS_STARTED);
}
