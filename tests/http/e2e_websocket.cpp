// WebSocket against Debian's python websockets, which checks the masking rule both ways: the server
// echoes a websockets client (messages of 0 B to 1 MiB, text and binary, fragments, ping, close codes),
// also over TLS, and closes on an unmasked client frame; the agent, the client and the blocking client talk to a
// websockets echo server (the same sizes, fragments, ping and pong, a close with its code).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Tarnwell.h"
#include "platform/Platform.h"
#include "support/Subprocess.h"
#include "support/http_endpoint_fixture.h"
#include "support/tls_credentials.h"
#include "support/tls_fixture.h"

using namespace tw;
using namespace tw::test;

namespace {

// Runs WebSocket traffic over loopback between the library's endpoints and a Python peer. For the
// server, the fixture's handlers accept the upgrade and echo each frame when it ends, while this
// script acts as the client and asserts every echo. For the agent and the clients an echo process
// starts first and prints its port; the test then upgrades a connection and sends frames only
// after the upgrade is through. The listener tests judge by recorded frame headers and the payload
// gathered per connection, the blocking client by what each call returns. The sizes 125, 126,
// 65535 and 65536 lie on both sides of the points where a frame's length field grows.
const char* const kClientPy = R"PY(
import asyncio, os, ssl, sys, websockets
async def main():
    # With a CA file: wss to localhost, the server's certificate checked against it.
    tls = ssl.create_default_context(cafile=sys.argv[2]) if len(sys.argv) > 2 else None
    uri = ('wss://localhost:%s/echo' if tls else 'ws://127.0.0.1:%s/echo') % sys.argv[1]
    async with websockets.connect(uri, ssl=tls, max_size=None, compression=None, close_timeout=10) as ws:
        for size in (0, 1, 125, 126, 65535, 65536, 1 << 20):
            data = os.urandom(size)
            await ws.send(data)
            assert await ws.recv() == data, size
            text = ('\u00e9x' * size)[:size]
            await ws.send(text)
            assert await ws.recv() == text, size
        print('echo ok', flush=True)
        await ws.send(iter([b'ab', b'cd', b'ef']))
        assert await ws.recv() == b'abcdef'
        print('fragments ok', flush=True)
        pong = await ws.ping(b'are you there')
        await asyncio.wait_for(pong, 10)
        print('pong ok', flush=True)
        await ws.close(code=4001, reason='done')
        print('close', ws.close_code, ws.close_reason, flush=True)
asyncio.run(main())
)PY";

// Binds port 0 and prints the chosen port, flushed so that the test can read it at once. It echoes
// whole messages, so fragments come back as one frame, and the library answers pings and closes
// itself. Without compression the payload lengths and reserved bits stay predictable. The endless
// wait keeps it running until it is killed.
const char* const kEchoServerPy = R"PY(
import asyncio, websockets
async def echo(ws):
    async for m in ws:
        await ws.send(m)
async def main():
    async with websockets.serve(echo, '127.0.0.1', 0, max_size=None, compression=None) as srv:
        print(srv.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()
asyncio.run(main())
)PY";

