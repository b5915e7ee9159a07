// Tarnwell demo: a TCP echo server and a TCP agent with a few hundred connections exchanging
// messages on loopback for a few seconds. Each connection sends a message, waits for its echo,
// checks every byte and sends the next one. Prints a progress line each second, then messages/s,
// MB/s, latency percentiles and whether every byte came back.
//   example_demo [--conns 300] [--size 512] [--seconds 3] [--threads 4]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "DemoArgs.h"
#include "Tarnwell.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sends back each piece of the stream as it arrives. It needs no notion of a message, because the
// client side puts the pieces together again.
class CEchoServerListener : public ITcpServerListener {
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

// One client connection: the message in flight, what came back of it, its round-trip times.
struct TConnection {
  // Sized once in OnHandshake and then refilled in place by SendNext, so its length is the number
  // of bytes an echo must reach.
  std::string message;
  std::string echoed;
  Clock::time_point sentAt;
  std::vector<uint32_t> latenciesUs;
  unsigned seq = 0;
  // Never reset, so one bad echo marks the connection for the whole run.
  bool mismatch = false;
};

// Each connection runs a chain: OnHandshake sends the first message, and OnReceive collects the
// echo and calls SendNext once it is complete. Clearing running breaks the chain after the current
// echo. The counters are atomic because several worker threads update them, while a TConnection
// belongs to a single connection.
class CEchoClientListener : public ITcpAgentListener {
 public:
  std::atomic<bool> running{true};
  std::atomic<long long> messages{0};
  std::atomic<long long> bytes{0};
  // Together with bytesEchoed this counts raw stream bytes, including parts of messages, so main
  // can tell when nothing is in flight. The bytes counter grows only by complete messages.
  std::atomic<long long> bytesSent{0};
  std::atomic<long long> bytesEchoed{0};
  std::atomic<int> connected{0};
  std::atomic<int> closed{0};
  int size = 512;

  // Needs c->message to be size bytes long already. The content depends on connection, sequence
  // number and position: for id 1 and seq 1, byte 0 is 131 + 7 = 138, byte 1 is 139, and byte 118
  // wraps to 0.
  void SendNext(ITcpAgent* pAgent, CONNID id, TConnection* c) {
    ++c->seq;
    for (int i = 0; i < size; ++i)
      c->message[static_cast<size_t>(i)] = static_cast<char>((id * 131 + c->seq * 7 + i) & 0xFF);
    // The old echo is dropped and the clock started before Send, because the reply can arrive as
    // soon as the data has left.
    c->echoed.clear();
    c->sentAt = Clock::now();
    // Only accepted sends are counted, so the drain in main doesn't wait for bytes that never
    // left.
    if (pAgent->Send(id, reinterpret_cast<const BYTE*>(c->message.data()), size)) bytesSent += size;
  }

  EnHandleResult OnPrepareConnect(ITcpAgent*, CONNID, SOCKET) override { return HR_OK; }
  EnHandleResult OnConnect(ITcpAgent*, CONNID) override { return HR_OK; }
  EnHandleResult OnHandshake(ITcpAgent* pAgent, CONNID id) override {
    PVOID p = nullptr;
    // The extra pointer is the TConnection that main passed to Connect for this connection.
    pAgent->GetConnectionExtra(id, &p);
    auto* c = static_cast<TConnection*>(p);
    c->message.assign(static_cast<size_t>(size), '\0');
    ++connected;
    SendNext(pAgent, id, c);
    return HR_OK;
  }
  EnHandleResult OnSend(ITcpAgent*, CONNID, const BYTE*, int) override { return HR_OK; }
  EnHandleResult OnReceive(ITcpAgent*, CONNID, int) override { return HR_OK; }
  EnHandleResult OnReceive(ITcpAgent* pAgent, CONNID id, const BYTE* pData, int iLength) override {
    PVOID p = nullptr;
    pAgent->GetConnectionExtra(id, &p);
    auto* c = static_cast<TConnection*>(p);
    c->echoed.append(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength));
    bytesEchoed += iLength;
    // TCP may split a message. If 512 bytes arrive as 300 and 212, the first call returns here and
    // the second goes on to the check.
    if (c->echoed.size() < c->message.size()) return HR_OK;
    if (c->echoed != c->message) c->mismatch = true;
    // Measured when the last piece is in, so the time covers the whole message.
    c->latenciesUs.push_back(
        static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - c->sentAt).count()));
    ++messages;
    bytes += size;
    if (running) SendNext(pAgent, id, c);
    return HR_OK;
  }
  EnHandleResult OnClose(ITcpAgent*, CONNID, EnSocketOp, int) override {
    ++closed;
    return HR_OK;
  }
  EnHandleResult OnShutdown(ITcpAgent*) override { return HR_OK; }
};

}  // namespace

