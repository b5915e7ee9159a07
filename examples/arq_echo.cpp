// Reliable-UDP demo: an ARQ server that echoes every message and an ARQ client that, once the
// handshake is done, sends numbered messages of mixed sizes (up to the maximum message size) on
// loopback, keeping at most one send window of segments waiting, and checks that every echo comes
// back whole and in order. Prints messages/s, MB/s and whether every message came back.
//   example_arq_echo [--messages 20000] [--size 4096] [--threads 2] [--tuned 0]
// --tuned 1 switches on fast resends after 2 skipped acknowledgements, turns off the congestion
// window and flushes every 10 ms (the defaults favour fairness on shared links).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "DemoArgs.h"
#include "Tarnwell.h"

namespace {

using Clock = std::chrono::steady_clock;
using ArqServer = DualInterface<IArqSocket, IUdpServer>;
using ArqClient = DualInterface<IArqClient, IUdpClient>;

// Message n: its number in the first 4 bytes, then bytes made from it; lengths cycle up to iMax.
std::string Message(uint32_t n, int iMax) {
  static const int kSizes[] = {16, 200, 1400, 3000, 1 << 30};
  size_t len = static_cast<size_t>(std::max(4, std::min(kSizes[n % 5], iMax)));
  std::string s(len, '\0');
  std::memcpy(&s[0], &n, 4);
  for (size_t i = 4; i < len; ++i) s[i] = static_cast<char>((n * 13 + i) & 0xFF);
  return s;
}

class CEchoServer : public IUdpServerListener {
 public:
  EnHandleResult OnPrepareListen(IUdpServer*, SOCKET) override { return HR_OK; }
  EnHandleResult OnAccept(IUdpServer*, CONNID id, UINT_PTR) override {
    std::printf("server: peer %zu arrived\n", static_cast<size_t>(id));
    return HR_OK;
  }
  EnHandleResult OnHandshake(IUdpServer*, CONNID id) override {
    std::printf("server: peer %zu completed the handshake\n", static_cast<size_t>(id));
    return HR_OK;
  }
  EnHandleResult OnSend(IUdpServer*, CONNID, const BYTE*, int) override { return HR_OK; }
  EnHandleResult OnReceive(IUdpServer*, CONNID, int) override { return HR_OK; }
  // A message is valid only during this call; Send copies it into the session.
  EnHandleResult OnReceive(IUdpServer* pSender, CONNID id, const BYTE* pData, int iLength) override {
    return pSender->Send(id, pData, iLength) ? HR_OK : HR_ERROR;
  }
  EnHandleResult OnClose(IUdpServer*, CONNID id, EnSocketOp op, int err) override {
    std::printf("server: peer %zu closed (operation %d, error %d)\n", static_cast<size_t>(id), op, err);
    return HR_OK;
  }
  EnHandleResult OnShutdown(IUdpServer*) override { return HR_OK; }
};

class CEchoClient : public IUdpClientListener {
 public:
  int maxSize = 4096;
  std::atomic<bool> ready{false};
  std::atomic<bool> closed{false};
  std::atomic<uint32_t> echoed{0};
  std::atomic<long long> bytes{0};
  std::atomic<bool> mismatch{false};

  EnHandleResult OnPrepareConnect(IUdpClient*, CONNID, SOCKET) override { return HR_OK; }
  EnHandleResult OnConnect(IUdpClient*, CONNID) override { return HR_OK; }
  EnHandleResult OnHandshake(IUdpClient*, CONNID) override {
    ready = true;
    return HR_OK;
  }
  EnHandleResult OnSend(IUdpClient*, CONNID, const BYTE*, int) override { return HR_OK; }
  EnHandleResult OnReceive(IUdpClient*, CONNID, int) override { return HR_OK; }
  EnHandleResult OnReceive(IUdpClient*, CONNID, const BYTE* pData, int iLength) override {
    uint32_t n = echoed.load();
    std::string expected = Message(n, maxSize);
    if (static_cast<size_t>(iLength) != expected.size() || std::memcmp(pData, expected.data(), expected.size()) != 0)
      mismatch = true;
    bytes += iLength;
    echoed = n + 1;
    return HR_OK;
  }
  EnHandleResult OnClose(IUdpClient*, CONNID, EnSocketOp, int) override {
    closed = true;
    return HR_OK;
  }
};

template <class F>
bool WaitFor(F&& pred, int seconds) {
  auto end = Clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void Tune(IArqSocket* a) {
  a->SetFastResendAcks(2);
  a->SetNoCongestionWindow(TRUE);
  a->SetUpdateInterval(10);
}
void Tune(IArqClient* a) {
  a->SetFastResendAcks(2);
  a->SetNoCongestionWindow(TRUE);
  a->SetUpdateInterval(10);
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t messages = static_cast<uint32_t>(demo_args::Arg(argc, argv, "--messages", 20000));
  const int size = demo_args::Arg(argc, argv, "--size", 4096);
  const int threads = demo_args::Arg(argc, argv, "--threads", 2);
  const bool tuned = demo_args::Arg(argc, argv, "--tuned", 0) != 0;

  CEchoServer serverListener;
  IArqSocket* arqServer = TW_Create_UdpArqServer(&serverListener);
  IUdpServer* server = static_cast<ArqServer*>(arqServer);
  server->SetWorkerThreadCount(static_cast<DWORD>(threads));
  arqServer->SetMaxMessageSize(static_cast<DWORD>(size));
  if (tuned) Tune(arqServer);
  if (!server->Start("127.0.0.1", 0)) {
    std::printf("server start failed: %s (%u)\n", server->GetLastErrorDesc(), SYS_GetLastError());
    return 1;
  }
  char address[64];
  int addressLen = sizeof(address);
  USHORT port = 0;
  server->GetListenAddress(address, addressLen, port);

  CEchoClient clientListener;
  clientListener.maxSize = size;
  IArqClient* arqClient = TW_Create_UdpArqClient(&clientListener);
  IUdpClient* client = static_cast<ArqClient*>(arqClient);
  arqClient->SetMaxMessageSize(static_cast<DWORD>(size));
  if (tuned) Tune(arqClient);
  int rc = 1;
  if (!client->Start("127.0.0.1", port) || !WaitFor([&] { return clientListener.ready.load(); }, 10)) {
    std::printf("the client could not complete the handshake\n");
  } else {
    auto t0 = Clock::now();
    const int window = static_cast<int>(arqClient->GetSendWindow());
    for (uint32_t n = 0; n < messages && !clientListener.closed; ++n) {
      // Keep at most one send window of segments waiting in the engine.
      int waiting = 0;
      while (arqClient->GetWaitingSendMessageCount(waiting) && waiting >= window) std::this_thread::yield();
      std::string m = Message(n, size);
      if (!client->Send(reinterpret_cast<const BYTE*>(m.data()), static_cast<int>(m.size()))) {
        std::printf("send %u failed (%u)\n", n, SYS_GetLastError());
        break;
      }
    }
    bool done = WaitFor([&] { return clientListener.echoed.load() >= messages; }, 60);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("%u of %u messages echoed in %.2f s: %.0f messages/s, %.1f MB/s each way, %s\n",
                clientListener.echoed.load(), messages, secs, clientListener.echoed.load() / secs,
                static_cast<double>(clientListener.bytes.load()) / secs / 1e6,
                clientListener.mismatch ? "SOME DIFFERED" : "every byte in order");
    rc = done && !clientListener.mismatch ? 0 : 1;
  }
  TW_Destroy_UdpArqClient(arqClient);
  TW_Destroy_UdpArqServer(arqServer);
  return rc;
}
