// The UDP client against python UDP servers on loopback: the detect datagram after connecting,
// probes and the close after silence, the close marker both ways, a port where nothing listens,
// pausing, the send rules, and stops from inside the listener's events followed at once by a new
// start.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "support/udp_fixture.h"
#include "udp/UdpClient.h"

using namespace tw;
using namespace tw::test;

namespace {

// Prints its port, then every datagram it gets as a line (empty, marker or the text), echoing
// "ping" as "pong" and, with the argument "answer", answering probes with probes.
const char* const kRecordingServer = R"PY(
s = udp4()
out(s.getsockname()[1])
answer = len(sys.argv) > 1 and sys.argv[1] == 'answer'
while True:
    r = recv_or_none(s, float(sys.argv[2]) if len(sys.argv) > 2 else 10)
    if r is None:
        out('quiet'); break
    d, a = r
    if d == b'':
        out('empty')
        if answer: s.sendto(b'', a)
    elif d == MARKER:
        out('marker')
    else:
        out('data', d.decode(errors='replace'), len(d))
        if d == b'ping': s.sendto(b'pong', a)
)PY";

class UdpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { client = std::make_unique<CUdpClient>(&rec); }
  void TearDown() override { client.reset(); }

  USHORT StartServer(const std::string& args = "") {
    server = std::make_unique<CPythonPeer>(std::string(kPyUdp) + kRecordingServer, args);
    return server->Port();
  }

  CUdpClientRecorder rec;
  std::unique_ptr<CUdpClient> client;
  std::unique_ptr<CPythonPeer> server;
};

}  // namespace

TEST_F(UdpClientTest, ProbeAfterConnectEchoAndMarkerOnStop) {
  client->SetDetectAttempts(0);  // no timer, yet the probe after the connect is sent
  for (BOOL bAsync : {FALSE, TRUE}) {
    SCOPED_TRACE(bAsync ? "asynchronous" : "synchronous");
    USHORT port = StartServer();
    size_t closes = rec.Count("close");
    ASSERT_TRUE(client->Start("127.0.0.1", port, bAsync)) << client->GetLastError();
    ASSERT_TRUE(rec.WaitFor("handshake", closes + 1));
    EXPECT_EQ(server->ReadLine(), "empty");
    ASSERT_TRUE(client->Send(reinterpret_cast<const BYTE*>("ping"), 4));
    EXPECT_EQ(server->ReadLine(), "data ping 4");
    ASSERT_TRUE(rec.WaitUntil([&] { return rec.CountLocked("receive") >= closes + 1; }));
    EXPECT_EQ(rec.Last("receive").data, "pong");
    EXPECT_TRUE(client->Stop());
    EXPECT_EQ(server->ReadLine(), "marker");
    TUdpEvent close = rec.Last("close");
    EXPECT_EQ(close.op, SOP_CLOSE);
    EXPECT_EQ(close.error, 0);
    EXPECT_EQ(close.thread, CurrentThreadTag());
    EXPECT_EQ(client->GetState(), SS_STOPPED);
  }
}

// With 2 attempts of 1000 ms and a silent server, the client probes at the first two ticks and
// closes at the third, without a marker; a server that answers the probes keeps it.
TEST_F(UdpClientTest, ProbesThenCloseWhenTheServerStaysSilent) {
  client->SetDetectAttempts(2);
  client->SetDetectInterval(1000);
  struct Case {
    const char* args;
    bool closes;
  };
  for (const Case& c : {Case{"silent 2.5", true}, Case{"answer 5", false}}) {
    SCOPED_TRACE(c.args);
    USHORT port = StartServer(c.args);
    size_t closes = rec.Count("close");
    ASSERT_TRUE(client->Start("127.0.0.1", port, FALSE));
    if (c.closes) {
      std::vector<std::string> lines;
      for (std::string line = server->ReadLine(); !line.empty() && line != "quiet"; line = server->ReadLine())
        lines.push_back(line);
      ASSERT_TRUE(rec.WaitFor("close", closes + 1));
      EXPECT_EQ(lines, (std::vector<std::string>{"empty", "empty", "empty"}));
      TUdpEvent close = rec.Last("close");
      EXPECT_EQ(close.op, SOP_CLOSE);
      EXPECT_EQ(close.error, 0);
      EXPECT_NE(close.thread, CurrentThreadTag());  // the worker stopped the client
      ASSERT_TRUE(client->Wait(5000));
    } else {
      // The probe after the connect and one per tick, past the tick that would have closed.
      for (int i = 0; i < 5; i++) EXPECT_EQ(server->ReadLine(), "empty") << i;
      EXPECT_EQ(rec.Count("close"), closes);
      EXPECT_TRUE(client->IsConnected());
      EXPECT_TRUE(client->Stop());
      EXPECT_EQ(server->ReadLine(), "marker");
    }
  }
}

