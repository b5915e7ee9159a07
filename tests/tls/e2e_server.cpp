// The TLS server through its exports against python's ssl module and raw peers on loopback: event
// order, echoed streams under every send policy, sends before the handshake, close causes, a peer
// that sends garbage, the handshake started by hand, session information, and the rules of start,
// stop and the context.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Tarnwell.h"
#include "platform/Platform.h"
#include "support/Subprocess.h"
#include "support/client_peer.h"
#include "support/tcp_fixture.h"
#include "support/tls_credentials.h"
#include "support/tls_fixture.h"
#include "tls/SSLServer.h"

using namespace tw;
using namespace tw::test;

namespace {

class TlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_pServer = TW_Create_SSLServer(&m_listener);
    ASSERT_NE(m_pServer, nullptr);
    m_pServer->SetWorkerThreadCount(4);
    m_pServer->SetPendingAcceptCount(8);
    m_pServer->SetSocketObjRecycleDelay(1000);
  }
  void TearDown() override { TW_Destroy_SSLServer(m_pServer); }

  void StartServer() {
    if (!m_bInit) {
      ASSERT_TRUE(InitServerComponent(m_pServer)) << ::GetLastError();
      m_bInit = true;
    }
    ASSERT_TRUE(m_pServer->Start("127.0.0.1", 0)) << m_pServer->GetLastError() << " " << ::GetLastError();
    m_usPort = ListenPort(m_pServer);
    ASSERT_NE(m_usPort, 0);
  }

  std::unique_ptr<CPythonPeer> Client(const std::string& args) {
    return std::make_unique<CPythonPeer>(kPythonTlsClient,
                                         std::to_string(m_usPort) + " " + ShellQuote(TestPki().root.path) + " " + args);
  }

  // The events of the latest connection of the id that say how it went (ids start again at every
  // start; sends of ciphertext left out; successive receives as one).
  std::vector<std::string> Story(CONNID id) {
    std::vector<std::string> kinds;
    for (const TTcpEvent& ev : m_listener.EventsOf(id)) {
      if (ev.kind == "accept") kinds.clear();
      if (ev.kind != "send" && (kinds.empty() || kinds.back() != ev.kind || ev.kind != "receive"))
        kinds.push_back(ev.kind);
    }
    return kinds;
  }

  CRecordingServerListener m_listener;
  ITcpServer* m_pServer = nullptr;
  USHORT m_usPort = 0;
  bool m_bInit = false;
};

// Every echoed stream arrives whole, under each send policy and both TLS versions; each
// connection sees its accept, one handshake, then plaintext, then its close.
TEST_F(TlsServerTest, EchoedStreamsStayIntactUnderEverySendPolicy) {
  struct TCase {
    EnSendPolicy policy;
    size_t size;
    const char* version;
  };
  const TCase cases[] = {
      {SENDP_BATCH, 1, "13"},  {SENDP_BATCH, 5000, "12"},  {SENDP_BATCH, 100000, "13"},  {SENDP_BATCH, 4 << 20, "12"},
      {SENDP_BUDGET, 1, "12"}, {SENDP_BUDGET, 5000, "13"}, {SENDP_BUDGET, 100000, "12"}, {SENDP_BUDGET, 4 << 20, "13"},
      {SENDP_DIRECT, 1, "13"}, {SENDP_DIRECT, 5000, "12"}, {SENDP_DIRECT, 100000, "13"}, {SENDP_DIRECT, 4 << 20, "12"},
  };
  m_listener.hooks.echo = true;
  m_listener.KeepData(false);
  EnSendPolicy current = SENDP_BATCH;
  StartServer();
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.policy) + " " + std::to_string(c.size) + " TLS " + c.version);
    if (c.policy != current) {
      ASSERT_TRUE(m_pServer->Stop());
      m_pServer->SetSendPolicy(c.policy);
      current = c.policy;
      StartServer();
    }
    const size_t closes = m_listener.Count("close");
    auto peer = Client("echo " + std::string(c.version) + " " + std::to_string(c.size) + " 9");
    std::istringstream line(peer->ReadLine(120000));
    std::string shaSent, shaEchoed, version;
    size_t got = 0;
    line >> shaSent >> shaEchoed >> got >> version;
    EXPECT_EQ(got, c.size);
    EXPECT_FALSE(shaSent.empty());
    EXPECT_EQ(shaSent, shaEchoed);
    EXPECT_EQ(version, c.version == std::string("12") ? "TLSv1.2" : "TLSv1.3");

    const CONNID id = m_listener.IdsOf("accept").back();
    ASSERT_TRUE(m_pServer->Disconnect(id));
    ASSERT_TRUE(m_listener.WaitForCount("close", closes + 1));
    const std::vector<std::string> story = Story(id);
    ASSERT_GE(story.size(), 4u);
    EXPECT_EQ(story[0], "accept");
    EXPECT_EQ(story[1], "handshake");
    EXPECT_EQ(std::count(story.begin(), story.end(), "handshake"), 1);
    EXPECT_EQ(story[2], "receive");
    EXPECT_EQ(story.back(), "close");
    EXPECT_EQ(peer->Finish(), 0);
  }
}

