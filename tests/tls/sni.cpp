// Server-name selection between sessions in memory: which certificate a client gets for the name
// it sends, a callback's rejection, and the verify mode of the selected context.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

#include "support/tls_fixture.h"
#include "tls/SSLSession.h"

using namespace tw;
using namespace tw::test;

namespace {

// A server with the localhost chain by default, alpha at index 1 and beta at index 2, the names
// alpha.test and beta.test mapped to them; alpha's context demands client certificates when asked.
struct TSniServer {
  CSSLContext context;
  explicit TSniServer(int iAlphaVerify = 0, FnServerNameCallback fnCallback = nullptr) {
    const TTestPki& pki = TestPki();
    TContextSetup setup;
    setup.cert = &pki.localhostChain;
    setup.key = &pki.leafKey;
    setup.callback = fnCallback;
    EXPECT_TRUE(InitContext(context, setup));
    EXPECT_EQ(context.AddServerContext(iAlphaVerify, TRUE, pki.alpha.pem.c_str(), pki.leafKey.pem.c_str(), nullptr,
                                       pki.root.pem.c_str()),
              1);
    EXPECT_EQ(context.AddServerContext(0, FALSE, pki.beta.path.c_str(), pki.leafKey.path.c_str(), nullptr, nullptr), 2);
    EXPECT_TRUE(context.MapServerName("alpha.test", 1));
    EXPECT_TRUE(context.MapServerName("beta.test", 2));
  }
};

std::string PeerSubject(CSSLSession& session) {
  PVOID p = nullptr;
  if (!session.GetInfo(SIK_PEER_CERT, &p) || p == nullptr) return "";
  char buf[128] = {};
  X509_NAME_oneline(X509_get_subject_name(static_cast<X509*>(p)), buf, sizeof(buf));
  return buf;
}

int __stdcall RejectingCallback(LPCSTR lpszServerName, PVOID pContext) {
  if (std::string(lpszServerName) == "reject.test") return -1;
  if (std::string(lpszServerName) == "nowhere.test") return 7;
  return TW_SSL_DefaultServerNameCallback(lpszServerName, pContext);
}

}  // namespace

TEST(TlsServerName, NameSelectsTheCertificate) {
  TSniServer server;
  CSSLContext client;
  ASSERT_TRUE(InitClientContext(client, 0));
  const std::pair<const char*, const char*> cases[] = {
      {"alpha.test", "/CN=www.alpha.test"},
      {"www.alpha.test", "/CN=www.alpha.test"},
      {"WWW.Alpha.Test", "/CN=www.alpha.test"},
      {"a.b.alpha.test", "/CN=www.alpha.test"},
      {"beta.test", "/CN=beta.test"},
      {"x.beta.test", "/CN=beta.test"},
      {"xalpha.test", "/CN=localhost"},
      {"alpha.test.example", "/CN=localhost"},
      {"localhost", "/CN=localhost"},
      {"127.0.0.1", "/CN=localhost"},
      {nullptr, "/CN=localhost"},
  };
  for (const auto& [name, subject] : cases) {
    SCOPED_TRACE(name != nullptr ? name : "(no server name)");
    CMemoryTlsPair pair;
    ASSERT_TRUE(pair.Handshake(client, server.context, name));
    EXPECT_EQ(PeerSubject(pair.client.Session()), subject);
    PVOID pCtx = nullptr;
    ASSERT_TRUE(pair.server.Session().GetInfo(SIK_CTX, &pCtx));
    const int index = std::string(subject) == "/CN=www.alpha.test" ? 1
                      : std::string(subject) == "/CN=beta.test"    ? 2
                                                                   : 0;
    EXPECT_EQ(pCtx, server.context.GetContextAt(index));
  }
}

// A callback that rejects the name (or names a context that does not exist) ends the handshake
// with a fatal unrecognized_name alert, which reaches the client.
TEST(TlsServerName, RejectedNameEndsTheHandshakeWithAnAlert) {
  TSniServer server(0, &RejectingCallback);
  for (const char* name : {"reject.test", "nowhere.test"}) {
    SCOPED_TRACE(name);
    CTlsEnd ours;
    CRawTlsPeer peer(server.context, false, name);
    // A bare client whose context trusts nothing needs no verification for this.
    SSL_set_verify(peer.Ssl(), SSL_VERIFY_NONE, nullptr);
    ASSERT_TRUE(ours.Session().Open(server.context));
    peer.Pump();
    ::SetLastError(0);
    EXPECT_FALSE(ExchangeWithPeer(ours, peer));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_EQ(ours.Handshakes(), 0);
    ERR_clear_error();
    peer.Feed(ours.TakeOutbox());
    EXPECT_EQ(peer.Handshake(), SSL_ERROR_SSL);
    EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), SSL_R_TLSV1_UNRECOGNIZED_NAME);
  }
  // Other names go on through the default callback.
  CSSLContext client;
  ASSERT_TRUE(InitClientContext(client, 0));
  CMemoryTlsPair pair;
  ASSERT_TRUE(pair.Handshake(client, server.context, "www.alpha.test"));
  EXPECT_EQ(PeerSubject(pair.client.Session()), "/CN=www.alpha.test");
}

// The selected context's own verify mode applies: alpha demands a client certificate, the
// default context does not.
TEST(TlsServerName, SelectedContextsVerifyModeHolds) {
  const TTestPki& pki = TestPki();
  TSniServer server(SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
  CSSLContext bare, withCert;
  ASSERT_TRUE(InitClientContext(bare, 0));
  TContextSetup setup;
  setup.mode = SSM_CLIENT;
  setup.cert = &pki.client;
  setup.key = &pki.clientKey;
  ASSERT_TRUE(InitContext(withCert, setup));
  struct {
    CSSLContext* client;
    const char* name;
    bool ok;
  } const cases[] = {
      {&bare, "www.alpha.test", false},
      {&withCert, "www.alpha.test", true},
      {&bare, "localhost", true},
      {&bare, "beta.test", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.client == &withCert ? " with a certificate" : " without one"));
    CMemoryTlsPair pair;
    bool bServerFailed = false;
    const bool ok = pair.Handshake(*c.client, server.context, c.name, nullptr, &bServerFailed) &&
                    pair.client.Send("ping") && pair.Pump(nullptr, &bServerFailed);
    EXPECT_EQ(ok, c.ok);
    if (!c.ok) {
      EXPECT_TRUE(bServerFailed);
      continue;
    }
    PVOID pPeer = nullptr;
    ASSERT_TRUE(pair.server.Session().GetInfo(SIK_PEER_CERT, &pPeer));
    EXPECT_EQ(pPeer != nullptr, c.client == &withCert);
  }
}
