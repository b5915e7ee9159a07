// The HTTP components over TLS against peers nobody here wrote: the HTTPS server with curl -k and
// openssl s_client (the server name sent, the chain verified), the HTTPS agent, client and blocking
// client against openssl s_server -WWW (a body that ends with the connection completes before the
// close, byte for byte). Nothing leaves before the TLS handshake: a send from OnAccept or OnConnect
// is refused, and the first request goes from OnHandshake. HTTP started by hand starts TLS.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Tarnwell.h"
#include "support/Subprocess.h"
#include "support/client_peer.h"
#include "support/http_endpoint_fixture.h"
#include "support/tls_credentials.h"
#include "support/tls_fixture.h"

using namespace tw;
using namespace tw::test;

namespace {

std::string Str(LPCSTR p) { return p != nullptr ? p : "<null>"; }

class HttpsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_pServer = TW_Create_HttpsServer(&m_rec);
    ASSERT_NE(m_pServer, nullptr);
    m_pServer->SetWorkerThreadCount(2);
    m_pServer->SetReleaseDelay(100);
    ASSERT_TRUE(InitServerComponent(m_pServer)) << SYS_GetLastError();
    // Every complete request gets its path and Host back; a connection the client does not keep is
    // released.
    m_rec.Set("complete", [this](CONNID id) {
      const std::string body =
          "path " + Str(m_pServer->GetUrlField(id, HUF_PATH)) + " host " + Str(m_pServer->GetHost(id));
      if (!m_pServer->SendResponse(id, 200, nullptr, nullptr, 0, reinterpret_cast<const BYTE*>(body.data()),
                                   static_cast<int>(body.size())))
        return PARSE_ERROR;
      if (!m_pServer->IsKeepAlive(id)) m_pServer->ReleaseConnection(id);
      return PARSE_OK;
    });
  }
  void TearDown() override { TW_Destroy_HttpsServer(m_pServer); }

  void StartServer() {
    ASSERT_TRUE(m_pServer->Start("127.0.0.1", 0)) << m_pServer->GetLastError() << " " << SYS_GetLastError();
    m_port = HttpListenPort(m_pServer);
  }
  std::string Url(const std::string& path) { return "https://127.0.0.1:" + std::to_string(m_port) + path; }

  CHttpServerRecorder m_rec;
  IHttpServer* m_pServer = nullptr;
  USHORT m_port = 0;
};

TEST_F(HttpsServerTest, CurlFetchesTwoUrlsOverOneConnection) {
  // Nothing may be sent while the handshake has not run: the answer waits for the request.
  m_rec.Set("accept", [this](CONNID id) {
    EXPECT_FALSE(m_pServer->SendResponse(id, 200));
    EXPECT_EQ(SYS_GetLastError(), static_cast<DWORD>(ERROR_INVALID_STATE));
    return HR_OK;
  });
  StartServer();
  const std::string out = RunCommand("curl -sS -v -k --max-time 15 " + Url("/a") + " " + Url("/b?q=1") + " 2>&1", "");
  EXPECT_NE(out.find("< HTTP/1.1 200 OK"), std::string::npos) << out;
  EXPECT_NE(out.find("path /a host 127.0.0.1:" + std::to_string(m_port)), std::string::npos) << out;
  EXPECT_NE(out.find("path /b host"), std::string::npos) << out;
  EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
  EXPECT_EQ(m_rec.Count("accept"), 1u);
  EXPECT_EQ(m_rec.Count("handshake"), 1u);
}

TEST_F(HttpsServerTest, OpensslClientSendsTheServerNameAndVerifiesTheChain) {
  StartServer();
  const TTestPki& pki = TestPki();
  const std::string request = "GET /sni HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  const std::string out = RunCommand(
      "timeout 30 openssl s_client -ign_eof -quiet -verify_return_error -servername localhost "
      "-verify_hostname localhost -CAfile " +
          ShellQuote(pki.root.path) + " -connect 127.0.0.1:" + std::to_string(m_port) + " 2>&1",
      request);
  EXPECT_NE(out.find("verify return:1"), std::string::npos) << out;
  EXPECT_NE(out.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("path /sni host localhost"), std::string::npos) << out;
}

