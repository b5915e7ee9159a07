// The HTTP agent against python's http.server: the requests as the server reads them, responses to
// HEAD and bodies that end with the connection, one request at a time per connection, the manual start,
// cookies through the process-wide store and without it, files, and the settings check.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Tarnwell.h"
#include "platform/Platform.h"
#include "support/Subprocess.h"
#include "support/http_endpoint_fixture.h"

using namespace tw;
using namespace tw::test;

namespace {

// Drives an HTTP agent over loopback against a Python peer whose responses repeat the request it
// read, so most tests judge what was sent by searching recorded bodies. SetUp creates the agent
// but does not start it, which leaves a test free to change settings first; Connect starts it on
// demand and returns once that connection's handshake is recorded. Echo waits for the n-th
// completed response and cuts its request out of the bodies collected so far, so requests are
// numbered from 1 on each connection and have to be sent in order.
class HttpAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store belongs to the process, so cookies left by an earlier test would turn up in the
    // requests echoed here.
    TW_HttpCookie_MGR_ClearCookies();
    m_pAgent = TW_Create_HttpAgent(&m_rec);
    ASSERT_NE(m_pAgent, nullptr);
    m_pAgent->SetWorkerThreadCount(2);
    m_pAgent->SetSocketObjRecycleDelay(1000);
  }
  void TearDown() override {
    // The agent reports to m_rec, so it is destroyed here, before the fixture's members go.
    TW_Destroy_HttpAgent(m_pAgent);
    TW_HttpCookie_MGR_ClearCookies();
  }

  CONNID Connect(LPCSTR lpszAddress = "127.0.0.1") {
    if (!m_pAgent->HasStarted()) {
      EXPECT_TRUE(m_pAgent->Start());
    }
    CONNID id = 0;
    // EXPECT, not ASSERT: gtest's fatal assertions return without a value and do not compile in a
    // function that returns one.
    EXPECT_TRUE(m_pAgent->Connect(lpszAddress, m_peer.Port(), &id));
    EXPECT_TRUE(m_rec.WaitUntil([&] { return m_rec.Joined(id, {"handshake"}) == "handshake"; }));
    return id;
  }
  // What the peer read of the n-th request of the connection (the response bodies in order).
  std::string Echo(CONNID id, size_t n) {
    EXPECT_TRUE(m_rec.WaitUntil([&] { return Completes(id) >= n; }, 15000)) << n;
    const std::string body = m_rec.Body(id);
    // Each pass skips one request: first to its request line, then past the blank line that ends
    // its headers. A request's own body therefore stays in front of the next echo: with n = 4 on
    // the first connection of the request table, the result starts with the 12345 of the POST,
    // followed by PUT /u. Callers search the result and do not rely on where it starts.
    size_t at = 0;
    for (size_t i = 1; i < n; ++i) at = body.find("\n\n", body.find("HTTP/1.", at)) + 2;
    return body.substr(at, body.find("\n\n", at) - at);
  }
  size_t Completes(CONNID id) {
    size_t n = 0;
    for (const std::string& line : m_rec.Lines(id)) n += line == "complete";
    return n;
  }

  // The order matters: the server is given the directory's path, so the directory has to be built
  // first and is destroyed after it.
  CTempDir m_dir;
  CPythonHttpServer m_peer{m_dir.Path(), kEchoHandlerPy};
  CHttpAgentRecorder m_rec;
  IHttpAgent* m_pAgent = nullptr;
};

