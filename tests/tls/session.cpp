// TLS sessions pumped into each other in memory: handshake, data both ways, the order of the
// events, what reading produces to send, failures, session information and concurrent use.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/Subprocess.h"
#include "support/tls_fixture.h"
#include "tls/SSLSession.h"

using namespace tw;
using namespace tw::test;

namespace {

// A client and a server context of one protocol version (0: whatever the two agree on).
struct TContexts {
  CSSLContext client, server;
  explicit TContexts(int iVersion = 0, int iServerVerify = 0) {
    EXPECT_TRUE(InitServerContext(server, iServerVerify));
    EXPECT_TRUE(InitClientContext(client));
    if (iVersion != 0) {
      SSL_CTX_set_max_proto_version(server.GetDefaultContext(), iVersion);
      SSL_CTX_set_min_proto_version(server.GetDefaultContext(), iVersion);
    }
  }
};

size_t IndexOf(const std::vector<std::string>& events, const std::string& prefix, size_t from = 0) {
  for (size_t i = from; i < events.size(); ++i)
    if (events[i].rfind(prefix, 0) == 0) return i;
  return std::string::npos;
}

class TlsSessionVersions : public ::testing::TestWithParam<int> {};

}  // namespace

// Data of every size crosses in both directions intact, each receive notification carrying at
// most one buffer block, after exactly one handshake notification on each side.
TEST_P(TlsSessionVersions, HandshakeAndDataBothWays) {
  TContexts contexts(GetParam());
  CMemoryTlsPair pair;
  DWORD dwError = 0;
  ASSERT_TRUE(pair.Handshake(contexts.client, contexts.server, "localhost", &dwError)) << dwError;
  PVOID pVersion = nullptr;
  ASSERT_TRUE(pair.client.Session().GetInfo(SIK_VERSION, &pVersion));
  EXPECT_STREQ(static_cast<const char*>(pVersion), GetParam() == TLS1_2_VERSION ? "TLSv1.2" : "TLSv1.3");

  std::string toServer, toClient;
  for (size_t size : {size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{16384}, size_t{16385}, size_t{100000},
                      size_t{4} << 20}) {
    SCOPED_TRACE(size);
    const std::string up = RandomBytes(size, static_cast<unsigned>(size));
    const std::string down = TextLikeBytes(size, static_cast<unsigned>(size) + 1);
    ASSERT_TRUE(pair.client.Send(up));
    ASSERT_TRUE(pair.server.Send(down));
    ASSERT_TRUE(pair.Pump());
    toServer += up;
    toClient += down;
    ASSERT_EQ(pair.server.ReceivedSize(), toServer.size());
    ASSERT_EQ(pair.client.ReceivedSize(), toClient.size());
  }
  // Several buffers are one unit of the stream; empty ones are skipped.
  ASSERT_TRUE(pair.client.Send(std::vector<std::string>{"head:", "", std::string(20000, 'b'), ":tail"}));
  ASSERT_TRUE(pair.Pump());
  toServer += "head:" + std::string(20000, 'b') + ":tail";
  EXPECT_TRUE(pair.server.Received() == toServer);
  EXPECT_TRUE(pair.client.Received() == toClient);

  for (CTlsEnd* end : {&pair.client, &pair.server}) {
    EXPECT_EQ(end->Handshakes(), 1);
    const std::vector<std::string> events = end->Events();
    const size_t handshake = IndexOf(events, "handshake");
    ASSERT_NE(handshake, std::string::npos);
    EXPECT_GT(IndexOf(events, "receive:"), handshake);
    for (const std::string& e : events)
      if (e.rfind("receive:", 0) == 0) {
        EXPECT_LE(std::stoi(e.substr(8)), 4096) << e;
      }
  }
}

INSTANTIATE_TEST_SUITE_P(ByVersion, TlsSessionVersions, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const auto& info) { return info.param == TLS1_2_VERSION ? "Tls12" : "Tls13"; });