// Large sends of the application (one buffer of many records, and a gather of several buffers)
// reach openssl s_client byte for byte under each send policy and both TLS versions.
TEST_F(TlsServerTest, LargeSendsReachOpensslClientIntactUnderEverySendPolicy) {
  struct TCase {
    EnSendPolicy policy;
    const char* version;
  };
  const TCase cases[] = {
      {SENDP_BATCH, "-tls1_3"}, {SENDP_BUDGET, "-tls1_2"}, {SENDP_DIRECT, "-tls1_3"}, {SENDP_BATCH, "-tls1_2"}};
  const std::string big = RandomBytes((1 << 20) + 1, 21);
  const std::string gathered = RandomBytes(70000, 22);
  const std::string expected = big + "head:" + gathered + ":tail";
  bool started = false;
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.policy) + std::string(" ") + c.version);
    if (started) {
      ASSERT_TRUE(m_pServer->Stop());
    }
    m_pServer->SetSendPolicy(c.policy);
    StartServer();
    started = true;
    const size_t handshakes = m_listener.Count("handshake");
    const std::string output = UniqueTempPath("tls-large");
    CBackgroundPeer client("exec openssl s_client -connect 127.0.0.1:" + std::to_string(m_usPort) + " -quiet " +
                           c.version + " </dev/null >" + ShellQuote(output) + " 2>/dev/null");
    ASSERT_TRUE(m_listener.WaitForCount("handshake", handshakes + 1, 30000));
    const CONNID id = m_listener.IdsOf("handshake").back();
    ASSERT_TRUE(m_pServer->Send(id, reinterpret_cast<const BYTE*>(big.data()), static_cast<int>(big.size())));
    const WSABUF buffers[] = {{5, const_cast<CHAR*>("head:")},
                              {static_cast<ULONG>(gathered.size()), const_cast<CHAR*>(gathered.data())},
                              {0, nullptr},
                              {5, const_cast<CHAR*>(":tail")}};
    ASSERT_TRUE(m_pServer->SendPackets(id, buffers, 4));
    // The connection closes once s_client has written everything it was sent.
    for (int i = 0; i < 1200 && ReadTextFile(output).size() < expected.size(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(m_pServer->Disconnect(id));
    client.Finish();
    const std::string received = ReadTextFile(output);
    std::remove(output.c_str());
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
  }
}

