// The TCP client against real peers on loopback: python3 servers, socat and nc.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/Subprocess.h"
#include "support/client_peer.h"
#include "tcp/TcpClient.h"

using namespace tw;

using namespace tw::test;

namespace {

// Accepts one connection and echoes it until the client closes, then prints the byte count.
const char* const kEchoServer = R"PY(
import socket
s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(8)
print(s.getsockname()[1])
c, _ = s.accept()
total = 0
while True:
    d = c.recv(65536)
    if not d: break
    total += len(d)
    c.sendall(d)
print(total)
)PY";

// Accepts connections one after another; each gets a greeting and is closed by the server.
const char* const kGreetServer = R"PY(
import socket, sys
s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(8)
print(s.getsockname()[1])
for _ in range(int(sys.argv[1])):
    c, _ = s.accept()
    c.sendall(b'hello from python')
    c.close()
)PY";

// Accepts connections one after another and echoes each until the client closes it.
const char* const kHoldServer = R"PY(
import socket
s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(8)
print(s.getsockname()[1])
while True:
    c, _ = s.accept()
    try:
        while True:
            d = c.recv(65536)
            if not d: break
            c.sendall(d)
    except OSError:
        pass
    c.close()
)PY";

// Sleeps before reading, so the client's send queue must wait for the socket to drain; then
// reads everything and prints the length and a checksum of the bytes in order.
const char* const kSlowReader = R"PY(
import socket, time, hashlib
s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
print(s.getsockname()[1])
c, _ = s.accept()
time.sleep(1.0)
h = hashlib.sha256(); n = 0
while True:
    d = c.recv(65536)
    if not d: break
    n += len(d); h.update(d)
    if n >= int(__import__('sys').argv[1]): break
print(n, h.hexdigest())
)PY";

// Resets the connection right after accepting it.
const char* const kResetServer = R"PY(
import socket, struct
s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1)
print(s.getsockname()[1])
c, _ = s.accept()
c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
c.recv(16)
c.close()
)PY";

std::string Sha256(const std::string& data) {
  bool ok = false;
  std::string out =
      RunPython("import sys, hashlib; print(hashlib.sha256(sys.stdin.buffer.read()).hexdigest())", data, &ok);
  return out.substr(0, out.find('\n'));
}

struct ClientFixture : ::testing::Test {
  CClientRecorder listener;
  std::unique_ptr<CTcpClient> client = std::make_unique<CTcpClient>(&listener);
};

}  // namespace

