// The pack client against python peers that build and parse frames with
// struct.pack('<I', flag << 22 | length).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "support/Subprocess.h"
#include "support/client_peer.h"
#include "tcp/TcpPackClient.h"

using namespace tw;

using namespace tw::test;

namespace {

// A server that sends the pieces of PLAN to each connection (one sendall per piece, with a short
// pause), then echoes every frame it gets back as "flag length first-header-bytes" lines on
// stdout until the client closes. Body bytes are body(i, n): (i + k) % 256.
std::string FrameServer(const std::string& plan, int connections = 1) {
  return R"PY(
import socket, struct, sys, time
def body(i, n): return (bytes((i + k) % 256 for k in range(256)) * (n // 256 + 1))[:n]
def frame(flag, data): return struct.pack('<I', flag << 22 | len(data)) + data
def bytewise(b): return [b[k:k + 1] for k in range(len(b))]
s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(4)
print(s.getsockname()[1])
for _ in range()PY" +
         std::to_string(connections) + R"PY():
    c, _ = s.accept()
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    for p in )PY" +
         plan + R"PY(:
        c.sendall(p); time.sleep(0.001)
    buf = b''
    while True:
        try:
            d = c.recv(1 << 20)
        except OSError:
            break
        if not d: break
        buf += d
        while len(buf) >= 4:
            w = struct.unpack('<I', buf[:4])[0]
            n = w & 0x3FFFFF
            if len(buf) < 4 + n: break
            print(w >> 22, n, buf[:4].hex(), int(buf[4:4 + n] == body(n % 256, n)))
            buf = buf[4 + n:]
    c.close()
)PY";
}

std::string Body(int i, size_t n) {
  std::string s(n, '\0');
  for (size_t k = 0; k < n; k++) s[k] = static_cast<char>((i + k) % 256);
  return s;
}

// Collects the bodies the client receives (read them once the client has stopped, or after the
// matching receive count: a body is stored just after its event is recorded).
struct PackRecorder : CClientRecorder {
  std::vector<std::string> bodies;
  PackRecorder() {
    onReceive = [this](ITcpClient*, const BYTE* p, int n) {
      bodies.emplace_back(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
      return HR_OK;
    };
  }
};

}  // namespace

// Frames sent one byte at a time and several glued into one send arrive as one event per body,
// in order, with the header flag checked against the configured one.
TEST(PackClient, DecodesSplitAndGluedFrames) {
  CPythonPeer server(FrameServer(
      "bytewise(frame(5, body(1, 300))) + [frame(5, body(2, 1)) + frame(5, body(3, 5000)) + frame(5, body(4, 7))]"
      " + [frame(5, body(5, 2000))[:3], frame(5, body(5, 2000))[3:1000], frame(5, body(5, 2000))[1000:]]"));
  USHORT port = server.Port();
  ASSERT_NE(port, 0);
  PackRecorder rec;
  CTcpPackClient client(&rec);
  client.SetPackHeaderFlag(5);
  client.SetSocketBufferSize(1024);
  ASSERT_TRUE(client.Start("127.0.0.1", port, TRUE));
  ASSERT_TRUE(rec.WaitFor("receive", 5));
  ASSERT_TRUE(client.Stop());
  std::vector<std::string> expected = {Body(1, 300), Body(2, 1), Body(3, 5000), Body(4, 7), Body(5, 2000)};
  EXPECT_TRUE(rec.bodies == expected);
  EXPECT_EQ(rec.Count("receive"), 5u);
}

// What the receiver accepts: a body of exactly the maximum size, any flag when none is
// configured; and what closes the connection with SOP_RECEIVE: one byte above the maximum or a
// length of 0 (ERROR_BAD_LENGTH), a flag other than the configured one (ERROR_INVALID_DATA).
TEST(PackClient, HeaderChecks) {
  struct Case {
    const char* name;
    DWORD maxPackSize;
    USHORT flag;
    std::string plan;
    size_t bodySize;  // 0: the connection must be closed
    DWORD error;
  };
  const Case cases[] = {
      {"maximum size", 1000, 0, "[frame(0, body(1, 1000))]", 1000, 0},
      {"one above the maximum", 1000, 0, "[frame(0, body(1, 1001))]", 0, ERROR_BAD_LENGTH},
      {"largest possible body", 0x3FFFFF, 0, "[frame(1023, body(1, 0x3FFFFF))]", 0x3FFFFF, 0},
      {"length 0", 1000, 0, "[struct.pack('<I', 0) + b'tail']", 0, ERROR_BAD_LENGTH},
      {"any flag when none is set", 1000, 0, "[frame(7, body(1, 10))]", 10, 0},
      {"expected flag", 1000, 5, "[frame(5, body(1, 10))]", 10, 0},
      {"wrong flag", 1000, 5, "[frame(0, body(1, 10))]", 0, ERROR_INVALID_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CPythonPeer server(FrameServer(c.plan));
    USHORT port = server.Port();
    ASSERT_NE(port, 0);
    PackRecorder rec;
    CTcpPackClient client(&rec);
    client.SetMaxPackSize(c.maxPackSize);
    client.SetPackHeaderFlag(c.flag);
    ASSERT_TRUE(client.Start("127.0.0.1", port, TRUE));
    if (c.bodySize != 0) {
      ASSERT_TRUE(rec.WaitFor("receive", 1, 20000));
      ASSERT_TRUE(client.Stop());
      ASSERT_EQ(rec.bodies.size(), 1u);
      EXPECT_TRUE(rec.bodies[0] == Body(1, c.bodySize));
      EXPECT_EQ(rec.Last("close").op, SOP_CLOSE);
    } else {
      ASSERT_TRUE(rec.WaitFor("close"));
      ASSERT_TRUE(client.Wait(10000));
      EXPECT_EQ(rec.Count("receive"), 0u);
      EXPECT_EQ(rec.Last("close").op, SOP_RECEIVE);
      EXPECT_EQ(rec.Last("close").error, static_cast<int>(c.error));
    }
  }
}

// The frames the client sends, as python parses them: one frame per call whatever the number of
// buffers, the flag in the top bits (flag 1023 with the largest body gives FF FF FF FF), and
// sends of nothing or of more than the maximum refused without sending.
TEST(PackClient, SendsFramesPythonParses) {
  CPythonPeer server(FrameServer("[]"));
  USHORT port = server.Port();
  ASSERT_NE(port, 0);
  CClientRecorder rec;
  CTcpPackClient client(&rec);
  client.SetMaxPackSize(0x3FFFFF);
  client.SetPackHeaderFlag(1023);
  ASSERT_TRUE(client.Start("127.0.0.1", port, FALSE));

  std::string big = Body(0x3FFFFF % 256, 0x3FFFFF);
  ASSERT_TRUE(client.Send(reinterpret_cast<const BYTE*>(big.data()), static_cast<int>(big.size())));
  std::string a = Body(10, 10).substr(0, 4), b = Body(10, 10).substr(4);
  WSABUF parts[3] = {{4, a.data()}, {0, nullptr}, {6, b.data()}};
  ASSERT_TRUE(client.SendPackets(parts, 3));

  WSABUF empty[2] = {{0, nullptr}, {0, nullptr}};
  EXPECT_FALSE(client.SendPackets(empty, 2));
  EXPECT_EQ(::GetLastError(), ERROR_BAD_LENGTH);
#if !defined(TW_DEBUG_CHECKS)
  BYTE one = 1;
  EXPECT_FALSE(client.Send(&one, 0));
  EXPECT_EQ(::GetLastError(), ERROR_BAD_LENGTH);
#endif
  std::string tooBig(0x400000, 'x');
  EXPECT_FALSE(client.Send(reinterpret_cast<const BYTE*>(tooBig.data()), static_cast<int>(tooBig.size())));
  EXPECT_EQ(::GetLastError(), ERROR_BAD_LENGTH);

  int pending = 1;
  for (int i = 0; i < 1000 && pending != 0; i++) {
    client.GetPendingDataLength(pending);
    if (pending != 0) ::Sleep(10);
  }
  EXPECT_EQ(pending, 0);
  EXPECT_EQ(rec.SentTotal(), static_cast<long long>(4 + 0x3FFFFF + 4 + 10));
  ::Sleep(200);
  ASSERT_TRUE(client.Stop());
  std::string out;
  server.Finish(&out);
  EXPECT_EQ(out, "1023 4194303 ffffffff 1\n1023 10 0a00c0ff 1\n");
}

// Settings are checked at start; setters change nothing while the client runs.
TEST(PackClient, SettingsCheckedAtStart) {
  CPythonPeer server(FrameServer("[]"));
  USHORT port = server.Port();
  struct Case {
    DWORD maxPackSize;
    USHORT flag;
  };
  for (Case c : {Case{0, 0}, Case{0x400000, 0}, Case{1000, 1024}}) {
    CClientRecorder rec;
    CTcpPackClient client(&rec);
    client.SetMaxPackSize(c.maxPackSize);
    client.SetPackHeaderFlag(c.flag);
    EXPECT_EQ(client.GetMaxPackSize(), c.maxPackSize);
    EXPECT_FALSE(client.Start("127.0.0.1", port, FALSE));
    EXPECT_EQ(client.GetLastError(), SEC_INVALID_PARAM);
    EXPECT_EQ(::GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(client.GetState(), SS_STOPPED);
    EXPECT_EQ(rec.Count("prepare"), 0u);
  }
#if !defined(TW_DEBUG_CHECKS)
  CClientRecorder rec;
  CTcpPackClient client(&rec);
  ASSERT_TRUE(client.Start("127.0.0.1", port, FALSE));
  client.SetMaxPackSize(10);
  client.SetPackHeaderFlag(3);
  EXPECT_EQ(client.GetMaxPackSize(), 0x40000u);
  EXPECT_EQ(client.GetPackHeaderFlag(), 0);
#endif
}

// Inside a body event the listener may pause, refuse or stop. Paused: the frames behind stay
// buffered until resumed. Refused: later frames are not delivered. Stopped: no event follows
// OnClose, and a restart parses from a fresh header.
TEST(PackClient, ListenerActsInsideBodyEvent) {
  const std::string kGlued = "[b''.join(frame(0, body(i, 100)) for i in range(5))]";
  {
    CPythonPeer server(FrameServer(kGlued));
    PackRecorder rec;
    CTcpPackClient client(&rec);
    std::atomic<bool> paused{false};
    auto collect = rec.onReceive;
    rec.onReceive = [&](ITcpClient* pSender, const BYTE* p, int n) {
      if (!paused.exchange(true)) pSender->PauseReceive(TRUE);
      return collect(pSender, p, n);
    };
    ASSERT_TRUE(client.Start("127.0.0.1", server.Port(), TRUE));
    ASSERT_TRUE(rec.WaitFor("receive"));
    ::Sleep(300);
    EXPECT_EQ(rec.Count("receive"), 1u);
    ASSERT_TRUE(client.PauseReceive(FALSE));
    ASSERT_TRUE(rec.WaitFor("receive", 5));
    ASSERT_TRUE(client.Stop());
    ASSERT_EQ(rec.bodies.size(), 5u);
    for (int i = 0; i < 5; i++) EXPECT_TRUE(rec.bodies[static_cast<size_t>(i)] == Body(i, 100));
  }
  {
    CPythonPeer server(FrameServer(kGlued));
    PackRecorder rec;
    CTcpPackClient client(&rec);
    rec.onReceive = [](ITcpClient*, const BYTE*, int) { return HR_ERROR; };
    ASSERT_TRUE(client.Start("127.0.0.1", server.Port(), TRUE));
    ASSERT_TRUE(rec.WaitFor("close"));
    ASSERT_TRUE(client.Wait(10000));
    EXPECT_EQ(rec.Count("receive"), 1u);
    EXPECT_EQ(rec.Last("close").op, SOP_RECEIVE);
    EXPECT_EQ(rec.Last("close").error, static_cast<int>(ERROR_CANCELLED));
  }
  {
    CPythonPeer server(FrameServer(kGlued, 2));
    USHORT port = server.Port();
    PackRecorder rec;
    CTcpPackClient client(&rec);
    auto collect = rec.onReceive;
    std::atomic<bool> stopNow{true};
    rec.onReceive = [&](ITcpClient* pSender, const BYTE* p, int n) {
      EnHandleResult r = collect(pSender, p, n);
      if (stopNow) pSender->Stop();
      return r;
    };
    ASSERT_TRUE(client.Start("127.0.0.1", port, TRUE));
    ASSERT_TRUE(rec.WaitFor("close"));
    ASSERT_TRUE(client.Wait(10000));
    ::Sleep(100);
    EXPECT_EQ(rec.Kinds(), (std::vector<std::string>{"prepare", "connect", "handshake", "receive", "close"}));

    stopNow = false;
    ASSERT_TRUE(client.Start("127.0.0.1", port, TRUE));
    ASSERT_TRUE(rec.WaitFor("receive", 6));
    ASSERT_TRUE(client.Stop());
    ASSERT_EQ(rec.bodies.size(), 6u);
    for (int i = 0; i < 5; i++) EXPECT_TRUE(rec.bodies[static_cast<size_t>(i + 1)] == Body(i, 100));
  }
}