// Data sent before the handshake has finished is refused and nothing goes out: from inside
// OnAccept, and from another thread while the peer stalls the handshake.
TEST_F(TlsServerTest, SendBeforeTheHandshakeCompletesIsRefused) {
  std::atomic<DWORD> inAccept{0};
  m_listener.hooks.onAccept = [&](ITcpServer* pServer, CONNID id) {
    inAccept = pServer->Send(id, reinterpret_cast<const BYTE*>("early"), 5) ? 0u : ::GetLastError();
    return HR_OK;
  };
  StartServer();
  for (const char* mode : {"idle", "hello"}) {
    SCOPED_TRACE(mode);
    const size_t accepts = m_listener.Count("accept");
    auto peer = Client(mode);
    EXPECT_FALSE(peer->ReadLine().empty());
    ASSERT_TRUE(m_listener.WaitForCount("accept", accepts + 1));
    // The event is recorded before its hook runs.
    EXPECT_TRUE(m_listener.WaitUntil([&] { return inAccept.load() != 0; }));
    EXPECT_EQ(inAccept.load(), static_cast<DWORD>(ERROR_INVALID_STATE));
    inAccept = 0;
    const CONNID id = m_listener.IdsOf("accept").back();
    // "hello": the ClientHello is in and the server's answer out, the peer never finishes.
    if (std::string(mode) == "hello") {
      ASSERT_TRUE(m_listener.WaitUntil([&] { return m_listener.SentTotal(id) > 0; }));
    }
    const long long sent = m_listener.SentTotal(id);
    EXPECT_FALSE(m_pServer->Send(id, reinterpret_cast<const BYTE*>("early"), 5));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_STATE));
    int iPending = -1;
    EXPECT_TRUE(m_pServer->GetPendingDataLength(id, iPending));
    EXPECT_EQ(iPending, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(m_listener.SentTotal(id), sent);
    EXPECT_EQ(m_listener.Count("handshake"), 0u);
    EXPECT_TRUE(m_pServer->Disconnect(id));
  }
  EXPECT_TRUE(m_listener.WaitUntil([&] { return m_pServer->GetConnectionCount() == 0; }));
}

// OnClose says why a connection ended, as the TCP server does; a TLS failure says ERROR_INVALID_DATA
// and its alert reaches the peer; a peer that sends garbage instead of a ClientHello disturbs no
// other connection.
TEST_F(TlsServerTest, CloseCausesAndAPeerThatSendsGarbage) {
  struct TCase {
    const char* name;
    std::string args;
    bool handshake;
    int op;
    int error;
    const char* back;  // what a raw peer gets back: "alert" (one fatal alert record) or nothing
  };
  // A handshake record whose ClientHello is nonsense (the TLS library answers with an alert), and
  // an HTTP request (it answers nothing).
  const TCase cases[] = {
      {"peer closes without close_notify", "close fin", true, SOP_CLOSE, 0, ""},
      {"peer sends close_notify", "close notify", true, SOP_CLOSE, 0, ""},
      {"peer resets", "close rst", true, SOP_RECEIVE, WSAECONNRESET, ""},
      {"garbage ClientHello", "raw 16030100050100000142", false, SOP_RECEIVE, ERROR_INVALID_DATA, "alert"},
      {"HTTP instead of TLS", "raw 474554202f20485454502f312e300d0a0d0a", false, SOP_RECEIVE, ERROR_INVALID_DATA,
       "nothing"},
  };
  m_listener.hooks.echo = true;
  StartServer();
  // A connection that stays up through all of it.
  auto bystander = Client("hold 3 1003");
  ASSERT_TRUE(m_listener.WaitForCount("receive", 1));
  const CONNID bystanderId = m_listener.IdsOf("accept").back();

  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t closes = m_listener.Count("close");
    auto peer = Client(c.args);
    const std::string line = peer->ReadLine(30000);
    ASSERT_TRUE(m_listener.WaitForCount("close", closes + 1));
    const CONNID id = m_listener.IdsOf("close").back();
    ASSERT_NE(id, bystanderId);
    const std::vector<TTcpEvent> events = m_listener.EventsOf(id);
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const TTcpEvent& e) { return e.kind == "close"; }), 1);
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const TTcpEvent& e) { return e.kind == "handshake"; }),
              c.handshake ? 1 : 0);
    EXPECT_EQ(CloseOf(m_listener, id).op, c.op);
    EXPECT_EQ(CloseOf(m_listener, id).error, c.error);
    if (std::string(c.back) == "alert") {
      // One TLS alert record (type 21, 2 bytes) of level fatal.
      ASSERT_EQ(line.size(), 4u + 14u) << line;
      EXPECT_EQ(line.substr(4, 4), "1503") << line;
      EXPECT_EQ(line.substr(10, 6), "000202") << line;
    } else if (std::string(c.back) == "nothing") {
      EXPECT_EQ(line, "got ");
    }
    peer->Finish();
  }

  // The bystander still echoes and closes as usual.
  EXPECT_TRUE(m_pServer->IsConnected(bystanderId));
  const size_t received = m_listener.Received(bystanderId).size();
  const std::string more(1000, 'm');
  ASSERT_TRUE(m_pServer->Send(bystanderId, reinterpret_cast<const BYTE*>(more.data()), static_cast<int>(more.size())));
  EXPECT_EQ(bystander->ReadLine(), "got 1003");
  EXPECT_TRUE(m_pServer->Disconnect(bystanderId));
  EXPECT_EQ(bystander->ReadLine(), "eof 1003");
  EXPECT_EQ(received, 3u);
}

