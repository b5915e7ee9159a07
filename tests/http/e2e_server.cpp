// The HTTP server against curl and raw python sockets on loopback: status lines, automatic headers,
// keep-alive, chunked output, pipelining, refused requests, files, manual start, the settings check and
// the rules of the listener's results.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Tarnwell.h"
#include "http/HttpServer.h"
#include "support/Subprocess.h"
#include "support/http_endpoint_fixture.h"

using namespace tw;
using namespace tw::test;

namespace {

// Tests one HTTP server over loopback from two sides: what a curl or raw-socket peer receives, and
// which events a recorder saw. The fixture gives the recorder to the server as its listener.
// Handlers set on it by event name run inside the server's callbacks, and their calls and return
// values decide how the connection goes on. A test sets its options, starts the server, learns the
// port and then sends traffic. Values seen in a callback reach the test thread through a locked
// holder, and events that may come after the peer has finished are waited for.
std::string Str(LPCSTR p) { return p != nullptr ? p : "<null>"; }

class HttpServerTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so the recorder starts with no handlers and no
  // counts. The ASSERT leaves before a null server is used.
  void SetUp() override {
    m_pServer = TW_Create_HttpServer(&m_rec);
    ASSERT_NE(m_pServer, nullptr);
    m_pServer->SetWorkerThreadCount(4);
    m_pServer->SetSocketObjRecycleDelay(1000);
    // The lowest delay Start accepts (99 is refused in the settings test), which keeps the wait
    // for a released connection short.
    m_pServer->SetReleaseDelay(100);
  }
  // Runs before the fixture's members are destroyed, so the recorder still exists while the server
  // that points to it goes away.
  void TearDown() override { TW_Destroy_HttpServer(m_pServer); }

  // Port 0 lets the system pick a free port, which is read back into m_port. Url depends on it, so
  // call this before building any URL.
  void StartServer() {
    ASSERT_TRUE(m_pServer->Start("127.0.0.1", 0)) << m_pServer->GetLastError() << " " << SYS_GetLastError();
    m_port = HttpListenPort(m_pServer);
  }

  // Answers every complete request: the body names the path; a few paths answer otherwise.
  void Route() {
    // Runs inside the server's event. A send that fails becomes PARSE_ERROR, which ends the
    // connection instead of leaving the peer to wait.
    m_rec.Set("complete", [this](CONNID id) {
      const std::string path = Str(m_pServer->GetUrlField(id, HUF_PATH));
      if (path == "/missing") return m_pServer->SendResponse(id, 404) ? PARSE_OK : PARSE_ERROR;
      if (path == "/chunked") {
        THttpNameValue te[] = {{"Transfer-Encoding", "chunked"}};
        // The caller's Transfer-Encoding header goes out with no body; the chunks follow one by
        // one. Each step runs only if the one before succeeded.
        BOOL ok = m_pServer->SendResponse(id, 200, "OK", te, 1);
        ok = ok && m_pServer->SendChunk(id, reinterpret_cast<const BYTE*>("hello"), 5);
        // The last argument is a chunk extension: it appears after the size, as "6;n=1".
        ok = ok && m_pServer->SendChunk(id, reinterpret_cast<const BYTE*>(" world"), 6, "n=1");
        // A call without data writes the final zero-size chunk. Without it the client would go on
        // waiting for more.
        ok = ok && m_pServer->SendChunk(id);
        return ok ? PARSE_OK : PARSE_ERROR;
      }
      if (path == "/own-connection") {
        // This branch does not release the connection; curl closes its own side once it has read
        // the header.
        THttpNameValue h[] = {{"Connection", "close"}};
        return m_pServer->SendResponse(id, 200, nullptr, h, 1, reinterpret_cast<const BYTE*>("x"), 1) ? PARSE_OK
                                                                                                      : PARSE_ERROR;
      }
      // The length follows from the path: "/a" gives "path /a", 7 bytes, which the Content-Length
      // check relies on.
      const std::string body = "path " + path;
      if (!m_pServer->SendResponse(id, 200, nullptr, nullptr, 0, reinterpret_cast<const BYTE*>(body.data()),
                                   static_cast<int>(body.size())))
        return PARSE_ERROR;
      // The library keeps the connection; an application closes it when the client asked so.
      if (!m_pServer->IsKeepAlive(id)) m_pServer->ReleaseConnection(id);
      return PARSE_OK;
    });
  }

  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
  // With -v curl writes headers to stderr, those received marked "< ", and 2>&1 joins them with
  // the body in one string. The time limit keeps a stuck response from hanging the test.
  std::string Curl(const std::string& args) { return RunCommand("curl -sS -v --max-time 15 " + args + " 2>&1", ""); }

