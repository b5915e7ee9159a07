// Credentials of a TLS server from memory give what the same files give, as openssl s_client sees
// them: the certificate chain (-showcerts), an encrypted key with its password, and the CA names
// the server asks client certificates for, from a CA text that holds one CA twice.
#include <gtest/gtest.h>

#include <string>

#include "Tarnwell.h"
#include "support/client_peer.h"
#include "support/tcp_fixture.h"
#include "support/tls_fixture.h"

using namespace tw;
using namespace tw::test;

namespace {

// The part of s_client's output from the text `from` up to the text `to`.
std::string Section(const std::string& output, const std::string& from, const std::string& to) {
  const size_t begin = output.find(from);
  if (begin == std::string::npos) return "";
  const size_t end = output.find(to, begin);
  return output.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}
std::string Chain(const std::string& output) { return Section(output, "Certificate chain", "\n---\n"); }
std::string CaNames(const std::string& output) {
  return Section(output, "Acceptable client certificate CA names", "Client Certificate Types");
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// What s_client shows of a server initialised from files or from memory.
std::string ServerAsSeen(bool bFromMemory) {
  const TTestPki& pki = TestPki();
  CRecordingServerListener listener;
  listener.hooks.onReceive = [](ITcpServer* pSender, CONNID id, const BYTE*, int) {
    pSender->Disconnect(id);
    return HR_OK;
  };
  ITcpServer* pServer = TW_Create_SSLServer(&listener);
  pServer->SetSocketObjRecycleDelay(1000);
  TContextSetup setup;
  setup.verify = SSL_VERIFY_PEER;
  setup.cert = &pki.localhostChain;
  setup.key = &pki.leafKeyEncrypted;
  setup.password = "wrong";
  setup.ca = &pki.rootWithDuplicate;
  setup.fromMemory = bFromMemory;
  EXPECT_FALSE(InitComponent(pServer, setup));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PASSWORD));
  setup.password = kKeyPassword;
  EXPECT_TRUE(InitComponent(pServer, setup)) << ::GetLastError();
  EXPECT_TRUE(pServer->Start("127.0.0.1", 0));
  CBackgroundPeer client("printf x | exec openssl s_client -ign_eof -showcerts -tls1_2 -connect 127.0.0.1:" +
                         std::to_string(ListenPort(pServer)) + " -servername localhost -verify_return_error -CAfile " +
                         ShellQuote(pki.root.path) + " 2>&1");
  std::string output;
  client.Finish(&output);
  EXPECT_TRUE(listener.WaitForCount("close", 1));
  TW_Destroy_SSLServer(pServer);
  return output;
}

TEST(TlsCredentials, FromMemoryAsFromFiles) {
  const std::string fromFiles = ServerAsSeen(false);
  const std::string fromMemory = ServerAsSeen(true);
  const std::string chain = Chain(fromFiles);
  const std::string names = CaNames(fromFiles);
  // The leaf and the intermediate; each CA named once.
  EXPECT_EQ(Occurrences(chain, "-----BEGIN CERTIFICATE-----"), 2u) << chain;
  EXPECT_NE(chain.find("s:CN = localhost"), std::string::npos) << chain;
  EXPECT_EQ(Occurrences(names, "CN = Tarnwell Test Root\n"), 1u) << names;
  EXPECT_EQ(Occurrences(names, "CN = Tarnwell Test Intermediate\n"), 1u) << names;
  EXPECT_EQ(Occurrences(names, "\n"), 3u) << names;
  EXPECT_EQ(Chain(fromMemory), chain);
  EXPECT_EQ(CaNames(fromMemory), names);
}

}  // namespace
