// Sends of the TCP server and agent, which share one engine: a Send with nothing in flight writes
// on the calling thread, so it reaches the peer while every worker is busy; sends that come while
// a write is in flight are gathered behind it and arrive whole and in order, with OnSend
// reporting every byte once; under each queueing send policy.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "Tarnwell.h"
#include "support/tcp_fixture.h"

using namespace tw::test;

namespace {

// A native loopback socket whose receives give up after 10 s.
int NativeSocket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

sockaddr_in LoopbackAddr(USHORT usPort) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(usPort);
  return a;
}

// Reads exactly n bytes (fewer on a close or after the receive time-out).
std::string ReadExactly(int fd, size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// Holds the worker that runs an OnReceive of the held connection until released.
class CWorkerGate {
 public:
  void Hold() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_inside = true;
    m_cv.notify_all();
    m_cv.wait_for(lock, std::chrono::seconds(30), [this] { return m_released; });
  }
  bool WaitInside() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(10), [this] { return m_inside; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = true;
    m_cv.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_inside = false;
  bool m_released = false;
};

// Two connections of one component on a single worker, each with its native peer: the first
// one's OnReceive holds the worker; the test sends on the second one meanwhile. The bytes OnSend
// reports for the second one, in the order of the events (one worker fires them all).
struct TConnections {
  CONNID held = 0, other = 0;
  int heldPeer = -1, otherPeer = -1;
  std::mutex mutex;
  std::string reported;  // guarded by mutex

  void Report(CONNID id, const BYTE* pData, int iLength) {
    std::lock_guard<std::mutex> lock(mutex);
    if (id == other) reported.append(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength));
  }
  std::string Reported() {
    std::lock_guard<std::mutex> lock(mutex);
    return reported;
  }
};

// The checks shared by the server and the agent, once the connections are up.
void CheckSendPaths(IComplexSocket* pSocket, CTcpEventLog& log, CWorkerGate& gate, TConnections& c) {
  ASSERT_EQ(::send(c.heldPeer, "H", 1, 0), 1);
  ASSERT_TRUE(gate.WaitInside());

  // Nothing in flight: the bytes go out on this thread, with the only worker held.
  const std::string hello = "written on the sending thread";
  ASSERT_TRUE(pSocket->Send(c.other, reinterpret_cast<const BYTE*>(hello.data()), static_cast<int>(hello.size())));
  EXPECT_EQ(ReadExactly(c.otherPeer, hello.size()), hello) << "the send waited for a worker";
  gate.Release();

  // Many sends while writes are in flight, from two threads: every byte arrives, no message is
  // split by another, each thread's messages come in order, and OnSend reports every byte. A
  // message is its thread's tag, its number (5 digits), its payload length (3 digits), and the
  // payload.
  const int kSends = 2000;
  auto message = [](char tag, int i) {
    int len = i % 700;
    char head[16];
    std::snprintf(head, sizeof head, "%c%05d%03d", tag, i, len);
    return std::string(head) + std::string(static_cast<size_t>(len), tag);
  };
  auto sender = [&](char tag) {
    for (int i = 0; i < kSends; ++i) {
      std::string msg = message(tag, i);
      if (!pSocket->Send(c.other, reinterpret_cast<const BYTE*>(msg.data()), static_cast<int>(msg.size()))) return;
    }
  };
  size_t total = 0;
  for (int i = 0; i < kSends; ++i) total += 2 * message('a', i).size();
  std::thread a(sender, 'a'), b(sender, 'b');
  std::string got = ReadExactly(c.otherPeer, total);
  a.join();
  b.join();
  ASSERT_EQ(got.size(), total);
  int next[2] = {0, 0};
  for (size_t pos = 0; pos < got.size();) {
    char tag = got[pos];
    ASSERT_TRUE(tag == 'a' || tag == 'b') << "at byte " << pos;
    int i = std::stoi(got.substr(pos + 1, 5));
    ASSERT_EQ(i, next[tag - 'a']) << "thread " << tag << " at byte " << pos;
    std::string want = message(tag, i);
    ASSERT_EQ(got.compare(pos, want.size(), want), 0) << "message " << i << " of thread " << tag << " was cut";
    ++next[tag - 'a'];
    pos += want.size();
  }
  EXPECT_TRUE(log.WaitUntil([&] { return log.SentTotal(c.other) == static_cast<long long>(total + hello.size()); }))
      << log.SentTotal(c.other) << " of " << total + hello.size() << " bytes reported sent";
  // A write gathers the buffers queued behind the first one; OnSend reports each buffer with its
  // own bytes, in the order of the stream.
  EXPECT_TRUE(c.Reported() == hello + got);
}