// The echo server, over TCP or over TLS.
template <bool kTls>
class WebSocketServerT : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both factories give an IHttpServer, so the rest of the fixture is the same for TCP and TLS.
    // Only the setup of credentials and the destroy call differ.
    m_pServer = kTls ? TW_Create_HttpsServer(&m_rec) : TW_Create_HttpServer(&m_rec);
    if (kTls) {
      // The credentials have to be in place before Start.
      ASSERT_TRUE(InitServerComponent(m_pServer));
    }
    m_pServer->SetWorkerThreadCount(2);
    m_pServer->SetReleaseDelay(100);
    // The listener itself must send the 101 answer. A request that is no WebSocket upgrade, or has
    // no key, gets PARSE_ERROR, which ends the connection.
    m_rec.Set("upgrade", [this](CONNID id) {
      LPCSTR key = nullptr;
      if (m_pServer->GetUpgradeType(id) != UPG_WEBSOCKET || !m_pServer->GetHeader(id, "Sec-WebSocket-Key", &key))
        return PARSE_ERROR;
      // Derived from the client's key, and checked by the client. It is a named string because the
      // header array keeps a pointer into it until the response is sent.
      const std::string accept = WebSocketAccept(key);
      THttpNameValue headers[] = {
          {"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Accept", accept.c_str()}};
      return m_pServer->SendResponse(id, 101, nullptr, headers, 3) ? PARSE_OK : PARSE_ERROR;
    });
    // Each frame goes back as it came; a ping is answered, a close echoed and the connection released.
    m_rec.Set("ws-end", [this](CONNID id) {
      BOOL bFinal = FALSE;
      BYTE iReserved = 0, iOpCode = 0;
      const BYTE* pMask = nullptr;
      ULONGLONG ullLen = 0, ullRemain = 0;
      // A client frame must carry a mask, and at the end of a frame no bytes may remain; anything
      // else is refused.
      if (!m_pServer->GetWSMessageState(id, &bFinal, &iReserved, &iOpCode, &pMask, &ullLen, &ullRemain) ||
          pMask == nullptr || ullRemain != 0)
        return HR_ERROR;
      // Every out pointer may be null.
      if (!m_pServer->GetWSMessageState(id, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) return HR_ERROR;
      // The recorder's body holds the payloads of all frames so far, so the current one is its
      // last ullLen bytes. After "ab" and "cd" the body is "abcd", and length 2 gives "cd". Length
      // 0 gives an empty string.
      const std::string all = m_rec.Body(id);
      const std::string payload = all.substr(all.size() - static_cast<size_t>(ullLen));
      const BYTE* p = reinterpret_cast<const BYTE*>(payload.data());
      const int n = static_cast<int>(payload.size());
      // A pong carries the payload of its ping; the client matches the two by it.
      if (iOpCode == 0x9) return m_pServer->SendWSMessage(id, TRUE, 0, 0xA, p, n) ? HR_OK : HR_ERROR;
      // A pong needs no answer, and echoing it would send the client one it did not ask for.
      if (iOpCode == 0xA) return HR_OK;
      // The final flag and opcode are passed on unchanged, so fragments stay separate frames. A
      // close takes this path too and returns with its code and reason.
      if (!m_pServer->SendWSMessage(id, bFinal, iReserved, iOpCode, p, n)) return HR_ERROR;
      // Released after the echo has been handed over, so that the client still gets the close
      // frame.
      if (iOpCode == 0x8) m_pServer->ReleaseConnection(id);
      return HR_OK;
    });
  }
  // Each kind of server goes back through the destroy function that matches its factory.
  void TearDown() override {
    if (kTls)
      TW_Destroy_HttpsServer(m_pServer);
    else
      TW_Destroy_HttpServer(m_pServer);
  }

  // Port 0 means any free port; the real one is read back for the peers.
  void StartServer() {
    ASSERT_TRUE(m_pServer->Start("127.0.0.1", 0));
    m_port = HttpListenPort(m_pServer);
  }

  // A websockets client sends every size, fragments, a ping and a close; each comes back.
  void EchoWebsocketsClient() {
    StartServer();
    std::string args = std::to_string(m_port);
    // The second argument switches the script to wss and names the root certificate it checks
    // against. The quotes protect the path from the shell.
    if (kTls) args += " '" + TestPki().root.path + "'";
    auto peer = StartSystemPython(kClientPy, args);
    // A failed assert in the script ends it with a nonzero exit code, and its output then shows
    // how far it came.
    ASSERT_EQ(peer->Wait(60000), 0) << peer->Output();
    // Comparing the whole output proves that each stage ran, in order. The last line holds the
    // code and reason the server sent back.
    EXPECT_EQ(peer->Output(), "echo ok\nfragments ok\npong ok\nclose 4001 done\n");
  }

  CHttpServerRecorder m_rec;
  IHttpServer* m_pServer = nullptr;
  USHORT m_port = 0;
};
using WebSocketServerTest = WebSocketServerT<false>;
using SecureWebSocketServerTest = WebSocketServerT<true>;