// Both connect modes against a python echo server: the events in order, data both ways, the
// recorded host, and the close reported when the application stops.
TEST_F(ClientFixture, ConnectsAsyncAndBlockingToEchoServer) {
  for (BOOL bAsync : {TRUE, FALSE}) {
    SCOPED_TRACE(bAsync ? "async" : "blocking");
    CClientRecorder rec;
    CTcpClient cli(&rec);
    CPythonPeer peer(kEchoServer);
    USHORT port = peer.Port();
    ASSERT_NE(port, 0);

    ASSERT_TRUE(cli.Start("127.0.0.1^echo.example", port, bAsync));
    if (!bAsync) {
      EXPECT_EQ(cli.GetState(), SS_STARTED);
      EXPECT_TRUE(cli.IsConnected());
    }
    ASSERT_TRUE(rec.WaitFor("handshake"));
    EXPECT_EQ(cli.GetState(), SS_STARTED);
    CONNID id = cli.GetConnectionID();
    EXPECT_NE(id, 0u);

    CHAR host[64];
    int hostLen = sizeof(host);
    USHORT hostPort = 0;
    ASSERT_TRUE(cli.GetRemoteHost(host, hostLen, hostPort));
    EXPECT_STREQ(host, "echo.example");
    EXPECT_EQ(hostLen, 13);
    EXPECT_EQ(hostPort, port);
    CHAR local[64];
    int localLen = sizeof(local);
    USHORT localPort = 0;
    ASSERT_TRUE(cli.GetLocalAddress(local, localLen, localPort));
    EXPECT_STREQ(local, "127.0.0.1");
    EXPECT_NE(localPort, 0);

    std::string payload = RandomBytes(100000, 7);
    ASSERT_TRUE(cli.Send(reinterpret_cast<const BYTE*>(payload.data()), static_cast<int>(payload.size())));
    ASSERT_TRUE(rec.WaitReceived(payload.size()));
    EXPECT_EQ(rec.Received(), payload);
    EXPECT_EQ(rec.SentTotal(), static_cast<long long>(payload.size()));

    ASSERT_TRUE(cli.Stop());
    EXPECT_EQ(cli.GetState(), SS_STOPPED);
    EXPECT_TRUE(cli.Wait(0));
    EXPECT_EQ(cli.GetConnectionID(), id);
    std::string out;
    peer.Finish(&out);
    EXPECT_EQ(out, std::to_string(payload.size()) + "\n");

    auto kinds = rec.Kinds();
    ASSERT_GE(kinds.size(), 4u);
    EXPECT_EQ(kinds[0], "prepare");
    EXPECT_EQ(kinds[1], "connect");
    EXPECT_EQ(kinds[2], "handshake");
    EXPECT_EQ(kinds.back(), "close");
    TClientEvent close = rec.Last("close");
    EXPECT_EQ(close.op, SOP_CLOSE);
    EXPECT_EQ(close.error, 0);
    EXPECT_EQ(close.id, id);
    EXPECT_EQ(rec.Count("close"), 1u);
    // OnClose runs on the thread that stopped the client.
    EXPECT_EQ(close.thread, CurrentThreadTag());
    // A blocking connect raises its events on the thread calling Start.
    EXPECT_EQ(rec.Last("connect").thread == CurrentThreadTag(), !bAsync);
  }
}

// socat and nc as servers that greet and close: every byte is delivered before the close,
// which the worker reports as a graceful close by the peer.
TEST_F(ClientFixture, PeerThatSendsAndClosesAtOnce) {
  struct Case {
    const char* name;
    std::string command;
  };
  USHORT socatPort = PickFreePort();
  USHORT ncPort = PickFreePort();
  Case cases[] = {
      {"socat", "printf 'greetings from a tool' | exec socat -u STDIN TCP-LISTEN:" + std::to_string(socatPort) +
                    ",bind=127.0.0.1,reuseaddr"},
      {"nc", "printf 'greetings from a tool' | exec nc -N -l 127.0.0.1 " + std::to_string(ncPort)},
  };
  USHORT ports[] = {socatPort, ncPort};
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(cases[i].name);
    CClientRecorder rec;
    CTcpClient cli(&rec);
    CBackgroundPeer peer(cases[i].command);
    // The tool needs a moment to listen; retry the blocking connect until it does.
    BOOL started = FALSE;
    for (int attempt = 0; attempt < 100 && !started; attempt++) {
      started = cli.Start("127.0.0.1", ports[i], FALSE);
      if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(started);
    ASSERT_TRUE(rec.WaitFor("close"));
    ASSERT_TRUE(cli.Wait(10000));
    EXPECT_EQ(rec.Received(), "greetings from a tool");
    TClientEvent close = rec.Last("close");
    EXPECT_EQ(close.op, SOP_CLOSE);
    EXPECT_EQ(close.error, 0);
    EXPECT_EQ(rec.Kinds().back(), "close");
    EXPECT_NE(close.thread, CurrentThreadTag());
    EXPECT_EQ(cli.GetState(), SS_STOPPED);
  }
}

