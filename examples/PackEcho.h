// A pack-model echo run shared by the pack demo and the pack benchmark: a pack server echoes every
// message; a pack agent with many connections and a few pack clients each keep one message in
// flight, check that exactly that message came back whole, and send the next one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Tarnwell.h"

namespace pack_echo {

using Clock = std::chrono::steady_clock;

// minSize must not exceed maxSize, because MakeMessage takes a remainder by maxSize - minSize + 1.
// Run also uses maxSize as the pack size limit of the server, the agent and the clients, so the
// largest generated message is exactly at that limit.
struct TSettings {
  int agentConnections = 100;
  int clients = 4;
  int minSize = 1;
  int maxSize = 4096;
  int seconds = 2;
  DWORD threads = 4;
  // Run gives this one value to the server, the agent and every client before starting them, so
  // both ends of a connection agree on it.
  USHORT headerFlag = 0x2A;
  // Without it a message larger than one socket buffer waits on the peer's delayed acknowledgement.
  BOOL noDelay = TRUE;
};

// If the server can't start, only expected is filled in and started stays false. After a run,
// connected below expected means that some handshakes never happened.
struct TResult {
  long long messages = 0;
  long long bytes = 0;
  long long mismatches = 0;
  int connected = 0;
  int expected = 0;
  double seconds = 0;
  bool started = false;
};

// The message a connection sends as its n-th: its length and bytes follow from the pair.
inline void MakeMessage(std::string& out, unsigned long long key, unsigned seq, int minSize, int maxSize) {
  // Unsigned arithmetic wraps modulo 2^64, so the same key and seq give the same x each time. Key
  // 0 with seq 0 gives x = 0, hence a message of minSize bytes.
  unsigned long long x = key * 0x9E3779B97F4A7C15ull + seq * 0xBF58476D1CE4E5B9ull;
  int span = maxSize - minSize + 1;
  // The shift leaves 31 bits, so the remainder fits an int. With sizes 1 to 4096 the span is 4096,
  // the remainder is 0 to 4095 and the length 1 to 4096.
  int size = minSize + static_cast<int>((x >> 33) % static_cast<unsigned long long>(span));
  out.resize(static_cast<size_t>(size));
  // The shift count is at most 55, which leaves 9 bits of x, enough to fill the byte kept by the
  // cast. Adding i varies the bytes even where x has long runs of equal bits.
  for (int i = 0; i < size; ++i) out[static_cast<size_t>(i)] = static_cast<char>((x >> (i % 56)) + i);
}

// Keeps no state of its own, so one listener serves all connections. The echo happens in the
// OnReceive that gets the data; the one that gets only a length answers HR_ERROR, since this run
// doesn't use that style of receiving.
class CServer : public ITcpServerListener {
 public:
  EnHandleResult OnPrepareListen(ITcpServer*, SOCKET) override { return HR_OK; }
  EnHandleResult OnAccept(ITcpServer*, CONNID, UINT_PTR) override { return HR_OK; }
  EnHandleResult OnHandshake(ITcpServer*, CONNID) override { return HR_OK; }
  EnHandleResult OnSend(ITcpServer*, CONNID, const BYTE*, int) override { return HR_OK; }
  EnHandleResult OnReceive(ITcpServer*, CONNID, int) override { return HR_ERROR; }
  EnHandleResult OnReceive(ITcpServer* pSender, CONNID id, const BYTE* pData, int iLength) override {
    return pSender->Send(id, pData, iLength) ? HR_OK : HR_ERROR;
  }
  EnHandleResult OnClose(ITcpServer*, CONNID, EnSocketOp, int) override { return HR_OK; }
  EnHandleResult OnShutdown(ITcpServer*) override { return HR_OK; }
};

// What every sending side counts.
struct TCounters {
  // Borrowed, not owned. It must be set before the first handshake, because the handlers read the
  // size limits through it without a null check.
  const TSettings* settings = nullptr;
  // Cleared once by Run. Handlers look at it after each echo, so a connection stops by not sending
  // again rather than by being closed.
  std::atomic<bool> running{true};
  std::atomic<long long> messages{0};
  std::atomic<long long> bytes{0};
  std::atomic<long long> mismatches{0};
  std::atomic<int> connected{0};
};

// The message is both the data sent and the reference for its echo, so it may be overwritten only
// after that echo has been compared.
struct TFlight {
  std::string message;
  unsigned seq = 0;
};

// Checks the echo against the message in flight and returns the next one to send (null when the
// run is over).
inline const std::string* NextAfterEcho(TCounters& counters, TFlight& flight, unsigned long long key, const BYTE* pData,
                                        int iLength) {
  // A wrong length counts as a mismatch as well. The run goes on after one, so mismatches may be
  // anything up to messages.
  if (static_cast<size_t>(iLength) != flight.message.size() ||
      flight.message.compare(0, flight.message.size(), reinterpret_cast<const char*>(pData),
                             static_cast<size_t>(iLength)) != 0)
    ++counters.mismatches;
  ++counters.messages;
  counters.bytes += iLength;
  if (!counters.running) return nullptr;
  // The handshake sends number 0 and seq starts at 0, so the first echo moves on to number 1.
  MakeMessage(flight.message, key, ++flight.seq, counters.settings->minSize, counters.settings->maxSize);
  return &flight.message;
}

// One listener handles all agent connections. Each connection's TFlight is created in OnHandshake,
// owned by flights and found again through the connection's extra pointer.
class CAgent : public ITcpAgentListener {
 public:
  TCounters counters;
  std::mutex mutex;
  // Holding pointers keeps each TFlight at a fixed address while the vector grows, which the raw
  // pointers stored in the connections depend on.
  std::vector<std::unique_ptr<TFlight>> flights;