TEST_F(SecureWebSocketServerTest, EchoesAWebsocketsClientOverTls) {
  EchoWebsocketsClient();
  // All messages travelled over one connection, so the event came once.
  EXPECT_EQ(m_rec.Count("handshake"), 1u);
}

TEST_F(WebSocketServerTest, EchoesAWebsocketsClient) {
  EchoWebsocketsClient();
  // The script makes a single connection, so the last upgrade is the one to look at.
  const CONNID id = m_rec.LastId("upgrade");
  EXPECT_EQ(m_rec.Joined(id, {"upgrade"}), "upgrade " + std::to_string(UPG_WEBSOCKET));
  // The fragments came as frames of their own (binary, then continuations, an empty final one), and
  // went back so.
  const std::string frames = m_rec.Joined(id, {"ws-header"});
  // The script sends an iterator, and the sender learns that it is exhausted only after "ef". The
  // final flag therefore needs an extra empty frame.
  EXPECT_NE(frames.find("ws-header fin=0 rsv=0 op=2 mask=1 len=2|ws-header fin=0 rsv=0 op=0 mask=1 len=2|"
                        "ws-header fin=0 rsv=0 op=0 mask=1 len=2|ws-header fin=1 rsv=0 op=0 mask=1 len=0"),
            std::string::npos)
      << frames;
}

// The bytes are written by hand because the websockets client masks every frame. In the frame
// below 0x81 means final and text, and 0x02 is the length with the mask bit clear.
TEST_F(WebSocketServerTest, AnUnmaskedClientFrameClosesTheConnection) {
  StartServer();
  const std::string key = WebSocketKey();
  const std::string handshake =
      "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
      key + "\r\n\r\n";
  // One unmasked text frame "hi" after the handshake, in the same write.
  const std::string out = RawExchange(m_port, handshake + std::string("\x81\x02hi", 4));
  // The upgrade itself is valid and must be answered first, even though the bad frame arrived with
  // it.
  EXPECT_EQ(out.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("Sec-WebSocket-Accept: " + WebSocketAccept(key)), std::string::npos);
  EXPECT_EQ(out.find("<timeout>"), std::string::npos) << "the connection stayed open";
  // The peer may see the end before the close event is recorded.
  ASSERT_TRUE(m_rec.WaitForCount("close", 1));
  // The frame is refused before its end event, so the echo handler does not run for it.
  EXPECT_EQ(m_rec.Count("ws-end"), 0u);
}

// The client side: the upgrade request, then the frames of each size; the echo is checked whole.
const std::vector<int> kSizes = {0, 1, 125, 126, 65535, 65536, 1 << 20};

// The returned entries point into text owned here, not into the argument, so even a temporary key
// may be passed.
std::vector<THttpNameValue> UpgradeHeaders(const std::string& key) {
  // One copy per thread, so calls from event handlers and from the test do not disturb each other.
  // A second call on the same thread changes the text that earlier results point to.
  static thread_local std::string k;
  k = key;
  return {{"Upgrade", "websocket"},
          {"Connection", "Upgrade"},
          {"Sec-WebSocket-Version", "13"},
          {"Sec-WebSocket-Key", k.c_str()}};
}

class WebSocketClientSideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_server = StartSystemPython(kEchoServerPy, "");
    // The script prints its port after it has started listening, so a connection made after this
    // line cannot come too early.
    m_port = static_cast<USHORT>(std::stoi(m_server->FirstLine(15000)));
    ASSERT_NE(m_port, 0);
  }
  // The script does not end by itself.
  void TearDown() override { m_server->Kill(); }

  std::unique_ptr<CPeerProcess> m_server;
  USHORT m_port = 0;
};