// Nothing listens on the port: the asynchronous start succeeds and the worker reports the
// refusal; the blocking start fails at once and fires nothing after OnPrepareConnect.
TEST_F(ClientFixture, RefusedConnect) {
  USHORT port = PickFreePort();

  ASSERT_TRUE(client->Start("127.0.0.1", port, TRUE));
  ASSERT_TRUE(listener.WaitFor("close"));
  ASSERT_TRUE(client->Wait(10000));
  EXPECT_EQ(client->GetState(), SS_STOPPED);
  TClientEvent close = listener.Last("close");
  EXPECT_EQ(close.op, SOP_CONNECT);
  EXPECT_EQ(close.error, WSAECONNREFUSED);
  EXPECT_NE(close.thread, CurrentThreadTag());
  EXPECT_EQ(listener.Kinds(), (std::vector<std::string>{"prepare", "close"}));

  CClientRecorder rec;
  CTcpClient blocking(&rec);
  EXPECT_FALSE(blocking.Start("127.0.0.1", port, FALSE));
  EXPECT_EQ(blocking.GetLastError(), SEC_CONNECT_SERVER);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(WSAECONNREFUSED));
  EXPECT_EQ(blocking.GetState(), SS_STOPPED);
  EXPECT_TRUE(blocking.Wait(0));
  EXPECT_EQ(rec.Kinds(), (std::vector<std::string>{"prepare"}));
}