  EnHandleResult OnPrepareConnect(ITcpAgent*, CONNID, SOCKET) override { return HR_OK; }
  EnHandleResult OnConnect(ITcpAgent*, CONNID) override { return HR_OK; }
  EnHandleResult OnHandshake(ITcpAgent* pAgent, CONNID id) override {
    TFlight* f;
    {
      // Handshakes of different connections can run on different worker threads, so adding to the
      // vector needs the lock. Afterwards a handler uses only its own connection's TFlight.
      std::lock_guard<std::mutex> lock(mutex);
      flights.push_back(std::make_unique<TFlight>());
      f = flights.back().get();
    }
    // This must come before Send, because OnReceive dereferences the extra pointer as soon as an
    // echo arrives.
    pAgent->SetConnectionExtra(id, f);
    ++counters.connected;
    MakeMessage(f->message, id, 0, counters.settings->minSize, counters.settings->maxSize);
    pAgent->Send(id, reinterpret_cast<const BYTE*>(f->message.data()), static_cast<int>(f->message.size()));
    return HR_OK;
  }
  EnHandleResult OnSend(ITcpAgent*, CONNID, const BYTE*, int) override { return HR_OK; }
  EnHandleResult OnReceive(ITcpAgent*, CONNID, int) override { return HR_ERROR; }
  EnHandleResult OnReceive(ITcpAgent* pAgent, CONNID id, const BYTE* pData, int iLength) override {
    PVOID p = nullptr;
    pAgent->GetConnectionExtra(id, &p);
    // The key has to be the connection id, as in OnHandshake, for the messages to stay in one
    // sequence.
    const std::string* next = NextAfterEcho(counters, *static_cast<TFlight*>(p), id, pData, iLength);
    if (next != nullptr) pAgent->Send(id, reinterpret_cast<const BYTE*>(next->data()), static_cast<int>(next->size()));
    return HR_OK;
  }
  EnHandleResult OnClose(ITcpAgent*, CONNID, EnSocketOp, int) override { return HR_OK; }
  EnHandleResult OnShutdown(ITcpAgent*) override { return HR_OK; }
};

// Each client has a listener of its own, so the message in flight is a plain member and needs
// neither lock nor extra pointer. Run sets counters and key before the client starts.
class CClient : public ITcpClientListener {
 public:
  TCounters* counters = nullptr;
  TFlight flight;
  unsigned long long key = 0;

