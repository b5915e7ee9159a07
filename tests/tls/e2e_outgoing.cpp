// The TLS agent and the TLS client through their exports against openssl s_server (TLS 1.2 and
// 1.3) and python's ssl module: host-name and IP-literal verification, trusted CAs from a file or
// a directory, client certificates the server demands, the server's close_notify, the alert a
// rejecting client sends; then what is particular to each: many connections of one agent and the
// handshake started by hand; a client's restart and its session information.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "Tarnwell.h"
#include "support/client_peer.h"
#include "support/tcp_fixture.h"
#include "support/tls_fixture.h"

using namespace tw;
using namespace tw::test;

namespace {

// How one connection of an agent or a client went.
struct TOutcome {
  // True only if exactly one handshake event was recorded, so a connection that reported two would
  // count as failed as well.
  bool handshake = false;
  std::string received;
  int closeOp = -1;  // -1: still open when the test ended it
  // Has a meaning only once closeOp is no longer -1; 0 then stands for a close without an error.
  int closeError = 0;
};

// One connection from a TLS agent (bAgent) or client to the port: the request goes out after the
// handshake, and the connection is watched until `expect` bytes came back or it closed.
TOutcome RunOutgoing(bool bAgent, const TContextSetup& setup, const std::string& address, USHORT port,
                     const std::string& request, size_t expect, bool bAsync) {
  // Both branches copy what the listener recorded into the outcome before they destroy the
  // component, so a close that the teardown itself causes is not taken for the peer's.
  TOutcome outcome;
  if (bAgent) {
    CRecordingAgentListener listener;
    // The request is sent from the handshake event because a send before the handshake has
    // completed is refused with ERROR_INVALID_STATE. The hook holds `request` by reference, which
    // works because the agent is destroyed before this function returns.
    listener.hooks.onHandshake = [&](ITcpAgent* pAgent, CONNID id) {
      EXPECT_TRUE(pAgent->Send(id, reinterpret_cast<const BYTE*>(request.data()), static_cast<int>(request.size())));
      return HR_OK;
    };
    ITcpAgent* pAgent = TW_Create_SSLAgent(&listener);
    pAgent->SetWorkerThreadCount(2);
    pAgent->SetSocketObjRecycleDelay(1000);
    EXPECT_TRUE(InitComponent(pAgent, setup)) << ::GetLastError();
    EXPECT_TRUE(pAgent->Start(nullptr, bAsync ? TRUE : FALSE));
    CONNID id = 0;
    EXPECT_TRUE(pAgent->Connect(address.c_str(), port, &id));
    // The result of the wait is ignored on purpose: after a timeout the outcome simply shows what
    // arrived, with closeOp still -1. Counting closes without looking at the id is enough, as this
    // agent has just one connection.
    listener.WaitUntil([&] { return listener.Received(id).size() >= expect || listener.Count("close") > 0; }, 20000);
    outcome.handshake = listener.Count("handshake") == 1;
    outcome.received = listener.Received(id);
    if (listener.Count("close") > 0) {
      const TTcpEvent close = CloseOf(listener, id);
      outcome.closeOp = close.op;
      outcome.closeError = close.error;
    }
    TW_Destroy_SSLAgent(pAgent);
  } else {
    CClientRecorder listener;
    listener.onHandshake = [&](ITcpClient* pClient) {
      EXPECT_TRUE(pClient->Send(reinterpret_cast<const BYTE*>(request.data()), static_cast<int>(request.size())));
      return HR_OK;
    };
    ITcpClient* pClient = TW_Create_SSLClient(&listener);
    EXPECT_TRUE(InitComponent(pClient, setup)) << ::GetLastError();
    EXPECT_TRUE(pClient->Start(address.c_str(), port, bAsync ? TRUE : FALSE)) << pClient->GetLastError();
    // The predicate is always false, so each WaitUntil is a plain pause of 20 ms and the loop
    // condition does the checking. 1000 rounds of 20 ms give the same 20 second limit as the
    // agent's wait.
    for (int i = 0; i < 1000 && listener.Received().size() < expect && listener.Count("close") == 0; ++i)
      listener.WaitUntil([] { return false; }, 20);
    outcome.handshake = listener.Count("handshake") == 1;
    outcome.received = listener.Received();
    if (listener.Count("close") > 0) {
      outcome.closeOp = listener.Last("close").op;
      outcome.closeError = listener.Last("close").error;
    }
    TW_Destroy_SSLClient(pClient);
  }
  return outcome;
}

// Builds the shell command for a server that serves one connection and then exits (-naccept 1), so
// each run needs a new one. The intermediate certificate is sent along, which lets a peer that
// trusts only the root build the chain. Every `cert` passed in must belong to the leaf key.
// `options` goes in unquoted, so callers quote the paths inside it; "exec" makes openssl take the
// shell's place, and stderr is merged into the output.
std::string OpensslServer(const std::string& accept, const TPemFile& cert, const std::string& options) {
  const TTestPki& pki = TestPki();
  return "exec openssl s_server -accept " + accept + " -naccept 1 -cert " + ShellQuote(cert.path) + " -cert_chain " +
         ShellQuote(pki.inter.path) + " -key " + ShellQuote(pki.leafKey.path) + " " + options + " </dev/null 2>&1";
}

// The parameter picks the component: true runs the test with the agent, false with the client.
class TlsOutgoing : public ::testing::TestWithParam<bool> {};

}  // namespace

