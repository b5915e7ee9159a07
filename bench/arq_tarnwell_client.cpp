// The sender of the ARQ cell (bench/arq_compare.sh): a Tarnwell reliable-UDP client that, from its
// handshake on, sends stamped messages (StampOneWay, sequence 0, 1, 2, ...) as fast as the protocol
// takes them while at most one send window of segments waits in its engine, for the given seconds.
//   bench_arq_tarnwell_client --host H --port P --size B --seconds T [ARQ options, ArqOptions.h]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "ArqOptions.h"
#include "BenchLimit.h"
#include "OneWay.h"
#include "Tarnwell.h"

namespace {

class CSender : public IUdpClientListener {
 public:
  std::atomic<bool> ready{false}, closed{false};
  EnHandleResult OnPrepareConnect(IUdpClient*, CONNID, SOCKET socket) override {
    if (rcvbuf > 0) SYS_SSO_RecvBuffSize(socket, rcvbuf);
    return HR_OK;
  }
  int rcvbuf = 0;
  EnHandleResult OnConnect(IUdpClient*, CONNID) override { return HR_OK; }
  EnHandleResult OnHandshake(IUdpClient*, CONNID) override {
    ready = true;
    return HR_OK;
  }
  EnHandleResult OnSend(IUdpClient*, CONNID, const BYTE*, int) override { return HR_OK; }
  EnHandleResult OnReceive(IUdpClient*, CONNID, int) override { return HR_OK; }
  EnHandleResult OnReceive(IUdpClient*, CONNID, const BYTE*, int) override { return HR_OK; }
  EnHandleResult OnClose(IUdpClient*, CONNID, EnSocketOp, int) override {
    closed = true;
    return HR_OK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace tw::bench;
  using Clock = std::chrono::steady_clock;
  double seconds = OptionNumber(argc, argv, "--seconds", 10);
  LimitRunTime("bench_arq_tarnwell_client", seconds + 30);
  size_t size = static_cast<size_t>(OptionNumber(argc, argv, "--size", 1024));
  if (size < kOneWayHeader) size = kOneWayHeader;

  CSender sender;
  sender.rcvbuf = static_cast<int>(OptionNumber(argc, argv, "--rcvbuf", 0));
  IArqClient* arq = TW_Create_UdpArqClient(&sender);
  IUdpClient* client = static_cast<DualInterface<IArqClient, IUdpClient>*>(arq);
  ApplyArqOptions(arq, argc, argv);
  if (arq->GetMaxMessageSize() < size) arq->SetMaxMessageSize(static_cast<DWORD>(size));
  // Handshakes lost in the lossy cell are resent; give them time.
  arq->SetHandshakeTimeout(20000);
  if (!client->Start(OptionText(argc, argv, "--host", "127.0.0.1"),
                     static_cast<USHORT>(OptionNumber(argc, argv, "--port", 0)), FALSE)) {
    std::fprintf(stderr, "start failed: %s (%u)\n", client->GetLastErrorDesc(), SYS_GetLastError());
    return 1;
  }
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (!sender.ready && !sender.closed && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const int window = static_cast<int>(arq->GetSendWindow());
  std::string message(size, 'x');
  uint64_t seq = 0;
  while (sender.ready && !sender.closed && Clock::now() < end) {
    int waiting = 0;
    if (!arq->GetWaitingSendMessageCount(waiting)) break;
    if (waiting >= window) {
      std::this_thread::yield();
      continue;
    }
    StampOneWay(&message[0], seq);
    if (!client->Send(reinterpret_cast<const BYTE*>(message.data()), static_cast<int>(message.size()))) break;
    ++seq;
  }
  std::fprintf(stderr, "sent=%llu\n", static_cast<unsigned long long>(seq));
  TW_Destroy_UdpArqClient(arq);
  return 0;
}
