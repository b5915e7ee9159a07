// The HTTP factories through the shared library and the public header alone, as an application uses
// them: each component is its HTTP interface and converts to its transport interface; a server and a
// blocking client talk; the ready-made client listener answers what it does not handle.
#include "Tarnwell.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Answers each complete request with the path that was asked for, and accepts every other parse
// step except an upgrade. The tests below use it as the listener of servers made by the factories,
// first only to check defaults and conversions, then for a real exchange in which the blocking
// client's request reaches OnMessageComplete and the reply comes back as its response body. A
// listener is declared before its component and the component is destroyed inside the test, so the
// listener outlives it.
class CAnswer : public IHttpServerListener {
 public:
  EnHttpParseResult OnMessageBegin(IHttpServer*, CONNID) override { return PARSE_OK; }
  EnHttpParseResult OnRequestLine(IHttpServer*, CONNID, LPCSTR, LPCSTR) override { return PARSE_OK; }
  EnHttpParseResult OnStatusLine(IHttpServer*, CONNID, USHORT, LPCSTR) override { return PARSE_OK; }
  EnHttpParseResult OnHeader(IHttpServer*, CONNID, LPCSTR, LPCSTR) override { return PARSE_OK; }
  EnHttpParseResult OnHeadersComplete(IHttpServer*, CONNID) override { return PARSE_OK; }
  EnHttpParseResult OnBody(IHttpServer*, CONNID, const BYTE*, int) override { return PARSE_OK; }
  EnHttpParseResult OnChunkHeader(IHttpServer*, CONNID, int) override { return PARSE_OK; }
  EnHttpParseResult OnChunkComplete(IHttpServer*, CONNID) override { return PARSE_OK; }
  // The sender is the server itself: both of its interfaces work through it.
  EnHttpParseResult OnMessageComplete(IHttpServer* pSender, CONNID dwConnID) override {
    // The request path becomes part of the body, so the client can tell that this handler answered
    // its own request: "/from-the-header" gives "you asked for /from-the-header".
    const std::string body = std::string("you asked for ") + pSender->GetUrlField(dwConnID, HUF_PATH);
    ITcpServer* pTransport = pSender;
    // The count is read through the transport interface and the reply is sent through the HTTP
    // one, on the same object. The && stops at a wrong count, so then nothing is sent and the
    // request ends in PARSE_ERROR.
    return pTransport->GetConnectionCount() == 1 &&
                   pSender->SendResponse(dwConnID, 200, nullptr, nullptr, 0, reinterpret_cast<const BYTE*>(body.data()),
                                         static_cast<int>(body.size()))
               ? PARSE_OK
               : PARSE_ERROR;
  }
  EnHttpParseResult OnUpgrade(IHttpServer*, CONNID, EnUpgradeKind) override { return PARSE_ERROR; }
  EnHttpParseResult OnParseError(IHttpServer*, CONNID, int, LPCSTR) override { return PARSE_OK; }
  EnHandleResult OnWSMessageHeader(IHttpServer*, CONNID, BOOL, BYTE, BYTE, const BYTE[4], ULONGLONG) override {
    return HR_OK;
  }
  EnHandleResult OnWSMessageBody(IHttpServer*, CONNID, const BYTE*, int) override { return HR_OK; }
  EnHandleResult OnWSMessageComplete(IHttpServer*, CONNID) override { return HR_OK; }

  EnHandleResult OnPrepareListen(ITcpServer*, SOCKET) override { return HR_OK; }
  EnHandleResult OnAccept(ITcpServer*, CONNID, UINT_PTR) override { return HR_OK; }
  EnHandleResult OnHandshake(ITcpServer*, CONNID) override { return HR_OK; }
  EnHandleResult OnSend(ITcpServer*, CONNID, const BYTE*, int) override { return HR_OK; }
  // Both OnReceive overloads are overridden, one told only the length and one given the data. In
  // C++ overriding just one would hide the other by name in this class.
  EnHandleResult OnReceive(ITcpServer*, CONNID, int) override { return HR_OK; }
  EnHandleResult OnReceive(ITcpServer*, CONNID, const BYTE*, int) override { return HR_OK; }
  EnHandleResult OnClose(ITcpServer*, CONNID, EnSocketOp, int) override { return HR_OK; }
  EnHandleResult OnShutdown(ITcpServer*) override { return HR_OK; }
};

// Only what a client must handle.
class CMinimalClientListener : public CHttpClientListener {
 public:
  // The class has to override these five before it can be created in the tests. The other
  // callbacks come from the base, and the last test calls some of those.
  EnHttpParseResult OnHeadersComplete(IHttpClient*, CONNID) override { return PARSE_OK; }
  EnHttpParseResult OnBody(IHttpClient*, CONNID, const BYTE*, int) override { return PARSE_OK; }
  EnHttpParseResult OnMessageComplete(IHttpClient*, CONNID) override { return PARSE_OK; }
  EnHttpParseResult OnParseError(IHttpClient*, CONNID, int, LPCSTR) override { return PARSE_OK; }
  EnHandleResult OnClose(ITcpClient*, CONNID, EnSocketOp, int) override { return HR_OK; }
};

