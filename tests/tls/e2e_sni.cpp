// Server-name selection of the TLS server seen by openssl s_client: the certificate each name gets
// (read back with openssl x509), parent-domain matching, no server name, a name the callback
// rejects (a fatal alert reaches the client), and a server-name context's own verify mode.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "Tarnwell.h"
#include "support/Subprocess.h"
#include "support/client_peer.h"
#include "support/tcp_fixture.h"
#include "support/tls_fixture.h"

using namespace tw;
using namespace tw::test;

namespace {

int __stdcall RejectOrDefault(LPCSTR lpszServerName, PVOID pContext) {
  return std::string(lpszServerName) == "reject.test" ? -1 : TW_SSL_DefaultServerNameCallback(lpszServerName, pContext);
}

TEST(TlsServerNames, EachNameGetsItsContext) {
  const TTestPki& pki = TestPki();
  CRecordingServerListener listener;
  ITcpServer* pServer = TW_Create_SSLServer(&listener);
  pServer->SetWorkerThreadCount(2);
  pServer->SetSocketObjRecycleDelay(1000);
  ASSERT_TRUE(pServer->InitSSLContextFromMemory(0, pki.localhostChain.pem.c_str(), pki.leafKey.pem.c_str(), nullptr,
                                                nullptr, &RejectOrDefault));
  // alpha demands a client certificate from root; beta asks for none. One from files, one from memory.
  ASSERT_EQ(pServer->AddSNIContext(SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, pki.alpha.path.c_str(),
                                   pki.leafKey.path.c_str(), nullptr, pki.root.path.c_str()),
            1);
  ASSERT_EQ(pServer->AddSNIContextFromMemory(0, pki.beta.pem.c_str(), pki.leafKey.pem.c_str()), 2);
  ASSERT_TRUE(pServer->MapSNIServerName("alpha.test", 1));
  ASSERT_TRUE(pServer->MapSNIServerName("beta.test", 2));
  EXPECT_FALSE(pServer->MapSNIServerName("gamma.test", 3));
  std::mutex mutex;
  std::string servedName;  // guarded by mutex
  listener.hooks.onHandshake = [&](ITcpServer* pSender, CONNID id) {
    PVOID pName = nullptr;
    const BOOL bName = pSender->GetSessionInfo(id, SIK_SERVER_NAME, &pName) && pName;
    std::lock_guard<std::mutex> lock(mutex);
    servedName = bName ? static_cast<LPCSTR>(pName) : "";
    return HR_OK;
  };
  listener.hooks.onReceive = [](ITcpServer* pSender, CONNID id, const BYTE*, int) {
    pSender->Disconnect(id);
    return HR_OK;
  };
  ASSERT_TRUE(pServer->Start("127.0.0.1", 0));
  const std::string port = std::to_string(ListenPort(pServer));

  const std::string clientCert = " -cert " + ShellQuote(pki.client.path) + " -key " + ShellQuote(pki.clientKey.path);
  struct TCase {
    std::string options;
    bool handshake;       // the server's handshake event
    const char* subject;  // the certificate s_client was shown
    const char* output;   // further text in s_client's output
  } const cases[] = {
      {"-servername beta.test", true, "CN = beta.test", ""},
      {"-servername q.beta.test", true, "CN = beta.test", ""},
      {"-servername x.y.Beta.Test", true, "CN = beta.test", ""},
      {"-servername beta", true, "CN = localhost", ""},
      {"-servername other.test", true, "CN = localhost", ""},
      {"-noservername", true, "CN = localhost", ""},
      {"-servername www.alpha.test" + clientCert, true, "CN = www.alpha.test", ""},
      {"-servername www.alpha.test", false, "CN = www.alpha.test", "alert certificate required"},
      {"-servername reject.test", false, "", "unrecognized name"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.options);
    const size_t closes = listener.Count("close"), handshakes = listener.Count("handshake");
    {
      std::lock_guard<std::mutex> lock(mutex);
      servedName.assign(1, '?');  // not = "?": g++ 12 at -O3 reports a false -Wrestrict for it
    }
    // One byte after the handshake; then s_client reads until the server closes (on that byte, or
    // with the alert of a failed handshake).
    CBackgroundPeer client("printf x | exec openssl s_client -ign_eof -connect 127.0.0.1:" + port + " " + c.options +
                           " 2>&1");
    std::string output;
    client.Finish(&output);
    ASSERT_TRUE(listener.WaitForCount("close", closes + 1));
    EXPECT_EQ(listener.Count("handshake"), handshakes + (c.handshake ? 1 : 0));
    const TTcpEvent close = CloseOf(listener, listener.IdsOf("close").back());
    if (c.handshake) {
      EXPECT_EQ(close.op, SOP_CLOSE);
      EXPECT_EQ(close.error, 0);
      const size_t at = c.options.find("-servername ");
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_EQ(servedName,
                at == std::string::npos ? "" : c.options.substr(at + 12, c.options.find(' ', at + 12) - at - 12));
    } else {
      EXPECT_EQ(close.op, SOP_RECEIVE);
      EXPECT_EQ(close.error, ERROR_INVALID_DATA);
    }
    const std::string subject = RunCommand("openssl x509 -noout -subject 2>/dev/null", output);
    EXPECT_NE(subject.find(c.subject), std::string::npos) << subject;
    EXPECT_NE(output.find(c.output), std::string::npos) << output;
  }
  TW_Destroy_SSLServer(pServer);
}

}  // namespace