// What one send encrypts reaches the raw send in one piece per record's worth of plaintext: a full
// record, or a call's small buffers together, is one raw send (not one per buffer block), and the
// bytes arrive intact.
TEST(TlsSession, OneRawSendPerRecordsWorthOfPlaintext) {
  struct TCase {
    const char* name;
    std::vector<size_t> sizes;  // the buffers of one send
    int rawSends;
  };
  const TCase cases[] = {
      {"one full record", {16384}, 1},
      {"a head and its body", {300, 1000}, 1},
      {"buffer blocks of one call", {4096, 4096, 4096, 4096}, 1},
      {"five blocks", {4096, 4096, 4096, 4096, 4096}, 2},
      {"a large buffer", {100000}, 7},
  };
  TContexts contexts;
  CMemoryTlsPair pair;
  ASSERT_TRUE(pair.Handshake(contexts.client, contexts.server, "localhost"));
  std::string expected;
  unsigned seed = 1;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> buffers;
    for (size_t size : c.sizes) buffers.push_back(RandomBytes(size, seed++));
    const size_t before = pair.client.Events().size();
    ASSERT_TRUE(pair.client.Send(buffers));
    const std::vector<std::string> events = pair.client.Events();
    EXPECT_EQ(std::count_if(events.begin() + static_cast<std::ptrdiff_t>(before), events.end(),
                            [](const std::string& e) { return e.rfind("send:", 0) == 0; }),
              c.rawSends);
    ASSERT_TRUE(pair.Pump());
    for (const std::string& b : buffers) expected += b;
    ASSERT_EQ(pair.server.ReceivedSize(), expected.size());
  }
  EXPECT_TRUE(pair.server.Received() == expected);
}

// When the handshake completes inside one delivery that also carries application data, the final
// flight is handed to the raw send first, then the handshake notification fires, then the data.
TEST(TlsSession, FinalFlightThenHandshakeThenData) {
  TContexts contexts(TLS1_3_VERSION);
  CMemoryTlsPair pair;
  // The client writes at once from its handshake notification: its Finished and that data reach
  // the server in one delivery.
  pair.client.onHandshake = [&] { return pair.client.Send("first words") ? HR_OK : HR_ERROR; };
  ASSERT_TRUE(pair.Handshake(contexts.client, contexts.server, "localhost"));
  EXPECT_EQ(pair.server.Received(), "first words");

  const std::vector<std::string> client = pair.client.Events();
  EXPECT_LT(IndexOf(client, "send:"), IndexOf(client, "handshake"));
  const std::vector<std::string> server = pair.server.Events();
  const size_t handshake = IndexOf(server, "handshake");
  ASSERT_NE(handshake, std::string::npos);
  // The server's session tickets leave with its final step, before its handshake notification.
  const size_t lastSendBefore = IndexOf(server, "send:", IndexOf(server, "send:") + 1);
  EXPECT_LT(lastSendBefore, handshake);
  EXPECT_EQ(IndexOf(server, "receive:"), handshake + 1);
}

TEST(TlsSession, HandshakeNotificationErrorStopsDelivery) {
  TContexts contexts(TLS1_3_VERSION);
  CMemoryTlsPair pair;
  pair.client.onHandshake = [&] { return pair.client.Send("not for you") ? HR_OK : HR_ERROR; };
  pair.server.onHandshake = [] { return HR_ERROR; };
  bool bServerFailed = false;
  EXPECT_FALSE(pair.Handshake(contexts.client, contexts.server, "localhost", nullptr, &bServerFailed));
  EXPECT_TRUE(bServerFailed);
  EXPECT_EQ(pair.server.Handshakes(), 1);
  EXPECT_EQ(pair.server.Received(), "");
}

