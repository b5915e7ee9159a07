// The asynchronous and the blocking HTTP client against python's http.server and nc: requests as read,
// the manual start, refused connects and events, cookies, and the blocking calls' results: connection
// reuse, time-outs, refused and dropped connections, schemes, files, upgrades and the kept response.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "Tarnwell.h"
#include "common/WaitFor.h"
#include "platform/Platform.h"
#include "support/Subprocess.h"
#include "support/http_endpoint_fixture.h"

using namespace tw;
using namespace tw::test;

namespace {

using Clock = std::chrono::steady_clock;

// Runs the asynchronous and the blocking HTTP client against the same echoing Python peer. The
// asynchronous one reports to a recorder: StartClient returns after the handshake event, and
// Response waits for the n-th completion before it reads the recorded body. The blocking one needs
// no explicit start: OpenUrl connects, sends and waits, after which status, headers and body are
// read from the client itself, and a failure is judged by the system's last error, the client's
// own error code and the time it took. Settings have to be made while a client is stopped.
std::string Text(const BYTE* p, int n) { return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)); }

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_HttpCookie_MGR_ClearCookies();
    m_pClient = TW_Create_HttpClient(&m_rec);
    ASSERT_NE(m_pClient, nullptr);
  }
  void TearDown() override {
    TW_Destroy_HttpClient(m_pClient);
    TW_HttpCookie_MGR_ClearCookies();
  }
  // A fatal assertion leaves only this helper, not the test that called it, so the test body runs
  // on after a failed start.
  void StartClient() {
    ASSERT_TRUE(m_pClient->Start("127.0.0.1", m_peer.Port(), FALSE)) << SYS_GetLastError();
    ASSERT_TRUE(m_rec.WaitForCount("handshake", 1));
  }
  // Completions are counted over the whole test, so n is 1 for the first request and grows by one
  // with each further response.
  std::string Response(size_t n) {
    EXPECT_TRUE(m_rec.WaitForCount("complete", n, 15000));
    return m_rec.Body(m_pClient->GetConnectionID());
  }

  CTempDir m_dir;
  CPythonHttpServer m_peer{m_dir.Path(), kEchoHandlerPy};
  CHttpClientRecorder m_rec;
  IHttpClient* m_pClient = nullptr;
};

TEST_F(HttpClientTest, RequestsCarryTheHostAndTheStoredCookies) {
  StartClient();
  ASSERT_TRUE(m_pClient->SendGet("/cookie/k=v"));
  std::string body = Response(1);
  // The line break between the two parts pins the Host header directly behind the request line.
  EXPECT_NE(body.find("GET /cookie/k=v HTTP/1.1\nHost: 127.0.0.1:" + std::to_string(m_peer.Port())), std::string::npos)
      << body;
  LPCSTR value = nullptr;
  EXPECT_TRUE(m_pClient->GetCookie("k", &value));
  EXPECT_STREQ(value, "v");
  ASSERT_TRUE(m_pClient->SendConnect("example.com:443"));
  body = Response(2);
  // Neither Host nor the cookies of a path go with a CONNECT.
  EXPECT_NE(body.find("CONNECT example.com:443 HTTP/1.1\n\n"), std::string::npos) << body;
  ASSERT_TRUE(m_pClient->SendGet(""));
  body = Response(3);
  EXPECT_NE(body.find("GET / HTTP/1.1\nHost"), std::string::npos) << body;
  EXPECT_NE(body.find("Cookie: k=v"), std::string::npos) << body;
  // Settings are fixed while started.
  m_pClient->SetUseCookie(FALSE);
  // The setter returns nothing, so the unchanged getter is what shows that the call was ignored.
  EXPECT_TRUE(m_pClient->IsUseCookie());
}

