// Tarnwell UDP example: a UDP echo server and a few UDP clients on loopback. Each client sends
// numbered datagrams one at a time, checks every echo and sends the next; a datagram whose echo
// does not come back within 200 ms is sent again (UDP may drop datagrams). The server sees each
// client as a connection from its first datagram until the client's stop sends the close marker.
// Prints what each side counted and whether every echo matched.
//   example_udp_echo [--clients 4] [--count 1000] [--size 256]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DemoArgs.h"
#include "Tarnwell.h"

namespace {

using Clock = std::chrono::steady_clock;

class CEchoServerListener : public IUdpServerListener {
 public:
  std::atomic<int> accepted{0};
  std::atomic<int> closed{0};

  EnHandleResult OnPrepareListen(IUdpServer*, SOCKET) override { return HR_OK; }
  EnHandleResult OnAccept(IUdpServer*, CONNID, UINT_PTR) override {
    ++accepted;
    return HR_OK;
  }
  EnHandleResult OnHandshake(IUdpServer*, CONNID) override { return HR_OK; }
  EnHandleResult OnSend(IUdpServer*, CONNID, const BYTE*, int) override { return HR_OK; }
  EnHandleResult OnReceive(IUdpServer*, CONNID, int) override { return HR_OK; }
  EnHandleResult OnReceive(IUdpServer* pSender, CONNID dwConnID, const BYTE* pData, int iLength) override {
    // Every datagram goes back whole to the peer it came from.
    return pSender->Send(dwConnID, pData, iLength) ? HR_OK : HR_ERROR;
  }
  EnHandleResult OnClose(IUdpServer*, CONNID, EnSocketOp, int) override {
    ++closed;
    return HR_OK;
  }
  EnHandleResult OnShutdown(IUdpServer*) override { return HR_OK; }
};

// One client: the datagram in flight and when it left.
class CEchoClient : public IUdpClientListener {
 public:
  CEchoClient(int count, int size) : m_count(count), m_size(size) {}

  std::atomic<int> echoed{0};
  std::atomic<int> resent{0};
  std::atomic<bool> mismatch{false};

  bool Done() const { return echoed.load() >= m_count; }

  // Sends the current datagram again when its echo is overdue.
  void ResendIfLate(IUdpClient* pClient) {
    std::lock_guard<std::mutex> lock(m_mu);
    if (Done() || Clock::now() - m_sentAt < std::chrono::milliseconds(200)) return;
    ++resent;
    SendLocked(pClient);
  }

  EnHandleResult OnPrepareConnect(IUdpClient*, CONNID, SOCKET) override { return HR_OK; }
  EnHandleResult OnConnect(IUdpClient* pSender, CONNID) override {
    std::lock_guard<std::mutex> lock(m_mu);
    Fill();
    SendLocked(pSender);
    return HR_OK;
  }
  EnHandleResult OnHandshake(IUdpClient*, CONNID) override { return HR_OK; }
  EnHandleResult OnSend(IUdpClient*, CONNID, const BYTE*, int) override { return HR_OK; }
  EnHandleResult OnReceive(IUdpClient*, CONNID, int) override { return HR_OK; }
  EnHandleResult OnReceive(IUdpClient* pSender, CONNID, const BYTE* pData, int iLength) override {
    std::lock_guard<std::mutex> lock(m_mu);
    std::string got(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength));
    if (got != m_message) {
      // A late echo of a datagram sent again: the current one's echo is still to come.
      if (got.size() != m_message.size() || got.compare(0, 8, m_message, 0, 8) == 0) mismatch = true;
      return HR_OK;
    }
    if (++echoed >= m_count) return HR_OK;
    ++m_seq;
    Fill();
    SendLocked(pSender);
    return HR_OK;
  }
  EnHandleResult OnClose(IUdpClient*, CONNID, EnSocketOp enOperation, int iErrorCode) override {
    if (enOperation != SOP_CLOSE || iErrorCode != 0)
      std::fprintf(stderr, "client closed: operation %d, error %d\n", static_cast<int>(enOperation), iErrorCode);
    return HR_OK;
  }