TEST_F(HttpAgentTest, RequestsAreWhatTheServerReads) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(m_peer.Port());
  const CONNID id = Connect();
  // The agent connects to the address before the ^ and puts the name after it into the Host
  // header, its case kept.
  const CONNID named = Connect("127.0.0.1^Example.com");
  const CONNID chunked = Connect();
  struct Case {
    CONNID id;
    std::function<BOOL()> send;
    std::vector<std::string> expected;
    std::vector<std::string> absent;
  };
  const BYTE* five = reinterpret_cast<const BYTE*>("12345");
  const THttpNameValue te[] = {{"Transfer-Encoding", "chunked"}};
  // The target index.html gains a leading slash on its way out. A body of five bytes brings
  // Content-Length: 5, while GET and DELETE without a body send no length at all.
  const std::vector<Case> cases = {
      {id, [&] { return m_pAgent->SendGet(id, "index.html"); }, {"GET /index.html HTTP/1.1", host}, {"Content-Length"}},
      {id, [&] { return m_pAgent->SendGet(id, ""); }, {"GET / HTTP/1.1"}, {}},
      {id, [&] { return m_pAgent->SendPost(id, "/p", nullptr, 0, five, 5); }, {"POST /p", "Content-Length: 5"}, {}},
      {id, [&] { return m_pAgent->SendPut(id, "/u", nullptr, 0, five, 5); }, {"PUT /u"}, {}},
      {id, [&] { return m_pAgent->SendPatch(id, "/x", nullptr, 0, five, 5); }, {"PATCH /x"}, {}},
      {id, [&] { return m_pAgent->SendDelete(id, "/d"); }, {"DELETE /d"}, {"Content-Length"}},
      {id, [&] { return m_pAgent->SendOptions(id, "/o"); }, {"OPTIONS /o"}, {}},
      {id, [&] { return m_pAgent->SendTrace(id, "/t"); }, {"TRACE /t"}, {}},
      {named,
       [&] { return m_pAgent->SendGet(named, "/n"); },
       {"Host: Example.com:" + std::to_string(m_peer.Port())},
       {}},
      // The target goes as it is, and no Host comes from the agent.
      {id,
       [&] { return m_pAgent->SendConnect(id, "example.com:443"); },
       {"CONNECT example.com:443 HTTP/1.1"},
       {"Host:"}},
      {chunked,
       [&] {
         // The header announcing chunks goes first, then one chunk of five bytes; the SendChunk
         // without data ends the body, and the peer cannot finish reading the request without it.
         // A failed step skips the rest.
         BOOL ok = m_pAgent->SendRequest(chunked, "POST", "/c", te, 1);
         ok = ok && m_pAgent->SendChunk(chunked, five, 5);
         return ok && m_pAgent->SendChunk(chunked);
       },
       {"POST /c", "Transfer-Encoding: chunked"},
       {"Content-Length"}},
  };
  std::map<CONNID, size_t> sent;
  for (const Case& c : cases) {
    ASSERT_TRUE(c.send()) << SYS_GetLastError();
    // The count is kept per connection because Echo numbers requests that way; the increment makes
    // the first one 1. Waiting here also finishes the response before the next send, which the
    // agent would otherwise refuse.
    const std::string echo = Echo(c.id, ++sent[c.id]);
    for (const std::string& e : c.expected) EXPECT_NE(echo.find(e), std::string::npos) << e << "\n" << echo;
    for (const std::string& a : c.absent) EXPECT_EQ(echo.find(a), std::string::npos) << a << "\n" << echo;
  }
  EXPECT_EQ(m_pAgent->GetStatusCode(id), 200);
  // The chunked body as the peer decoded it.
  const std::string chunkedEcho = m_rec.Body(chunked);
  // This connection carried a single request, so everything after the first blank line is its
  // body, free of chunk framing.
  EXPECT_EQ(chunkedEcho.substr(chunkedEcho.find("\n\n") + 2), "12345");
}

TEST_F(HttpAgentTest, AResponseToHeadHasNoBodyAndTheNextOneFollows) {
  const CONNID id = Connect();
  ASSERT_TRUE(m_pAgent->SendHead(id, "/h"));
  ASSERT_TRUE(m_rec.WaitUntil([&] { return Completes(id) == 1; }));
  EXPECT_EQ(m_rec.Body(id), "");
  // The header still announces a length although no body follows; an agent that waited for those
  // bytes would take the next response for them.
  EXPECT_GT(m_pAgent->GetContentLength(id), 0u);
  ASSERT_TRUE(m_pAgent->SendGet(id, "/after"));
  ASSERT_TRUE(m_rec.WaitUntil([&] { return Completes(id) == 2; }));
  // rfind from position 0 tests for a prefix: the GET's echo is the first thing recorded, so
  // nothing was taken as a body for the HEAD.
  EXPECT_EQ(m_rec.Body(id).rfind("GET /after", 0), 0u);
}

