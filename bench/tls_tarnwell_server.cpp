// TLS echo server on the Tarnwell SSL server component (the tarnwell slot of tls_compare.sh):
// every block of plaintext received is sent back to the same connection. Prints the listening
// port, then serves until killed.
//   bench_tls_tarnwell_server --cert CERT.pem --key KEY.pem [--threads 4] [--port 0] [--policy 0|1|2]
//                             [--buffer 4096]
// Like the other echo servers it turns Nagle's algorithm off on its connections; everything else
// is the library's default (a session per connection from the session pool, TLS 1.2 and 1.3, no
// client certificate asked for, no close_notify sent). --policy and --buffer set the send policy
// and the socket buffer size for runs with TARNWELL_OPTS.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "BenchLimit.h"
#include "Tarnwell.h"

namespace {

class CEchoListener : public ITcpServerListener {
 public:
  EnHandleResult OnPrepareListen(ITcpServer*, SOCKET) override { return HR_OK; }
  EnHandleResult OnAccept(ITcpServer*, CONNID, UINT_PTR) override { return HR_OK; }
  EnHandleResult OnHandshake(ITcpServer*, CONNID) override { return HR_OK; }
  EnHandleResult OnSend(ITcpServer*, CONNID, const BYTE*, int) override { return HR_OK; }
  EnHandleResult OnReceive(ITcpServer*, CONNID, int) override { return HR_OK; }
  EnHandleResult OnReceive(ITcpServer* pSender, CONNID dwConnID, const BYTE* pData, int iLength) override {
    return pSender->Send(dwConnID, pData, iLength) ? HR_OK : HR_ERROR;
  }
  EnHandleResult OnClose(ITcpServer*, CONNID, EnSocketOp, int) override { return HR_OK; }
  EnHandleResult OnShutdown(ITcpServer*) override { return HR_OK; }
};

}  // namespace

int main(int argc, char** argv) {
  tw::bench::LimitRunTime("bench_tls_tarnwell_server", 600);
  int threads = 4, port = 0, policy = -1, buffer = 0;
  std::string cert, key;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--threads") threads = std::atoi(argv[i + 1]);
    if (k == "--port") port = std::atoi(argv[i + 1]);
    if (k == "--policy") policy = std::atoi(argv[i + 1]);
    if (k == "--buffer") buffer = std::atoi(argv[i + 1]);
    if (k == "--cert") cert = argv[i + 1];
    if (k == "--key") key = argv[i + 1];
  }
  if (cert.empty() || key.empty()) {
    std::fprintf(stderr, "usage: %s --cert CERT.pem --key KEY.pem [--threads N] [--port P]\n", argv[0]);
    return 2;
  }
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  CEchoListener listener;
  ITcpServer* pServer = TW_Create_SSLServer(&listener);
  pServer->SetWorkerThreadCount(static_cast<DWORD>(threads));
  pServer->SetNoDelay(TRUE);
  if (policy >= 0) pServer->SetSendPolicy(static_cast<EnSendPolicy>(policy));
  if (buffer > 0) pServer->SetSocketBufferSize(static_cast<DWORD>(buffer));
  if (!pServer->InitSSLContext(0, cert.c_str(), key.c_str())) {
    std::fprintf(stderr, "the certificate or key cannot be used: %u\n", SYS_GetLastError());
    return 1;
  }
  if (!pServer->Start("127.0.0.1", static_cast<USHORT>(port))) {
    std::fprintf(stderr, "start failed: %d\n", static_cast<int>(pServer->GetLastError()));
    return 1;
  }
  CHAR szAddr[64];
  int iLen = sizeof(szAddr);
  USHORT usPort = 0;
  pServer->GetListenAddress(szAddr, iLen, usPort);
  std::printf("%d\n", usPort);
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
