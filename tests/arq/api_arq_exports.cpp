// The reliable-UDP server and client through the shared library and the public header alone: the
// handshake once per side, ordered and unduplicated messages of mixed sizes both ways, 1,000
// clients on one server at once, the send rules, a message larger than the receiver takes, the
// start checks of both, and a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Tarnwell.h"

namespace {

// Windows error codes (not part of the public header).
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INCORRECT_SIZE = 1462;
constexpr DWORD ERROR_OBJECT_NOT_FOUND = 4312;
constexpr DWORD ERROR_INVALID_STATE = 5023;

template <class F>
bool WaitUntil(F&& pred, int timeoutMs = 20000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The transport interface of a factory's object, laid out as DualInterface<First, Second>: one
// table pointer after the mix-in.
template <class First, class Second>
Second* Transport(First* p) {
  static_assert(sizeof(DualInterface<First, Second>) == 2 * sizeof(void*));
  return reinterpret_cast<Second*>(reinterpret_cast<char*>(p) + sizeof(First));
}
IUdpServer* Udp(IArqSocket* p) { return Transport<IArqSocket, IUdpServer>(p); }
IUdpClient* Udp(IArqClient* p) { return Transport<IArqClient, IUdpClient>(p); }

// Message n: a 4-byte index, then bytes derived from it, of a length that cycles through small,
// one-segment, several-segment and largest messages.
std::string MakeMessage(uint32_t n, int iMaxSize) {
  static const int kSizes[] = {1, 4, 17, 1000, 1408, 1409, 3000, 4096};
  int iSize = std::min(kSizes[n % (sizeof(kSizes) / sizeof(kSizes[0]))], iMaxSize);
  iSize = std::max(iSize, 4);
  std::string s(static_cast<size_t>(iSize), '\0');
  std::memcpy(&s[0], &n, 4);
  for (int i = 4; i < iSize; ++i)
    s[static_cast<size_t>(i)] = static_cast<char>((n * 31 + static_cast<uint32_t>(i)) & 0xFF);
  return s;
}

// Checks that each connection's messages come in order, whole, each once.
class CInOrder {
 public:
  void Take(CONNID id, const BYTE* pData, int iLength) {
    std::lock_guard<std::mutex> lock(m_mutex);
    uint32_t& next = m_next[id];
    if (iLength < 4) {
      ++m_bad;
      return;
    }
    uint32_t n;
    std::memcpy(&n, pData, 4);
    if (n != next ||
        std::string(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength)) != MakeMessage(n, m_iMaxSize))
      ++m_bad;
    next = n + 1;
    ++m_total;
  }
  uint32_t Next(CONNID id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_next[id];
  }
  size_t Total() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_total;
  }
  int Bad() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bad;
  }
  int m_iMaxSize = 4096;

 private:
  std::mutex m_mutex;
  std::map<CONNID, uint32_t> m_next;
  size_t m_total = 0;
  int m_bad = 0;
};

// The server's listener: checks the event order per connection, optionally echoes every message.
class CServerListener : public IUdpServerListener {
 public:
  bool echo = false;
  std::atomic<int> accepts{0}, handshakes{0}, closes{0}, misordered{0}, sendFailures{0};
  std::atomic<int> lastCloseOp{-1}, lastCloseError{-1};
  std::atomic<DWORD> lastAcceptError{0};
  std::atomic<CONNID> lastID{0};
  CInOrder received;
  std::mutex mutex;
  std::map<CONNID, int> state;  // 1 accepted, 2 handshake done