  // Listener of the server. Set installs a handler under an event name; Count, LastId and Joined
  // read back what was recorded.
  CHttpServerRecorder m_rec;
  IHttpServer* m_pServer = nullptr;
  // Zero until StartServer has read the bound port.
  USHORT m_port = 0;
};

TEST_F(HttpServerTest, CurlSeesStatusLinesAndTheHeadersTheServerAdds) {
  Route();
  StartServer();
  // Each expected text must occur somewhere in curl's output and each absent one nowhere, curl's
  // own request lines included.
  struct Case {
    std::string args;
    std::vector<std::string> expected;
    std::vector<std::string> absent;
  };
  // The --http1.0 case still gets an HTTP/1.1 status line, since the server writes its own
  // version, but the older request turns keep-alive off.
  const Case cases[] = {
      {Url("/a"),
       {"< HTTP/1.1 200 OK", "< Content-Length: 7", "< Connection: keep-alive", "path /a"},
       {"Connection: close"}},
      // A null reason is the code's standard text; an empty body still has its length.
      {Url("/missing"), {"< HTTP/1.1 404 Not Found", "< Content-Length: 0", "< Connection: keep-alive"}, {}},
      {"--http1.0 " + Url("/old"), {"< HTTP/1.1 200 OK", "< Connection: close", "path /old"}, {"keep-alive"}},
      // The caller's own Connection header is the only one.
      {Url("/own-connection"), {"< Connection: close"}, {"keep-alive"}},
  };
  for (const Case& c : cases) {
    const std::string out = Curl(c.args);
    for (const std::string& e : c.expected) EXPECT_NE(out.find(e), std::string::npos) << c.args << "\n" << out;
    for (const std::string& a : c.absent) EXPECT_EQ(out.find(a), std::string::npos) << c.args << "\n" << out;
  }
}

TEST_F(HttpServerTest, TwoUrlsShareOneKeptAliveConnection) {
  Route();
  StartServer();
  // Both URLs go to one curl process, because two processes could not share a connection.
  const std::string out = Curl(Url("/one") + " " + Url("/two"));
  EXPECT_NE(out.find("path /one"), std::string::npos) << out;
  EXPECT_NE(out.find("path /two"), std::string::npos) << out;
  EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
  // The server's view of the same fact: one accepted connection carried two complete requests.
  EXPECT_EQ(m_rec.Count("accept"), 1u);
  EXPECT_EQ(m_rec.Count("complete"), 2u);
}

TEST_F(HttpServerTest, ChunkedOutputArrivesAsChunks) {
  Route();
  StartServer();
  // --raw leaves the chunk framing in the output. Without -v and 2>&1 the string is the body
  // alone, so it can be compared whole.
  const std::string raw = RunCommand("curl -sS --raw --max-time 15 " + Url("/chunked"), "");
  // " world" counts 6 with its leading space. The zero chunk is followed by an empty line, as
  // there are no trailers.
  EXPECT_EQ(raw, "5\r\nhello\r\n6;n=1\r\n world\r\n0\r\n\r\n");
  const std::string decoded = RunCommand("curl -sS --max-time 15 " + Url("/chunked"), "");
  EXPECT_EQ(decoded, "hello world");
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Route();
  StartServer();
  std::string requests;
  // HTTP/1.1 requests without a Connection header keep the connection open, so these three do not
  // end the exchange; the fourth does.
  for (const char* p : {"/p1", "/p2", "/p3"}) requests += std::string("GET ") + p + " HTTP/1.1\r\nHost: x\r\n\r\n";
  requests += "GET /p4 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string out = RawExchange(m_port, requests);
  size_t at = 0;
  for (const char* p : {"path /p1", "path /p2", "path /p3", "path /p4"}) {
    // The search starts at the previous match, so an answer that came too early is not found and
    // the test fails.
    const size_t next = out.find(p, at);
    ASSERT_NE(next, std::string::npos) << p << "\n" << out;
    at = next;
  }
  // The last request asked for the close, and the application released the connection.
  EXPECT_EQ(out.find("<timeout>"), std::string::npos);
}