TEST_F(HttpClientTest, WithoutCookiesNothingIsSentOrStored) {
  // Gives the store a cookie that matches this host and path, so that its absence from the request
  // shows the client did not consult the store.
  TW_HttpCookie_MGR_SetCookie("pre", "1", "127.0.0.1", "/", 3600);
  m_pClient->SetUseCookie(FALSE);
  EXPECT_FALSE(m_pClient->IsUseCookie());
  StartClient();
  ASSERT_TRUE(m_pClient->SendGet("/cookie/k=v"));
  const std::string body = Response(1);
  EXPECT_EQ(body.find("Cookie"), std::string::npos) << body;
  LPCSTR value = nullptr;
  EXPECT_FALSE(m_pClient->GetCookie("k", &value));
  // Switching cookies off only stops their storage; the response header can still be read.
  EXPECT_TRUE(m_pClient->GetHeader("Set-Cookie", &value));
  // The process-wide store has only what was put into it before: a client that uses it sends that.
  CHttpClientRecorder rec;
  IHttpClient* other = TW_Create_HttpClient(&rec);
  ASSERT_TRUE(other->Start("127.0.0.1", m_peer.Port(), FALSE));
  ASSERT_TRUE(rec.WaitForCount("handshake", 1));
  ASSERT_TRUE(other->SendGet("/other"));
  ASSERT_TRUE(rec.WaitForCount("complete", 1));
  const std::string echo = rec.Body(other->GetConnectionID());
  // The line break right after pre=1 rules out a second cookie on that line: the k=v received by
  // the first client never reached the store.
  EXPECT_NE(echo.find("Cookie: pre=1\n"), std::string::npos) << echo;
  TW_Destroy_HttpClient(other);
}

TEST_F(HttpClientTest, WithAutoStartOffTheConnectionIsRawUntilStartHttp) {
  // While auto-start is on, a manual start is refused as an invalid operation even though the
  // client is not connected; the connection state decides the error only once auto-start is off.
  EXPECT_FALSE(m_pClient->StartHttp());
  EXPECT_EQ(SYS_GetLastError(), static_cast<DWORD>(ERROR_INVALID_OPERATION));
  m_pClient->SetHttpAutoStart(FALSE);
  EXPECT_FALSE(m_pClient->StartHttp());
  EXPECT_EQ(SYS_GetLastError(), static_cast<DWORD>(ERROR_INVALID_STATE));  // not connected
  ASSERT_TRUE(m_pClient->Start("127.0.0.1", m_peer.Port()));
  ASSERT_TRUE(m_rec.WaitForCount("connect", 1));
  EXPECT_EQ(m_rec.Count("handshake"), 0u);
  EXPECT_FALSE(m_pClient->SendGet("/early"));
  // The client reports an invalid state here, where the agent reports that no object was found for
  // the connection.
  EXPECT_EQ(SYS_GetLastError(), static_cast<DWORD>(ERROR_INVALID_STATE));
  // Bytes sent by hand come back raw.
  const std::string request = "GET /raw HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(m_pClient->Send(reinterpret_cast<const BYTE*>(request.data()), static_cast<int>(request.size())));
  const CONNID id = m_pClient->GetConnectionID();
  // No completion event exists for raw bytes, and TCP may deliver them in pieces, so the collected
  // data is searched until the text appears.
  ASSERT_TRUE(m_rec.WaitUntil([&] { return m_rec.Raw(id).find("GET /raw") != std::string::npos; }));
  EXPECT_EQ(m_rec.Count("status"), 0u);

  ASSERT_TRUE(m_pClient->StartHttp());
  // The handshake event is raised inside StartHttp, so it is already counted when the call
  // returns.
  EXPECT_EQ(m_rec.Count("handshake"), 1u);
  EXPECT_FALSE(m_pClient->StartHttp());
  EXPECT_EQ(SYS_GetLastError(), static_cast<DWORD>(ERROR_ALREADY_INITIALIZED));
  ASSERT_TRUE(m_pClient->SendGet("/parsed"));
  // The raw exchange raised no completion, so the first one belongs to /parsed.
  EXPECT_NE(Response(1).find("GET /parsed"), std::string::npos);
}