// Start refusals leave the client stopped, with the socket error code and the Windows error
// that name the cause.
TEST_F(ClientFixture, StartFailures) {
  CPythonPeer peer(kHoldServer);
  USHORT port = peer.Port();
  ASSERT_NE(port, 0);

  struct Case {
    const char* name;
    std::function<void(CTcpClient&, CClientRecorder&)> setup;
    const char* address;
    const char* bind;
    EnSocketError code;
    DWORD error;
  };
  Case cases[] = {
      {"buffer size 0", [](CTcpClient& c, CClientRecorder&) { c.SetSocketBufferSize(0); }, "127.0.0.1", nullptr,
       SEC_INVALID_PARAM, ERROR_INVALID_PARAMETER},
      {"keep-alive 999", [](CTcpClient& c, CClientRecorder&) { c.SetKeepAliveTime(999); }, "127.0.0.1", nullptr,
       SEC_INVALID_PARAM, ERROR_INVALID_PARAMETER},
      {"interval above 2^31", [](CTcpClient& c, CClientRecorder&) { c.SetKeepAliveInterval(0x80000000u); }, "127.0.0.1",
       nullptr, SEC_INVALID_PARAM, ERROR_INVALID_PARAMETER},
      {"ring size negative", [](CTcpClient& c, CClientRecorder&) { c.SetFreeBufferRingSize(0xFFFFFFFFu); }, "127.0.0.1",
       nullptr, SEC_INVALID_PARAM, ERROR_INVALID_PARAMETER},
      {"unknown reuse policy", [](CTcpClient& c, CClientRecorder&) { c.SetReusePolicy(static_cast<EnReusePolicy>(7)); },
       "127.0.0.1", nullptr, SEC_SOCKET_CREATE, ERROR_INVALID_PARAMETER},
      {"IPv6 bind, IPv4 remote", [](CTcpClient&, CClientRecorder&) {}, "127.0.0.1", "::1", SEC_SOCKET_CREATE,
       static_cast<DWORD>(WSAEAFNOSUPPORT)},
      {"bind address that is a name", [](CTcpClient&, CClientRecorder&) {}, "127.0.0.1", "localhost", SEC_SOCKET_CREATE,
       static_cast<DWORD>(WSAEADDRNOTAVAIL)},
      {"control character in the host part", [](CTcpClient&, CClientRecorder&) {}, "127.0.0.1^evil\r\nHost: x", nullptr,
       SEC_SOCKET_CREATE, ERROR_INVALID_PARAMETER},
      {"prepare refused",
       [](CTcpClient&, CClientRecorder& r) { r.onPrepare = [](ITcpClient*, SOCKET) { return HR_ERROR; }; }, "127.0.0.1",
       nullptr, SEC_SOCKET_PREPARE, ERROR_CANCELLED},
      {"prepare refused with its own error",
       [](CTcpClient&, CClientRecorder& r) {
         r.onPrepare = [](ITcpClient*, SOCKET) {
           ::SetLastError(ERROR_ACCESS_DENIED);
           return HR_ERROR;
         };
       },
       "127.0.0.1", nullptr, SEC_SOCKET_PREPARE, ERROR_ACCESS_DENIED},
      {"connect refused by OnConnect",
       [](CTcpClient&, CClientRecorder& r) { r.onConnect = [](ITcpClient*) { return HR_ERROR; }; }, "127.0.0.1",
       nullptr, SEC_CONNECT_SERVER, ERROR_CANCELLED},
      {"connect refused by OnHandshake",
       [](CTcpClient&, CClientRecorder& r) { r.onHandshake = [](ITcpClient*) { return HR_ERROR; }; }, "127.0.0.1",
       nullptr, SEC_CONNECT_SERVER, ERROR_CANCELLED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CClientRecorder rec;
    CTcpClient cli(&rec);
    c.setup(cli, rec);
    EXPECT_FALSE(cli.Start(c.address, port, FALSE, c.bind));
    EXPECT_EQ(::GetLastError(), c.error);
    EXPECT_EQ(cli.GetLastError(), c.code);
    EXPECT_EQ(cli.GetState(), SS_STOPPED);
    EXPECT_TRUE(cli.Wait(0));
    EXPECT_EQ(rec.Count("close"), 0u);
    EXPECT_EQ(rec.Count("prepare") != 0, c.code == SEC_SOCKET_PREPARE || c.code == SEC_CONNECT_SERVER);
  }

  // Keep-alive 0 switches keep-alive off and is accepted.
  client->SetKeepAliveTime(0);
  ASSERT_TRUE(client->Start("127.0.0.1", port, FALSE));
  // Not stopped: a second start and setters change nothing.
  EXPECT_FALSE(client->Start("127.0.0.1", port, FALSE));
  EXPECT_EQ(client->GetLastError(), SEC_ILLEGAL_STATE);
  EXPECT_EQ(::GetLastError(), ERROR_INVALID_STATE);
  EXPECT_TRUE(client->IsConnected());
#if !defined(TW_DEBUG_CHECKS)
  client->SetSocketBufferSize(100);
  EXPECT_EQ(client->GetSocketBufferSize(), 4096u);
#endif
  ASSERT_TRUE(client->Stop());
  EXPECT_FALSE(client->Stop());
  EXPECT_EQ(client->GetLastError(), SEC_ILLEGAL_STATE);
  EXPECT_EQ(::GetLastError(), ERROR_INVALID_STATE);
}

// A reader that waits before reading: the queue holds far more than the socket takes, the worker
// sleeps on FD_WRITE instead of spinning, and the bytes arrive complete and in order.
TEST_F(ClientFixture, SendQueueDrainsInOrderAgainstSlowReader) {
  const size_t kTotal = 8 * 1024 * 1024;
  CPythonPeer peer(kSlowReader, std::to_string(kTotal));
  USHORT port = peer.Port();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(client->Start("127.0.0.1", port, FALSE));

  std::string payload = RandomBytes(kTotal, 11);
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  auto t0 = std::chrono::steady_clock::now();
  // Queued in odd-sized pieces, as several buffers per call.
  for (size_t off = 0; off < kTotal;) {
    size_t a = std::min<size_t>(5000, kTotal - off);
    size_t b = std::min<size_t>(70001, kTotal - off - a);
    WSABUF bufs[2] = {{static_cast<ULONG>(a), payload.data() + off}, {static_cast<ULONG>(b), payload.data() + off + a}};
    ASSERT_TRUE(client->SendPackets(bufs, 2));
    off += a + b;
  }
  int pending = 0;
  EXPECT_TRUE(client->GetPendingDataLength(pending));
  EXPECT_GT(pending, 0);
  // While the reader sleeps the worker must be blocked, not polling the socket.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  rusage during{};
  ::getrusage(RUSAGE_SELF, &during);
  auto cpuMs = [](const rusage& a, const rusage& b) {
    return (b.ru_utime.tv_sec - a.ru_utime.tv_sec) * 1000.0 + (b.ru_utime.tv_usec - a.ru_utime.tv_usec) / 1000.0 +
           (b.ru_stime.tv_sec - a.ru_stime.tv_sec) * 1000.0 + (b.ru_stime.tv_usec - a.ru_stime.tv_usec) / 1000.0;
  };
  double wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(cpuMs(before, during), wallMs * 0.5);

  std::string out;
  ASSERT_EQ(peer.Finish(&out), 0);
  EXPECT_EQ(out, std::to_string(kTotal) + " " + Sha256(payload) + "\n");
  for (int i = 0; i < 500 && (client->GetPendingDataLength(pending), pending != 0); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pending, 0);
  EXPECT_EQ(listener.SentTotal(), static_cast<long long>(kTotal));
  for (const auto& ev : listener.Events())
    if (ev.kind == "send") {
      EXPECT_LE(ev.length, 4096);
    }
}

// Sends are refused before the connection is made and after it ended; empty sends queue nothing.
TEST_F(ClientFixture, SendStateRules) {
  BYTE byte = 'x';
  EXPECT_FALSE(client->Send(&byte, 1));
  EXPECT_EQ(::GetLastError(), ERROR_INVALID_STATE);
  EXPECT_FALSE(client->PauseReceive(TRUE));
  EXPECT_EQ(::GetLastError(), ERROR_INVALID_STATE);

  CPythonPeer peer(kHoldServer);
  USHORT port = peer.Port();
  ASSERT_TRUE(client->Start("127.0.0.1", port, FALSE));
  // As on servers and agents, a length of 0 or less sends nothing and succeeds.
  for (int length : {0, -1, -4096}) {
    SCOPED_TRACE(length);
    int pending = -1;
    EXPECT_TRUE(client->Send(&byte, length));
    EXPECT_TRUE(client->GetPendingDataLength(pending));
    EXPECT_EQ(pending, 0);
  }
  WSABUF bad = {1, nullptr};
  // Debug builds assert on these caller errors.
#if !defined(TW_DEBUG_CHECKS)
  EXPECT_FALSE(client->SendPackets(&bad, 1));
  EXPECT_EQ(::GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(client->SendPackets(nullptr, 1));
  EXPECT_EQ(::GetLastError(), ERROR_INVALID_PARAMETER);
#endif
  (void)bad;

  // Too small a buffer for the host: FALSE, the needed length, nothing copied.
  CHAR host[9] = "unset";
  int len = 9;
  USHORT hostPort = 0;
  EXPECT_FALSE(client->GetRemoteHost(host, len, hostPort));
  EXPECT_EQ(len, 10);
  EXPECT_STREQ(host, "unset");
  ASSERT_TRUE(client->Stop());
  EXPECT_FALSE(client->Send(&byte, 1));
  EXPECT_EQ(::GetLastError(), ERROR_INVALID_STATE);
  len = 64;
  EXPECT_FALSE(client->GetRemoteHost(host, len, hostPort));
}

// Outside SS_STOPPED a setter changes nothing and the client goes on; builds with debug checks
// trace the setter's own name.
TEST_F(ClientFixture, SettersChangeNothingWhileStarted) {
  CPythonPeer peer(kHoldServer);
  USHORT port = peer.Port();
  ASSERT_TRUE(client->Start("127.0.0.1", port, FALSE));
  testing::internal::CaptureStderr();
  client->SetSocketBufferSize(8192);
  client->SetKeepAliveTime(0);
  client->SetFreeBufferReserve(7);
  client->SetNoDelay(TRUE);
  std::string trace = testing::internal::GetCapturedStderr();
  EXPECT_EQ(client->GetSocketBufferSize(), 4096u);
  EXPECT_EQ(client->GetKeepAliveTime(), 60000u);
  EXPECT_EQ(client->GetFreeBufferReserve(), 60u);
  EXPECT_FALSE(client->IsNoDelay());
#if defined(TW_DEBUG_CHECKS)
  for (const char* setter : {"SetSocketBufferSize", "SetKeepAliveTime", "SetFreeBufferReserve", "SetNoDelay"})
    EXPECT_NE(trace.find(std::string("CTcpClient::") + setter), std::string::npos) << trace;
#endif
  BYTE ping[4] = {'p', 'i', 'n', 'g'};
  ASSERT_TRUE(client->Send(ping, 4));
  ASSERT_TRUE(listener.WaitReceived(4));
  ASSERT_TRUE(client->Stop());
  client->SetSocketBufferSize(8192);
  EXPECT_EQ(client->GetSocketBufferSize(), 8192u);
}

// OnSend must not answer HR_ERROR; when it does, the answer is only traced and the connection
// goes on, as on servers and agents.
TEST_F(ClientFixture, OnSendErrorKeepsTheConnection) {
  CPythonPeer peer(kHoldServer);
  USHORT port = peer.Port();
  listener.sendResult = HR_ERROR;
  ASSERT_TRUE(client->Start("127.0.0.1", port, FALSE));
  BYTE first[5] = "one!";
  ASSERT_TRUE(client->Send(first, 4));
  ASSERT_TRUE(listener.WaitReceived(4));
  ASSERT_TRUE(listener.WaitFor("send"));
  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(client->GetState(), SS_STARTED);
  BYTE second[5] = "two!";
  ASSERT_TRUE(client->Send(second, 4));
  ASSERT_TRUE(listener.WaitReceived(8));
  EXPECT_EQ(listener.Received(), "one!two!");
  EXPECT_EQ(listener.Count("close"), 0u);
  ASSERT_TRUE(client->Stop());
}

// The listener may stop the client inside any of its events. The stop returns at once, OnClose
// reports an orderly close on the worker, the client ends stopped, and it can be started again
// and destroyed right away without racing the worker.
TEST(ClientStopInsideEvents, EachEventThenRestartAndDestroy) {
  const char* const kEvents[] = {"connect", "handshake", "receive", "send"};
  for (const char* event : kEvents) {
    SCOPED_TRACE(event);
    CPythonPeer server(kHoldServer);
    USHORT port = server.Port();
    ASSERT_NE(port, 0);
    CClientRecorder rec;
    auto cli = std::make_unique<CTcpClient>(&rec);
    std::atomic<int> stopResult{-1};
    std::atomic<int> stopState{-1};
    auto stopHere = [&](ITcpClient* pSender) {
      if (stopResult.load() == -1) {
        stopResult = pSender->Stop();
        stopState = pSender->GetState();
      }
      return HR_OK;
    };
    std::string name = event;
    if (name == "connect") rec.onConnect = stopHere;
    if (name == "handshake") rec.onHandshake = stopHere;
    if (name == "receive") rec.onReceive = [&](ITcpClient* s, const BYTE*, int) { return stopHere(s); };
    if (name == "send") rec.onSend = [&](ITcpClient* s, const BYTE*, int) { stopHere(s); };
    ASSERT_TRUE(cli->Start("127.0.0.1", port, TRUE));
    if (name == "send" || name == "receive") {
      ASSERT_TRUE(rec.WaitFor("handshake"));
      std::string data(100000, 'd');
      cli->Send(reinterpret_cast<const BYTE*>(data.data()), static_cast<int>(data.size()));
    }
    ASSERT_TRUE(rec.WaitFor("close"));
    ASSERT_TRUE(cli->Wait(10000));
    EXPECT_EQ(stopResult.load(), TRUE);
    EXPECT_EQ(stopState.load(), SS_STOPPED);
    EXPECT_EQ(cli->GetState(), SS_STOPPED);
    TClientEvent close = rec.Last("close");
    EXPECT_EQ(close.op, SOP_CLOSE);
    EXPECT_EQ(close.error, 0);
    EXPECT_EQ(rec.Count("close"), 1u);
    EXPECT_NE(close.thread, CurrentThreadTag());

    // Restart right away on the same object, then destroy it while it runs.
    rec.onConnect = nullptr;
    rec.onHandshake = nullptr;
    rec.onReceive = nullptr;
    rec.onSend = nullptr;
    size_t receivedBefore = rec.Count("receive");
    ASSERT_TRUE(cli->Start("127.0.0.1", port, TRUE));
    ASSERT_TRUE(rec.WaitFor("handshake", name == "connect" ? 1 : 2));
    BYTE ping[4] = {'p', 'i', 'n', 'g'};
    ASSERT_TRUE(cli->Send(ping, 4));
    ASSERT_TRUE(rec.WaitUntil([&] { return rec.CountLocked("receive") > receivedBefore; }));
    cli.reset();
  }
}

// A blocking start whose listener stops the client in OnConnect or OnHandshake fails, and
// leaves the client stopped, so Wait and the destructor return.
TEST(ClientStopInsideEvents, BlockingStartStoppedByItsListener) {
  for (const char* event : {"connect", "handshake"}) {
    SCOPED_TRACE(event);
    CPythonPeer server(kHoldServer);
    USHORT port = server.Port();
    CClientRecorder rec;
    auto cli = std::make_unique<CTcpClient>(&rec);
    auto stop = [](ITcpClient* pSender) {
      pSender->Stop();
      return HR_OK;
    };
    if (std::string(event) == "connect")
      rec.onConnect = stop;
    else
      rec.onHandshake = stop;
    EXPECT_FALSE(cli->Start("127.0.0.1", port, FALSE));
    EXPECT_EQ(cli->GetLastError(), SEC_CONNECT_SERVER);
    EXPECT_EQ(::GetLastError(), ERROR_CANCELLED);
    EXPECT_EQ(cli->GetState(), SS_STOPPED);
    EXPECT_TRUE(cli->Wait(2000));
    // The application's own stop reported its close once.
    EXPECT_EQ(rec.Count("close"), 1u);
    rec.onConnect = nullptr;
    rec.onHandshake = nullptr;
    ASSERT_TRUE(cli->Start("127.0.0.1", port, FALSE));
    cli.reset();
  }
}

// What OnClose reports for the listener's refusals and for a reset by the peer.
TEST_F(ClientFixture, CloseCauses) {
  {
    // OnReceive refusing the data closes with SOP_RECEIVE and the listener's error or ERROR_CANCELLED.
    for (DWORD err : {0u, static_cast<DWORD>(ERROR_ACCESS_DENIED)}) {
      CPythonPeer server(kGreetServer, "1");
      CClientRecorder rec;
      CTcpClient cli(&rec);
      rec.onReceive = [err](ITcpClient*, const BYTE*, int) {
        if (err != 0) ::SetLastError(err);
        return HR_ERROR;
      };
      ASSERT_TRUE(cli.Start("127.0.0.1", server.Port(), TRUE));
      ASSERT_TRUE(rec.WaitFor("close"));
      ASSERT_TRUE(cli.Wait(10000));
      EXPECT_EQ(rec.Last("close").op, SOP_RECEIVE);
      EXPECT_EQ(rec.Last("close").error, static_cast<int>(err != 0 ? err : ERROR_CANCELLED));
      EXPECT_EQ(rec.Count("receive"), 1u);
    }
  }
  {
    // OnConnect refusing an asynchronous connect stops the client without OnClose.
    CPythonPeer server(kHoldServer);
    CClientRecorder rec;
    CTcpClient cli(&rec);
    rec.onConnect = [](ITcpClient*) { return HR_ERROR; };
    ASSERT_TRUE(cli.Start("127.0.0.1", server.Port(), TRUE));
    ASSERT_TRUE(rec.WaitFor("connect"));
    ASSERT_TRUE(cli.Wait(10000));
    EXPECT_EQ(rec.Kinds(), (std::vector<std::string>{"prepare", "connect"}));
  }
  {
    // A reset by the peer: reported through FD_CLOSE or met by recv, with the reset's code.
    CPythonPeer server(kResetServer);
    CClientRecorder rec;
    CTcpClient cli(&rec);
    ASSERT_TRUE(cli.Start("127.0.0.1", server.Port(), FALSE));
    BYTE b[4] = {1, 2, 3, 4};
    ASSERT_TRUE(cli.Send(b, 4));
    ASSERT_TRUE(rec.WaitFor("close"));
    ASSERT_TRUE(cli.Wait(10000));
    TClientEvent close = rec.Last("close");
    EXPECT_TRUE(close.op == SOP_CLOSE || close.op == SOP_RECEIVE) << close.op;
    EXPECT_EQ(close.error, WSAECONNRESET);
  }
}

// Pausing inside OnReceive holds back further receive events; resuming delivers what waited.
TEST_F(ClientFixture, PauseInsideReceiveThenResume) {
  CPythonPeer server(kEchoServer);
  USHORT port = server.Port();
  std::atomic<bool> paused{false};
  listener.onReceive = [&](ITcpClient* pSender, const BYTE*, int) {
    if (!paused.exchange(true)) {
      EXPECT_TRUE(pSender->PauseReceive(TRUE));
    }
    return HR_OK;
  };
  ASSERT_TRUE(client->Start("127.0.0.1", port, FALSE));
  BYTE first[10] = "first";
  ASSERT_TRUE(client->Send(first, 10));
  ASSERT_TRUE(listener.WaitReceived(10));
  BOOL bPaused = FALSE;
  for (int i = 0; i < 500 && !bPaused; i++) {
    EXPECT_TRUE(client->IsPauseReceive(bPaused));
    if (!bPaused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(bPaused);
  std::string rest = RandomBytes(50000, 3);
  ASSERT_TRUE(client->Send(reinterpret_cast<const BYTE*>(rest.data()), static_cast<int>(rest.size())));
  // The echo comes back but stays in the socket while paused.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(listener.Received().size(), 10u);
  ASSERT_TRUE(client->PauseReceive(FALSE));
  ASSERT_TRUE(listener.WaitReceived(10 + rest.size()));
  EXPECT_EQ(listener.Received().substr(10), rest);
  ASSERT_TRUE(client->Stop());
}

// A small file goes out between its head and tail as one queued copy; a file that cannot be
// packaged fails with the code its package reports and queues nothing.
TEST_F(ClientFixture, SendSmallFileWithHeadAndTail) {
  CPythonPeer server(kEchoServer);
  USHORT port = server.Port();
  ASSERT_TRUE(client->Start("127.0.0.1", port, FALSE));
  std::string path = UniqueTempPath("small") + ".bin";
  std::string body = RandomBytes(20000, 5);
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(body.data(), 1, body.size(), f);
    std::fclose(f);
  }
  std::string head = "HEAD:", tail = ":TAIL";
  WSABUF h = {static_cast<ULONG>(head.size()), head.data()};
  WSABUF t = {static_cast<ULONG>(tail.size()), tail.data()};
  ASSERT_TRUE(client->SendSmallFile(path.c_str(), &h, &t));
  std::string expected = head + body + tail;
  ASSERT_TRUE(listener.WaitReceived(expected.size()));
  EXPECT_TRUE(listener.Received() == expected);

  EXPECT_FALSE(client->SendSmallFile((path + ".missing").c_str()));
  EXPECT_EQ(::GetLastError(), ERROR_FILE_NOT_FOUND);
  int pending = -1;
  EXPECT_TRUE(client->GetPendingDataLength(pending));
  EXPECT_EQ(pending, 0);
  std::remove(path.c_str());
  ASSERT_TRUE(client->Stop());
}