// A session still handshaking refuses application data and sends nothing.
TEST(TlsSession, SendBeforeTheHandshakeIsRefused) {
  TContexts contexts;
  CMemoryTlsPair pair;
  ASSERT_TRUE(pair.Open(contexts.client, contexts.server, "localhost"));
  const long long sent = pair.client.CiphertextSent();
  ::SetLastError(0);
  EXPECT_FALSE(pair.client.Send("too early"));
  EXPECT_EQ(::GetLastError(), ERROR_INVALID_STATE);
  EXPECT_EQ(pair.client.CiphertextSent(), sent);
  CTlsEnd::TPlugins plugins = pair.client.Plugins();
  WSABUF buffer{3, const_cast<CHAR*>("abc")};
  ::SetLastError(0);
  EXPECT_FALSE(EncryptAndSend(plugins, static_cast<CSSLSession*>(nullptr), &buffer, 1));
  EXPECT_EQ(::GetLastError(), ERROR_INVALID_STATE);
}

// Bytes that are no TLS at all fail the server session with ERROR_INVALID_DATA and no event; the
// session closes cleanly and serves a proper handshake next.
TEST(TlsSession, GarbageInsteadOfClientHelloFailsCleanly) {
  TContexts contexts;
  const std::string cases[] = {
      "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", RandomBytes(300, 7),
      std::string("\x16\x03\x01\x00\x05hello", 10),                    // a handshake record holding no ClientHello
      std::string("\x16\x03\x01\xff\xff", 5) + std::string(100, 'x'),  // a record longer than allowed
  };
  CTlsEnd server;
  for (const std::string& garbage : cases) {
    ASSERT_TRUE(server.Session().Open(contexts.server));
    server.PushInbound(garbage);
    ::SetLastError(0);
    EXPECT_EQ(server.DeliverInbound(), HR_ERROR);
    EXPECT_EQ(::GetLastError(), ERROR_INVALID_DATA);
    EXPECT_EQ(server.Handshakes(), 0);
    EXPECT_EQ(server.Received(), "");
    EXPECT_TRUE(server.Session().Close());
    EXPECT_EQ(ERR_peek_error(), 0u) << "the thread's TLS error queue is left empty";
  }
  CTlsEnd client;
  client.ConnectTo(&server);
  server.ConnectTo(&client);
  ASSERT_TRUE(server.Session().Open(contexts.server));
  ASSERT_TRUE(client.Session().Open(contexts.client, "localhost"));
  CTlsEnd::TPlugins plugins = client.Plugins();
  ASSERT_EQ(PumpHandshake(plugins, client.Session()), HR_OK);
  for (int i = 0; i < 10 && (server.HasInbound() || client.HasInbound()); ++i) {
    ASSERT_NE(server.DeliverInbound(), HR_ERROR);
    ASSERT_NE(client.DeliverInbound(), HR_ERROR);
  }
  EXPECT_TRUE(server.Session().IsReady());
}

// A failure while reading hands the TLS library's alert to the raw send; a session that failed
// refuses to encrypt and reports it, sending nothing more.
TEST(TlsSession, FailedSessionSendsItsAlertThenRefusesData) {
  TContexts contexts;
  CMemoryTlsPair pair;
  ASSERT_TRUE(pair.Handshake(contexts.client, contexts.server, "localhost"));
  const long long before = pair.server.CiphertextSent();
  // A record of application data whose protection does not check out.
  pair.server.PushInbound(std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'z'));
  ::SetLastError(0);
  EXPECT_EQ(pair.server.DeliverInbound(), HR_ERROR);
  EXPECT_EQ(::GetLastError(), ERROR_INVALID_DATA);
  const long long withAlert = pair.server.CiphertextSent();
  EXPECT_GT(withAlert, before) << "the alert stayed behind";
  // The client reads the alert and fails too.
  ::SetLastError(0);
  EXPECT_EQ(pair.client.DeliverInbound(), HR_ERROR);
  EXPECT_EQ(::GetLastError(), ERROR_INVALID_DATA);

  ::SetLastError(0);
  EXPECT_FALSE(pair.server.Send("lost?"));
  EXPECT_EQ(::GetLastError(), ERROR_INVALID_DATA);
  EXPECT_EQ(pair.server.CiphertextSent(), withAlert);
}