TEST_P(TlsOutgoing, VerificationAgainstOpensslServer) {
  const bool bAgent = GetParam();
  const TTestPki& pki = TestPki();
  // The capital -Verify makes the client certificate mandatory, and -verify_return_error turns a
  // failed check into a failed handshake. The leading space matters because the string is appended
  // directly to "-rev".
  const std::string client = " -Verify 1 -verify_return_error -CAfile " + ShellQuote(pki.root.path);
  enum EnTrust { kRoot, kRootDirectory, kRootWithClientCert, kNothing };
  struct TCase {
    const char* name;
    // Port 0 lets the system choose a free port, which is read back from the server's output
    // before connecting.
    const char* accept;
    const TPemFile* cert;
    std::string options;
    // The part before "^" is where to connect, the part after it the host name the certificate
    // must match. Without "^" the IP literal itself has to be in the certificate.
    const char* address;
    EnTrust trust;
    bool ok;
  } const cases[] = {
      {"host name, TLS 1.2", "127.0.0.1:0", &pki.localhost, "-rev -tls1_2", "127.0.0.1^localhost", kRoot, true},
      {"host name, TLS 1.3", "127.0.0.1:0", &pki.localhost, "-rev -tls1_3", "127.0.0.1^localhost", kRoot, true},
      {"host name mismatch", "127.0.0.1:0", &pki.localhost, "-rev", "127.0.0.1^www.example.test", kRoot, false},
      {"IPv4 literal", "127.0.0.1:0", &pki.localhost, "-rev", "127.0.0.1", kRoot, true},
      {"IPv6 literal", "[::1]:0", &pki.localhost, "-rev", "::1", kRoot, true},
      {"IP literal not in the certificate", "127.0.0.1:0", &pki.alpha, "-rev", "127.0.0.1", kRoot, false},
      {"CA directory", "127.0.0.1:0", &pki.localhost, "-rev", "127.0.0.1^localhost", kRootDirectory, true},
      {"certificate of another CA", "127.0.0.1:0", &pki.otherLocalhost, "-rev", "127.0.0.1^localhost", kRoot, false},
      {"no verification", "127.0.0.1:0", &pki.otherLocalhost, "-rev", "127.0.0.1^localhost", kNothing, true},
      {"client certificate demanded and sent", "127.0.0.1:0", &pki.localhost, "-rev" + client, "127.0.0.1^localhost",
       kRootWithClientCert, true},
      {"client certificate demanded, none sent", "127.0.0.1:0", &pki.localhost, "-rev -tls1_2" + client,
       "127.0.0.1^localhost", kRoot, false},
  };
  // Flipped at the top of each round, so the first case connects synchronously, the second
  // asynchronously and so on: of the 11 cases 6 run synchronously and 5 asynchronously. Inserting
  // a case changes the mode of those after it.
  bool bAsync = true;
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(bAgent ? "agent: " : "client: ") + c.name);
    bAsync = !bAsync;
    CBackgroundPeer server(OpensslServer(c.accept, *c.cert, c.options));
    const USHORT port = OpensslAcceptPort(server);
    ASSERT_NE(port, 0);
    TContextSetup setup;
    setup.mode = SSM_CLIENT;
    // With verification off, the certificate of the other CA is accepted, which is what the "no
    // verification" case expects.
    setup.verify = c.trust == kNothing ? 0 : SSL_VERIFY_PEER;
    setup.ca = c.trust == kNothing ? nullptr : &pki.root;
    if (c.trust == kRootDirectory) setup.caPath = pki.caDirectory.c_str();
    // The comma joins both assignments under the one `if`; certificate and key have to be set
    // together.
    if (c.trust == kRootWithClientCert) setup.cert = &pki.client, setup.key = &pki.clientKey;
    // Files for the agent, memory for the client (a directory is a path for both).
    setup.fromMemory = !bAgent && c.trust != kRootDirectory;
    // With -rev the server sends each line back reversed and keeps the newline at its end:
    // "hello\n" returns as "olleh\n", 6 bytes again. Cases that must fail never reach 6 bytes and
    // end at the close instead.
    const TOutcome outcome = RunOutgoing(bAgent, setup, c.address, port, "hello\n", 6, bAsync);
    // The case without a client certificate is pinned to TLS 1.2 for this check. In TLS 1.3 a
    // client completes its handshake before the server has judged its certificate, so the
    // handshake event could come before the rejection.
    EXPECT_EQ(outcome.handshake, c.ok);
    EXPECT_EQ(outcome.received, c.ok ? "olleh\n" : "");
    if (!c.ok) {
      // The same pair is expected whether this side rejects the server's certificate or the server
      // rejects this side.
      EXPECT_EQ(outcome.closeOp, SOP_RECEIVE);
      EXPECT_EQ(outcome.closeError, ERROR_INVALID_DATA);
    }
  }
}

