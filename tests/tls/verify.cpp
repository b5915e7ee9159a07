// Peer verification between two sessions in memory: host names, IP literals, client certificates
// and which CAs a context trusts.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>

#include "support/tls_fixture.h"
#include "tls/SSLSession.h"

using namespace tw;
using namespace tw::test;

namespace {

// The end whose session gives up the connection. RunCase reads it from bServerFailed, so Client is
// the answer for a failure that the server end did not report.
enum class EFails { Nobody, Client, Server };

// One row of the table in PeersAreCheckedAsConfigured. The certificate pointers are borrowed, and
// null picks the default noted beside the field. A null host makes the client connect without a
// name.
struct TVerifyCase {
  const char* name;
  const char* host;  // what the client connects to
  int clientVerify;
  const TPemFile* clientTrust;  // null: root
  const TPemFile* serverChain;  // null: the localhost chain
  int serverVerify;
  const TPemFile* clientCert;  // null: none
  EFails fails;
};

// Builds a server and a client context from one row, connects them through the caller's pair and
// names the end that failed. The pair is the caller's because the sessions are queried after this
// returns, when both contexts here are already gone.
EFails RunCase(const TVerifyCase& c, CMemoryTlsPair& pair) {
  const TTestPki& pki = TestPki();
  CSSLContext server, client;
  TContextSetup s;
  s.cert = c.serverChain != nullptr ? c.serverChain : &pki.localhostChain;
  s.key = &pki.leafKey;
  // The CA for judging client certificates. It is root in each case, so a row with otherClient
  // tests an issuer the server was not given.
  s.ca = &pki.root;
  s.verify = c.serverVerify;
  EXPECT_TRUE(InitContext(server, s));
  TContextSetup k;
  k.mode = SSM_CLIENT;
  k.verify = c.clientVerify;
  k.ca = c.clientTrust != nullptr ? c.clientTrust : &pki.root;
  k.cert = c.clientCert;
  // The key goes with the certificate: a row without a client certificate leaves both null, and
  // the client then has nothing to present.
  k.key = c.clientCert != nullptr ? &pki.clientKey : nullptr;
  EXPECT_TRUE(InitContext(client, k));
  DWORD dwError = 0;
  bool bServerFailed = false;
  // Success here is not yet the result. In TLS 1.3 a client is done once it has sent its Finished,
  // so a demanded but absent certificate can surface in the ping exchange below; either path then
  // returns Server.
  if (pair.Handshake(client, server, c.host, &dwError, &bServerFailed)) {
    // The server's verdict on a client's certificate can arrive after the client finished.
    if (!pair.client.Send("ping") || !pair.Pump(&dwError, &bServerFailed))
      return bServerFailed ? EFails::Server : EFails::Client;
    EXPECT_EQ(pair.server.Received(), "ping");
    return EFails::Nobody;
  }
  // The error code is checked just for a failed handshake; a failure during the ping is judged by
  // its side alone.
  EXPECT_EQ(dwError, static_cast<DWORD>(ERROR_INVALID_DATA));
  return bServerFailed ? EFails::Server : EFails::Client;
}

}  // namespace