TEST_F(HttpAgentTest, ABodyThatEndsWithTheConnectionCompletesBeforeTheClose) {
  const CONNID id = Connect();
  ASSERT_TRUE(m_pAgent->SendGet(id, "/eof"));
  ASSERT_TRUE(m_rec.WaitForCount("close", 1));
  // Only the end of the connection tells the agent that this body is over, so the completion has
  // to be raised while the close is being handled, ahead of the close event.
  EXPECT_EQ(m_rec.Joined(id, {"status", "complete", "close"}), "status 200 OK|complete|close 5 0");
  EXPECT_EQ(m_rec.Body(id).rfind("GET /eof HTTP/1.1\n", 0), 0u);
}

TEST_F(HttpAgentTest, OneRequestAtATimePerConnection) {
  const CONNID id = Connect();
  ASSERT_TRUE(m_pAgent->SendGet(id, "/slow"));
  EXPECT_FALSE(m_pAgent->SendGet(id, "/second"));
  EXPECT_EQ(SYS_GetLastError(), static_cast<DWORD>(ERROR_INVALID_STATE));
  // The next request may go from inside the event that completes the response. The event is
  // recorded before the hook runs, so the hook may still run after the test has read the echo:
  // it holds its own share of the counter.
  auto chained = std::make_shared<std::atomic<int>>(0);
  // The hook also runs for the chained response; the counter lets only the first completion send,
  // or each response would start another request.
  m_rec.Set("complete", [this, chained](CONNID c) {
    if ((*chained)++ == 0) {
      EXPECT_TRUE(m_pAgent->SendGet(c, "/chained"));
    }
    return PARSE_OK;
  });
  // The peer's second request is /chained, so the refused /second put nothing on the wire.
  EXPECT_NE(Echo(id, 2).find("GET /chained"), std::string::npos);
  EXPECT_EQ(Echo(id, 1).find("second"), std::string::npos);
}

TEST_F(HttpAgentTest, WithAutoStartOffRequestsWaitForStartHttp) {
  m_pAgent->SetHttpAutoStart(FALSE);
  ASSERT_TRUE(m_pAgent->Start());
  // The Connect helper is no use here: it waits for a handshake, which does not come before
  // StartHttp.
  CONNID id = 0;
  ASSERT_TRUE(m_pAgent->Connect("127.0.0.1", m_peer.Port(), &id));
  ASSERT_TRUE(m_rec.WaitForCount("connect", 1));
  EXPECT_FALSE(m_pAgent->SendGet(id, "/early"));
  EXPECT_EQ(SYS_GetLastError(), static_cast<DWORD>(ERROR_OBJECT_NOT_FOUND));
  EXPECT_EQ(m_rec.Count("handshake"), 0u);
  ASSERT_TRUE(m_pAgent->StartHttp(id));
  // Counted without waiting, because StartHttp raises the handshake event before it returns.
  EXPECT_EQ(m_rec.Count("handshake"), 1u);
  EXPECT_FALSE(m_pAgent->StartHttp(id));
  EXPECT_EQ(SYS_GetLastError(), static_cast<DWORD>(ERROR_ALREADY_INITIALIZED));
  ASSERT_TRUE(m_pAgent->SendGet(id, "/late"));
  EXPECT_NE(Echo(id, 1).find("GET /late"), std::string::npos);
}