// The server's marker closes the client (no marker back); the marker with a byte more is data.
TEST_F(UdpClientTest, ServerMarkerClosesTheClient) {
  auto peer = std::make_unique<CPythonPeer>(std::string(kPyUdp) + R"PY(
s = udp4()
out(s.getsockname()[1])
d, a = s.recvfrom(100)
s.sendto(MARKER + b'x', a)
time.sleep(0.2)
s.sendto(MARKER, a)
r = recv_or_none(s, 1)
out('after', 'silent' if r is None else repr(r[0]))
)PY");
  USHORT port = peer->Port();
  ASSERT_TRUE(client->Start("127.0.0.1", port, FALSE));
  ASSERT_TRUE(rec.WaitFor("close"));
  EXPECT_EQ(peer->ReadLine(), "after silent");
  auto receives = rec.Of("receive");
  ASSERT_EQ(receives.size(), 1u);
  EXPECT_EQ(receives[0].data, UdpCloseMarker() + "x");
  EXPECT_EQ(rec.Last("close").op, SOP_CLOSE);
  EXPECT_EQ(rec.Last("close").error, 0);
}

// Nothing listens on the port: the refusals this platform reports for the connected socket are
// dropped like the Windows connection-reset report the client switches off, so the client sees a
// silent server and closes when its attempts run out.
TEST_F(UdpClientTest, NoServerListeningEndsLikeASilentServer) {
  SOCKET probe = WSASocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  TSocketAddress addr(AF_INET, TRUE);
  ASSERT_TRUE(StringToSocketAddress("127.0.0.1", 0, addr));
  ASSERT_EQ(::bind(probe, addr.SockAddr(), addr.AddrSize()), 0);
  int iLen = addr.AddrSize();
  ASSERT_EQ(::getsockname(probe, addr.SockAddr(), &iLen), 0);
  closesocket(probe);

  client->SetDetectAttempts(1);
  client->SetDetectInterval(1000);
  ASSERT_TRUE(client->Start("127.0.0.1", addr.GetPort(), FALSE));
  ASSERT_TRUE(client->Send(reinterpret_cast<const BYTE*>("anyone?"), 7));
  ASSERT_TRUE(rec.WaitFor("close", 1, 8000));
  EXPECT_EQ(rec.Last("close").op, SOP_CLOSE);
  EXPECT_EQ(rec.Last("close").error, 0);
  EXPECT_EQ(rec.Count("send"), 1u);
}

TEST_F(UdpClientTest, PausedReceivingKeepsDatagramsUntilResumed) {
  auto peer = std::make_unique<CPythonPeer>(std::string(kPyUdp) + R"PY(
s = udp4()
out(s.getsockname()[1])
while True:
    d, a = s.recvfrom(100)
    if d == b'go':
        for i in range(3): s.sendto(b'd%d' % i, a)
        out('sent')
)PY");
  USHORT port = peer->Port();
  client->SetDetectAttempts(0);
  ASSERT_TRUE(client->Start("127.0.0.1", port, FALSE));
  ASSERT_TRUE(client->PauseReceive(TRUE));
  BOOL bPaused = FALSE;
  EXPECT_TRUE(client->IsPauseReceive(bPaused));
  EXPECT_TRUE(bPaused);
  ASSERT_TRUE(client->Send(reinterpret_cast<const BYTE*>("go"), 2));
  EXPECT_EQ(peer->ReadLine(), "sent");
  PauseMillis(300);
  EXPECT_EQ(rec.Count("receive"), 0u);
  ASSERT_TRUE(client->PauseReceive(FALSE));
  ASSERT_TRUE(rec.WaitFor("receive", 3));
  auto receives = rec.Of("receive");
  EXPECT_EQ(receives[0].data, "d0");
  EXPECT_EQ(receives[1].data, "d1");
  EXPECT_EQ(receives[2].data, "d2");
}