// The server's close_notify ends the connection as the server's close does.
TEST_P(TlsOutgoing, ServerThatEndsWithCloseNotify) {
  const TTestPki& pki = TestPki();
  // With -www the server answers a GET with a status page and then ends the connection, so it is
  // the server that closes first.
  CBackgroundPeer server(OpensslServer("127.0.0.1:0", pki.localhost, "-www"));
  const USHORT port = OpensslAcceptPort(server);
  ASSERT_NE(port, 0);
  TContextSetup setup;
  setup.mode = SSM_CLIENT;
  setup.verify = SSL_VERIFY_PEER;
  setup.ca = &pki.root;
  // An expected size of 1 GiB is never reached by the status page, so the run ends at the server's
  // close and not at a byte count.
  const TOutcome outcome =
      RunOutgoing(GetParam(), setup, "127.0.0.1^localhost", port, "GET / HTTP/1.0\r\n\r\n", size_t{1} << 30, true);
  EXPECT_TRUE(outcome.handshake);
  // rfind with position 0 tests for a prefix; only the first 100 bytes go into a failure message.
  EXPECT_EQ(outcome.received.rfind("HTTP/1.0 200 ok", 0), 0u) << outcome.received.substr(0, 100);
  EXPECT_EQ(outcome.closeOp, SOP_CLOSE);
  EXPECT_EQ(outcome.closeError, 0);
}