using demo_args::Arg;

int main(int argc, char** argv) {
  const int conns = Arg(argc, argv, "--conns", 300);
  const int size = Arg(argc, argv, "--size", 512);
  const int seconds = Arg(argc, argv, "--seconds", 3);
  const DWORD threads = static_cast<DWORD>(Arg(argc, argv, "--threads", 4));
  std::printf("Tarnwell demo: TCP echo over loopback, %d connections, %d-byte messages, %d s\n", conns, size, seconds);

  CEchoServerListener serverListener;
  ITcpServer* pServer = TW_Create_TcpServer(&serverListener);
  pServer->SetWorkerThreadCount(threads);
  if (!pServer->Start("127.0.0.1", 0)) {
    std::printf("server start failed: %s\n", pServer->GetLastErrorDesc());
    return 1;
  }
  CHAR szAddr[64];
  int iLen = sizeof(szAddr);
  USHORT usPort = 0;
  pServer->GetListenAddress(szAddr, iLen, usPort);

  CEchoClientListener clientListener;
  clientListener.size = size;
  ITcpAgent* pAgent = TW_Create_TcpAgent(&clientListener);
  pAgent->SetWorkerThreadCount(threads);
  if (!pAgent->Start(nullptr, TRUE)) {
    std::printf("agent start failed: %s\n", pAgent->GetLastErrorDesc());
    return 1;
  }
  // Created at full size and never resized, because Connect hands out the addresses of its
  // elements and the handlers write through them.
  std::vector<TConnection> connections(static_cast<size_t>(conns));
  for (int i = 0; i < conns; ++i)
    if (!pAgent->Connect("127.0.0.1", usPort, nullptr, &connections[static_cast<size_t>(i)])) {
      std::printf("connect %d failed\n", i);
      return 1;
    }

  auto start = Clock::now();
  long long lastMessages = 0;
  for (int s = 1; s <= seconds; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long long m = clientListener.messages.load();
    std::printf("  %ds: %d connected, %lld messages (%lld/s)\n", s, clientListener.connected.load(), m,
                m - lastMessages);
    std::fflush(stdout);
    lastMessages = m;
  }
  // Sending stops first, then the elapsed time and counters are read, so the rates leave out the
  // drain that follows.
  clientListener.running = false;
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  long long messages = clientListener.messages.load();
  long long bytes = clientListener.bytes.load();
  // Let the last messages in flight come back (no new ones are sent now), then close everything.
  auto drainUntil = Clock::now() + std::chrono::seconds(5);
  // With no new sends the two totals meet once every echo is back. The 5 s limit keeps a lost echo
  // from blocking the program, and the totals then differ in the final check.
  while (clientListener.bytesEchoed.load() < clientListener.bytesSent.load() && Clock::now() < drainUntil)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  long long sentTotal = clientListener.bytesSent.load();
  long long echoedTotal = clientListener.bytesEchoed.load();
  // The latency lists have no lock, so they are read only after the agent and the server have been
  // stopped.
  pAgent->Stop();
  pServer->Stop();

  std::vector<uint32_t> all;
  bool intact = true;
  for (auto& c : connections) {
    all.insert(all.end(), c.latenciesUs.begin(), c.latenciesUs.end());
    intact = intact && !c.mismatch;
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double q) {
    // Takes the sorted value at index q * count, rounded down: with 1000 samples, p50 is all[500].
    // The min keeps the index inside the list, and an empty list gives 0.
    return all.empty() ? 0u : all[std::min(all.size() - 1, static_cast<size_t>(q * static_cast<double>(all.size())))];
  };
  std::printf("messages/s: %.0f  MB/s: %.1f (each way)\n", static_cast<double>(messages) / elapsed,
              static_cast<double>(bytes) / elapsed / 1e6);
  std::printf("latency us: p50 %u  p90 %u  p99 %u  p99.9 %u\n", pct(0.5), pct(0.9), pct(0.99), pct(0.999));
  // Success needs more than matching contents: at least one message, equal byte totals and every
  // requested connection made. The exit code follows it.
  const bool ok = intact && messages > 0 && echoedTotal == sentTotal && clientListener.connected.load() == conns;
  std::printf("every byte came back: %s (%lld bytes sent, %lld echoed, contents %s, %d of %d connected, %d closed)\n",
              ok ? "yes" : "NO", sentTotal, echoedTotal, intact ? "equal" : "DIFFERENT",
              clientListener.connected.load(), conns, clientListener.closed.load());
  TW_Destroy_TcpAgent(pAgent);
  TW_Destroy_TcpServer(pServer);
  return ok ? 0 : 1;
}