TEST_F(UdpClientTest, SendRulesAndTheRecordedHost) {
  client->SetDetectAttempts(0);
  EXPECT_FALSE(client->Send(reinterpret_cast<const BYTE*>("x"), 1));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_STATE));
  USHORT port = StartServer();
  ASSERT_TRUE(client->Start(("127.0.0.1^udp.example.org"), port, FALSE));
  EXPECT_EQ(server->ReadLine(), "empty");
  char szHost[64];
  int iHostLen = sizeof(szHost);
  USHORT usPort = 0;
  ASSERT_TRUE(client->GetRemoteHost(szHost, iHostLen, usPort));
  EXPECT_STREQ(szHost, "udp.example.org");
  EXPECT_EQ(usPort, port);

  const std::string big(1433, 'b');
  const BYTE* p = reinterpret_cast<const BYTE*>(big.data());
  auto fails = [&](BOOL bResult, DWORD dwError) {
    EXPECT_FALSE(bResult);
    EXPECT_EQ(::GetLastError(), dwError);
  };
  fails(client->Send(p, 0), ERROR_INVALID_PARAMETER);
  fails(client->Send(p, 1433), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(client->Send(p, 1432));
  WSABUF over[] = {{1000, const_cast<char*>(big.data())}, {433, const_cast<char*>(big.data())}};
  fails(client->SendPackets(over, 2), ERROR_INCORRECT_SIZE);
  WSABUF empty[] = {{0, nullptr}, {0, const_cast<char*>(big.data())}};
  fails(client->SendPackets(empty, 2), ERROR_INCORRECT_SIZE);
  fails(client->SendPackets(nullptr, 1), ERROR_INVALID_PARAMETER);
  WSABUF joined[] = {{3, const_cast<char*>("abc")}, {0, nullptr}, {3, const_cast<char*>("def")}};
  EXPECT_TRUE(client->SendPackets(joined, 3));
  EXPECT_EQ(server->ReadLine(), "data " + std::string(1432, 'b') + " 1432");
  EXPECT_EQ(server->ReadLine(), "data abcdef 6");

  // A second start is refused and the running connection goes on.
  EXPECT_FALSE(client->Start("127.0.0.1", port));
  EXPECT_EQ(client->GetLastError(), SEC_ILLEGAL_STATE);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_STATE));
  EXPECT_TRUE(client->Send(reinterpret_cast<const BYTE*>("ping"), 4));
  EXPECT_EQ(server->ReadLine(), "data ping 4");
}

// A listener that stops the client inside an event: the close is the stop's (SOP_CLOSE, 0) even
// though the event then returns HR_ERROR, the bytes the event was handed stay valid until it
// returns, and a new start right away (while the old worker may still be leaving) runs cleanly.
TEST_F(UdpClientTest, StopInsideEventsThenStartAtOnce) {
  USHORT port = StartServer("no 30");
  client->SetDetectAttempts(0);
  std::atomic<int> eventsDone{0};
  std::string inEvent;  // written by the event before it counts itself done
  auto stopHere = [&](IUdpClient* pSender, const BYTE* pData, int iLength) {
    std::string before(reinterpret_cast<const char*>(pData), iLength);
    EXPECT_TRUE(pSender->Stop());
    std::string after(reinterpret_cast<const char*>(pData), iLength);  // still valid after the stop
    inEvent = before == after ? after : "changed";
    ++eventsDone;
    ::SetLastError(13);
  };
  for (const char* where : {"receive", "send"}) {
    for (int round = 0; round < 10; round++) {
      SCOPED_TRACE(std::string(where) + " " + std::to_string(round));
      rec.onReceive = nullptr;
      rec.onSend = nullptr;
      if (std::string(where) == "receive") {
        rec.onReceive = [&](IUdpClient* pSender, const BYTE* pData, int iLength) {
          stopHere(pSender, pData, iLength);
          return HR_ERROR;
        };
      } else {
        rec.onSend = [&](IUdpClient* pSender, const BYTE* pData, int iLength) { stopHere(pSender, pData, iLength); };
      }
      size_t closes = rec.Count("close");
      ASSERT_TRUE(client->Start("127.0.0.1", port, round % 2 == 0)) << client->GetLastError();
      ASSERT_TRUE(rec.WaitFor("handshake", closes + 1));
      ASSERT_TRUE(client->Send(reinterpret_cast<const BYTE*>("ping"), 4));
      ASSERT_TRUE(rec.WaitFor("close", closes + 1));
      for (int i = 0; i < 500 && eventsDone.load() < static_cast<int>(closes) + 1; i++) PauseMillis(10);
      TUdpEvent close = rec.Last("close");
      EXPECT_EQ(close.op, SOP_CLOSE);
      EXPECT_EQ(close.error, 0);
      EXPECT_NE(close.thread, CurrentThreadTag());
      EXPECT_EQ(inEvent, std::string(where) == "receive" ? "pong" : "ping");
    }
  }
  rec.onReceive = nullptr;
  rec.onSend = nullptr;
  ASSERT_TRUE(client->Start("127.0.0.1", port, FALSE));
  ASSERT_TRUE(client->Send(reinterpret_cast<const BYTE*>("ping"), 4));
  ASSERT_TRUE(rec.WaitUntil([&] { return rec.CountLocked("receive") >= 11; }));
  EXPECT_TRUE(client->Stop());
}