 private:
  // The datagram: its sequence number in the first 8 bytes, then a pattern of it.
  void Fill() {
    m_message.assign(static_cast<size_t>(m_size), '\0');
    std::snprintf(&m_message[0], 9, "%08u", m_seq);
    for (int i = 8; i < m_size; ++i) m_message[static_cast<size_t>(i)] = static_cast<char>((m_seq * 31 + i) & 0xFF);
  }
  void SendLocked(IUdpClient* pClient) {
    m_sentAt = Clock::now();
    pClient->Send(reinterpret_cast<const BYTE*>(m_message.data()), static_cast<int>(m_message.size()));
  }

  const int m_count;
  const int m_size;
  std::mutex m_mu;
  std::string m_message;       // guarded by m_mu
  unsigned m_seq = 0;          // guarded by m_mu
  Clock::time_point m_sentAt;  // guarded by m_mu
};

}  // namespace

int main(int argc, char** argv) {
  const int clients = demo_args::Arg(argc, argv, "--clients", 4);
  const int count = demo_args::Arg(argc, argv, "--count", 1000);
  int size = demo_args::Arg(argc, argv, "--size", 256);
  if (size < 8) size = 8;  // room for the sequence number (and never the 16-byte marker alone)
  if (size == 16) size = 17;

  CEchoServerListener serverListener;
  IUdpServer* server = TW_Create_UdpServer(&serverListener);
  if (!server->Start("127.0.0.1", 0)) {
    std::fprintf(stderr, "server start failed: %d\n", static_cast<int>(server->GetLastError()));
    return 1;
  }
  CHAR szAddress[64];
  int iLen = sizeof(szAddress);
  USHORT usPort = 0;
  server->GetListenAddress(szAddress, iLen, usPort);
  std::printf("UDP echo server on %s:%u\n", szAddress, usPort);

  std::vector<CEchoClient*> listeners;
  std::vector<IUdpClient*> udpClients;
  for (int i = 0; i < clients; ++i) {
    listeners.push_back(new CEchoClient(count, size));
    IUdpClient* client = TW_Create_UdpClient(listeners.back());
    if (!client->Start("127.0.0.1", usPort)) {
      std::fprintf(stderr, "client start failed: %d\n", static_cast<int>(client->GetLastError()));
      return 1;
    }
    udpClients.push_back(client);
  }

  const Clock::time_point start = Clock::now();
  bool allDone = false;
  while (!allDone && Clock::now() - start < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    allDone = true;
    for (int i = 0; i < clients; ++i) {
      listeners[static_cast<size_t>(i)]->ResendIfLate(udpClients[static_cast<size_t>(i)]);
      allDone = allDone && listeners[static_cast<size_t>(i)]->Done();
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  int echoed = 0, resent = 0;
  bool mismatch = false;
  for (int i = 0; i < clients; ++i) {
    echoed += listeners[static_cast<size_t>(i)]->echoed.load();
    resent += listeners[static_cast<size_t>(i)]->resent.load();
    mismatch = mismatch || listeners[static_cast<size_t>(i)]->mismatch.load();
  }
  std::printf("%d clients: %d of %d datagrams echoed in %.2f s (%.0f/s), %d sent again, echoes %s\n", clients, echoed,
              clients * count, seconds, echoed / seconds, resent, mismatch ? "MISMATCHED" : "all matched");
  std::printf("server: %d connections accepted while the clients ran\n", serverListener.accepted.load());

  // Each client's stop sends the close marker: the server closes that connection.
  for (IUdpClient* client : udpClients) TW_Destroy_UdpClient(client);
  for (int i = 0; i < 100 && serverListener.closed.load() < clients; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::printf("server: %d connections closed by the clients' markers\n", serverListener.closed.load());
  TW_Destroy_UdpServer(server);
  for (CEchoClient* listener : listeners) delete listener;
  return allDone && !mismatch ? 0 : 1;
}