// The peer's close_notify ends the reading with its own code, after the data ahead of it.
TEST(TlsSession, ClosingAlertOfThePeerEndsTheReadingInOrder) {
  for (bool bOurServer : {true, false}) {
    SCOPED_TRACE(bOurServer ? "our side serves" : "our side connects");
    TContexts contexts;
    CTlsEnd ours;
    CRawTlsPeer peer(bOurServer ? contexts.client : contexts.server, !bOurServer, "localhost");
    ASSERT_TRUE(ours.Session().Open(bOurServer ? contexts.server : contexts.client, "localhost"));
    CTlsEnd::TPlugins plugins = ours.Plugins();
    ASSERT_EQ(PumpHandshake(plugins, ours.Session()), HR_OK);
    peer.Pump();
    ASSERT_TRUE(ExchangeWithPeer(ours, peer));
    ASSERT_TRUE(peer.Write("last words"));
    // The peer's contexts come from CSSLContext, which shuts down quietly.
    SSL_set_quiet_shutdown(peer.Ssl(), 0);
    ASSERT_EQ(SSL_shutdown(peer.Ssl()), 0);
    ours.PushInbound(peer.Drain());
    ::SetLastError(0);
    EXPECT_EQ(ours.DeliverInbound(), HR_ERROR);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_GRACEFUL_DISCONNECT));
    EXPECT_EQ(ours.Received(), "last words");
  }
}

// A peer that updates its keys while this side only reads: every record after each update is
// read, what the TLS library makes in answer leaves as soon as it is made (the library answers a
// request when it handles the peer's next handshake message or this side's next write), and every
// request has its answer once this side writes, ahead of that data.
TEST(TlsSession, KeyUpdatesFromAPeerWhileOnlyReading) {
  for (bool bOurServer : {true, false}) {
    SCOPED_TRACE(bOurServer ? "our side serves" : "our side connects");
    TContexts contexts(TLS1_3_VERSION);
    CTlsEnd ours;
    CRawTlsPeer peer(bOurServer ? contexts.client : contexts.server, !bOurServer, "localhost");
    ASSERT_TRUE(ours.Session().Open(bOurServer ? contexts.server : contexts.client, "localhost"));
    CTlsEnd::TPlugins plugins = ours.Plugins();
    ASSERT_EQ(PumpHandshake(plugins, ours.Session()), HR_OK);
    peer.Pump();
    ASSERT_TRUE(ExchangeWithPeer(ours, peer));
    ASSERT_TRUE(ours.Session().IsReady());
    ASSERT_TRUE(SSL_is_init_finished(peer.Ssl()));
    auto keyUpdatesSeen = [&] {
      const std::vector<int> messages = peer.ReceivedHandshakeMessages();
      return std::count(messages.begin(), messages.end(), SSL3_MT_KEY_UPDATE);
    };

    std::string expected;
    int requests = 0;
    long long answeredWhileReading = 0;
    for (int i = 0; i < 6; ++i) {
      const bool bRequest = i % 2 == 0;
      requests += bRequest;
      ASSERT_EQ(SSL_key_update(peer.Ssl(), bRequest ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED), 1);
      const std::string message = "after update " + std::to_string(i);
      ASSERT_TRUE(peer.Write(message));
      expected += message;
      ours.PushInbound(peer.Drain());
      ASSERT_NE(ours.DeliverInbound(), HR_ERROR);
      peer.Feed(ours.TakeOutbox());
      peer.Pump();
      ASSERT_EQ(peer.LastError(), SSL_ERROR_WANT_READ);
      answeredWhileReading = keyUpdatesSeen();
    }
    EXPECT_EQ(ours.Received(), expected);
    EXPECT_GT(answeredWhileReading, 0) << "answers made while reading waited for a write";

    ASSERT_TRUE(ours.Send("reply"));
    peer.Feed(ours.TakeOutbox());
    peer.Pump();
    EXPECT_EQ(peer.LastError(), SSL_ERROR_WANT_READ);
    EXPECT_EQ(peer.Plaintext(), "reply");
    EXPECT_EQ(keyUpdatesSeen(), requests);
  }
}