TEST(HttpExports, EveryComponentIsMadeAndDestroyedThroughItsViews) {
  CAnswer serverListener;
  CMinimalClientListener clientListener;
  IHttpServer* server = TW_Create_HttpServer(&serverListener);
  IHttpClient* client = TW_Create_HttpClient(&clientListener);
  // The blocking client is made with a null listener, since its results are read by calls on the
  // object and not through callbacks.
  IHttpSyncClient* sync = TW_Create_HttpSyncClient(nullptr);
  ASSERT_NE(server, nullptr);
  ASSERT_NE(client, nullptr);
  ASSERT_NE(sync, nullptr);
  // The conversion is implicit, from the HTTP interface to the transport one, so this line also
  // checks at compile time that the public header declares the inheritance.
  ITcpServer* serverTransport = server;
  ITcpClient* clientTransport = client;
  EXPECT_EQ(serverTransport->GetState(), SS_STOPPED);
  EXPECT_EQ(clientTransport->GetState(), SS_STOPPED);
  // From here on the values are defaults, as no setter has been called. An application that relies
  // on them would notice a change.
  EXPECT_EQ(server->GetReleaseDelay(), 3000u);
  EXPECT_TRUE(client->IsUseCookie());
  EXPECT_EQ(sync->GetRequestTimeout(), 10000u);
  EXPECT_EQ(sync->GetConnectTimeout(), 5000u);
  EXPECT_FALSE(serverTransport->IsEncrypted());
  TW_Destroy_HttpServer(server);
  TW_Destroy_HttpClient(client);
  TW_Destroy_HttpSyncClient(sync);
  // Destroying null must be accepted, so that a caller can clean up without checking whether
  // creation succeeded.
  TW_Destroy_HttpServer(nullptr);
  TW_Destroy_HttpAgent(nullptr);
  TW_Destroy_HttpClient(nullptr);
  TW_Destroy_HttpSyncClient(nullptr);
}

// The Https factories make the same components over TLS: encrypted, and not startable before their
// TLS context is initialised.
TEST(HttpExports, TheHttpsFactoriesMakeTheComponentsOverTls) {
  CAnswer serverListener;
  CMinimalClientListener clientListener;
  IHttpServer* server = TW_Create_HttpsServer(&serverListener);
  IHttpClient* client = TW_Create_HttpsClient(&clientListener);
  IHttpSyncClient* sync = TW_Create_HttpsSyncClient(nullptr);
  ASSERT_NE(server, nullptr);
  ASSERT_NE(client, nullptr);
  ASSERT_NE(sync, nullptr);
  ITcpServer* serverTransport = server;
  ITcpClient* clientTransport = client;
  ITcpClient* syncTransport = sync;
  EXPECT_TRUE(serverTransport->IsEncrypted());
  EXPECT_TRUE(clientTransport->IsEncrypted());
  EXPECT_TRUE(syncTransport->IsEncrypted());
  // The error code matters as much as the failure: SEC_SSL_ENV_NOT_READY shows that Start stopped
  // at the missing TLS context and not at the address or port.
  EXPECT_FALSE(serverTransport->Start("127.0.0.1", 0));
  EXPECT_EQ(serverTransport->GetLastError(), SEC_SSL_ENV_NOT_READY);
  // Nothing is expected to listen on port 1, so a plain failure would prove little. The error code
  // tells a missing context from a refused connection.
  EXPECT_FALSE(sync->OpenUrl("GET", "https://127.0.0.1:1/"));
  EXPECT_EQ(syncTransport->GetLastError(), SEC_SSL_ENV_NOT_READY);
  TW_Destroy_HttpsServer(server);
  TW_Destroy_HttpsClient(client);
  TW_Destroy_HttpsSyncClient(sync);
  TW_Destroy_HttpsServer(nullptr);
  TW_Destroy_HttpsAgent(nullptr);
  TW_Destroy_HttpsClient(nullptr);
  TW_Destroy_HttpsSyncClient(nullptr);
}

TEST(HttpExports, AServerAnswersABlockingClient) {
  CAnswer listener;
  IHttpServer* server = TW_Create_HttpServer(&listener);
  // Port 0 lets the system choose a free port, so parallel runs do not collide. The real port has
  // to be read back with GetListenAddress before the URL can be built.
  ASSERT_TRUE(server->Start("127.0.0.1", 0));
  char address[64];
  int len = sizeof(address);
  USHORT port = 0;
  ASSERT_TRUE(server->GetListenAddress(address, len, port));

  IHttpSyncClient* client = TW_Create_HttpSyncClient();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/from-the-header";
  // OpenUrl blocks until the exchange is done, so the status and body can be read straight after
  // it with no waiting.
  ASSERT_TRUE(client->OpenUrl("GET", url.c_str()));
  EXPECT_EQ(client->GetStatusCode(), 200);
  const BYTE* body = nullptr;
  int length = 0;
  ASSERT_TRUE(client->GetResponseBody(&body, &length));
  // The string is built from pointer and length, as the body is not known to end in a zero byte,
  // and it is compared before the client is destroyed.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(body), static_cast<size_t>(length)),
            "you asked for /from-the-header");
  TW_Destroy_HttpSyncClient(client);
  TW_Destroy_HttpServer(server);
}

TEST(HttpExports, TheReadyMadeClientListenerAnswersAsDocumented) {
  CMinimalClientListener listener;
  IHttpClientListener& l = listener;
  // The sender is null in all these calls, which works only as long as the ready-made answers do
  // not touch it. HTTP steps answer PARSE_OK, while the WebSocket and transport events tried here
  // answer HR_IGNORE.
  EXPECT_EQ(l.OnMessageBegin(nullptr, 1), PARSE_OK);
  EXPECT_EQ(l.OnUpgrade(nullptr, 1, UPG_WEBSOCKET), PARSE_OK);
  EXPECT_EQ(l.OnWSMessageComplete(nullptr, 1), HR_IGNORE);
  EXPECT_EQ(l.OnConnect(nullptr, 1), HR_IGNORE);
  EXPECT_EQ(l.OnReceive(nullptr, 1, nullptr, 0), HR_IGNORE);
}

}  // namespace