TEST_F(HttpClientTest, ARefusedConnectLeavesHttpOff) {
  // Set before Start, since the connect event may come while Start is still running.
  m_rec.Set("connect", [](CONNID) { return HR_ERROR; });
  // Start succeeds even though the handler refuses the connection; the refusal shows in the client
  // stopping, which Wait gives up to ten seconds.
  EXPECT_TRUE(m_pClient->Start("127.0.0.1", m_peer.Port()));
  EXPECT_TRUE(m_pClient->Wait(10000));
  EXPECT_EQ(m_rec.Count("handshake"), 0u);
  EXPECT_FALSE(m_pClient->SendGet("/x"));
}

TEST_F(HttpClientTest, ABodyThatEndsWithTheConnectionCompletesBeforeTheClose) {
  StartClient();
  ASSERT_TRUE(m_pClient->SendGet("/eof"));
  // The close is the last event expected, so once it is counted the others are recorded too. The
  // connection id can still be read afterwards.
  ASSERT_TRUE(m_rec.WaitForCount("close", 1));
  const CONNID id = m_pClient->GetConnectionID();
  EXPECT_EQ(m_rec.Joined(id, {"status", "body", "complete", "close"}), "status 200 OK|body|complete|close 5 0");
}

TEST_F(HttpClientTest, SettingsAndVersionCheck) {
  m_pClient->SetLocalVersion(static_cast<EnHttpVersion>(0x0002));
  EXPECT_FALSE(m_pClient->Start("127.0.0.1", m_peer.Port()));
  // The failed start is reported twice: as the client's own code and as the system's last error.
  EXPECT_EQ(m_pClient->GetLastError(), SEC_INVALID_PARAM);
  EXPECT_EQ(SYS_GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  m_pClient->SetLocalVersion(HV_1_0);
  StartClient();
  ASSERT_TRUE(m_pClient->SendGet("/v"));
  EXPECT_NE(Response(1).find("GET /v HTTP/1.0"), std::string::npos);
}

// --- the blocking client ------------------------------------------------------------------------------

class HttpSyncClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_pClient = TW_Create_HttpSyncClient();
    ASSERT_NE(m_pClient, nullptr);
  }
  void TearDown() override { TW_Destroy_HttpSyncClient(m_pClient); }

  std::string Url(const std::string& host, const std::string& path) {
    return "http://" + host + ":" + std::to_string(m_peer.Port()) + path;
  }
  // Text copies the bytes out of the client's buffer, so a result taken now can be compared with
  // one taken after later calls.
  std::string Body() {
    const BYTE* p = nullptr;
    int n = 0;
    EXPECT_TRUE(m_pClient->GetResponseBody(&p, &n));
    return Text(p, n);
  }
  // The marker keeps a missing header apart from one with an empty value.
  std::string Header(LPCSTR name) {
    LPCSTR value = nullptr;
    return m_pClient->GetHeader(name, &value) ? value : "<none>";
  }

  CTempDir m_dir;
  CPythonHttpServer m_peer{m_dir.Path(), kEchoHandlerPy};
  IHttpSyncClient* m_pClient = nullptr;
};

