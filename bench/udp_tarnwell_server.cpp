// Echo server on the Tarnwell UDP server component: every datagram goes back to the peer
// (connection) it came from. Prints the port, then serves until killed.
//   bench_udp_tarnwell_server [--threads 4] [--port 0] [--policy 0|1|2] [--post 300] [--rcvbuf 0]
// Without options beyond the thread count and port it runs on the library's defaults; --policy sets
// the send policy, --post the receives kept posted, --rcvbuf the socket's receive buffer in bytes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "Tarnwell.h"

#include "BenchLimit.h"

namespace {

int g_rcvbuf = 0;

class CEchoListener : public IUdpServerListener {
 public:
  EnHandleResult OnPrepareListen(IUdpServer*, SOCKET soListen) override {
    if (g_rcvbuf > 0 && SYS_SSO_RecvBuffSize(soListen, g_rcvbuf) != 0) return HR_ERROR;
    return HR_OK;
  }
  EnHandleResult OnAccept(IUdpServer*, CONNID, UINT_PTR) override { return HR_OK; }
  EnHandleResult OnHandshake(IUdpServer*, CONNID) override { return HR_OK; }
  EnHandleResult OnSend(IUdpServer*, CONNID, const BYTE*, int) override { return HR_OK; }
  EnHandleResult OnReceive(IUdpServer*, CONNID, int) override { return HR_OK; }
  EnHandleResult OnReceive(IUdpServer* pSender, CONNID dwConnID, const BYTE* pData, int iLength) override {
    // A datagram that cannot be sent is lost like any other; the peer sends again.
    pSender->Send(dwConnID, pData, iLength);
    return HR_OK;
  }
  EnHandleResult OnClose(IUdpServer*, CONNID, EnSocketOp, int) override { return HR_OK; }
  EnHandleResult OnShutdown(IUdpServer*) override { return HR_OK; }
};

}  // namespace

int main(int argc, char** argv) {
  // A server runs until udp_compare.sh stops it; the limit ends one left behind.
  tw::bench::LimitRunTime("bench_udp_tarnwell_server", 600);
  int threads = 4, port = 0, policy = -1, post = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--threads") threads = std::atoi(argv[i + 1]);
    if (k == "--port") port = std::atoi(argv[i + 1]);
    if (k == "--policy") policy = std::atoi(argv[i + 1]);
    if (k == "--post") post = std::atoi(argv[i + 1]);
    if (k == "--rcvbuf") g_rcvbuf = std::atoi(argv[i + 1]);
  }
  CEchoListener listener;
  IUdpServer* pServer = TW_Create_UdpServer(&listener);
  pServer->SetWorkerThreadCount(static_cast<DWORD>(threads));
  if (policy >= 0) pServer->SetSendPolicy(static_cast<EnSendPolicy>(policy));
  if (post > 0) pServer->SetPostReceiveCount(static_cast<DWORD>(post));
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