// Against python's ssl server: an echo, a client certificate the server requires, and a name
// mismatch, whose alert the server reads (it reports the alert's reason, not a broken stream).
TEST_P(TlsOutgoing, AgainstPythonServer) {
  const TTestPki& pki = TestPki();
  struct TCase {
    const char* name;
    bool require;
    bool sendCert;
    const char* address;
    bool ok;
    // Prefix of the line the server prints about the connection.
    const char* serverSays;
  } const cases[] = {
      {"echo", false, false, "127.0.0.1^localhost", true, "handshake"},
      {"client certificate required and sent", true, true, "127.0.0.1^localhost", true, "handshake"},
      {"client certificate required, none sent", true, false, "127.0.0.1^localhost", false, "ended SSLError"},
      {"name mismatch", false, false, "127.0.0.1^www.example.test", false, "ended SSLError"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    CPythonPeer server(kPythonTlsServer, ShellQuote(pki.localhostChain.path) + " " + ShellQuote(pki.leafKey.path) +
                                             " 4 " + (c.require ? "1 " : "0 ") + ShellQuote(pki.root.path) + " 1 12");
    const USHORT port = server.Port();
    ASSERT_NE(port, 0);
    TContextSetup setup;
    setup.mode = SSM_CLIENT;
    setup.verify = SSL_VERIFY_PEER;
    setup.ca = &pki.root;
    if (c.sendCert) setup.cert = &pki.client, setup.key = &pki.clientKey;
    // A TLS record carries at most 16384 bytes of plaintext, so 100000 bytes take at least 7
    // records each way and the echo has to be put together from several.
    const std::string data = PatternBytes(100000, 7);
    const TOutcome outcome = RunOutgoing(GetParam(), setup, c.address, port, data, data.size(), true);
    EXPECT_EQ(outcome.received == data, c.ok);
    const std::string said = server.ReadLine();
    EXPECT_EQ(said.rfind(c.serverSays, 0), 0u) << said;
    // Only here does the client do the rejecting, so only here must the server's error name an
    // alert it received.
    if (std::string(c.name) == "name mismatch") {
      EXPECT_NE(said.find("ALERT"), std::string::npos) << said;
    }
  }
}

// Runs every TEST_P above twice, with the suffixes Agent and Client in the test names.
INSTANTIATE_TEST_SUITE_P(AgentAndClient, TlsOutgoing, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Agent" : "Client"; });

// One agent, several connections handshaking at once with one server, each with its own echo; then
// the handshake started by hand.
TEST(TlsAgent, ConnectionsAtOnceAndTheHandshakeByHand) {
  const TTestPki& pki = TestPki();
  const int kConnections = 6;
  // The last argument covers the six connections made at once and the seventh, started by hand
  // after the agent's restart.
  CPythonPeer server(kPythonTlsServer, ShellQuote(pki.localhostChain.path) + " " + ShellQuote(pki.leafKey.path) +
                                           " 4 0 " + ShellQuote(pki.root.path) + " " +
                                           std::to_string(kConnections + 1));
  const USHORT port = server.Port();
  ASSERT_NE(port, 0);
  CRecordingAgentListener listener;
  std::atomic<DWORD> earlySend{0};
  listener.hooks.onAccept = [&](ITcpAgent* pAgent, CONNID id) {
    // The error code belongs to the calling thread, so it is saved inside the hook. The atomic
    // carries it to the test thread, and a value still at 0 there would mean that no send was
    // refused.
    if (!pAgent->Send(id, reinterpret_cast<const BYTE*>("x"), 1)) earlySend = ::GetLastError();
    return HR_OK;
  };
  // Each connection sends a text with its own id, so data delivered to the wrong connection would
  // show up as a mismatch.
  listener.hooks.onHandshake = [&](ITcpAgent* pAgent, CONNID id) {
    const std::string text = "connection " + std::to_string(id);
    pAgent->Send(id, reinterpret_cast<const BYTE*>(text.data()), static_cast<int>(text.size()));
    return HR_OK;
  };
  ITcpAgent* pAgent = TW_Create_SSLAgent(&listener);
  pAgent->SetSocketObjRecycleDelay(1000);
  ASSERT_TRUE(InitClientComponent(pAgent));
  ASSERT_TRUE(pAgent->Start());
  std::vector<CONNID> ids(kConnections);
  for (CONNID& id : ids) ASSERT_TRUE(pAgent->Connect("127.0.0.1^localhost", port, &id));
  for (CONNID id : ids) {
    const std::string text = "connection " + std::to_string(id);
    EXPECT_TRUE(listener.WaitUntil([&] { return listener.Received(id) == text; })) << listener.Received(id);
  }
  EXPECT_EQ(listener.Count("handshake"), static_cast<size_t>(kConnections));
  EXPECT_EQ(earlySend.load(), static_cast<DWORD>(ERROR_INVALID_STATE));
  PVOID pName = nullptr;
  // Asked while the connection is still up, before the Disconnect below; the name is the part of
  // the address after "^".
  ASSERT_TRUE(pAgent->GetSessionInfo(ids[0], SIK_SERVER_NAME, &pName));
  EXPECT_EQ(std::string(static_cast<LPCSTR>(pName)), "localhost");
  for (CONNID id : ids) EXPECT_TRUE(pAgent->Disconnect(id));
  ASSERT_TRUE(listener.WaitForCount("close", static_cast<size_t>(kConnections)));
  ASSERT_TRUE(pAgent->Stop());

  // By hand: nothing happens until BeginHandshake; plain sends go out as they are (the server
  // would take them for a broken ClientHello, so there are none here).
  pAgent->SetAutoHandshake(FALSE);
  listener.hooks.onAccept = nullptr;
  ASSERT_TRUE(pAgent->Start());
  CONNID id = 0;
  ASSERT_TRUE(pAgent->Connect("127.0.0.1^localhost", port, &id));
  ASSERT_TRUE(listener.WaitUntil([&] { return pAgent->IsConnected(id); }));
  // Starts as a non-null value so that the null found afterwards proves the failed call cleared
  // it.
  PVOID pInfo = reinterpret_cast<PVOID>(1);
  EXPECT_FALSE(pAgent->GetSessionInfo(id, SIK_VERSION, &pInfo));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_STATE));
  EXPECT_EQ(pInfo, nullptr);
  // The listener keeps its events across the restart, so an unchanged count of six means the new
  // connection has not shaken hands.
  EXPECT_EQ(listener.Count("handshake"), static_cast<size_t>(kConnections));
  ASSERT_TRUE(pAgent->BeginHandshake(id));
  EXPECT_FALSE(pAgent->BeginHandshake(id));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_INITIALIZED));
  const std::string text = "connection " + std::to_string(id);
  EXPECT_TRUE(listener.WaitUntil([&] { return listener.Received(id) == text; })) << listener.Received(id);
  TW_Destroy_SSLAgent(pAgent);
  EXPECT_EQ(server.ReadLine(30000).rfind("handshake", 0), 0u);
}