// The listener ends a connection: Disconnect, and HR_ERROR from the handshake and receive events.
TEST_F(TlsServerTest, ListenerResultsEndTheConnectionAsInTcp) {
  struct TCase {
    const char* name;
    const char* rejecting;
    int op;
    int error;
  };
  const TCase cases[] = {
      {"disconnect", "", SOP_CLOSE, 0},
      {"handshake", "handshake", SOP_RECEIVE, ERROR_CANCELLED},
      {"receive", "receive", SOP_RECEIVE, ERROR_CANCELLED},
  };
  std::atomic<const char*> rejecting{""};
  m_listener.hooks.onHandshake = [&](ITcpServer*, CONNID) {
    return std::string(rejecting.load()) == "handshake" ? HR_ERROR : HR_OK;
  };
  m_listener.hooks.onReceive = [&](ITcpServer* pServer, CONNID id, const BYTE*, int) {
    if (std::string(rejecting.load()) == "receive") return HR_ERROR;
    pServer->Disconnect(id);
    return HR_OK;
  };
  StartServer();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    rejecting = c.rejecting;
    const size_t closes = m_listener.Count("close");
    auto peer = Client("hold 10");
    ASSERT_TRUE(m_listener.WaitForCount("close", closes + 1));
    const TTcpEvent close = CloseOf(m_listener, m_listener.IdsOf("close").back());
    EXPECT_EQ(close.op, c.op);
    EXPECT_EQ(close.error, c.error);
    peer->Finish();
  }
}

// With auto-handshake off the connection carries plain bytes until BeginHandshake starts TLS on it;
// the rules of BeginHandshake and GetSessionInfo around it.
TEST_F(TlsServerTest, HandshakeStartedByHand) {
  m_pServer->SetAutoHandshake(FALSE);
  std::vector<std::pair<std::string, DWORD>> results;
  auto note = [&](const char* what, BOOL ok) { results.emplace_back(what, ok ? 0u : ::GetLastError()); };
  std::atomic<bool> started{false};
  m_listener.hooks.onReceive = [&](ITcpServer* pServer, CONNID id, const BYTE* pData, int iLength) {
    const std::string text(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength));
    if (!started) {
      PVOID pInfo = reinterpret_cast<PVOID>(1);
      note("info before", pServer->GetSessionInfo(id, SIK_VERSION, &pInfo));
      note("info null", pInfo == nullptr);
      note("plain send", pServer->Send(id, reinterpret_cast<const BYTE*>("GO"), 2));
      note("begin", pServer->BeginHandshake(id));
      note("begin again", pServer->BeginHandshake(id));
      started = true;
      return HR_OK;
    }
    return pServer->Send(id, pData, iLength) ? HR_OK : HR_ERROR;
  };
  StartServer();
  EXPECT_FALSE(m_pServer->BeginHandshake(12345));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_OBJECT_NOT_FOUND));
  auto peer = Client("plain-then-tls");
  EXPECT_EQ(peer->ReadLine(), "GO secret");
  ASSERT_TRUE(m_listener.WaitForCount("handshake", 1));
  const CONNID id = m_listener.IdsOf("accept").back();
  EXPECT_EQ(m_listener.Received(id), "PLAINsecret");
  const std::vector<std::pair<std::string, DWORD>> expected = {{"info before", ERROR_INVALID_STATE},
                                                               {"info null", 0},
                                                               {"plain send", 0},
                                                               {"begin", 0},
                                                               {"begin again", ERROR_ALREADY_INITIALIZED}};
  EXPECT_EQ(results, expected);
  PVOID pVersion = nullptr;
  ASSERT_TRUE(m_pServer->GetSessionInfo(id, SIK_VERSION, &pVersion));
  EXPECT_EQ(std::string(static_cast<LPCSTR>(pVersion)), "TLSv1.3");
  EXPECT_TRUE(m_pServer->Disconnect(id));
  peer->Finish();

  // With auto-handshake on, BeginHandshake is never needed.
  ASSERT_TRUE(m_pServer->Stop());
  m_pServer->SetAutoHandshake(TRUE);
  StartServer();
  auto peer2 = Client("hold 1");
  ASSERT_TRUE(m_listener.WaitForCount("handshake", 2));
  EXPECT_FALSE(m_pServer->BeginHandshake(m_listener.IdsOf("accept").back()));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_OPERATION));
  EXPECT_TRUE(m_pServer->Disconnect(m_listener.IdsOf("accept").back()));
}