// A peer's request to renegotiate (TLS 1.2) is refused, on either side: the session stays ready,
// the refusal leaves with the read, and a write goes out. A client that renegotiated would wait
// for the server's handshake messages, and a write meanwhile would be lost.
TEST(TlsSession, RenegotiationIsRefusedAndWritesGoOn) {
  for (bool bOurServer : {true, false}) {
    SCOPED_TRACE(bOurServer ? "our side serves" : "our side connects");
    TContexts contexts(TLS1_2_VERSION);
    CTlsEnd ours;
    CRawTlsPeer peer(bOurServer ? contexts.client : contexts.server, !bOurServer, "localhost");
    SSL_clear_options(peer.Ssl(), SSL_OP_NO_RENEGOTIATION);
    SSL_set_options(peer.Ssl(), SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
    ASSERT_TRUE(ours.Session().Open(bOurServer ? contexts.server : contexts.client, "localhost"));
    CTlsEnd::TPlugins plugins = ours.Plugins();
    ASSERT_EQ(PumpHandshake(plugins, ours.Session()), HR_OK);
    peer.Pump();
    ASSERT_TRUE(ExchangeWithPeer(ours, peer));
    ASSERT_TRUE(ours.Session().IsReady());

    ASSERT_EQ(SSL_renegotiate(peer.Ssl()), 1);
    peer.Handshake();
    ours.PushInbound(peer.Drain());
    EXPECT_NE(ours.DeliverInbound(), HR_ERROR);
    EXPECT_NE(ours.TakeOutbox(), "") << "the refusal was not sent";
    EXPECT_TRUE(ours.Session().IsReady());
    EXPECT_TRUE(ours.Send("still here"));
    EXPECT_NE(ours.TakeOutbox(), "");
  }
}

// The thread's TLS error queue may hold entries of something else (a failed context load, the
// application's own use of the TLS library): a read that only waits for more data still succeeds.
TEST(TlsSession, StaleErrorsOfTheThreadDoNotFailARead) {
  TContexts contexts;
  CMemoryTlsPair pair;
  ASSERT_TRUE(pair.Handshake(contexts.client, contexts.server, "localhost"));
  ASSERT_TRUE(pair.client.Send("split in two"));
  const std::string record = pair.server.TakeInbound();
  ASSERT_GT(record.size(), 10u);
  ERR_raise(ERR_LIB_SSL, SSL_R_BAD_PACKET);
  pair.server.PushInbound(record.substr(0, 5));
  EXPECT_NE(pair.server.DeliverInbound(), HR_ERROR);
  ERR_raise(ERR_LIB_SYS, 1);
  pair.server.PushInbound(record.substr(5));
  EXPECT_NE(pair.server.DeliverInbound(), HR_ERROR);
  EXPECT_EQ(pair.server.Received(), "split in two");
}

TEST(TlsSession, RawSendFailureEndsPumpingWithItsError) {
  TContexts contexts;
  CMemoryTlsPair pair;
  ASSERT_TRUE(pair.server.Session().Open(contexts.server));
  ASSERT_TRUE(pair.client.Session().Open(contexts.client, "localhost"));
  pair.client.rawSendError = WSAECONNRESET;
  CTlsEnd::TPlugins plugins = pair.client.Plugins();
  ::SetLastError(0);
  EXPECT_EQ(PumpHandshake(plugins, pair.client.Session()), HR_ERROR);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(WSAECONNRESET));

  CMemoryTlsPair ready;
  ASSERT_TRUE(ready.Handshake(contexts.client, contexts.server, "localhost"));
  ready.client.rawSendError = WSAECONNRESET;
  ::SetLastError(0);
  EXPECT_FALSE(ready.client.Send("x"));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(WSAECONNRESET));
}