  EnHandleResult OnPrepareListen(IUdpServer*, SOCKET) override { return HR_OK; }
  EnHandleResult OnAccept(IUdpServer* pSender, CONNID id, UINT_PTR) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      state[id] = 1;
    }
    // No session yet: nothing can be sent.
    if (pSender->Send(id, reinterpret_cast<const BYTE*>("x"), 1)) ++sendFailures;
    lastAcceptError = SYS_GetLastError();
    ++accepts;
    lastID = id;
    return HR_OK;
  }
  EnHandleResult OnHandshake(IUdpServer*, CONNID id) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (state[id] != 1) ++misordered;
      state[id] = 2;
    }
    ++handshakes;
    return HR_OK;
  }
  EnHandleResult OnSend(IUdpServer*, CONNID, const BYTE*, int) override { return HR_OK; }
  EnHandleResult OnReceive(IUdpServer*, CONNID, int) override { return HR_OK; }
  EnHandleResult OnReceive(IUdpServer* pSender, CONNID id, const BYTE* pData, int iLength) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (state[id] != 2) ++misordered;
    }
    received.Take(id, pData, iLength);
    if (echo && !pSender->Send(id, pData, iLength)) ++sendFailures;
    return HR_OK;
  }
  EnHandleResult OnClose(IUdpServer*, CONNID, EnSocketOp enOperation, int iErrorCode) override {
    lastCloseOp = enOperation;
    lastCloseError = iErrorCode;
    ++closes;
    return HR_OK;
  }
  EnHandleResult OnShutdown(IUdpServer*) override { return HR_OK; }
};

class CClientListener : public IUdpClientListener {
 public:
  std::atomic<int> connects{0}, handshakes{0}, closes{0}, misordered{0};
  std::atomic<int> lastCloseOp{-1}, lastCloseError{-1};
  std::atomic<DWORD> connectSendError{0};
  CInOrder received;

  EnHandleResult OnPrepareConnect(IUdpClient*, CONNID, SOCKET) override { return HR_OK; }
  EnHandleResult OnConnect(IUdpClient* pSender, CONNID) override {
    // The session starts after OnConnect: a message cannot be sent yet.
    if (!pSender->Send(reinterpret_cast<const BYTE*>("x"), 1)) connectSendError = SYS_GetLastError();
    ++connects;
    return HR_OK;
  }
  EnHandleResult OnHandshake(IUdpClient*, CONNID) override {
    if (connects.load() != 1) ++misordered;
    ++handshakes;
    return HR_OK;
  }
  EnHandleResult OnSend(IUdpClient*, CONNID, const BYTE*, int) override { return HR_OK; }
  EnHandleResult OnReceive(IUdpClient*, CONNID, int) override { return HR_OK; }
  EnHandleResult OnReceive(IUdpClient*, CONNID id, const BYTE* pData, int iLength) override {
    if (handshakes.load() != 1) ++misordered;
    received.Take(id, pData, iLength);
    return HR_OK;
  }
  EnHandleResult OnClose(IUdpClient*, CONNID, EnSocketOp enOperation, int iErrorCode) override {
    lastCloseOp = enOperation;
    lastCloseError = iErrorCode;
    ++closes;
    return HR_OK;
  }
};

struct ServerDeleter {
  void operator()(IArqSocket* p) const { TW_Destroy_UdpArqServer(p); }
};
struct ClientDeleter {
  void operator()(IArqClient* p) const { TW_Destroy_UdpArqClient(p); }
};
using ServerPtr = std::unique_ptr<IArqSocket, ServerDeleter>;
using ClientPtr = std::unique_ptr<IArqClient, ClientDeleter>;

USHORT StartServer(IArqSocket* server) {
  if (!Udp(server)->Start("127.0.0.1", 0)) return 0;
  char szAddress[64];
  int iLen = sizeof(szAddress);
  USHORT port = 0;
  if (!Udp(server)->GetListenAddress(szAddress, iLen, port)) return 0;
  return port;
}

// Sends messages first..last, waiting while the engine holds a send window of segments.
bool SendRange(IArqClient* client, uint32_t first, uint32_t last, int iMaxSize) {
  for (uint32_t n = first; n < last; ++n) {
    int iWaiting = 0;
    if (!WaitUntil([&] { return client->GetWaitingSendMessageCount(iWaiting) && iWaiting < 256; })) return false;
    std::string m = MakeMessage(n, iMaxSize);
    if (!Udp(client)->Send(reinterpret_cast<const BYTE*>(m.data()), static_cast<int>(m.size()))) return false;
  }
  return true;
}

}  // namespace