// BeginHandshake keeps the lock order receive lock, session lock, send lock: it does not wait for
// the connection's send lock, which a sender on another thread takes only after the session's.
TEST_F(TlsServerTest, BeginHandshakeDoesNotWaitForTheSendLock) {
  m_pServer->SetAutoHandshake(FALSE);
  StartServer();
  auto peer = Client("idle");
  EXPECT_EQ(peer->ReadLine(), "connected");
  ASSERT_TRUE(m_listener.WaitForCount("accept", 1));
  const CONNID id = m_listener.IdsOf("accept").back();
  auto pSocketObj = static_cast<CSSLServer*>(m_pServer)->FindSocketObj(id);
  ASSERT_NE(pSocketObj, nullptr);

  std::promise<void> held, release;
  std::thread holder([&] {
    pSocketObj->m_csSend.Lock();
    held.set_value();
    release.get_future().wait();
    pSocketObj->m_csSend.Unlock();
  });
  held.get_future().wait();
  auto begun = std::async(std::launch::async, [&] { return m_pServer->BeginHandshake(id); });
  const bool bDone = begun.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  holder.join();
  EXPECT_TRUE(bDone);
  EXPECT_TRUE(begun.get());
  EXPECT_TRUE(m_pServer->Disconnect(id));
}

// Sends from inside OnSend and from application threads at once, on the send-lock policies a TLS
// server accepts: the stream stays whole and nothing waits on anything. OSSP_CLOSE, which would
// run OnSend under the send lock, is refused at Start.
TEST_F(TlsServerTest, SendsFromOnSendAndFromOtherThreadsAtOnce) {
  ASSERT_TRUE(InitServerComponent(m_pServer));
  m_bInit = true;
  m_pServer->SetOnSendSyncPolicy(OSSP_CLOSE);
  EXPECT_FALSE(m_pServer->Start("127.0.0.1", 0));
  EXPECT_EQ(m_pServer->GetLastError(), SEC_INVALID_PARAM);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  const int kAppSends = 150, kAppSize = 16384, kOnSendSends = 300, kOnSendSize = 100;
  const int kTotal = kAppSends * kAppSize + kOnSendSends * kOnSendSize;
  std::atomic<int> onSendTurns{0}, onSendSends{0};
  const std::string small(kOnSendSize, 's');
  m_listener.KeepData(false);
  m_listener.hooks.onSend = [&](ITcpServer* pServer, CONNID id, const BYTE*, int) {
    // Sends of handshake flights report OnSend too; a send refused before the handshake
    // completed gives its turn back.
    if (onSendTurns.fetch_add(1) >= kOnSendSends) return;
    if (pServer->Send(id, reinterpret_cast<const BYTE*>(small.data()), kOnSendSize))
      ++onSendSends;
    else
      --onSendTurns;
  };
  for (EnOnSendSyncPolicy sync : {OSSP_NONE, OSSP_RECEIVE}) {
    for (EnSendPolicy policy : {SENDP_BATCH, SENDP_DIRECT}) {
      SCOPED_TRACE(std::to_string(sync) + "/" + std::to_string(policy));
      m_pServer->SetOnSendSyncPolicy(sync);
      m_pServer->SetSendPolicy(policy);
      onSendTurns = 0;
      onSendSends = 0;
      StartServer();
      auto peer = Client("sink " + std::to_string(kTotal));
      ASSERT_TRUE(m_listener.WaitForCount("handshake", m_listener.Count("close") + 1));
      const CONNID id = m_listener.IdsOf("handshake").back();
      const std::string big(kAppSize, 'b');
      std::vector<std::thread> senders;
      for (int t = 0; t < 3; ++t)
        senders.emplace_back([&] {
          for (int i = 0; i < kAppSends / 3; ++i)
            EXPECT_TRUE(m_pServer->Send(id, reinterpret_cast<const BYTE*>(big.data()), kAppSize));
        });
      for (auto& t : senders) t.join();
      ASSERT_TRUE(m_listener.WaitUntil([&] { return onSendSends == kOnSendSends; }, 30000)) << onSendSends;
      EXPECT_EQ(peer->ReadLine(30000), "got " + std::to_string(kTotal));
      EXPECT_TRUE(m_pServer->Disconnect(id));
      EXPECT_EQ(peer->ReadLine(30000), "eof " + std::to_string(kTotal));
      ASSERT_TRUE(m_pServer->Stop());
    }
  }
}