TEST_F(HttpServerTest, RequestOverTheLimitsIsAnsweredFromOnParseErrorThenClosed) {
  // The handler may still send a response. Returning PARSE_OK afterwards does not save the
  // connection, which the missing "<timeout>" below shows.
  m_rec.Set("error", [this](CONNID id) {
    m_pServer->SendResponse(id, 431, nullptr);
    return PARSE_OK;
  });
  StartServer();
  struct Case {
    const char* name;
    std::string request;
  };
  // 70 * 1024 is 71680 bytes, above the 65536 of 64 KiB.
  const Case cases[] = {
      {"header value over 64 KiB", "GET / HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'v') + "\r\n\r\n"},
      {"1001 header lines",
       [] {
         std::string r = "GET / HTTP/1.1\r\n";
         // Lines such as "X-0: v" are short: all 1001 take 9901 bytes, so their number is what
         // gets refused, not their size.
         for (int i = 0; i < 1001; ++i) r += "X-" + std::to_string(i) + ": v\r\n";
         return r + "\r\n";
       }()},
      {"garbage", std::string("\x01\x02 not http\r\n\r\n")},
  };
  for (const Case& c : cases) {
    const std::string out = RawExchange(m_port, c.request);
    // rfind with position 0 matches at the very start or not at all, so nothing may come before
    // the status line. The reason text comes from the null reason.
    EXPECT_EQ(out.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u) << c.name << ": " << out;
    EXPECT_EQ(out.find("<timeout>"), std::string::npos) << c.name;
  }
  // One error event for each of the three connections.
  EXPECT_EQ(m_rec.Count("error"), 3u);
}

TEST_F(HttpServerTest, GarbageAfterAnAnsweredRequestClosesTheConnectionCleanly) {
  Route();
  StartServer();
  // Both parts go in one write, so the good request has to be answered although bad bytes already
  // follow it.
  const std::string out = RawExchange(m_port, "GET /first HTTP/1.1\r\nHost: x\r\n\r\n\x16\x03\x01 garbage\r\n\r\n");
  EXPECT_NE(out.find("path /first"), std::string::npos) << out;
  EXPECT_EQ(out.find("<timeout>"), std::string::npos) << out;
  // The peer can see the end of the connection before the close event is recorded, hence the wait.
  ASSERT_TRUE(m_rec.WaitForCount("close", 1));
  const CONNID id = m_rec.LastId("close");
  // "complete|error" is 14 characters. Cutting there checks the order of the events and ignores
  // the details recorded after them.
  EXPECT_EQ(m_rec.Joined(id, {"complete", "error", "close"}).substr(0, 14), "complete|error");
}

TEST_F(HttpServerTest, LocalFilesUpToTheLimitAreSentWhole) {
  CTempDir dir;
  struct Case {
    std::string file;
    BOOL ok;
    DWORD error;
  };
  // 0x400000 bytes (4 MiB) is refused and one byte less is sent, so the limit lies exactly between
  // the two. An empty file is refused too.
  const std::vector<Case> cases = {
      {dir.Write("empty", ""), FALSE, ERROR_FILE_INVALID},
      {dir.Write("over", PatternBytes(0x400000, 8)), FALSE, ERROR_FILE_TOO_LARGE},
      {dir.Path() + "/none", FALSE, ERROR_FILE_NOT_FOUND},
      {dir.Write("limit", PatternBytes(0x3FFFFF, 7)), TRUE, 0},
  };
  // The request's path is the index of the case.
  CLocked<std::vector<std::pair<BOOL, DWORD>>> results;
  m_rec.Set("complete", [&](CONNID id) {
    // "/2" without its slash gives index 2.
    const size_t i = std::stoul(Str(m_pServer->GetUrlField(id, HUF_PATH)).substr(1));
    const BOOL ok = m_pServer->SendLocalFile(id, cases[i].file.c_str());
    // Read at once after the failure, since a later call such as SendResponse may change the last
    // error.
    const DWORD error = ok ? 0 : SYS_GetLastError();
    results.With([&](auto& r) { r.emplace_back(ok, error); });
    // A refused file leaves the request unanswered, so a 500 lets curl finish instead of running
    // into its time limit.
    if (!ok) m_pServer->SendResponse(id, 500);
    return PARSE_OK;
  });
  StartServer();
  for (size_t i = 0; i < cases.size(); ++i) {
    // Built with append: g++ 12 at -O3 reports a false -Wrestrict for "literal" + std::string.
    const std::string body =
        RunCommand("curl -sS --max-time 30 " + Url(std::string("/").append(std::to_string(i))), "");
    // The body can reach curl before the handler has stored its result, so wait for entry i before
    // reading it.
    ASSERT_TRUE(m_rec.WaitUntil([&] { return results.Get().size() == i + 1; }));
    EXPECT_EQ(results.Get()[i].first, cases[i].ok) << cases[i].file;
    EXPECT_EQ(results.Get()[i].second, cases[i].error) << cases[i].file;
    if (cases[i].ok) {
      // The same length and seed rebuild the file's content. Comparing digests keeps a failure
      // message short instead of printing 4 MiB.
      EXPECT_EQ(Sha256Hex(body), Sha256Hex(PatternBytes(0x3FFFFF, 7)));
    }
  }
}

TEST_F(HttpServerTest, WithAutoStartOffBytesAreRawUntilStartHttp) {
  // Has to come before Start, since the setting is ignored while the server runs.
  m_pServer->SetHttpAutoStart(FALSE);
  EXPECT_FALSE(m_pServer->IsHttpAutoStart());
  Route();
  StartServer();
  // The peer sends one raw line and then blocks until it gets a line back. No HTTP byte can
  // therefore arrive before StartHttp has been called.
  auto peer = StartSystemPython(R"PY(
import socket, sys
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.sendall(b'hello raw\n')
f = s.makefile('rb')
print(f.readline().decode().strip(), flush=True)
s.sendall(b'GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n')
print(s.recv(65536).decode(errors='replace').replace('\r\n', '|'), flush=True)
)PY",
                                std::to_string(m_port));
  // The id is looked up again on each try, because the peer may not have connected yet and its
  // line may arrive in pieces.
  ASSERT_TRUE(m_rec.WaitUntil([&] { return m_rec.Raw(m_rec.LastId("accept")) == "hello raw\n"; }));
  const CONNID id = m_rec.LastId("accept");
  // No HTTP object yet: queries answer nothing and leave the last error alone.
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(m_pServer->GetMethod(id), nullptr);
  EXPECT_EQ(SYS_GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_FALSE(m_pServer->ReleaseConnection(id));
  EXPECT_EQ(m_rec.Count("handshake"), 0u);

  ASSERT_TRUE(m_pServer->StartHttp(id));
  EXPECT_EQ(m_rec.Count("handshake"), 1u);  // raised on this thread, before StartHttp returned
  // A second start on the same connection and a start on an unknown id fail with different errors.
  EXPECT_FALSE(m_pServer->StartHttp(id));
  EXPECT_EQ(SYS_GetLastError(), static_cast<DWORD>(ERROR_ALREADY_INITIALIZED));
  EXPECT_FALSE(m_pServer->StartHttp(id + 1000));
  EXPECT_EQ(SYS_GetLastError(), static_cast<DWORD>(ERROR_OBJECT_NOT_FOUND));

  // Raw bytes can still be sent after StartHttp. The newline ends the peer's readline, and its
  // request follows.
  ASSERT_TRUE(m_pServer->Send(id, reinterpret_cast<const BYTE*>("go\n"), 3));
  EXPECT_EQ(peer->Wait(15000), 0);
  const std::string out = peer->Output();
  EXPECT_NE(out.find("go"), std::string::npos);
  EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos) << out;
  EXPECT_NE(out.find("path /after"), std::string::npos) << out;
}