const EnSendPolicy kQueuePolicies[] = {SENDP_BATCH, SENDP_BUDGET};

TEST(TcpSendPaths, ServerWritesOnTheSendingThreadAndGathersTheRest) {
  for (EnSendPolicy policy : kQueuePolicies) {
    SCOPED_TRACE(policy == SENDP_BATCH ? "SENDP_BATCH" : "SENDP_BUDGET");
    CRecordingServerListener listener;
    CWorkerGate gate;
    ITcpServer* pServer = TW_Create_TcpServer(&listener);
    pServer->SetWorkerThreadCount(1);
    pServer->SetSendPolicy(policy);
    std::atomic<CONNID> held{0};
    listener.hooks.onReceive = [&](ITcpServer*, CONNID id, const BYTE*, int) {
      if (id == held.load()) gate.Hold();
      return HR_OK;
    };
    TConnections c;
    listener.hooks.onSend = [&](ITcpServer*, CONNID id, const BYTE* pData, int iLength) {
      c.Report(id, pData, iLength);
    };
    ASSERT_TRUE(pServer->Start("127.0.0.1", 0)) << SYS_GetLastError();
    sockaddr_in addr = LoopbackAddr(ListenPort(pServer));
    c.heldPeer = NativeSocket();
    ASSERT_EQ(::connect(c.heldPeer, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_TRUE(listener.WaitForCount("accept", 1));
    c.held = listener.IdsOf("accept")[0];
    held.store(c.held);
    c.otherPeer = NativeSocket();
    ASSERT_EQ(::connect(c.otherPeer, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_TRUE(listener.WaitForCount("accept", 2));
    {
      std::lock_guard<std::mutex> lock(c.mutex);
      c.other = listener.IdsOf("accept")[1];
    }

    CheckSendPaths(pServer, listener, gate, c);
    gate.Release();
    ::close(c.heldPeer);
    ::close(c.otherPeer);
    EXPECT_TRUE(pServer->Stop());
    TW_Destroy_TcpServer(pServer);
  }
}

TEST(TcpSendPaths, AgentWritesOnTheSendingThreadAndGathersTheRest) {
  for (EnSendPolicy policy : kQueuePolicies) {
    SCOPED_TRACE(policy == SENDP_BATCH ? "SENDP_BATCH" : "SENDP_BUDGET");
    int listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = LoopbackAddr(0);
    ASSERT_EQ(::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listenFd, 4), 0);
    socklen_t alen = sizeof addr;
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &alen);

    CRecordingAgentListener listener;
    CWorkerGate gate;
    ITcpAgent* pAgent = TW_Create_TcpAgent(&listener);
    pAgent->SetWorkerThreadCount(1);
    pAgent->SetSendPolicy(policy);
    std::atomic<CONNID> held{0};
    listener.hooks.onReceive = [&](ITcpAgent*, CONNID id, const BYTE*, int) {
      if (id == held.load()) gate.Hold();
      return HR_OK;
    };
    TConnections c;
    listener.hooks.onSend = [&](ITcpAgent*, CONNID id, const BYTE* pData, int iLength) {
      c.Report(id, pData, iLength);
    };
    ASSERT_TRUE(pAgent->Start(nullptr, TRUE));
    CONNID id = 0;
    ASSERT_TRUE(pAgent->Connect("127.0.0.1", ntohs(addr.sin_port), &id));
    c.heldPeer = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_TRUE(listener.WaitUntil([&] { return pAgent->IsConnected(id); }));
    c.held = id;
    held.store(id);
    ASSERT_TRUE(pAgent->Connect("127.0.0.1", ntohs(addr.sin_port), &id));
    c.otherPeer = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_TRUE(listener.WaitUntil([&] { return pAgent->IsConnected(id); }));
    {
      std::lock_guard<std::mutex> lock(c.mutex);
      c.other = id;
    }
    timeval tv{10, 0};
    for (int fd : {c.heldPeer, c.otherPeer}) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    CheckSendPaths(pAgent, listener, gate, c);
    gate.Release();
    ::close(c.heldPeer);
    ::close(c.otherPeer);
    ::close(listenFd);
    EXPECT_TRUE(pAgent->Stop());
    TW_Destroy_TcpAgent(pAgent);
  }
}

}  // namespace