// What a client session tells about itself, read while the connection lives.
TEST_F(TlsServerTest, SessionInformation) {
  StartServer();
  auto peer = Client("hold 1");
  ASSERT_TRUE(m_listener.WaitForCount("receive", 1));
  const CONNID id = m_listener.IdsOf("accept").back();
  PVOID pInfo = nullptr;
  ASSERT_TRUE(m_pServer->GetSessionInfo(id, SIK_SERVER_NAME, &pInfo));
  EXPECT_EQ(std::string(static_cast<LPCSTR>(pInfo)), "localhost");
  ASSERT_TRUE(m_pServer->GetSessionInfo(id, SIK_CURRENT_CIPHER, &pInfo));
  EXPECT_NE(pInfo, nullptr);
  pInfo = reinterpret_cast<PVOID>(1);
  EXPECT_FALSE(m_pServer->GetSessionInfo(id, 16, &pInfo));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(pInfo, nullptr);
  pInfo = reinterpret_cast<PVOID>(1);
  EXPECT_FALSE(m_pServer->GetSessionInfo(id + 1000, SIK_VERSION, &pInfo));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_OBJECT_NOT_FOUND));
  EXPECT_EQ(pInfo, nullptr);
  EXPECT_TRUE(m_pServer->Disconnect(id));
  peer->Finish();
}

// The context is needed to start and stays over a stop; it can be released only while stopped;
// the TLS settings change only while stopped.
TEST_F(TlsServerTest, ContextAndSettingsFollowTheComponentsState) {
  EXPECT_TRUE(m_pServer->IsEncrypted());
  EXPECT_FALSE(m_pServer->Start("127.0.0.1", 0));
  EXPECT_EQ(m_pServer->GetLastError(), SEC_SSL_ENV_NOT_READY);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
  EXPECT_EQ(m_pServer->GetState(), SS_STOPPED);

  m_listener.hooks.echo = true;
  StartServer();
  const std::string cipherList = m_pServer->GetCipherList();
  m_pServer->SetAutoHandshake(FALSE);
  m_pServer->SetCipherList("HIGH");
  EXPECT_TRUE(m_pServer->IsAutoHandshake());
  EXPECT_EQ(std::string(m_pServer->GetCipherList()), cipherList);
  ::SetLastError(0);
  m_pServer->ReleaseSSLContext();
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_STATE));
  // Still serving TLS.
  auto peer = Client("echo any 1000 4");
  std::istringstream line(peer->ReadLine());
  std::string shaSent, shaEchoed;
  line >> shaSent >> shaEchoed;
  EXPECT_EQ(shaSent, shaEchoed);
  EXPECT_TRUE(m_pServer->Disconnect(m_listener.IdsOf("accept").back()));
  peer->Finish();

  // The context outlives the stop; released, the next start fails.
  ASSERT_TRUE(m_pServer->Stop());
  ASSERT_TRUE(m_pServer->Start("127.0.0.1", 0));
  ASSERT_TRUE(m_pServer->Stop());
  m_pServer->ReleaseSSLContext();
  EXPECT_FALSE(m_pServer->Start("127.0.0.1", 0));
  EXPECT_EQ(m_pServer->GetLastError(), SEC_SSL_ENV_NOT_READY);
}

}  // namespace