TEST_F(HttpServerTest, QueriesOnUnknownConnectionsAndStartHttpWithAutoStart) {
  StartServer();
  // Clears the last error, so the value checked below must have been set by the query itself.
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(m_pServer->GetHost(12345), nullptr);
  EXPECT_EQ(SYS_GetLastError(), static_cast<DWORD>(ERROR_OBJECT_NOT_FOUND));
  DWORD count = 5;
  EXPECT_FALSE(m_pServer->GetAllHeaders(12345, nullptr, count));
  EXPECT_EQ(m_pServer->GetUpgradeType(12345), UPG_NONE);
  // With automatic start on, the call is refused for the mode, even for an id that does not exist;
  // with it off the same id would give ERROR_OBJECT_NOT_FOUND.
  EXPECT_FALSE(m_pServer->StartHttp(12345));
  EXPECT_EQ(SYS_GetLastError(), static_cast<DWORD>(ERROR_INVALID_OPERATION));
  EXPECT_FALSE(m_pServer->SendResponse(12345, 200));
  EXPECT_EQ(SYS_GetLastError(), static_cast<DWORD>(ERROR_OBJECT_NOT_FOUND));
  EXPECT_FALSE(m_pServer->ReleaseConnection(12345));
}

TEST_F(HttpServerTest, QueriesInsideTheEventsSeeTheRequest) {
  CLocked<std::vector<std::string>> result;
  m_rec.Set("complete", [&](CONNID id) {
    // Copies made inside the event, so the later checks do not depend on how long the server's
    // pointers stay valid.
    std::vector<std::string> seen;
    LPCSTR value = nullptr;
    seen.push_back(Str(m_pServer->GetMethod(id)));
    seen.push_back(Str(m_pServer->GetHost(id)));
    seen.push_back(Str(m_pServer->GetUrlField(id, HUF_QUERY)));
    // curl sends "X-Two", so the lower-case name shows that case does not matter. Of the two
    // values the first, "1", is returned.
    seen.push_back(m_pServer->GetHeader(id, "x-two", &value) ? value : "<none>");
    LPCSTR values[4];
    // In: room for 4 values. Out: the number found, here 2.
    DWORD n = 4;
    seen.push_back(m_pServer->GetHeaders(id, "X-Two", values, n) ? std::to_string(n) : "<none>");
    seen.push_back(m_pServer->GetCookie(id, "b", &value) ? value : "<none>");
    DWORD headers = 0;
    // With no array the call returns FALSE but sets the count needed. The 6 are Host, User-Agent,
    // Accept, Cookie and two X-Two.
    const BOOL all = m_pServer->GetAllHeaders(id, nullptr, headers);
    seen.push_back(std::to_string(all) + "," + std::to_string(headers));
    seen.push_back(std::to_string(m_pServer->GetVersion(id)));
    // The mask drops the bits of other URL fields, so the check covers path and query alone.
    seen.push_back(std::to_string(m_pServer->GetUrlFieldSet(id) & ((1 << HUF_PATH) | (1 << HUF_QUERY))));
    // Stored before the response is sent, so the result is there once curl has returned.
    result.With([&](auto& r) { r = seen; });
    m_pServer->SendResponse(id, 204);
    return PARSE_OK;
  });
  StartServer();
  RunCommand("curl -sS --max-time 15 -H 'X-Two: 1' -H 'X-Two: 2' -b 'a=1; b=2' '" + Url("/q?k=v") + "'", "");
  const std::vector<std::string> expected = {"GET",
                                             "127.0.0.1:" + std::to_string(m_port),
                                             "k=v",
                                             "1",
                                             "2",
                                             "2",
                                             "0,6",
                                             "257",  // 1.1: major 1 low, minor 1 high
                                             std::to_string((1 << HUF_PATH) | (1 << HUF_QUERY))};
  EXPECT_EQ(result.Get(), expected);
}