TEST_F(HttpSyncClientTest, OpenUrlKeepsTheConnectionForTheSameHostAndPort) {
  struct Case {
    std::string url;
    BOOL force;
    std::string connection;  // the server's number of the connection the request came on
  };
  const Case cases[] = {
      {Url("localhost", "/a"), FALSE, "1"}, {Url("LocalHost", "/b"), FALSE, "1"},  // host names compare without case
      {Url("localhost", "/c"), TRUE, "2"},                                         // forced
      {Url("127.0.0.1", "/d"), FALSE, "3"},                                        // another host
      {Url("127.0.0.1", "/e"), FALSE, "3"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(m_pClient->OpenUrl("GET", c.url.c_str(), nullptr, 0, nullptr, 0, c.force))
        << c.url << " " << SYS_GetLastError();
    EXPECT_EQ(m_pClient->GetStatusCode(), 200);
    EXPECT_EQ(Header("X-Connection"), c.connection) << c.url;
  }
}

TEST_F(HttpSyncClientTest, BlockingCallsReportHowTheyEnded) {
  // nc accepts the connection but never answers. Port 0 lets the system choose, the redirect
  // brings nc's message from stderr into the output that is read, and exec puts nc in the shell's
  // place, so that Kill hits nc itself.
  auto silent = std::make_unique<CPeerProcess>("exec nc -lv 127.0.0.1 0 2>&1");
  // nc names its port last on the line.
  const std::string listening = silent->FirstLine(10000);
  const size_t digits = listening.find_last_not_of("0123456789") + 1;
  ASSERT_LT(digits, listening.size()) << listening;
  const std::string silentPort = listening.substr(digits);
  USHORT refusedPort = 0;
  {
    // A port nobody listens on: bound, never listened on, closed.
    SOCKET s = WSASocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    // Zeroed, so the port is 0 and bind picks a free one; getsockname then tells which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    refusedPort = ntohs(a.sin_port);
    closesocket(s);
  }
  m_pClient->SetRequestTimeout(1500);
  m_pClient->SetConnectTimeout(3000);
  struct Case {
    std::string url;
    DWORD error;
    EnSocketError code;
    long long maxMs;
  };
  // The limits tell causes apart: the refused connect must fail within 2500 ms, below the connect
  // time-out of 3000, so the refusal itself ended the call. Failures before a connection exists
  // carry SEC_CONNECT_SERVER, and those after it SEC_SEND_DATA, even when it was the answer that
  // was missing or unusable.
  const Case cases[] = {
      {"http://127.0.0.1:" + silentPort + "/", WSAETIMEDOUT, SEC_SEND_DATA, 8000},
      {"http://127.0.0.1:" + std::to_string(refusedPort) + "/", WSAECONNREFUSED, SEC_CONNECT_SERVER, 2500},
      {"https://127.0.0.1:" + std::to_string(m_peer.Port()) + "/", WSAEPROTOTYPE, SEC_CONNECT_SERVER, 1000},
      {"ftp://127.0.0.1/", WSAEADDRNOTAVAIL, SEC_CONNECT_SERVER, 1000},
      {Url("127.0.0.1", "/drop"), WSAECONNABORTED, SEC_SEND_DATA, 8000},
      {Url("127.0.0.1", "/h2c"), ERROR_INVALID_DATA, SEC_SEND_DATA, 8000},
  };
  // One client serves all cases in turn, so each call also shows that the failure before it left
  // the client usable.
  for (const Case& c : cases) {
    const auto begin = Clock::now();
    EXPECT_FALSE(m_pClient->OpenUrl("GET", c.url.c_str())) << c.url;
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
    EXPECT_EQ(SYS_GetLastError(), c.error) << c.url;
    EXPECT_EQ(m_pClient->GetLastError(), c.code) << c.url;
    EXPECT_LT(ms, c.maxMs) << c.url;
    if (c.error == WSAETIMEDOUT) {
      // The request time-out is 1500 ms; the bound of 1400 leaves 100 ms for timer inaccuracy and
      // still rules out an early failure.
      EXPECT_GE(ms, 1400);
      EXPECT_EQ(m_pClient->GetState(), SS_STOPPED);  // stopped by the time-out
    }
  }
  silent->Kill();
  // With HTTP auto-start off nothing is opened.
  EXPECT_TRUE(m_pClient->Wait(10000));
  // Changed only after the Wait above, because settings are fixed while the client runs.
  m_pClient->SetHttpAutoStart(FALSE);
  EXPECT_FALSE(m_pClient->OpenUrl("GET", Url("127.0.0.1", "/").c_str()));
  EXPECT_EQ(SYS_GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST_F(HttpSyncClientTest, AnIPv6LiteralIsSentInBrackets) {
  ASSERT_TRUE(m_pClient->OpenUrl("GET", Url("[::1]", "/six").c_str())) << SYS_GetLastError();
  // The brackets have to survive into the Host header, or the colons of the address could not be
  // told from the one before the port.
  EXPECT_NE(Body().find("Host: [::1]:" + std::to_string(m_peer.Port()) + "\n"), std::string::npos) << Body();
}

TEST_F(HttpSyncClientTest, BodiesFromFilesTextOrNothing) {
  const std::string file = m_dir.Write("upload", "uploaded bytes");
  struct Case {
    const char* body;
    int length;
    std::string lengthLine;
    std::string tail;
  };
  // A length of -1 makes the body argument a file path, and the 14 bytes of that file become the
  // body; with a length of 0 or more the bytes are the body itself, as with the 6 of "inline".
  const Case cases[] = {
      {file.c_str(), -1, "Content-Length: 14\n", "\n\nuploaded bytes"},
      {"", -1, "", "Host: 127.0.0.1:" + std::to_string(m_peer.Port()) + "\n\n"},
      {"inline", 6, "Content-Length: 6\n", "\n\ninline"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(m_pClient->OpenUrl("POST", Url("127.0.0.1", "/up").c_str(), nullptr, 0,
                                   reinterpret_cast<const BYTE*>(c.body), c.length));
    const std::string body = Body();
    EXPECT_NE(body.find(c.lengthLine), std::string::npos) << body;
    EXPECT_EQ(body.substr(body.size() - c.tail.size()), c.tail) << body;
    // An empty lengthLine is found in any text, so the search above proves nothing for this case
    // and the header's absence is checked separately.
    if (c.length < 0 && c.body[0] == '\0') {
      EXPECT_EQ(body.find("Content-Length"), std::string::npos) << body;
    }
  }
}

TEST_F(HttpSyncClientTest, TheResponseStaysReadableWhileMoreArrives) {
  ASSERT_TRUE(m_pClient->OpenUrl("GET", Url("127.0.0.1", "/chunks").c_str()));
  // The peer's chunks arrive joined, without their framing.
  EXPECT_EQ(Body(), "firstsecond");
  ASSERT_TRUE(m_pClient->OpenUrl("GET", Url("127.0.0.1", "/extra").c_str()));
  const std::string first = Body();
  // The unasked response arrives after the call returned: the getters keep the answer of the call.
  PauseMillis(800);
  EXPECT_EQ(m_pClient->GetStatusCode(), 200);
  EXPECT_EQ(Body(), first);
  EXPECT_NE(first.find("GET /extra"), std::string::npos);
  ASSERT_TRUE(m_pClient->ResetRequestResult());
  // The kept answer lasts until it is dropped explicitly; after the reset the body is empty.
  EXPECT_EQ(Body(), "");
}

TEST_F(HttpSyncClientTest, AUserListenerHearsEveryEventFirst) {
  CHttpClientRecorder rec;
  IHttpSyncClient* client = TW_Create_HttpSyncClient(&rec);
  ASSERT_TRUE(client->OpenUrl("GET", Url("127.0.0.1", "/heard").c_str()));
  const CONNID id = client->GetConnectionID();
  // No wait is needed: the listener hears each event before the blocking client acts on it, so the
  // completion is recorded by the time OpenUrl returns.
  EXPECT_EQ(rec.Joined(id, {"connect", "handshake", "status", "complete"}), "connect|handshake|status 200 OK|complete");
  EXPECT_NE(rec.Body(id).find("GET /heard"), std::string::npos);
  TW_Destroy_HttpSyncClient(client);
  // Destroying the client closes the kept connection and delivers the close event before it
  // returns; rec was declared first and is still there to take it.
  EXPECT_EQ(rec.Count("close"), 1u);
}

}  // namespace