TEST(TlsSession, OpenAndCloseOutOfTurn) {
  TContexts contexts;
  CSSLContext empty;
  CTlsEnd end;
  // No context to make an SSL object from: Open fails and leaves nothing behind.
  ::SetLastError(0);
  EXPECT_FALSE(end.Session().Open(empty));
  EXPECT_EQ(::GetLastError(), ERROR_INVALID_STATE);
  EXPECT_FALSE(end.Session().IsValid());
  EXPECT_FALSE(end.Session().Close());

  ASSERT_TRUE(end.Session().Open(contexts.server));
  ::SetLastError(0);
  EXPECT_FALSE(end.Session().Open(contexts.server));
  EXPECT_EQ(::GetLastError(), ERROR_INVALID_STATE);
  EXPECT_TRUE(end.Session().IsHandshaking());
  const DWORD before = end.Session().GetFreeTime();
  EXPECT_TRUE(end.Session().Close());
  EXPECT_FALSE(end.Session().Close());
  EXPECT_EQ(end.Session().GetStatus(), SSS_NONE);
  EXPECT_GE(end.Session().GetFreeTime(), before);
  EXPECT_EQ(end.Session().GetSendBuffer()->buf, nullptr);
  EXPECT_EQ(end.Session().GetRecvBuffer()->buf, nullptr);
}

// Sessions keep working after their context was released; new sessions then fail to open.
TEST(TlsSession, ContextReleasedUnderOpenSessions) {
  TContexts contexts;
  CMemoryTlsPair pair;
  ASSERT_TRUE(pair.Handshake(contexts.client, contexts.server, "localhost"));
  contexts.server.Cleanup();
  contexts.client.Cleanup();
  ASSERT_TRUE(pair.client.Send("still encrypted"));
  ASSERT_TRUE(pair.server.Send("and back"));
  ASSERT_TRUE(pair.Pump());
  EXPECT_EQ(pair.server.Received(), "still encrypted");
  EXPECT_EQ(pair.client.Received(), "and back");
  CTlsEnd late;
  EXPECT_FALSE(late.Session().Open(contexts.server));
  EXPECT_EQ(::GetLastError(), ERROR_INVALID_STATE);
}