TEST(ArqExports, HandshakeOncePerSideThenOrderedMessagesBothWays) {
  CServerListener sl;
  sl.echo = true;
  ServerPtr server(TW_Create_UdpArqServer(&sl));
  ASSERT_NE(server, nullptr);
  USHORT port = StartServer(server.get());
  ASSERT_NE(port, 0);

  CClientListener cl;
  ClientPtr client(TW_Create_UdpArqClient(&cl));
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(Udp(client.get())->Start("127.0.0.1", port, FALSE));
  EXPECT_EQ(cl.connectSendError.load(), static_cast<DWORD>(ERROR_INVALID_STATE));
  ASSERT_TRUE(WaitUntil([&] { return cl.handshakes.load() == 1 && sl.handshakes.load() == 1; }));
  EXPECT_EQ(sl.lastAcceptError.load(), static_cast<DWORD>(ERROR_OBJECT_NOT_FOUND));

  const uint32_t kCount = 3000;
  ASSERT_TRUE(SendRange(client.get(), 0, kCount, 4096));
  ASSERT_TRUE(WaitUntil([&] { return cl.received.Total() == kCount; }, 60000)) << cl.received.Total();
  EXPECT_EQ(sl.received.Total(), kCount);
  EXPECT_EQ(sl.received.Bad(), 0);
  EXPECT_EQ(cl.received.Bad(), 0);
  EXPECT_EQ(sl.sendFailures.load(), 0);
  int iWaiting = -1;
  EXPECT_TRUE(WaitUntil([&] { return client->GetWaitingSendMessageCount(iWaiting) && iWaiting == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return server->GetWaitingSendMessageCount(sl.lastID, iWaiting) && iWaiting == 0; }));

  // The handshake fired once per side, after the connect and the accept, before any message.
  EXPECT_EQ(cl.handshakes.load(), 1);
  EXPECT_EQ(sl.handshakes.load(), 1);
  EXPECT_EQ(sl.accepts.load(), 1);
  EXPECT_EQ(cl.misordered.load(), 0);
  EXPECT_EQ(sl.misordered.load(), 0);

  client.reset();
  EXPECT_TRUE(WaitUntil([&] { return sl.closes.load() == 1; }));
  // The connection leaves the table right after OnClose.
  EXPECT_TRUE(WaitUntil([&] { return Udp(server.get())->GetConnectionCount() == 0; }));
}

TEST(ArqExports, ThousandClientsOnOneServer) {
  CServerListener sl;
  sl.echo = true;
  ServerPtr server(TW_Create_UdpArqServer(&sl));
  ASSERT_NE(server, nullptr);
  USHORT port = StartServer(server.get());
  ASSERT_NE(port, 0);

#if defined(__SANITIZE_THREAD__)
  // Each client has a worker thread of its own; under the race detector a thousand of them with
  // their ticks take longer than the test's time limit (its cost per lock grows with the number of
  // threads), so that build runs a quarter of them.
  const int kClients = 250;
#else
  const int kClients = 1000;
#endif
  const uint32_t kMessages = 5;
  std::vector<std::unique_ptr<CClientListener>> listeners;
  std::vector<ClientPtr> clients;
  for (int i = 0; i < kClients; ++i) {
    listeners.push_back(std::make_unique<CClientListener>());
    clients.emplace_back(TW_Create_UdpArqClient(listeners.back().get()));
    ASSERT_NE(clients.back(), nullptr);
    // Shorter messages keep the burst within the sockets' buffers.
    listeners.back()->received.m_iMaxSize = 1000;
    ASSERT_TRUE(Udp(clients.back().get())->Start("127.0.0.1", port, TRUE)) << i;
  }
  sl.received.m_iMaxSize = 1000;
  ASSERT_TRUE(WaitUntil([&] { return sl.handshakes.load() == kClients; }, 60000)) << sl.handshakes.load();
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(WaitUntil([&] { return listeners[static_cast<size_t>(i)]->handshakes.load() == 1; }, 60000)) << i;
    ASSERT_TRUE(SendRange(clients[static_cast<size_t>(i)].get(), 0, kMessages, 1000)) << i;
  }
  for (int i = 0; i < kClients; ++i)
    ASSERT_TRUE(WaitUntil([&] { return listeners[static_cast<size_t>(i)]->received.Total() == kMessages; }, 60000))
        << i << ": " << listeners[static_cast<size_t>(i)]->received.Total();
  EXPECT_EQ(sl.received.Total(), kClients * kMessages);
  EXPECT_EQ(sl.received.Bad(), 0);
  EXPECT_EQ(sl.misordered.load(), 0);
  EXPECT_EQ(sl.accepts.load(), kClients);
  EXPECT_EQ(Udp(server.get())->GetConnectionCount(), static_cast<DWORD>(kClients));
  for (auto& l : listeners) EXPECT_EQ(l->received.Bad(), 0);

  clients.clear();
  EXPECT_TRUE(WaitUntil([&] { return sl.closes.load() == kClients; }, 60000)) << sl.closes.load();
}