  EnHandleResult OnPrepareConnect(ITcpClient*, CONNID, SOCKET) override { return HR_OK; }
  EnHandleResult OnConnect(ITcpClient*, CONNID) override { return HR_OK; }
  EnHandleResult OnHandshake(ITcpClient* pClient, CONNID) override {
    ++counters->connected;
    MakeMessage(flight.message, key, 0, counters->settings->minSize, counters->settings->maxSize);
    pClient->Send(reinterpret_cast<const BYTE*>(flight.message.data()), static_cast<int>(flight.message.size()));
    return HR_OK;
  }
  EnHandleResult OnSend(ITcpClient*, CONNID, const BYTE*, int) override { return HR_OK; }
  EnHandleResult OnReceive(ITcpClient*, CONNID, int) override { return HR_ERROR; }
  EnHandleResult OnReceive(ITcpClient* pClient, CONNID, const BYTE* pData, int iLength) override {
    const std::string* next = NextAfterEcho(*counters, flight, key, pData, iLength);
    if (next != nullptr) pClient->Send(reinterpret_cast<const BYTE*>(next->data()), static_cast<int>(next->size()));
    return HR_OK;
  }
  EnHandleResult OnClose(ITcpClient*, CONNID, EnSocketOp, int) override { return HR_OK; }
};

// The transport interface of an object made by a pack factory, one table pointer after the mix-in.
template <class TTransport>
TTransport* TransportOf(IPackSocket* p) {
  return reinterpret_cast<TTransport*>(reinterpret_cast<char*>(p) + sizeof(IPackSocket));
}
inline ITcpClient* TransportOf(IPackClient* p) {
  return reinterpret_cast<ITcpClient*>(reinterpret_cast<char*>(p) + sizeof(IPackClient));
}

// Blocks for the configured seconds plus a short wait. The listeners and counters are locals, so
// every network object is destroyed before the function returns.
inline TResult Run(const TSettings& s) {
  TResult r;
  r.expected = s.agentConnections + s.clients;
  CServer serverListener;
  IPackSocket* packServer = TW_Create_TcpPackServer(&serverListener);
  ITcpServer* server = TransportOf<ITcpServer>(packServer);
  packServer->SetPackHeaderFlag(s.headerFlag);
  packServer->SetMaxPackSize(static_cast<DWORD>(s.maxSize));
  server->SetWorkerThreadCount(s.threads);
  server->SetNoDelay(s.noDelay);
  CHAR addr[64];
  int len = sizeof(addr);
  USHORT port = 0;
  // Port 0 lets the system pick a free port, and GetListenAddress then reports the one that the
  // agent and the clients connect to.
  if (!server->Start("127.0.0.1", 0) || !server->GetListenAddress(addr, len, port)) {
    TW_Destroy_TcpPackServer(packServer);
    return r;
  }
  r.started = true;

  CAgent agentListener;
  agentListener.counters.settings = &s;
  IPackSocket* packAgent = TW_Create_TcpPackAgent(&agentListener);
  ITcpAgent* agent = TransportOf<ITcpAgent>(packAgent);
  packAgent->SetPackHeaderFlag(s.headerFlag);
  packAgent->SetMaxPackSize(static_cast<DWORD>(s.maxSize));
  agent->SetWorkerThreadCount(s.threads);
  agent->SetNoDelay(s.noDelay);

  std::vector<std::unique_ptr<CClient>> clientListeners;
  std::vector<IPackClient*> clients;
  // Shared by all clients, while the agent listener has its own set; the two are added up at the
  // end.
  TCounters clientCounters;
  clientCounters.settings = &s;

  Clock::time_point start = Clock::now();
  // Results of Connect aren't checked here; a connection that fails shows up as connected staying
  // below expected.
  if (agent->Start("127.0.0.1", TRUE))
    for (int i = 0; i < s.agentConnections; ++i) agent->Connect("127.0.0.1", port);
  for (int i = 0; i < s.clients; ++i) {
    clientListeners.push_back(std::make_unique<CClient>());
    clientListeners.back()->counters = &clientCounters;
    // A different key per client gives each its own series of messages: client 0 uses 0xC0000000,
    // client 3 uses 0xC0000003.
    clientListeners.back()->key = 0xC0000000ull + static_cast<unsigned>(i);
    IPackClient* c = TW_Create_TcpPackClient(clientListeners.back().get());
    c->SetPackHeaderFlag(s.headerFlag);
    c->SetMaxPackSize(static_cast<DWORD>(s.maxSize));
    TransportOf(c)->SetNoDelay(s.noDelay);
    TransportOf(c)->Start("127.0.0.1", port, TRUE);
    clients.push_back(c);
  }

  std::this_thread::sleep_for(std::chrono::seconds(s.seconds));
  // The flags are cleared before the time is taken, and the 200 ms after that let echoes still in
  // flight arrive and be checked. That wait isn't part of r.seconds.
  agentListener.counters.running = false;
  clientCounters.running = false;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  for (IPackClient* c : clients) TW_Destroy_TcpPackClient(c);
  TW_Destroy_TcpPackAgent(packAgent);
  TW_Destroy_TcpPackServer(packServer);

  r.messages = agentListener.counters.messages + clientCounters.messages;
  r.bytes = agentListener.counters.bytes + clientCounters.bytes;
  r.mismatches = agentListener.counters.mismatches + clientCounters.mismatches;
  r.connected = agentListener.counters.connected + clientCounters.connected;
  return r;
}

}  // namespace pack_echo