TEST_F(HttpAgentTest, CookiesGoBackToTheirHostFromEveryAgentUnlessSwitchedOff) {
  const CONNID id = Connect();
  ASSERT_TRUE(m_pAgent->SendGet(id, "/cookie/flavour=oat"));
  // Called for its wait only: the cookie can be read once the response has completed.
  Echo(id, 1);
  LPCSTR value = nullptr;
  EXPECT_TRUE(m_pAgent->GetCookie(id, "flavour", &value));
  EXPECT_STREQ(value, "oat");
  ASSERT_TRUE(m_pAgent->SendGet(id, "/next"));
  EXPECT_NE(Echo(id, 2).find("Cookie: flavour=oat"), std::string::npos);

  // Another agent of the process sends it too; one that uses no cookies neither sends nor stores.
  for (BOOL bUse : {TRUE, FALSE}) {
    // Declared before the agent that reports to it and destroyed after it at the end of each
    // round.
    CHttpAgentRecorder rec;
    IHttpAgent* other = TW_Create_HttpAgent(&rec);
    other->SetUseCookie(bUse);
    EXPECT_EQ(other->IsUseCookie(), bUse);
    ASSERT_TRUE(other->Start());
    CONNID oid = 0;
    ASSERT_TRUE(other->Connect("127.0.0.1", m_peer.Port(), &oid));
    ASSERT_TRUE(rec.WaitForCount("handshake", 1));
    ASSERT_TRUE(other->SendGet(oid, "/cookie/extra=1"));
    ASSERT_TRUE(rec.WaitForCount("complete", 1));
    EXPECT_EQ(rec.Body(oid).find("Cookie: flavour=oat") != std::string::npos, bUse != FALSE);
    EXPECT_EQ(other->GetCookie(oid, "extra", &value), bUse);
    LPCSTR header = nullptr;
    EXPECT_TRUE(other->GetHeader(oid, "Set-Cookie", &header));  // always visible as a header
    TW_Destroy_HttpAgent(other);
  }
  // The first agent sends extra=1 although it never received that cookie: agents using the store
  // share what any of them put there.
  ASSERT_TRUE(m_pAgent->SendGet(id, "/last"));
  const std::string last = Echo(id, 3);
  EXPECT_NE(last.find("extra=1"), std::string::npos) << "the agent using the store kept it:\n" << last;
}

TEST_F(HttpAgentTest, LocalFilesBecomeRequestBodies) {
  const std::string file = m_dir.Write("body.txt", "file body");
  const CONNID id = Connect();
  ASSERT_TRUE(m_pAgent->SendLocalFile(id, file.c_str(), "PUT", "/f"));
  const std::string echo = Echo(id, 1);
  EXPECT_NE(echo.find("Content-Length: 9"), std::string::npos) << echo;
  // Echo stops at the blank line before the body, so the file's content is looked for in the whole
  // recording.
  EXPECT_NE(m_rec.Body(id).find("\n\nfile body"), std::string::npos);
  EXPECT_FALSE(m_pAgent->SendLocalFile(id, m_dir.Write("empty", "").c_str(), "PUT", "/f"));
  EXPECT_EQ(SYS_GetLastError(), static_cast<DWORD>(ERROR_FILE_INVALID));
}

TEST_F(HttpAgentTest, TheLocalVersionIsCheckedAtStart) {
  m_pAgent->SetLocalVersion(static_cast<EnHttpVersion>(0x0100));
  EXPECT_FALSE(m_pAgent->Start());
  EXPECT_EQ(m_pAgent->GetLastError(), SEC_INVALID_PARAM);
  // The setter takes an unsupported version without complaint and Start turns it down. The agent
  // is then still stopped, so the version can be changed and Connect can start it.
  m_pAgent->SetLocalVersion(HV_1_0);
  const CONNID id = Connect();
  ASSERT_TRUE(m_pAgent->SendGet(id, "/v"));
  EXPECT_NE(Echo(id, 1).find("GET /v HTTP/1.0"), std::string::npos);
  m_pAgent->SetLocalVersion(HV_1_1);  // ignored while started
  EXPECT_EQ(m_pAgent->GetLocalVersion(), HV_1_0);
}

}  // namespace
