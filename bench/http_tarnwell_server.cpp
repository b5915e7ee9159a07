// The Tarnwell HTTP server of the HTTP comparison: every request, whatever its method and path, gets
// "200 OK" with "Content-Type: text/plain" and the 13 bytes "Hello, World!", on a kept-alive
// connection, pipelined requests answered in order. Prints the port, then serves until killed.
//   bench_http_tarnwell_server --threads N --port 0 [--nodelay 0|1] [--policy 0|1|2] [--buffer BYTES]
// Without the options after the port the server runs with the library's defaults.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "BenchLimit.h"
#include "Tarnwell.h"

namespace {

// Answers each complete HTTP request with one constant response. The parser callbacks let the
// request through without storing its parts, and OnMessageComplete sends the reply; a parse error
// gets a 400 instead. Upgrades and WebSocket messages are refused. The listener has no fields, so
// nothing carries over between requests or connections. main applies the chosen settings, starts
// the server, prints the port it got and then sleeps while the library's callbacks do the work.
const char kBody[] = "Hello, World!";
const THttpNameValue kHeaders[] = {{"Content-Type", "text/plain"}};

class CHelloListener : public IHttpServerListener {
 public:
  EnHttpParseResult OnMessageBegin(IHttpServer*, CONNID) override { return PARSE_OK; }
  EnHttpParseResult OnRequestLine(IHttpServer*, CONNID, LPCSTR, LPCSTR) override { return PARSE_OK; }
  EnHttpParseResult OnStatusLine(IHttpServer*, CONNID, USHORT, LPCSTR) override { return PARSE_OK; }
  EnHttpParseResult OnHeader(IHttpServer*, CONNID, LPCSTR, LPCSTR) override { return PARSE_OK; }
  EnHttpParseResult OnHeadersComplete(IHttpServer*, CONNID) override { return PARSE_OK; }
  EnHttpParseResult OnBody(IHttpServer*, CONNID, const BYTE*, int) override { return PARSE_OK; }
  EnHttpParseResult OnChunkHeader(IHttpServer*, CONNID, int) override { return PARSE_OK; }
  EnHttpParseResult OnChunkComplete(IHttpServer*, CONNID) override { return PARSE_OK; }
  // Replying here, after headers and body have been parsed, gives one response per request,
  // including those with a body. A response that could not be sent is reported to the parser as an
  // error.
  EnHttpParseResult OnMessageComplete(IHttpServer* pSender, CONNID dwConnID) override {
    // sizeof counts the terminating zero of the literal, so 14 - 1 gives the 13 bytes of the body.
    // The 1 before it is the number of entries in kHeaders and must grow with that array.
    return pSender->SendResponse(dwConnID, 200, "OK", kHeaders, 1, reinterpret_cast<const BYTE*>(kBody),
                                 static_cast<int>(sizeof(kBody) - 1))
               ? PARSE_OK
               : PARSE_ERROR;
  }
  // Refusing the upgrade keeps connections on plain HTTP, which is why the WebSocket callbacks
  // below only return errors.
  EnHttpParseResult OnUpgrade(IHttpServer*, CONNID, EnUpgradeKind) override { return PARSE_ERROR; }
  EnHttpParseResult OnParseError(IHttpServer* pSender, CONNID dwConnID, int, LPCSTR) override {
    // Sends a bare status without the constant headers and body. The result is ignored, so the
    // callback returns PARSE_OK whether or not the reply went out.
    pSender->SendResponse(dwConnID, 400);
    return PARSE_OK;
  }
  EnHandleResult OnWSMessageHeader(IHttpServer*, CONNID, BOOL, BYTE, BYTE, const BYTE[4], ULONGLONG) override {
    return HR_ERROR;
  }
  EnHandleResult OnWSMessageBody(IHttpServer*, CONNID, const BYTE*, int) override { return HR_ERROR; }
  EnHandleResult OnWSMessageComplete(IHttpServer*, CONNID) override { return HR_ERROR; }

  EnHandleResult OnPrepareListen(ITcpServer*, SOCKET) override { return HR_OK; }
  EnHandleResult OnAccept(ITcpServer*, CONNID, UINT_PTR) override { return HR_OK; }
  EnHandleResult OnHandshake(ITcpServer*, CONNID) override { return HR_OK; }
  EnHandleResult OnSend(ITcpServer*, CONNID, const BYTE*, int) override { return HR_OK; }
  EnHandleResult OnReceive(ITcpServer*, CONNID, int) override { return HR_OK; }
  EnHandleResult OnReceive(ITcpServer*, CONNID, const BYTE*, int) override { return HR_ERROR; }
  EnHandleResult OnClose(ITcpServer*, CONNID, EnSocketOp, int) override { return HR_OK; }
  EnHandleResult OnShutdown(ITcpServer*) override { return HR_OK; }
};

}  // namespace

int main(int argc, char** argv) {
  // The comparison stops the server; the limit ends one left behind.
  tw::bench::LimitRunTime("bench_http_tarnwell_server", 600);
  // -1 marks an option that was not given. It has to differ from 0, because 0 is a valid choice
  // for nodelay and policy; for buffer, 0 itself means not given.
  int threads = 4, port = 0, nodelay = -1, policy = -1, buffer = 0;
  // Takes arguments as name and value pairs. An unknown name is skipped with its value, and a last
  // name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--threads") threads = std::atoi(argv[i + 1]);
    if (k == "--port") port = std::atoi(argv[i + 1]);
    if (k == "--nodelay") nodelay = std::atoi(argv[i + 1]);
    if (k == "--policy") policy = std::atoi(argv[i + 1]);
    if (k == "--buffer") buffer = std::atoi(argv[i + 1]);
  }
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  // Raises the soft descriptor limit to the hard one, since each open connection takes a
  // descriptor.
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  // Lives on main's stack while the server uses it; the endless sleep below keeps it alive until
  // the process ends.
  CHelloListener listener;
  IHttpServer* pServer = TW_Create_HttpServer(&listener);
  pServer->SetWorkerThreadCount(static_cast<DWORD>(threads));
  // With --nodelay 0 the setter is still called with 0, whereas leaving the option out makes no
  // call and keeps the library's default.
  if (nodelay >= 0) pServer->SetNoDelay(nodelay);
  if (policy >= 0) pServer->SetSendPolicy(static_cast<EnSendPolicy>(policy));
  if (buffer > 0) pServer->SetSocketBufferSize(static_cast<DWORD>(buffer));
  if (!pServer->Start("127.0.0.1", static_cast<USHORT>(port))) {
    std::fprintf(stderr, "start failed: %d (%u)\n", static_cast<int>(pServer->GetLastError()), SYS_GetLastError());
    return 1;
  }
  CHAR szAddr[64];
  int iLen = sizeof(szAddr);
  USHORT usPort = 0;
  // With --port 0 the real port is known only after Start, so it is read back here rather than
  // taken from the option.
  pServer->GetListenAddress(szAddr, iLen, usPort);
  std::printf("%d\n", usPort);
  // Without the flush the port could sit in the stdio buffer when stdout is a pipe, and a script
  // waiting for it would hang.
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