// An answer sent from OnParseError is encrypted and written out before the connection closes.
TEST_F(HttpsServerTest, AParseErrorIsAnsweredBeforeTheClose) {
  m_rec.Set("error", [this](CONNID id) { return m_pServer->SendResponse(id, 400) ? PARSE_OK : PARSE_ERROR; });
  StartServer();
  const std::string out = RunCommand(
      "timeout 30 openssl s_client -ign_eof -quiet -connect 127.0.0.1:" + std::to_string(m_port) + " 2>/dev/null",
      std::string("\x01\x02 not http\r\n\r\n"));
  EXPECT_EQ(out.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << out;
  ASSERT_TRUE(m_rec.WaitForCount("close", 1));
  EXPECT_EQ(m_rec.Count("error"), 1u);
}

// HTTP started by hand from OnAccept starts the TLS handshake; before that the connection has no
// HTTP and nothing of TLS. A connection whose client hello comes before StartHttp is closed.
TEST_F(HttpsServerTest, StartHttpFromOnAcceptStartsTls) {
  m_pServer->SetHttpAutoStart(FALSE);
  StartServer();
  EXPECT_NE(RunCommand("curl -sS -k --max-time 15 " + Url("/never") + " 2>&1", "").find("curl: ("), std::string::npos);
  ASSERT_TRUE(m_rec.WaitForCount("close", 1));
  EXPECT_EQ(m_rec.Count("handshake"), 0u);
  m_rec.Set("accept", [this](CONNID id) {
    EXPECT_EQ(m_pServer->GetMethod(id), nullptr);
    return m_pServer->StartHttp(id) ? HR_OK : HR_ERROR;
  });
  const std::string out = RunCommand("curl -sS -k --max-time 15 " + Url("/manual") + " 2>&1", "");
  EXPECT_EQ(out, "path /manual host 127.0.0.1:" + std::to_string(m_port));
  EXPECT_EQ(m_rec.Count("handshake"), 1u);
}

// openssl s_server -WWW: serves the files of its folder, answers "HTTP/1.0 200 ok" without a length
// and ends the connection after the body.
class HttpsOutgoingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_HttpCookie_MGR_ClearCookies();
    m_body = PatternBytes(70000, 9);
    m_dir.Write("file.bin", m_body);
  }
  void TearDown() override { TW_HttpCookie_MGR_ClearCookies(); }

  // One s_server for one connection, in the folder; its port.
  USHORT StartPeer() {
    const TTestPki& pki = TestPki();
    m_peer = std::make_unique<CBackgroundPeer>(
        "cd " + ShellQuote(m_dir.Path()) + " && exec openssl s_server -accept 127.0.0.1:0 -naccept 1 -WWW -cert " +
        ShellQuote(pki.localhost.path) + " -cert_chain " + ShellQuote(pki.inter.path) + " -key " +
        ShellQuote(pki.leafKey.path) + " </dev/null 2>&1");
    return OpensslAcceptPort(*m_peer);
  }

  // The response as the recorder saw it: the lines up to the close, and the body.
  template <class TRecorder>
  void ExpectWholeFileThenClose(TRecorder& rec, CONNID id) {
    ASSERT_TRUE(rec.WaitForCount("close", 1, 20000));
    EXPECT_EQ(rec.Joined(id, {"status", "complete", "close"}).rfind("status 200 ok|complete|close ", 0), 0u)
        << rec.Joined(id);
    EXPECT_EQ(rec.Body(id).size(), m_body.size());
    EXPECT_EQ(Sha256Hex(rec.Body(id)), Sha256Hex(m_body));
  }

  CTempDir m_dir;
  std::string m_body;
  std::unique_ptr<CBackgroundPeer> m_peer;
};

TEST_F(HttpsOutgoingTest, AgentSendsFromOnHandshakeAndReadsABodyThatEndsWithTheConnection) {
  const USHORT port = StartPeer();
  ASSERT_NE(port, 0);
  CHttpAgentRecorder rec;
  IHttpAgent* agent = TW_Create_HttpsAgent(&rec);
  ASSERT_TRUE(InitClientComponent(agent));
  rec.Set("connect", [&](CONNID id) {
    // Before the handshake a request would leave in clear text: it is refused.
    EXPECT_FALSE(agent->SendGet(id, "/file.bin"));
    EXPECT_EQ(SYS_GetLastError(), static_cast<DWORD>(ERROR_INVALID_STATE));
    return HR_OK;
  });
  rec.Set("handshake", [&](CONNID id) { return agent->SendGet(id, "/file.bin") ? HR_OK : HR_ERROR; });
  ASSERT_TRUE(agent->Start()) << agent->GetLastError();
  CONNID id = 0;
  ASSERT_TRUE(agent->Connect("127.0.0.1^localhost", port, &id));
  ExpectWholeFileThenClose(rec, id);
  TW_Destroy_HttpsAgent(agent);
}