TEST_F(WebSocketClientSideTest, AgentFramesAreMaskedAndEchoed) {
  CHttpAgentRecorder rec;
  IHttpAgent* agent = TW_Create_HttpAgent(&rec);
  const std::string key = WebSocketKey();
  // Set before Connect, since the event can come at once on another thread. Sending the request
  // here starts the upgrade as soon as the connection is ready.
  rec.Set("handshake", [&](CONNID id) {
    const auto headers = UpgradeHeaders(key);
    return agent->SendGet(id, "/", headers.data(), static_cast<int>(headers.size())) ? HR_OK : HR_ERROR;
  });
  ASSERT_TRUE(agent->Start());
  CONNID id = 0;
  ASSERT_TRUE(agent->Connect("127.0.0.1", m_port, &id));
  // Frames may be sent only after the server has agreed to the upgrade.
  ASSERT_TRUE(rec.WaitForCount("upgrade", 1));
  EXPECT_EQ(agent->GetStatusCode(id), 101);
  std::string sent;
  for (size_t i = 0; i < kSizes.size(); ++i) {
    // The index is also the seed, so payloads differ in content as well as in length, and a
    // repeated or misplaced echo changes the digest.
    const std::string payload = PatternBytes(static_cast<size_t>(kSizes[i]), static_cast<unsigned>(i));
    const std::string copy = payload;
    ASSERT_TRUE(agent->SendWSMessage(id, TRUE, 0, 0x2, nullptr, reinterpret_cast<const BYTE*>(payload.data()),
                                     static_cast<int>(payload.size())));
    EXPECT_EQ(payload, copy);  // masked in a copy of its own
    sent += payload;
    // Each echo is awaited before the next frame is sent. The end events are counted from 1, so
    // frame i needs i + 1 of them.
    ASSERT_TRUE(rec.WaitForCount("ws-end", i + 1, 20000)) << kSizes[i];
  }
  // The recorded body is the echoes of all seven sizes in a row; a digest keeps a failure message
  // short.
  EXPECT_EQ(Sha256Hex(rec.Body(id)), Sha256Hex(sent));
  // Frames from the server come unmasked.
  EXPECT_EQ(rec.Joined(id, {"ws-header"}).find("mask=1"), std::string::npos);
  // Destroyed while the recorder it reports to is still in scope.
  TW_Destroy_HttpAgent(agent);
}