TEST_F(HttpServerTest, ParseResultsOtherThanOkEndTheConnection) {
  struct Case {
    const char* kind;
    int result;
  };
  // PARSE_SKIP_BODY means something only from OnHeadersComplete.
  const Case cases[] = {{"begin", PARSE_SKIP_BODY}, {"header", PARSE_ERROR}, {"complete", PARSE_UPGRADE}};
  StartServer();
  for (const Case& c : cases) {
    // The handler holds c by reference, so it is replaced before the loop moves on.
    m_rec.Set(c.kind, [&](CONNID) { return c.result; });
    const std::string out = RawExchange(m_port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // Nothing may be written to the peer: no handler here answers, and the server adds no response
    // of its own.
    EXPECT_EQ(out, "") << c.kind;
    // Back to PARSE_OK, or the next case would stop at this event and not reach its own.
    m_rec.Set(c.kind, [](CONNID) { return PARSE_OK; });
  }
  EXPECT_TRUE(m_rec.WaitForCount("close", 3));
  // Each refused result is also reported once as an error event.
  EXPECT_EQ(m_rec.Count("error"), 3u);
}

TEST_F(HttpServerTest, RefusedAcceptOrHandshakeClosesWithoutHttp) {
  StartServer();
  for (const char* kind : {"accept", "handshake"}) {
    m_rec.Set(kind, [](CONNID) { return HR_ERROR; });
    const std::string out = RawExchange(m_port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 5000);
    // The peer may see an orderly end or a reset, depending on whether its request was still
    // unread at the close. A timeout fails the check.
    EXPECT_TRUE(out == "" || out == "<reset>") << kind << ": " << out;
    // Accept must succeed again for the second round to get as far as the handshake.
    m_rec.Set(kind, [](CONNID) { return HR_OK; });
  }
  // Neither connection reached an HTTP event or OnClose; their objects went back to the pool (asan
  // builds find any that did not).
  EXPECT_EQ(m_rec.Count("begin"), 0u);
  EXPECT_EQ(m_rec.Count("close"), 0u);
}

TEST_F(HttpServerTest, SettingsAreCheckedAtStartAndFixedWhileRunning) {
  struct Case {
    DWORD delay;
    EnHttpVersion version;
    BOOL ok;
  };
  // The delays 100 and 60000 are both allowed; 99 and 60001 lie just outside. With the major
  // number in the low byte, 0x0100 is 0.1 and 0x0202 is 2.2, both refused.
  const Case cases[] = {{99, HV_1_1, FALSE},
                        {100, HV_1_1, TRUE},
                        {60000, HV_1_0, TRUE},
                        {60001, HV_1_1, FALSE},
                        {3000, static_cast<EnHttpVersion>(0x0100), FALSE},
                        {3000, static_cast<EnHttpVersion>(0x0202), FALSE}};
  for (const Case& c : cases) {
    m_pServer->SetReleaseDelay(c.delay);
    m_pServer->SetLocalVersion(c.version);
    // The same server is started again and again, so a refused start and a Stop must both leave it
    // ready for the next one.
    EXPECT_EQ(m_pServer->Start("127.0.0.1", 0), c.ok) << c.delay << " " << c.version;
    if (c.ok) {
      // Ignored while running.
      m_pServer->SetReleaseDelay(5000);
      m_pServer->SetLocalVersion(HV_1_1);
      m_pServer->SetHttpAutoStart(FALSE);
      EXPECT_EQ(m_pServer->GetReleaseDelay(), c.delay);
      EXPECT_EQ(m_pServer->GetLocalVersion(), c.version);
      EXPECT_TRUE(m_pServer->IsHttpAutoStart());
      // Needed before the next case, whose settings would otherwise be ignored.
      EXPECT_TRUE(m_pServer->Stop());
    } else {
      // A refused start sets both the server's own error and the system's, and the state stays
      // stopped.
      EXPECT_EQ(m_pServer->GetLastError(), SEC_INVALID_PARAM);
      EXPECT_EQ(SYS_GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
      EXPECT_EQ(m_pServer->GetState(), SS_STOPPED);
    }
  }
}

TEST_F(HttpServerTest, ResponsesUseTheLocalVersion) {
  m_pServer->SetLocalVersion(HV_1_0);
  Route();
  StartServer();
  // curl asks with HTTP/1.1 here, so the 1.0 in the status line comes from the setting and not
  // from the request.
  const std::string out = Curl(Url("/v"));
  EXPECT_NE(out.find("< HTTP/1.0 200 OK"), std::string::npos) << out;
}

TEST_F(HttpServerTest, ResponsesThatWouldSplitTheMessageAreRefused) {
  CLocked<std::vector<DWORD>> result;
  m_rec.Set("complete", [&](CONNID id) {
    std::vector<DWORD> errors;
    // A line break inside a value would start a header line of its own. The reason text and a
    // negative body length are tried next.
    THttpNameValue bad[] = {{"X-Ok", "a\r\nInjected: 1"}};
    // Zero stands for a call that went through, so it would show up as a difference in the list
    // below.
    errors.push_back(m_pServer->SendResponse(id, 200, nullptr, bad, 1) ? 0 : SYS_GetLastError());
    errors.push_back(m_pServer->SendResponse(id, 200, "OK\r\nInjected: 1") ? 0 : SYS_GetLastError());
    errors.push_back(m_pServer->SendResponse(id, 200, nullptr, nullptr, 0, nullptr, -1) ? 0 : SYS_GetLastError());
    result.With([&](auto& r) { r = errors; });
    // The same request can still be answered, since the three refused calls sent nothing.
    m_pServer->SendResponse(id, 200);
    return PARSE_OK;
  });
  StartServer();
  const std::string out = Curl(Url("/"));
  EXPECT_EQ(out.find("Injected"), std::string::npos) << out;
  // Parentheses choose the constructor that makes three copies of the one error.
  const std::vector<DWORD> expected(3, ERROR_INVALID_PARAMETER);
  EXPECT_EQ(result.Get(), expected);
}

}  // namespace
