// Sessions against TLS peers nobody here wrote, over loopback sockets driven by the socket pump:
// openssl s_server and s_client (TLS 1.2 and 1.3) and python's ssl module. The sessions never
// send close_notify, so these peers report an unexpected end of the stream when a session side
// closes; the tests accept that.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "support/Subprocess.h"
#include "support/client_peer.h"
#include "support/net.h"
#include "support/tls_fixture.h"
#include "tls/SSLSession.h"

using namespace tw;
using namespace tw::test;

namespace {

EnHandleResult Echo(CSocketTlsPump& pump, const BYTE* pData, int iLength) {
  return pump.Send(std::string(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength))) ? HR_OK : HR_ERROR;
}

class TlsInteropVersions : public ::testing::TestWithParam<int> {};

}  // namespace

// A client session against openssl s_server: the handshake, the version agreed, a request out and
// the server's status page back.
TEST_P(TlsInteropVersions, ClientAgainstOpensslServer) {
  const TTestPki& pki = TestPki();
  CBackgroundPeer server("exec openssl s_server -accept 127.0.0.1:0 -naccept 1 -www " + TlsVersionFlag(GetParam()) +
                         " -cert " + ShellQuote(pki.localhost.path) + " -cert_chain " + ShellQuote(pki.inter.path) +
                         " -key " + ShellQuote(pki.leafKey.path) + " </dev/null 2>&1");
  const USHORT port = OpensslAcceptPort(server);
  ASSERT_NE(port, 0);
  CSSLContext context;
  ASSERT_TRUE(InitClientContext(context));
  CSocketTlsPump pump(context);
  ASSERT_TRUE(pump.Connect(port, "localhost"));
  ASSERT_TRUE(pump.WaitHandshake()) << pump.FailureError();
  PVOID pVersion = nullptr;
  ASSERT_TRUE(pump.Session().GetInfo(SIK_VERSION, &pVersion));
  EXPECT_EQ(std::string(static_cast<const char*>(pVersion)), TlsVersionText(GetParam()));
  ASSERT_TRUE(pump.Send("GET / HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(pump.WaitEnded(30000));
  const std::string page = pump.Received();
  EXPECT_EQ(page.rfind("HTTP/1.0 200 ok", 0), 0u) << page.substr(0, 200);
  EXPECT_NE(page.find(TlsVersionText(GetParam())), std::string::npos);
  pump.Close();
}

// A server session against openssl s_client: s_client verifies the server and its name, sends a
// file, and gets it echoed.
TEST_P(TlsInteropVersions, ServerAgainstOpensslClient) {
  const TTestPki& pki = TestPki();
  CSSLContext context;
  ASSERT_TRUE(InitServerContext(context));
  const std::string data = RandomBytes(300000, 11);
  const std::string input = WriteTempFile("tls-in", data);
  const std::string output = UniqueTempPath("tls-out");
  SOCKET listener = twtest::Listen();
  // Its output goes to a file, so that s_client never waits for this test to read it.
  CBackgroundPeer client("exec openssl s_client -connect 127.0.0.1:" + std::to_string(twtest::PortOf(listener)) +
                         " -servername localhost -verify_hostname localhost -verify_return_error -CAfile " +
                         ShellQuote(pki.root.path) + " -quiet -nocommands " + TlsVersionFlag(GetParam()) + " <" +
                         ShellQuote(input) + " >" + ShellQuote(output) + " 2>/dev/null");
  CSocketTlsPump pump(context);
  pump.onReceive = &Echo;
  ASSERT_TRUE(pump.Accept(listener));
  closesocket(listener);
  ASSERT_TRUE(pump.WaitHandshake());
  ASSERT_TRUE(pump.WaitReceived(data.size()));
  pump.Close();
  client.Finish();
  const std::string echoed = ReadTextFile(output);
  std::remove(input.c_str());
  std::remove(output.c_str());
  EXPECT_EQ(pump.Received().size(), data.size());
  EXPECT_TRUE(pump.Received() == data);
  EXPECT_EQ(echoed.size(), data.size());
  EXPECT_TRUE(echoed == data);
}

INSTANTIATE_TEST_SUITE_P(ByVersion, TlsInteropVersions, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const auto& info) { return info.param == TLS1_2_VERSION ? "Tls12" : "Tls13"; });

// Verification by a client session against openssl s_server: host names, IP literals, and a server
// that demands a client certificate.
TEST(TlsInterop, ClientVerificationAgainstOpensslServer) {
  const TTestPki& pki = TestPki();
  struct {
    const char* name;
    const char* host;
    int family;
    bool demandCert;
    bool sendCert;
    bool ok;
  } const cases[] = {
      {"host name", "localhost", AF_INET, false, false, true},
      {"host name mismatch", "www.example.test", AF_INET, false, false, false},
      {"IPv4 literal", "127.0.0.1", AF_INET, false, false, true},
      {"IPv6 literal", "::1", AF_INET6, false, false, true},
      {"client certificate demanded and sent", "localhost", AF_INET, true, true, true},
      {"client certificate demanded, none sent", "localhost", AF_INET, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string accept = c.family == AF_INET6 ? "[::1]:0" : "127.0.0.1:0";
    std::string command = "exec openssl s_server -accept " + accept + " -naccept 1 -www -cert " +
                          ShellQuote(pki.localhost.path) + " -cert_chain " + ShellQuote(pki.inter.path) + " -key " +
                          ShellQuote(pki.leafKey.path);
    if (c.demandCert) command += " -Verify 1 -verify_return_error -CAfile " + ShellQuote(pki.root.path);
    CBackgroundPeer server(command + " </dev/null 2>&1");
    const USHORT port = OpensslAcceptPort(server);
    ASSERT_NE(port, 0);
    CSSLContext context;
    TContextSetup setup;
    setup.mode = SSM_CLIENT;
    setup.verify = SSL_VERIFY_PEER;
    setup.ca = &pki.root;
    if (c.sendCert) setup.cert = &pki.client, setup.key = &pki.clientKey;
    ASSERT_TRUE(InitContext(context, setup));
    CSocketTlsPump pump(context);
    ASSERT_TRUE(pump.Connect(port, c.host, c.family));
    if (pump.WaitHandshake()) pump.Send("GET / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(pump.WaitEnded(30000));
    const bool bPage = pump.Received().rfind("HTTP/1.0 200 ok", 0) == 0;
    EXPECT_EQ(bPage, c.ok) << pump.Received().substr(0, 100);
    if (!c.ok) {
      EXPECT_TRUE(pump.Failed());
      EXPECT_EQ(pump.FailureError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    }
    pump.Close();
  }
}

namespace {

int __stdcall RejectReject(LPCSTR lpszServerName, PVOID pContext) {
  return std::string(lpszServerName) == "reject.test" ? -1 : TW_SSL_DefaultServerNameCallback(lpszServerName, pContext);
}

}  // namespace

// Server-name selection seen by openssl s_client: the certificate a name gets (read back with
// openssl x509), no server name, a name the callback rejects, and a server-name context that
// demands client certificates.
TEST(TlsInterop, ServerNamesThroughOpensslClient) {
  const TTestPki& pki = TestPki();
  CSSLContext context;
  TContextSetup setup;
  setup.cert = &pki.localhostChain;
  setup.key = &pki.leafKey;
  setup.callback = &RejectReject;
  ASSERT_TRUE(InitContext(context, setup));
  ASSERT_EQ(context.AddServerContext(SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, TRUE, pki.alpha.pem.c_str(),
                                     pki.leafKey.pem.c_str(), nullptr, pki.root.pem.c_str()),
            1);
  ASSERT_EQ(context.AddServerContext(0, TRUE, pki.beta.pem.c_str(), pki.leafKey.pem.c_str(), nullptr, nullptr), 2);
  ASSERT_TRUE(context.MapServerName("alpha.test", 1));
  ASSERT_TRUE(context.MapServerName("beta.test", 2));

  struct {
    std::string options;
    bool handshake;      // the server session finishes its handshake
    const char* expect;  // text in s_client's output
  } const cases[] = {
      {"-servername q.beta.test", true, "subject=CN = beta.test"},
      {"-servername Beta.Test", true, "subject=CN = beta.test"},
      {"-noservername", true, "subject=CN = localhost"},
      {"-servername localhost", true, "subject=CN = localhost"},
      {"-servername reject.test", false, "unrecognized name"},
      {"-servername www.alpha.test -cert " + ShellQuote(pki.client.path) + " -key " + ShellQuote(pki.clientKey.path),
       true, "subject=CN = www.alpha.test"},
      {"-servername www.alpha.test", false, "subject=CN = www.alpha.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    SOCKET listener = twtest::Listen();
    // One byte after the handshake, then the end of input: s_client closes. (A close_notify read
    // together with the client's Finished would end the connection before its handshake event.)
    CBackgroundPeer client("printf x | openssl s_client -connect 127.0.0.1:" +
                           std::to_string(twtest::PortOf(listener)) + " " + c.options + " 2>&1");
    CSocketTlsPump pump(context);
    ASSERT_TRUE(pump.Accept(listener));
    closesocket(listener);
    EXPECT_EQ(pump.WaitHandshake(), c.handshake);
    pump.WaitEnded();
    pump.Close();
    std::string output;
    client.Finish(&output);
    // The certificate s_client printed, as openssl x509 reads it.
    output += RunCommand("openssl x509 -noout -subject 2>/dev/null", output);
    EXPECT_NE(output.find(c.expect), std::string::npos) << output;
  }
}

namespace {

// A client over python's ssl module that verifies the server (CA file, host name), sends seeded
// random bytes, reads the echo and prints "echo ok <n>", or "verify failed".
const char* const kPythonEchoClient = R"PY(
import random, select, socket, ssl, sys
port, ca, host, size = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
ctx = ssl.create_default_context(cafile=ca)
s = socket.create_connection(('127.0.0.1', port))
try:
    t = ctx.wrap_socket(s, server_hostname=host)
except ssl.SSLCertVerificationError:
    print('verify failed', flush=True); sys.exit(0)
data = random.Random(5).randbytes(size)
# One thread, non-blocking: an SSL object must not be read and written by two threads at once.
t.setblocking(False)
got = bytearray(); sent = 0
while len(got) < size:
    if sent < size:
        try: sent += t.send(data[sent:sent + 16384])
        except (ssl.SSLWantWriteError, ssl.SSLWantReadError): pass
    try:
        d = t.recv(65536)
        if not d: break
        got += d
        continue
    except (ssl.SSLWantReadError, ssl.SSLWantWriteError): pass
    select.select([t], [t] if sent < size else [], [], 1)
print('echo', 'ok' if bytes(got) == data else 'bad', len(got), flush=True)
t.close()
)PY";

}  // namespace

// A client session against a python ssl server: a multi-MiB echo, over IPv4 with the host name and
// over IPv6 with the address literal, and with the client certificate the server requires.
TEST(TlsInterop, ClientAgainstPythonServer) {
  const TTestPki& pki = TestPki();
  struct {
    const char* name;
    int family;
    const char* host;
    bool require;
    bool sendCert;
    size_t size;
    bool ok;
  } const cases[] = {
      {"host name, 4 MiB", AF_INET, "localhost", false, false, size_t{4} << 20, true},
      {"IPv6 literal", AF_INET6, "::1", false, false, 100000, true},
      {"client certificate required and sent", AF_INET, "localhost", true, true, 1, true},
      {"client certificate required, none sent", AF_INET, "localhost", true, false, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CPythonPeer server(kPythonTlsServer, ShellQuote(pki.localhostChain.path) + " " + ShellQuote(pki.leafKey.path) +
                                             " " + (c.family == AF_INET6 ? "6" : "4") + " " + (c.require ? "1" : "0") +
                                             " " + ShellQuote(pki.root.path));
    const USHORT port = server.Port();
    ASSERT_NE(port, 0);
    CSSLContext context;
    TContextSetup setup;
    setup.mode = SSM_CLIENT;
    setup.verify = SSL_VERIFY_PEER;
    setup.ca = &pki.root;
    if (c.sendCert) setup.cert = &pki.client, setup.key = &pki.clientKey;
    ASSERT_TRUE(InitContext(context, setup));
    CSocketTlsPump pump(context);
    ASSERT_TRUE(pump.Connect(port, c.host, c.family));
    ASSERT_TRUE(pump.WaitHandshake());
    const std::string data = RandomBytes(c.size, 3);
    // A server that refuses the client may have said so before this send.
    const bool bSent = pump.Send(data);
    EXPECT_TRUE(bSent || !c.ok);
    const bool bEchoed = bSent && pump.WaitReceived(data.size(), 60000);
    EXPECT_EQ(bEchoed, c.ok);
    if (c.ok) {
      EXPECT_TRUE(pump.Received() == data);
    } else {
      EXPECT_TRUE(pump.Failed());
      EXPECT_EQ(pump.FailureError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    }
    pump.Close();
  }
}

// A server session echoing to python's ssl client, which verifies the certificate and its name.
TEST(TlsInterop, ServerAgainstPythonClient) {
  const TTestPki& pki = TestPki();
  CSSLContext context;
  ASSERT_TRUE(InitServerContext(context));
  for (const auto& [host, size, expect] :
       {std::tuple<const char*, size_t, const char*>{"localhost", 4u << 20, "echo ok"},
        {"localhost", 1, "echo ok"},
        {"www.example.test", 1, "verify failed"}}) {
    SCOPED_TRACE(std::string(host) + " " + std::to_string(size));
    SOCKET listener = twtest::Listen();
    CPythonPeer client(kPythonEchoClient, std::to_string(twtest::PortOf(listener)) + " " + ShellQuote(pki.root.path) +
                                              " " + host + " " + std::to_string(size));
    CSocketTlsPump pump(context);
    pump.onReceive = &Echo;
    pump.keepReceived = false;
    ASSERT_TRUE(pump.Accept(listener));
    closesocket(listener);
    const std::string line = client.ReadLine(60000);
    EXPECT_EQ(line.rfind(expect, 0), 0u) << line;
    pump.WaitEnded();
    pump.Close();
  }
}