TEST(ArqExports, SendRulesOfTheClient) {
  CServerListener sl;
  ServerPtr server(TW_Create_UdpArqServer(&sl));
  USHORT port = StartServer(server.get());
  ASSERT_NE(port, 0);
  CClientListener cl;
  ClientPtr client(TW_Create_UdpArqClient(&cl));
  IUdpClient* udp = Udp(client.get());

  // Stopped: no session.
  BYTE b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  WSABUF one{3, reinterpret_cast<CHAR*>(b)};
  EXPECT_FALSE(udp->SendPackets(&one, 1));
  EXPECT_EQ(SYS_GetLastError(), static_cast<DWORD>(ERROR_INVALID_STATE));
  WSABUF two[2] = {{3, reinterpret_cast<CHAR*>(b)}, {4, reinterpret_cast<CHAR*>(b + 3)}};
  EXPECT_FALSE(udp->SendPackets(two, 2));
  EXPECT_EQ(SYS_GetLastError(), static_cast<DWORD>(ERROR_INVALID_STATE));
  int iCount = 0;
  EXPECT_FALSE(client->GetWaitingSendMessageCount(iCount));
  EXPECT_EQ(iCount, -1);

  client->SetMaxMessageSize(5000);
  ASSERT_TRUE(udp->Start("127.0.0.1", port, FALSE));
  ASSERT_TRUE(WaitUntil([&] { return cl.handshakes.load() == 1 && sl.handshakes.load() == 1; }));
  std::vector<BYTE> big(5001, 0x5A);
#if !defined(TW_DEBUG_CHECKS)
  // Debug builds assert on these.
  EXPECT_FALSE(udp->Send(big.data(), 5001));
  EXPECT_EQ(SYS_GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(udp->Send(nullptr, 3));
  EXPECT_EQ(SYS_GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(udp->SendPackets(nullptr, 2));
  EXPECT_EQ(SYS_GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
#endif
  WSABUF empty[2] = {{0, nullptr}, {0, nullptr}};
  EXPECT_FALSE(udp->SendPackets(empty, 2));
  EXPECT_EQ(SYS_GetLastError(), static_cast<DWORD>(ERROR_INCORRECT_SIZE));
  WSABUF over[2] = {{4000, reinterpret_cast<CHAR*>(big.data())}, {1001, reinterpret_cast<CHAR*>(big.data())}};
  EXPECT_FALSE(udp->SendPackets(over, 2));
  EXPECT_EQ(SYS_GetLastError(), static_cast<DWORD>(ERROR_INCORRECT_SIZE));
}

TEST(ArqExports, MessagesLargerThanTheReceiverTakesCloseTheConnection) {
  // Buffers of 3, 0 and 4 bytes are one message of 7; a message of the receiver's largest size
  // arrives; one byte more closes the receiving side with ERROR_INCORRECT_SIZE.
  struct CRecorder : CServerListener {
    std::mutex m;
    std::vector<std::string> messages;
    EnHandleResult OnReceive(IUdpServer*, CONNID, const BYTE* pData, int iLength) override {
      std::lock_guard<std::mutex> lock(m);
      messages.emplace_back(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength));
      return HR_OK;
    }
    size_t Count() {
      std::lock_guard<std::mutex> lock(m);
      return messages.size();
    }
  } sl;
  ServerPtr server(TW_Create_UdpArqServer(&sl));
  USHORT port = StartServer(server.get());
  ASSERT_NE(port, 0);
  CClientListener cl;
  ClientPtr client(TW_Create_UdpArqClient(&cl));
  IUdpClient* udp = Udp(client.get());
  client->SetMaxMessageSize(4097);
  ASSERT_TRUE(udp->Start("127.0.0.1", port, FALSE));
  ASSERT_TRUE(WaitUntil([&] { return cl.handshakes.load() == 1 && sl.handshakes.load() == 1; }));

  const char* abc = "abcdefg";
  WSABUF parts[3] = {{3, const_cast<CHAR*>(abc)}, {0, nullptr}, {4, const_cast<CHAR*>(abc + 3)}};
  ASSERT_TRUE(udp->SendPackets(parts, 3));
  std::vector<BYTE> largest(4096, 0x11);
  ASSERT_TRUE(udp->Send(largest.data(), 4096));
  ASSERT_TRUE(WaitUntil([&] { return sl.Count() == 2; }));
  {
    std::lock_guard<std::mutex> lock(sl.m);
    EXPECT_EQ(sl.messages[0], "abcdefg");
    EXPECT_EQ(sl.messages[1], std::string(4096, '\x11'));
  }
  std::vector<BYTE> over(4097, 0x22);
  ASSERT_TRUE(udp->Send(over.data(), 4097));
  ASSERT_TRUE(WaitUntil([&] { return sl.closes.load() == 1; }));
  EXPECT_EQ(sl.lastCloseOp.load(), SOP_RECEIVE);
  EXPECT_EQ(sl.lastCloseError.load(), static_cast<int>(ERROR_INCORRECT_SIZE));
  // The server told the client with the close marker.
  EXPECT_TRUE(WaitUntil([&] { return cl.closes.load() == 1; }));
  EXPECT_EQ(cl.lastCloseOp.load(), SOP_CLOSE);
  EXPECT_EQ(sl.Count(), 2u);
}

TEST(ArqExports, StartChecks) {
  CServerListener sl;
  ServerPtr server(TW_Create_UdpArqServer(&sl));
  IUdpServer* udp = Udp(server.get());

  struct Row {
    const char* what;
    void (*set)(IArqSocket*, IUdpServer*);
  } rows[] = {
      {"MTU override above the largest datagram", [](IArqSocket* a, IUdpServer*) { a->SetMtuSize(1500); }},
      {"handshake time-out not above twice the minimum rto", [](IArqSocket* a, IUdpServer*) { a->SetMinRto(2500); }},
      {"message of 127 full segments", [](IArqSocket* a, IUdpServer*) { a->SetMaxMessageSize((1432 - 24) * 127); }},
      {"OnSend under the send lock", [](IArqSocket*, IUdpServer* u) { u->SetOnSendSyncPolicy(OSSP_CLOSE); }},
      {"UDP setting out of range", [](IArqSocket*, IUdpServer* u) { u->SetMaxDatagramSize(0); }},
  };
  for (const Row& row : rows) {
    ServerPtr s(TW_Create_UdpArqServer(&sl));
    row.set(s.get(), Udp(s.get()));
    EXPECT_FALSE(Udp(s.get())->Start("127.0.0.1", 0)) << row.what;
    EXPECT_EQ(Udp(s.get())->GetState(), SS_STOPPED) << row.what;
  }
  {
    // The ARQ steps leave the error as it was; the UDP and lock-policy steps report an invalid
    // parameter.
    ServerPtr s(TW_Create_UdpArqServer(&sl));
    Udp(s.get())->SetOnSendSyncPolicy(OSSP_CLOSE);
    EXPECT_FALSE(Udp(s.get())->Start("127.0.0.1", 0));
    EXPECT_EQ(Udp(s.get())->GetLastError(), SEC_INVALID_PARAM);
    EXPECT_EQ(SYS_GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }

  // An override below the largest datagram, and one byte less than 127 full segments of it, start.
  server->SetMaxMessageSize((1200 - 24) * 127 - 1);
  server->SetMtuSize(1200);
  server->SetMinRto(2499);
  ASSERT_TRUE(udp->Start("127.0.0.1", 0));
  EXPECT_EQ(server->GetMtuSize(), 1200u);
  // Settings do not change while started.
  server->SetSendWindow(7);
  server->SetMtuSize(0);
  EXPECT_EQ(server->GetSendWindow(), 128u);
  EXPECT_EQ(server->GetMtuSize(), 1200u);
  ASSERT_TRUE(udp->Stop());
  server->SetSendWindow(7);
  EXPECT_EQ(server->GetSendWindow(), 7u);

  CClientListener cl;
  ClientPtr client(TW_Create_UdpArqClient(&cl));
  client->SetMtuSize(1433);
  EXPECT_FALSE(Udp(client.get())->Start("127.0.0.1", 9, FALSE));
  EXPECT_EQ(Udp(client.get())->GetState(), SS_STOPPED);
}

TEST(ArqExports, RestartGivesFreshSessions) {
  CServerListener sl;
  sl.echo = true;
  ServerPtr server(TW_Create_UdpArqServer(&sl));
  CClientListener cl;
  ClientPtr client(TW_Create_UdpArqClient(&cl));
  for (int run = 0; run < 2; ++run) {
    USHORT port = StartServer(server.get());
    ASSERT_NE(port, 0);
    cl.handshakes = 0;
    cl.connects = 0;
    ASSERT_TRUE(Udp(client.get())->Start("127.0.0.1", port, FALSE));
    ASSERT_TRUE(WaitUntil([&] { return cl.handshakes.load() == 1; })) << run;
    // Each run starts a new message sequence on both sides.
    std::string m = MakeMessage(0, 4096);
    CONNID id = Udp(client.get())->GetConnectionID();
    ASSERT_TRUE(Udp(client.get())->Send(reinterpret_cast<const BYTE*>(m.data()), static_cast<int>(m.size())));
    ASSERT_TRUE(WaitUntil([&] { return cl.received.Next(id) == 1; })) << run;
    ASSERT_TRUE(Udp(client.get())->Stop());
    ASSERT_TRUE(Udp(server.get())->Stop());
  }
  EXPECT_EQ(sl.handshakes.load(), 2);
  EXPECT_EQ(cl.received.Bad(), 0);
}

TEST(ArqExports, OnSendMaySendWhileTicksAndReceivesRun) {
  // Each datagram written fires OnSend, which sends another message until 300 have gone: sends from
  // OnSend meet the session's ticks and flushes without a deadlock.
  struct CSendFromOnSend : CServerListener {
    std::atomic<uint32_t> sent{0};
    EnHandleResult OnSend(IUdpServer* pSender, CONNID id, const BYTE*, int) override {
      if (handshakes.load() == 0) return HR_OK;
      // Several workers fire OnSend at once: the messages are numbered in the order they are sent.
      std::lock_guard<std::mutex> lock(order);
      uint32_t n = sent.load();
      if (n >= 300) return HR_OK;
      std::string m = MakeMessage(n, 1000);
      if (pSender->Send(id, reinterpret_cast<const BYTE*>(m.data()), static_cast<int>(m.size())))
        sent = n + 1;
      else
        ++sendFailures;
      return HR_OK;
    }
    std::mutex order;
  } sl;
  ServerPtr server(TW_Create_UdpArqServer(&sl));
  USHORT port = StartServer(server.get());
  ASSERT_NE(port, 0);
  CClientListener cl;
  cl.received.m_iMaxSize = 1000;
  ClientPtr client(TW_Create_UdpArqClient(&cl));
  ASSERT_TRUE(Udp(client.get())->Start("127.0.0.1", port, FALSE));
  ASSERT_TRUE(WaitUntil([&] { return cl.handshakes.load() == 1 && sl.handshakes.load() == 1; }));
  // The first message starts the chain.
  std::string m = MakeMessage(0, 1000);
  ASSERT_TRUE(Udp(client.get())->Send(reinterpret_cast<const BYTE*>(m.data()), static_cast<int>(m.size())));
  ASSERT_TRUE(WaitUntil([&] { return cl.received.Total() >= 300; }, 60000)) << cl.received.Total();
  EXPECT_EQ(cl.received.Bad(), 0);
  EXPECT_EQ(sl.sendFailures.load(), 0);
}

TEST(ArqExports, SendsAndAcknowledgementsDoNotWaitForTheTick) {
  // With ticks 5 s apart, only the flushes right after each send and each received datagram move
  // the data. The sender polls its waiting count while its worker takes acknowledgements, so the
  // two meet at the session's locks all the time: a flush that found a lock busy must still
  // happen, or such a meeting stalls the transfer until the next tick. The engine must also send
  // before its first tick.
  struct CTimed : CServerListener {
    std::mutex m;
    std::chrono::steady_clock::time_point last{};
    double maxGap = 0;
    EnHandleResult OnReceive(IUdpServer* pSender, CONNID id, const BYTE* pData, int iLength) override {
      {
        std::lock_guard<std::mutex> lock(m);
        auto now = std::chrono::steady_clock::now();
        if (last != std::chrono::steady_clock::time_point{})
          maxGap = std::max(maxGap, std::chrono::duration<double>(now - last).count());
        last = now;
      }
      return CServerListener::OnReceive(pSender, id, pData, iLength);
    }
  } sl;
  ServerPtr server(TW_Create_UdpArqServer(&sl));
  server->SetUpdateInterval(5000);
  server->SetHandshakeTimeout(60000);
  USHORT port = StartServer(server.get());
  ASSERT_NE(port, 0);
  CClientListener cl;
  ClientPtr client(TW_Create_UdpArqClient(&cl));
  client->SetUpdateInterval(5000);
  client->SetHandshakeTimeout(60000);
  ASSERT_TRUE(Udp(client.get())->Start("127.0.0.1", port, FALSE));
  ASSERT_TRUE(WaitUntil([&] { return cl.handshakes.load() == 1 && sl.handshakes.load() == 1; }));

  const uint32_t kCount = 2000;
  auto t0 = std::chrono::steady_clock::now();
  for (uint32_t n = 0; n < kCount; ++n) {
    int iWaiting = 0;
    while (client->GetWaitingSendMessageCount(iWaiting) && iWaiting >= 128 &&
           std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60)) {
    }
    std::string m = MakeMessage(n, 4096);
    ASSERT_TRUE(Udp(client.get())->Send(reinterpret_cast<const BYTE*>(m.data()), static_cast<int>(m.size())));
  }
  ASSERT_TRUE(WaitUntil([&] { return sl.received.Total() == kCount; }, 60000)) << sl.received.Total();
  EXPECT_EQ(sl.received.Bad(), 0);
  // A stall shows as a pause of most of a tick between two messages. Under the race detector the
  // receiver drains its socket so slowly that datagrams can be dropped, and a lost one rightly
  // waits for a tick to be sent again: there the transfer is only checked to complete.
#if !defined(__SANITIZE_THREAD__)
  std::lock_guard<std::mutex> lock(sl.m);
  EXPECT_LT(sl.maxGap, 2.5);
#endif
}