TEST(TlsVerify, PeersAreCheckedAsConfigured) {
  const TTestPki& pki = TestPki();
  const int peer = SSL_VERIFY_PEER;
  // The second flag turns a request into a demand. With SSL_VERIFY_PEER alone a server asks for a
  // certificate and accepts a client that has none, as the last row expects.
  const int demand = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  // Rows are positional, so the nulls differ in meaning: the first stands for root as the client's
  // trust, the second for the localhost chain, the third for no client certificate.
  const TVerifyCase cases[] = {
      {"host name in the certificate", "localhost", peer, nullptr, nullptr, 0, nullptr, EFails::Nobody},
      {"host name case", "LocalHost", peer, nullptr, nullptr, 0, nullptr, EFails::Nobody},
      {"host name not in the certificate", "www.example.test", peer, nullptr, nullptr, 0, nullptr, EFails::Client},
      {"host name of another certificate", "www.alpha.test", peer, nullptr, nullptr, 0, nullptr, EFails::Client},
      {"IPv4 literal in the certificate", "127.0.0.1", peer, nullptr, nullptr, 0, nullptr, EFails::Nobody},
      {"IPv4 literal not in the certificate", "127.0.0.2", peer, nullptr, nullptr, 0, nullptr, EFails::Client},
      {"IPv6 literal in the certificate", "::1", peer, nullptr, nullptr, 0, nullptr, EFails::Nobody},
      {"IPv6 literal not in the certificate", "::2", peer, nullptr, nullptr, 0, nullptr, EFails::Client},
      {"IP literal, certificate without addresses", "127.0.0.1", peer, nullptr, &pki.alpha, 0, nullptr, EFails::Client},
      {"no name: only the chain is checked", nullptr, peer, nullptr, nullptr, 0, nullptr, EFails::Nobody},
      {"untrusted issuer", "localhost", peer, &pki.otherRoot, nullptr, 0, nullptr, EFails::Client},
      {"nothing verified: any name passes", "www.example.test", 0, &pki.otherRoot, nullptr, 0, nullptr, EFails::Nobody},
      {"client certificate demanded and sent", "localhost", peer, nullptr, nullptr, demand, &pki.client,
       EFails::Nobody},
      {"client certificate demanded, none sent", "localhost", peer, nullptr, nullptr, demand, nullptr, EFails::Server},
      {"client certificate of an untrusted issuer", "localhost", peer, nullptr, nullptr, demand, &pki.otherClient,
       EFails::Server},
      {"client certificate asked for, none sent", "localhost", peer, nullptr, nullptr, peer, nullptr, EFails::Nobody},
  };
  for (const TVerifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pair for each row keeps received data and session state from carrying over; RunCase
    // compares the server's whole input with "ping".
    CMemoryTlsPair pair;
    EXPECT_EQ(RunCase(c, pair), c.fails);
    if (c.fails != EFails::Nobody) continue;
    // What each side sees of the other.
    PVOID pType = nullptr, pName = nullptr, pPeerCert = nullptr;
    ASSERT_TRUE(pair.server.Session().GetInfo(SIK_SERVER_NAME_TYPE, &pType));
    ASSERT_TRUE(pair.server.Session().GetInfo(SIK_SERVER_NAME, &pName));
    ASSERT_TRUE(pair.server.Session().GetInfo(SIK_PEER_CERT, &pPeerCert));
    const bool bSentName = c.host != nullptr && std::string(c.host).find_first_of(":0123456789") != 0;
    if (bSentName) {
      // The type is an integer carried in the pointer, hence the cast: 0 is a host name, -1 means
      // that none was sent.
      EXPECT_EQ(reinterpret_cast<intptr_t>(pType), 0);
      EXPECT_STREQ(static_cast<const char*>(pName), c.host);
    } else {
      // An IP literal is never sent as a server name.
      EXPECT_EQ(reinterpret_cast<intptr_t>(pType), -1);
      EXPECT_EQ(pName, nullptr);
    }
    EXPECT_EQ(pPeerCert != nullptr, c.clientCert != nullptr);
  }
}

// A server that was given a CA trusts that CA only, whatever the system trusts; a client given
// none trusts the system's CAs.
TEST(TlsVerify, OnlyTheGivenCaIsTrusted) {
  const TTestPki& pki = TestPki();
  const int demand = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  {
    // The system now trusts otherRoot while RunCase gives the server root. If the system's CAs
    // were added to the given one, otherClient would be accepted and this would fail.
    CSystemTrustOverride system(pki.otherRoot.path);
    CMemoryTlsPair pair;
    EXPECT_EQ(
        RunCase({"server CA", "localhost", SSL_VERIFY_PEER, nullptr, nullptr, demand, &pki.otherClient, EFails::Server},
                pair),
        EFails::Server);
  }
  {
    // The mirror case: the system trusts root, which the server's chain needs, but the client was
    // given otherRoot and must still refuse.
    CSystemTrustOverride system(pki.root.path);
    CMemoryTlsPair pair;
    EXPECT_EQ(
        RunCase({"client CA", "localhost", SSL_VERIFY_PEER, &pki.otherRoot, nullptr, 0, nullptr, EFails::Client}, pair),
        EFails::Client);
  }
  {
    // RunCase can't serve here, since it replaces a null clientTrust with root. This client's
    // setup names no CA, so the override is what supplies root.
    CSystemTrustOverride system(pki.root.path);
    CSSLContext server, client;
    ASSERT_TRUE(InitServerContext(server));
    TContextSetup setup;
    setup.mode = SSM_CLIENT;
    // Without this the handshake would pass whatever the client trusts, and would prove nothing
    // about the system's CAs.
    setup.verify = SSL_VERIFY_PEER;
    ASSERT_TRUE(InitContext(client, setup));
    CMemoryTlsPair pair;
    EXPECT_TRUE(pair.Handshake(client, server, "localhost"));
  }
}