TEST(TlsSession, SessionInformation) {
  TContexts contexts;
  CMemoryTlsPair pair;
  ASSERT_TRUE(pair.Handshake(contexts.client, contexts.server, "localhost"));
  CSSLSession& client = pair.client.Session();
  CSSLSession& server = pair.server.Session();
  auto info = [](CSSLSession& s, int kind) {
    PVOID p = reinterpret_cast<PVOID>(1);
    EXPECT_TRUE(s.GetInfo(kind, &p)) << kind;
    return p;
  };
  EXPECT_EQ(info(server, SIK_CTX), contexts.server.GetDefaultContext());
  EXPECT_EQ(info(client, SIK_CTX), contexts.client.GetDefaultContext());
  EXPECT_EQ(info(server, SIK_CTX_CERT_STORE), SSL_CTX_get_cert_store(contexts.server.GetDefaultContext()));
  for (int kind : {SIK_CTX_METHOD, SIK_CTX_CIPHERS, SIK_METHOD, SIK_CURRENT_CIPHER, SIK_CIPHERS})
    EXPECT_NE(info(client, kind), nullptr) << kind;
  EXPECT_STREQ(static_cast<const char*>(info(client, SIK_VERSION)), "TLSv1.3");
  for (CSSLSession* s : {&client, &server}) {
    EXPECT_EQ(reinterpret_cast<intptr_t>(info(*s, SIK_SERVER_NAME_TYPE)), 0);
    EXPECT_STREQ(static_cast<const char*>(info(*s, SIK_SERVER_NAME)), "localhost");
  }
  EXPECT_NE(info(server, SIK_CERT), nullptr);
  EXPECT_NE(info(server, SIK_PKEY), nullptr);
  EXPECT_EQ(info(client, SIK_CERT), nullptr);
  EXPECT_NE(info(server, SIK_CLIENT_CIPHERS), nullptr);
  // The client sent no certificate: null, and still a success.
  EXPECT_EQ(info(server, SIK_PEER_CERT), nullptr);
  X509* peer = static_cast<X509*>(info(client, SIK_PEER_CERT));
  ASSERT_NE(peer, nullptr);
  char subject[128] = {};
  X509_NAME_oneline(X509_get_subject_name(peer), subject, sizeof(subject));
  EXPECT_STREQ(subject, "/CN=localhost");
  EXPECT_EQ(sk_X509_num(static_cast<STACK_OF(X509)*>(info(client, SIK_PEER_CERT_CHAIN))), 2);
  EXPECT_EQ(sk_X509_num(static_cast<STACK_OF(X509)*>(info(client, SIK_VERIFIED_CHAIN))), 3);

  for (int kind : {-1, 16}) {
    PVOID p = reinterpret_cast<PVOID>(1);
    ::SetLastError(0);
    EXPECT_FALSE(client.GetInfo(kind, &p));
    EXPECT_EQ(::GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(p, nullptr);
  }
  client.Close();
  PVOID p = reinterpret_cast<PVOID>(1);
  ::SetLastError(0);
  EXPECT_FALSE(client.GetInfo(SIK_CTX, &p));
  EXPECT_EQ(::GetLastError(), ERROR_INVALID_STATE);
  EXPECT_EQ(p, nullptr);
}

// One session used from two threads at once, as a connection's worker decrypts while an
// application thread encrypts: the peer reads every byte of both directions intact, key updates
// crossing the writes included.
TEST(TlsSession, DecryptAndEncryptFromTwoThreads) {
  TContexts contexts(TLS1_3_VERSION);
  CTlsEnd ours;
  CRawTlsPeer peer(contexts.client, false, "localhost");
  ASSERT_TRUE(ours.Session().Open(contexts.server));
  peer.Pump();
  ASSERT_TRUE(ExchangeWithPeer(ours, peer));
  ASSERT_TRUE(ours.Session().IsReady());

  // What the peer sends: messages with key update requests among them, cut into small pieces.
  std::string upstream, expectedUp;
  for (int i = 0; i < 300; ++i) {
    const std::string message = "up-" + std::to_string(i) + ":" + std::string(500, static_cast<char>('a' + i % 26));
    if (i % 25 == 0) {
      ASSERT_EQ(SSL_key_update(peer.Ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
    }
    ASSERT_TRUE(peer.Write(message));
    expectedUp += message;
  }
  upstream = peer.Drain();

  std::string expectedDown;
  std::vector<std::string> downstream;
  for (int i = 0; i < 300; ++i) {
    downstream.push_back("down-" + std::to_string(i) + ":" + std::string(700, static_cast<char>('A' + i % 26)));
    expectedDown += downstream.back();
  }
  std::atomic<bool> bReadFailed{false}, bWriteFailed{false};
  std::thread reader([&] {
    for (size_t at = 0; at < upstream.size(); at += 997) {
      ours.PushInbound(upstream.substr(at, 997));
      if (ours.DeliverInbound() == HR_ERROR) bReadFailed = true;
    }
  });
  std::thread writer([&] {
    for (const std::string& message : downstream)
      if (!ours.Send(message)) bWriteFailed = true;
  });
  reader.join();
  writer.join();
  EXPECT_FALSE(bReadFailed);
  EXPECT_FALSE(bWriteFailed);
  EXPECT_TRUE(ours.Received() == expectedUp);
  peer.Feed(ours.TakeOutbox());
  peer.Pump();
  EXPECT_EQ(peer.LastError(), SSL_ERROR_WANT_READ);
  EXPECT_EQ(peer.Plaintext().size(), expectedDown.size());
  EXPECT_TRUE(peer.Plaintext() == expectedDown);
}
