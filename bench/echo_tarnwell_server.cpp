// Echo server on the Tarnwell TCP server component: every received block is sent back. Prints
// the listening port, then serves until killed.
//   bench_echo_tarnwell_server [--threads 4] [--port 0] [--policy 0|1|2] [--message 0] [--buffer 4096]
// Like the other echo servers it turns Nagle's algorithm off on its connections.
// With --message N the stream is taken as messages of N bytes and each is echoed by its own
// Send call (a block holding several messages makes several calls; the send queue joins them).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "Tarnwell.h"

#include "BenchLimit.h"

namespace {

int g_message = 0;

class CEchoListener : public ITcpServerListener {
 public:
  EnHandleResult OnPrepareListen(ITcpServer*, SOCKET) override { return HR_OK; }
  EnHandleResult OnAccept(ITcpServer* pSender, CONNID dwConnID, UINT_PTR) override {
    if (g_message > 0) pSender->SetConnectionExtra(dwConnID, nullptr);
    return HR_OK;
  }
  EnHandleResult OnHandshake(ITcpServer*, CONNID) override { return HR_OK; }
  EnHandleResult OnSend(ITcpServer*, CONNID, const BYTE*, int) override { return HR_OK; }
  EnHandleResult OnReceive(ITcpServer*, CONNID, int) override { return HR_OK; }
  EnHandleResult OnReceive(ITcpServer* pSender, CONNID dwConnID, const BYTE* pData, int iLength) override {
    if (g_message <= 0) return pSender->Send(dwConnID, pData, iLength) ? HR_OK : HR_ERROR;
    // The connection's extra holds how far into the current message the stream is.
    PVOID pExtra = nullptr;
    pSender->GetConnectionExtra(dwConnID, &pExtra);
    auto offset = static_cast<int>(reinterpret_cast<UINT_PTR>(pExtra));
    while (iLength > 0) {
      int iChunk = g_message - offset < iLength ? g_message - offset : iLength;
      if (!pSender->Send(dwConnID, pData, iChunk)) return HR_ERROR;
      pData += iChunk;
      iLength -= iChunk;
      offset = (offset + iChunk) % g_message;
    }
    pSender->SetConnectionExtra(dwConnID, reinterpret_cast<PVOID>(static_cast<UINT_PTR>(offset)));
    return HR_OK;
  }
  EnHandleResult OnClose(ITcpServer*, CONNID, EnSocketOp, int) override { return HR_OK; }
  EnHandleResult OnShutdown(ITcpServer*) override { return HR_OK; }
};

}  // namespace

int main(int argc, char** argv) {
  // A server runs until echo_compare.sh stops it; the limit ends one left behind.
  tw::bench::LimitRunTime("bench_echo_tarnwell_server", 600);
  int threads = 4, port = 0, policy = SENDP_BATCH, buffer = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--threads") threads = std::atoi(argv[i + 1]);
    if (k == "--port") port = std::atoi(argv[i + 1]);
    if (k == "--policy") policy = std::atoi(argv[i + 1]);
    if (k == "--message") g_message = std::atoi(argv[i + 1]);
    if (k == "--buffer") buffer = std::atoi(argv[i + 1]);
  }
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  CEchoListener listener;
  ITcpServer* pServer = TW_Create_TcpServer(&listener);
  pServer->SetWorkerThreadCount(static_cast<DWORD>(threads));
  pServer->SetSendPolicy(static_cast<EnSendPolicy>(policy));
  pServer->SetNoDelay(TRUE);
  if (buffer > 0) pServer->SetSocketBufferSize(static_cast<DWORD>(buffer));
  pServer->SetMaxConnectionCount(20000);
  pServer->SetPendingAcceptCount(256);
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
