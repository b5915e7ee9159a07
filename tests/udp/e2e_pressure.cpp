// Pressure on the UDP server: 10,000 peers (python sockets, each bound to a port of its own)
// become 10,000 connections, each gets its answer, and the stop sends every one of them the close
// marker and closes them all. The sanitizer builds check that nothing leaks or races on the way.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/udp_fixture.h"
#include "udp/UdpServer.h"

using namespace tw;
using namespace tw::test;

TEST(UdpPressure, TenThousandPeersBecomeConnectionsAndAreClosedByTheStop) {
  constexpr int kPeers = 10000;
  CUdpServerRecorder rec;
  rec.logReceives = false;
  CUdpServer server(&rec);
  server.SetMaxConnectionCount(2 * kPeers);
  server.SetSocketObjRecycleDelay(1000);
  rec.onReceive = [](IUdpServer* pSender, CONNID id, const BYTE* pData, int iLength) {
    return pSender->Send(id, pData, iLength) ? HR_OK : HR_ERROR;
  };
  // As a deployment would: room in the socket for the bursts the workers have not read yet.
  rec.onPrepareListen = [](IUdpServer*, SOCKET soListen) {
    return SSO_RecvBuffSize(soListen, 4 << 20) == 0 ? HR_OK : HR_ERROR;
  };
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  char szAddress[64];
  int iLen = sizeof(szAddress);
  USHORT port = 0;
  ASSERT_TRUE(server.GetListenAddress(szAddress, iLen, port));

  // Windows of 250 peers: each sends and waits for its answer, and a datagram lost on the way (UDP
  // may drop under a burst) is sent again, so every peer is answered once.
  CPythonPeer peer(std::string(kPyUdp) + R"PY(
import selectors
srv = ('127.0.0.1', int(sys.argv[1])); n = int(sys.argv[2])
socks = []
for i in range(n):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(('127.0.0.1', 0)); s.setblocking(False)
    socks.append(s)
sel = selectors.DefaultSelector()
for i, s in enumerate(socks): sel.register(s, selectors.EVENT_READ, i)
def collect(got, want, pred, seconds):
    end = time.time() + seconds
    while len(got) < want and time.time() < end:
        for key, _ in sel.select(0.2):
            while True:
                try: d = key.fileobj.recv(100)
                except BlockingIOError: break
                if pred(key.data, d): got.add(key.data)
answered = set()
for w in range(0, n, 250):
    window = range(w, min(n, w + 250))
    for attempt in range(10):
        for i in window:
            if i in answered: continue
            try: socks[i].sendto(b'p%d' % i, srv)
            except BlockingIOError: pass
        collect(answered, min(n, w + 250), lambda i, d: d == b'p%d' % i, 2)
        if all(i in answered for i in window): break
out('answered', len(answered))
markers = set()
collect(markers, n, lambda i, d: d == MARKER, 60)
out('markers', len(markers))
)PY",
                   std::to_string(port) + " " + std::to_string(kPeers));
  EXPECT_EQ(peer.ReadLine(120000), "answered " + std::to_string(kPeers));
  ASSERT_TRUE(rec.WaitFor("accept", kPeers, 30000));
  EXPECT_EQ(server.GetConnectionCount(), static_cast<DWORD>(kPeers));
  EXPECT_GE(rec.receiveCount.load(), static_cast<size_t>(kPeers));
  // A send's completion (and its OnSend) can come after the peer already read the answer.
  EXPECT_TRUE(rec.WaitFor("send", kPeers, 30000)) << rec.Count("send");

  EXPECT_TRUE(server.Stop());
  EXPECT_EQ(peer.ReadLine(120000), "markers " + std::to_string(kPeers));
  EXPECT_EQ(rec.Count("close"), static_cast<size_t>(kPeers));
  EXPECT_EQ(rec.Count("shutdown"), 1u);
  EXPECT_EQ(server.GetConnectionCount(), 0u);
}
