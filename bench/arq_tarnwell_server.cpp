// The receiver of the ARQ cell (bench/arq_compare.sh): a Tarnwell reliable-UDP server on
// 127.0.0.1 that hands every message to one COneWayMeter and prints its line.
//   bench_arq_tarnwell_server --threads N --port P --warmup W --seconds S [ARQ options, ArqOptions.h]
// The first line of output is the port (P = 0: any free one).
#include <cstdio>

#include "ArqOptions.h"
#include "BenchLimit.h"
#include "OneWay.h"
#include "Tarnwell.h"

namespace {

class CSink : public IUdpServerListener {
 public:
  explicit CSink(tw::bench::COneWayMeter& meter) : m_meter(meter) {}
  EnHandleResult OnPrepareListen(IUdpServer*, SOCKET soListen) override {
    if (rcvbuf > 0) SYS_SSO_RecvBuffSize(soListen, rcvbuf);
    return HR_OK;
  }
  int rcvbuf = 0;
  EnHandleResult OnAccept(IUdpServer*, CONNID, UINT_PTR) override { return HR_OK; }
  EnHandleResult OnHandshake(IUdpServer*, CONNID) override { return HR_OK; }
  EnHandleResult OnSend(IUdpServer*, CONNID, const BYTE*, int) override { return HR_OK; }
  EnHandleResult OnReceive(IUdpServer*, CONNID, int) override { return HR_OK; }
  EnHandleResult OnReceive(IUdpServer*, CONNID, const BYTE* pData, int iLength) override {
    m_meter.Take(pData, static_cast<size_t>(iLength));
    return HR_OK;
  }
  EnHandleResult OnClose(IUdpServer*, CONNID, EnSocketOp, int) override { return HR_OK; }
  EnHandleResult OnShutdown(IUdpServer*) override { return HR_OK; }

 private:
  tw::bench::COneWayMeter& m_meter;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace tw::bench;
  LimitRunTime("bench_arq_tarnwell_server", 120);
  COneWayMeter meter(OptionNumber(argc, argv, "--warmup", 0.5), OptionNumber(argc, argv, "--seconds", 2));
  CSink sink(meter);
  sink.rcvbuf = static_cast<int>(OptionNumber(argc, argv, "--rcvbuf", 0));
  IArqSocket* arq = TW_Create_UdpArqServer(&sink);
  IUdpServer* server = static_cast<DualInterface<IArqSocket, IUdpServer>*>(arq);
  server->SetWorkerThreadCount(static_cast<DWORD>(OptionNumber(argc, argv, "--threads", 1)));
  ApplyArqOptions(arq, argc, argv);
  if (!server->Start("127.0.0.1", static_cast<USHORT>(OptionNumber(argc, argv, "--port", 0)))) {
    std::fprintf(stderr, "start failed: %s (%u)\n", server->GetLastErrorDesc(), SYS_GetLastError());
    return 1;
  }
  char address[64];
  int len = sizeof(address);
  USHORT port = 0;
  server->GetListenAddress(address, len, port);
  std::printf("%u\n", port);
  std::fflush(stdout);
  bool ok = meter.Run(60);
  std::fflush(stdout);
  // The client may still be sending: leave without waiting for its close.
  std::_Exit(ok ? 0 : 1);
}