TEST_F(HttpsOutgoingTest, AgentWithHttpStartedByHandStartsTlsThen) {
  const USHORT port = StartPeer();
  ASSERT_NE(port, 0);
  CHttpAgentRecorder rec;
  IHttpAgent* agent = TW_Create_HttpsAgent(&rec);
  ASSERT_TRUE(InitClientComponent(agent));
  agent->SetHttpAutoStart(FALSE);
  ASSERT_TRUE(agent->Start());
  CONNID id = 0;
  ASSERT_TRUE(agent->Connect("127.0.0.1^localhost", port, &id));
  ASSERT_TRUE(rec.WaitForCount("connect", 1));
  PauseMillis(200);
  EXPECT_EQ(rec.Count("handshake"), 0u);
  ASSERT_TRUE(agent->StartHttp(id)) << SYS_GetLastError();
  EXPECT_FALSE(agent->StartHttp(id));
  EXPECT_EQ(SYS_GetLastError(), static_cast<DWORD>(ERROR_ALREADY_INITIALIZED));
  // The request leaves once the test has tried the second start: sent from OnHandshake, the whole
  // exchange and the close that ends the body could be over before that try.
  ASSERT_TRUE(rec.WaitForCount("handshake", 1));
  ASSERT_TRUE(agent->SendGet(id, "/file.bin")) << SYS_GetLastError();
  ExpectWholeFileThenClose(rec, id);
  TW_Destroy_HttpsAgent(agent);
}

TEST_F(HttpsOutgoingTest, ClientSendsFromOnHandshakeAndReadsABodyThatEndsWithTheConnection) {
  const USHORT port = StartPeer();
  ASSERT_NE(port, 0);
  CHttpClientRecorder rec;
  IHttpClient* client = TW_Create_HttpsClient(&rec);
  ASSERT_TRUE(InitClientComponent(client));
  rec.Set("connect", [&](CONNID) {
    EXPECT_FALSE(client->SendGet("/file.bin"));
    EXPECT_EQ(SYS_GetLastError(), static_cast<DWORD>(ERROR_INVALID_STATE));
    return HR_OK;
  });
  rec.Set("handshake", [&](CONNID) { return client->SendGet("/file.bin") ? HR_OK : HR_ERROR; });
  ASSERT_TRUE(client->Start("127.0.0.1^localhost", port)) << client->GetLastError();
  ExpectWholeFileThenClose(rec, client->GetConnectionID());
  TW_Destroy_HttpsClient(client);
}

TEST_F(HttpsOutgoingTest, BlockingClientOpensAnHttpsUrl) {
  const USHORT port = StartPeer();
  ASSERT_NE(port, 0);
  IHttpSyncClient* client = TW_Create_HttpsSyncClient();
  ASSERT_TRUE(InitClientComponent(client));
  // The scheme must be the client's own.
  EXPECT_FALSE(client->OpenUrl("GET", ("http://localhost:" + std::to_string(port) + "/file.bin").c_str()));
  EXPECT_EQ(SYS_GetLastError(), static_cast<DWORD>(WSAEPROTOTYPE));
  // The certificate names localhost, which is also the name the session sends and checks.
  ASSERT_TRUE(client->OpenUrl("GET", ("https://localhost:" + std::to_string(port) + "/file.bin").c_str()))
      << client->GetLastError() << " " << SYS_GetLastError();
  EXPECT_EQ(client->GetStatusCode(), 200);
  const BYTE* body = nullptr;
  int length = 0;
  ASSERT_TRUE(client->GetResponseBody(&body, &length));
  ASSERT_EQ(length, static_cast<int>(m_body.size()));
  EXPECT_EQ(Sha256Hex(std::string(reinterpret_cast<const char*>(body), static_cast<size_t>(length))),
            Sha256Hex(m_body));
  TW_Destroy_HttpsSyncClient(client);
}

// The blocking client and the agent against the HTTPS server: requests over TLS, the Host header
// without the scheme's default port.
TEST(HttpsEndToEnd, TarnwellClientsAgainstTheHttpsServer) {
  CHttpServerRecorder rec;
  IHttpServer* server = TW_Create_HttpsServer(&rec);
  ASSERT_TRUE(InitServerComponent(server));
  rec.Set("complete", [&](CONNID id) {
    const std::string body = "host " + Str(server->GetHost(id));
    return server->SendResponse(id, 200, nullptr, nullptr, 0, reinterpret_cast<const BYTE*>(body.data()),
                                static_cast<int>(body.size()))
               ? PARSE_OK
               : PARSE_ERROR;
  });
  ASSERT_TRUE(server->Start("127.0.0.1", 0));
  const USHORT port = HttpListenPort(server);
  IHttpSyncClient* client = TW_Create_HttpsSyncClient();
  ASSERT_TRUE(InitClientComponent(client));
  const std::string url = "https://localhost:" + std::to_string(port) + "/";
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client->OpenUrl("GET", url.c_str())) << SYS_GetLastError();
    const BYTE* body = nullptr;
    int length = 0;
    client->GetResponseBody(&body, &length);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(body), static_cast<size_t>(length)),
              "host localhost:" + std::to_string(port));
  }
  EXPECT_EQ(rec.Count("handshake"), 1u);  // one connection for both
  TW_Destroy_HttpsSyncClient(client);
  server->Stop();
  TW_Destroy_HttpsServer(server);
}

}  // namespace