// A client started again runs a fresh handshake; the handshake by hand and what a session tells.
TEST(TlsClient, RestartsAndTheHandshakeByHand) {
  const TTestPki& pki = TestPki();
  CClientRecorder listener;
  std::atomic<DWORD> earlySend{0};
  listener.onConnect = [&](ITcpClient* pClient) {
    if (!pClient->Send(reinterpret_cast<const BYTE*>("x"), 1)) earlySend = ::GetLastError();
    return HR_OK;
  };
  listener.onHandshake = [](ITcpClient* pClient) {
    pClient->Send(reinterpret_cast<const BYTE*>("ping"), 4);
    return HR_OK;
  };
  ITcpClient* pClient = TW_Create_SSLClient(&listener);
  EXPECT_TRUE(pClient->IsEncrypted());
  // Fails for want of a TLS context, so nothing has to listen on port 1. The component's own error
  // and the thread's error code are checked separately.
  EXPECT_FALSE(pClient->Start("127.0.0.1", 1));
  EXPECT_EQ(pClient->GetLastError(), SEC_SSL_ENV_NOT_READY);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
  // Done once, before the loop: the context survives Stop and serves both rounds.
  ASSERT_TRUE(InitClientComponent(pClient));
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    CPythonPeer server(kPythonTlsServer, ShellQuote(pki.localhostChain.path) + " " + ShellQuote(pki.leafKey.path) +
                                             " 4 0 " + ShellQuote(pki.root.path));
    ASSERT_TRUE(pClient->Start("127.0.0.1^localhost", server.Port()));
    // Received data adds up over the rounds: 4 bytes after the first "ping", 8 after the second.
    ASSERT_TRUE(listener.WaitReceived(4u * static_cast<size_t>(round)));
    EXPECT_EQ(listener.Count("handshake"), static_cast<size_t>(round));
    EXPECT_EQ(earlySend.load(), static_cast<DWORD>(ERROR_INVALID_STATE));
    ::SetLastError(0);
    // Refused while the client runs. The refusal shows only in the error code, which is why that
    // is set to 0 first; the session query below still works.
    pClient->ReleaseSSLContext();
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_STATE));
    PVOID pVersion = nullptr;
    ASSERT_TRUE(pClient->GetSessionInfo(SIK_VERSION, &pVersion));
    EXPECT_EQ(std::string(static_cast<LPCSTR>(pVersion)), "TLSv1.3");
    ASSERT_TRUE(pClient->Stop());
    EXPECT_EQ(listener.Last("close").op, SOP_CLOSE);
  }
  EXPECT_EQ(listener.Received(), "pingping");

  // By hand.
  listener.onConnect = nullptr;
  pClient->SetAutoHandshake(FALSE);
  EXPECT_FALSE(pClient->BeginHandshake());
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_STATE));
  CPythonPeer server(kPythonTlsServer, ShellQuote(pki.localhostChain.path) + " " + ShellQuote(pki.leafKey.path) +
                                           " 4 0 " + ShellQuote(pki.root.path));
  // A synchronous start returns with the connection made, so unlike the agent's test this one
  // needs no wait before asking about the session.
  ASSERT_TRUE(pClient->Start("127.0.0.1^localhost", server.Port(), FALSE));
  PVOID pInfo = reinterpret_cast<PVOID>(7);
  EXPECT_FALSE(pClient->GetSessionInfo(SIK_VERSION, &pInfo));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_STATE));
  // On this failure the client leaves the caller's pointer as it was, whereas the agent sets it to
  // null.
  EXPECT_EQ(pInfo, reinterpret_cast<PVOID>(7));
  ASSERT_TRUE(pClient->BeginHandshake());
  EXPECT_FALSE(pClient->BeginHandshake());
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_INITIALIZED));
  // 8 bytes from the two rounds and 4 from this handshake.
  ASSERT_TRUE(listener.WaitReceived(12));
  EXPECT_EQ(listener.Received(), "pingpingping");
  ASSERT_TRUE(pClient->Stop());
  // Now that the client is stopped the release takes effect, and the next Start fails just as the
  // one before the context was set up.
  pClient->ReleaseSSLContext();
  EXPECT_FALSE(pClient->Start("127.0.0.1", 1));
  EXPECT_EQ(pClient->GetLastError(), SEC_SSL_ENV_NOT_READY);
  TW_Destroy_SSLClient(pClient);
}