TEST_F(WebSocketClientSideTest, ClientFramesAreMaskedAndEchoed) {
  CHttpClientRecorder rec;
  IHttpClient* client = TW_Create_HttpClient(&rec);
  const std::string key = WebSocketKey();
  rec.Set("handshake", [&](CONNID) {
    const auto headers = UpgradeHeaders(key);
    return client->SendGet("/", headers.data(), static_cast<int>(headers.size())) ? HR_OK : HR_ERROR;
  });
  ASSERT_TRUE(client->Start("127.0.0.1", m_port));
  ASSERT_TRUE(rec.WaitForCount("upgrade", 1));
  // The client has one connection and its calls take no id; this one is for looking up what the
  // recorder kept.
  const CONNID id = client->GetConnectionID();
  std::string sent;
  for (size_t i = 0; i < kSizes.size(); ++i) {
    const std::string payload = PatternBytes(static_cast<size_t>(kSizes[i]), static_cast<unsigned>(i + 10));
    ASSERT_TRUE(client->SendWSMessage(TRUE, 0, 0x2, nullptr, reinterpret_cast<const BYTE*>(payload.data()),
                                      static_cast<int>(payload.size())));
    sent += payload;
    ASSERT_TRUE(rec.WaitForCount("ws-end", i + 1, 20000)) << kSizes[i];
  }
  EXPECT_EQ(Sha256Hex(rec.Body(id)), Sha256Hex(sent));
  // A total length below the frame's fails before anything is sent.
  EXPECT_FALSE(client->SendWSMessage(TRUE, 0, 0x2, nullptr, reinterpret_cast<const BYTE*>("abc"), 3, 2));
  EXPECT_EQ(SYS_GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // As with the agent, the client goes before its recorder.
  TW_Destroy_HttpClient(client);
}

// A message in three fragments comes back whole; a ping is answered with a pong of its payload; a
// close with a code is echoed and the peer then ends the connection. fnSend(final, opcode, payload).
template <class TRecorder, class FnSend>
void ExchangeControlFrames(TRecorder& rec, CONNID id, FnSend&& fnSend) {
  // The count so far, so the waits below hold even if frames have already been received on this
  // recorder.
  const size_t before = rec.Count("ws-end");
  ASSERT_TRUE(fnSend(FALSE, 0x2, "ab"));
  ASSERT_TRUE(fnSend(FALSE, 0x0, "cd"));
  ASSERT_TRUE(fnSend(TRUE, 0x0, "ef"));
  // Three frames go out but one comes back, since the peer echoes messages; hence one more end
  // event and not three.
  ASSERT_TRUE(rec.WaitForCount("ws-end", before + 1));
  ASSERT_TRUE(fnSend(TRUE, 0x9, "are you there"));
  ASSERT_TRUE(rec.WaitForCount("ws-end", before + 2));
  // The code is two bytes, high one first: 0x0f * 256 + 0xa2 = 3840 + 162 = 4002. The literal is
  // split because "b" is a hex digit and would be read as part of the escape before it.
  const std::string close(
      "\x0f\xa2"
      "bye",
      5);  // 4002
  ASSERT_TRUE(fnSend(TRUE, 0x8, close));
  ASSERT_TRUE(rec.WaitForCount("ws-end", before + 3));
  // The close event has to be recorded before the list of events is read.
  ASSERT_TRUE(rec.WaitForCount("close", 1));
  const std::string frames = rec.Joined(id, {"ws-header", "close"});
  // Opcodes are printed in decimal, so the pong 0xA appears as 10. The lengths are 6 for "abcdef",
  // 13 for the ping's payload and 5 for the code plus "bye".
  const std::string expected =
      "ws-header fin=1 rsv=0 op=2 mask=0 len=6|ws-header fin=1 rsv=0 op=10 mask=0 len=13|"
      "ws-header fin=1 rsv=0 op=8 mask=0 len=5|close ";
  EXPECT_NE(frames.find(expected), std::string::npos) << frames;
  const std::string body = rec.Body(id);
  // 6 + 13 + 5 = 24 bytes: the last three payloads, without anything received earlier.
  EXPECT_EQ(body.substr(body.size() - 24), "abcdefare you there" + close);
}

TEST_F(WebSocketClientSideTest, FragmentsPingAndCloseFromTheAgentAndTheClient) {
  const std::string key = WebSocketKey();
  // Used for both connections. The pointers stay good because nothing else on this thread calls
  // UpgradeHeaders in between.
  const auto headers = UpgradeHeaders(key);
  {
    CHttpAgentRecorder rec;
    IHttpAgent* agent = TW_Create_HttpAgent(&rec);
    ASSERT_TRUE(agent->Start());
    CONNID id = 0;
    ASSERT_TRUE(agent->Connect("127.0.0.1", m_port, &id));
    // Here the test thread sends the upgrade, so it must first wait until the connection is ready.
    ASSERT_TRUE(rec.WaitForCount("handshake", 1));
    ASSERT_TRUE(agent->SendGet(id, "/", headers.data(), static_cast<int>(headers.size())));
    ASSERT_TRUE(rec.WaitForCount("upgrade", 1));
    // Adapts the agent's call to the helper's three arguments; the null mask leaves the masking to
    // the library.
    ExchangeControlFrames(rec, id, [&](BOOL bFinal, BYTE iOpCode, const std::string& payload) {
      return agent->SendWSMessage(id, bFinal, 0, iOpCode, nullptr, reinterpret_cast<const BYTE*>(payload.data()),
                                  static_cast<int>(payload.size()));
    });
    TW_Destroy_HttpAgent(agent);
  }
  {
    CHttpClientRecorder rec;
    IHttpClient* client = TW_Create_HttpClient(&rec);
    ASSERT_TRUE(client->Start("127.0.0.1", m_port));
    ASSERT_TRUE(rec.WaitForCount("handshake", 1));
    ASSERT_TRUE(client->SendGet("/", headers.data(), static_cast<int>(headers.size())));
    ASSERT_TRUE(rec.WaitForCount("upgrade", 1));
    // The same exchange for the client, whose send takes no connection id.
    ExchangeControlFrames(rec, client->GetConnectionID(), [&](BOOL bFinal, BYTE iOpCode, const std::string& payload) {
      return client->SendWSMessage(bFinal, 0, iOpCode, nullptr, reinterpret_cast<const BYTE*>(payload.data()),
                                   static_cast<int>(payload.size()));
    });
    TW_Destroy_HttpClient(client);
  }
}

TEST_F(WebSocketClientSideTest, BlockingClientWaitsForEachEcho) {
  // It has no listener: a call returns once its answer is there, so this test needs no waits of
  // its own.
  IHttpSyncClient* client = TW_Create_HttpSyncClient();
  // The key is a temporary, which works because UpgradeHeaders keeps its own copy.
  const auto headers = UpgradeHeaders(WebSocketKey());
  ASSERT_TRUE(client->OpenUrl("GET", ("http://127.0.0.1:" + std::to_string(m_port) + "/").c_str(), headers.data(),
                              static_cast<int>(headers.size())))
      << SYS_GetLastError();
  EXPECT_EQ(client->GetStatusCode(), 101);
  EXPECT_EQ(client->GetUpgradeType(), UPG_WEBSOCKET);
  for (size_t i = 0; i < kSizes.size(); ++i) {
    // Text frames (opcode 1) must be UTF-8; binary ones (2) carry anything.
    const BYTE iOpCode = i % 2 ? 0x1 : 0x2;
    // Odd indexes (sizes 1, 126 and 65536) send plain "a" characters as text; even ones send
    // pattern bytes, which need not be valid UTF-8.
    const std::string payload = iOpCode == 0x1 ? std::string(static_cast<size_t>(kSizes[i]), 'a')
                                               : PatternBytes(static_cast<size_t>(kSizes[i]), static_cast<unsigned>(i));
    ASSERT_TRUE(client->SendWSMessage(TRUE, 0, iOpCode, nullptr, reinterpret_cast<const BYTE*>(payload.data()),
                                      static_cast<int>(payload.size())))
        << kSizes[i] << " " << SYS_GetLastError();
    const BYTE* body = nullptr;
    // Starts at -1, so that the 0 expected for the first, empty payload must have been written by
    // the call.
    int length = -1;
    // The echo has already arrived when SendWSMessage returns, so its payload can be read at once.
    ASSERT_TRUE(client->GetResponseBody(&body, &length));
    ASSERT_EQ(length, kSizes[i]);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(body), static_cast<size_t>(length)), payload);
  }
  // A ping waits for its pong, a close for the peer's close frame, each with its payload.
  const std::string close(
      "\x0f\xa3"
      "done",
      6);  // 4003
  // The close comes last because no frame may be sent after it.
  const std::vector<std::pair<BYTE, std::string>> controls = {{0x9, "are you there"}, {0x8, close}};
  for (const auto& [iOpCode, payload] : controls) {
    ASSERT_TRUE(client->SendWSMessage(TRUE, 0, iOpCode, nullptr, reinterpret_cast<const BYTE*>(payload.data()),
                                      static_cast<int>(payload.size())))
        << int(iOpCode) << " " << SYS_GetLastError();
    BYTE iAnswer = 0;
    // Only the opcode is asked for; the other out pointers may be null.
    ASSERT_TRUE(client->GetWSMessageState(nullptr, nullptr, &iAnswer, nullptr, nullptr, nullptr));
    // A ping (0x9) is answered by a pong (0xA), a close (0x8) by another close.
    EXPECT_EQ(iAnswer, iOpCode == 0x9 ? 0xA : 0x8);
    const BYTE* body = nullptr;
    int length = -1;
    ASSERT_TRUE(client->GetResponseBody(&body, &length));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(body), static_cast<size_t>(length)), payload);
  }
  TW_Destroy_HttpSyncClient(client);
}

}  // namespace
