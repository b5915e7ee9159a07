// One datagram socket used by several threads at once, as a UDP server's workers use it: posted
// and non-overlapped sends and receives run side by side and each operation completes once with
// its whole datagram; a receive posted while a datagram arrives is never left waiting; and
// closesocket racing those calls lets none of them reach the descriptor after it is reused.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/net.h"

using namespace twtest;

namespace {

constexpr int kThreads = 4;

void BigBuffers(SOCKET s) {
  int size = 4 << 20;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
}

// A posted receive with its own buffer and address area.
struct Recv {
  OVERLAPPED ov{};
  char buf[64];
  WSABUF wsa{sizeof(buf), buf};
  sockaddr_storage from{};
  int fromLen = sizeof(from);
  int Post(SOCKET s) {
    ov = OVERLAPPED{};
    wsa = {sizeof(buf), buf};
    fromLen = sizeof from;
    DWORD n = 0, flags = 0;
    int r = WSARecvFrom(s, &wsa, 1, &n, &flags, reinterpret_cast<sockaddr*>(&from), &fromLen, &ov, nullptr);
    return r == 0 ? 0 : WSAGetLastError();
  }
};

// Built with append: g++ 12 at -O3 reports a false -Wrestrict for "literal" + std::string.
std::string Text(int thread, int i) {
  return std::string("t").append(std::to_string(thread)).append("-").append(std::to_string(i));
}

}  // namespace

// Workers of one port take receive completions, post the receive again, and echo with a posted
// send-to from the same socket, while the test's threads send to it from their own sockets with
// the non-overlapped calls. Every datagram comes back whole to its sender, exactly once.
TEST(UdpThreads, ConcurrentPostedAndPlainCallsOnOneSocketKeepEveryDatagramWhole) {
  constexpr int kPerThread = 300;
  constexpr int kPosted = 32;
  Port port;
  SOCKET server = BoundUdp();
  BigBuffers(server);
  ASSERT_TRUE(port.Associate(server, 7));
  std::vector<Recv> recvs(kPosted);
  for (Recv& r : recvs) ASSERT_TRUE(r.Post(server) == 0 || WSAGetLastError() == WSA_IO_PENDING);

  // Echo sends carry their own copy of the datagram and address.
  struct Echo {
    OVERLAPPED ov{};
    char buf[64];
    sockaddr_storage to;
    int toLen;
  };
  std::atomic<bool> stop{false};
  std::atomic<int> echoed{0}, echoesDone{0}, aborted{0}, badCompletions{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kThreads; ++w) {
    workers.emplace_back([&] {
      while (!stop.load()) {
        Completion c = Dequeue(port.h, 50);
        if (!c.ov) continue;
        if (c.key != 7) {
          ++badCompletions;
          continue;
        }
        bool isRecv = false;
        for (Recv& r : recvs) isRecv = isRecv || c.ov == &r.ov;
        if (!isRecv) {
          Echo* e = reinterpret_cast<Echo*>(c.ov);
          if (!c.ok) ++badCompletions;
          delete e;
          ++echoesDone;
          continue;
        }
        Recv& r = *reinterpret_cast<Recv*>(c.ov);
        if (!c.ok) {
          if (c.error == ERROR_OPERATION_ABORTED)
            ++aborted;
          else
            ++badCompletions;
          continue;
        }
        auto* e = new Echo;
        std::memcpy(e->buf, r.buf, c.bytes);
        e->to = r.from;
        e->toLen = r.fromLen;
        WSABUF b{c.bytes, e->buf};
        DWORD n = 0;
        if (WSASendTo(server, &b, 1, &n, 0, reinterpret_cast<sockaddr*>(&e->to), e->toLen, &e->ov, nullptr) != 0 &&
            WSAGetLastError() != WSA_IO_PENDING) {
          ++badCompletions;
          delete e;
        }
        if (r.Post(server) != 0 && WSAGetLastError() != WSA_IO_PENDING) ++badCompletions;
        ++echoed;
      }
    });
  }

  int len = 0;
  sockaddr_storage to = Loopback(AF_INET, PortOf(server), &len);
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      SOCKET c = BoundUdp();
      BigBuffers(c);
      DWORD ms = 5000;
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
      std::set<std::string> waiting;
      // A few requests in flight at a time, so the workers overlap.
      constexpr int kWindow = 8;
      int next = 0;
      while (next < kPerThread || !waiting.empty()) {
        while (next < kPerThread && waiting.size() < kWindow) {
          std::string m = Text(t, next++);
          if (sendto(c, m.data(), static_cast<int>(m.size()), 0, reinterpret_cast<sockaddr*>(&to), len) !=
              static_cast<int>(m.size()))
            ++wrong;
          waiting.insert(m);
        }
        char buf[64];
        int n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) {
          wrong += static_cast<int>(waiting.size());  // timed out: echoes lost
          break;
        }
        if (waiting.erase(std::string(buf, static_cast<size_t>(n))) != 1) ++wrong;  // not ours, or twice
      }
      closesocket(c);
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(wrong.load(), 0);
  // Then the close completes every receive still posted, once each.
  auto settle = [](auto done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  settle([&] { return echoed.load() == kThreads * kPerThread; });
  EXPECT_EQ(echoed.load(), kThreads * kPerThread);
  closesocket(server);
  settle([&] { return echoesDone.load() == echoed.load() && aborted.load() == kPosted; });
  EXPECT_EQ(echoesDone.load(), echoed.load());
  EXPECT_EQ(aborted.load(), kPosted);
  stop = true;
  for (auto& w : workers) w.join();
  EXPECT_EQ(badCompletions.load(), 0);
}

// Ping-pong with a single receive posted at a time, its completions taken by a worker: the sender
// sends each datagram as the receive is being posted, so the worker can see the datagram's
// readiness while the post's own attempt meets the empty socket. A receive that then missed that
// readiness would never complete (the next datagram waits for it).
TEST(UdpThreads, AReceivePostedAsTheDatagramArrivesStillCompletes) {
  constexpr int kRounds = 3000;
  Port port;
  SOCKET rx = BoundUdp(), tx = BoundUdp();
  ASSERT_TRUE(port.Associate(rx, 1));
  int len = 0;
  sockaddr_storage to = Loopback(AF_INET, PortOf(rx), &len);
  std::atomic<int> turn{-1}, completed{0}, wrong{0};
  Recv r;
  std::thread sender([&] {
    for (int i = 0; i < kRounds; ++i) {
      while (turn.load() < i) std::this_thread::yield();
      char c = static_cast<char>(i);
      sendto(tx, &c, 1, 0, reinterpret_cast<sockaddr*>(&to), len);
    }
  });
  std::thread worker([&] {
    while (completed.load() < kRounds) {
      Completion c = Dequeue(port.h, 5000);
      if (!c.ov) return;  // timed out: the test below reports it
      if (c.ov != &r.ov || !c.ok || c.bytes != 1 || r.buf[0] != static_cast<char>(completed.load())) ++wrong;
      ++completed;
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    turn.store(i);  // the sender races the post from here
    int e = r.Post(rx);
    ASSERT_TRUE(e == 0 || e == WSA_IO_PENDING) << e;
    for (int spin = 0; completed.load() <= i && spin < 5000; ++spin)
      std::this_thread::sleep_for(std::chrono::microseconds(spin < 100 ? 0 : 1000));
    if (completed.load() <= i) {
      ADD_FAILURE() << "receive " << i << " never completed";
      break;
    }
  }
  closesocket(rx);  // ends a receive still posted, so the worker leaves
  turn.store(kRounds);
  worker.join();
  sender.join();
  EXPECT_EQ(wrong.load(), 0);
  closesocket(tx);
}

// Threads send and receive on a socket, posted and plain, while another thread closes it and at
// once opens a socket that takes the same descriptor. Every posted operation completes exactly
// once (with its result or as aborted), and the sink sees no datagram from the new socket: no call
// of the closed socket ran on the reused descriptor.
TEST(UdpThreads, CloseRacingSendsAndReceivesNeverReachesTheReusedDescriptor) {
  SOCKET sink = BoundUdp();
  BigBuffers(sink);
  DWORD ms = 50;
  ASSERT_EQ(setsockopt(sink, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms), 0);
  int sinkLen = 0;
  sockaddr_storage sinkAddr = Loopback(AF_INET, PortOf(sink), &sinkLen);
  // The sink's reader records every sender's port.
  std::mutex mu;
  std::set<std::pair<USHORT, std::string>> senders;  // sender's port and datagram; guarded by mu
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      char buf[16];
      sockaddr_in from{};
      int fromLen = sizeof from;
      int n = recvfrom(sink, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n >= 0) {
        std::lock_guard<std::mutex> lk(mu);
        senders.insert({ntohs(from.sin_port), std::string(buf, static_cast<size_t>(n))});
      }
    }
  });
  // The sockets that took the descriptors stay open to the end, so no later socket takes their
  // ports.
  std::vector<SOCKET> fresh;
  // Each round's datagrams carry its number, as a port can come back in a later round.
  std::vector<std::pair<USHORT, std::string>> freshPorts;
  u_long nonBlocking = 1;
  int reused = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    Port port;
    SOCKET s = BoundUdp();
    ASSERT_EQ(ioctlsocket(s, FIONBIO, &nonBlocking), 0);
    ASSERT_TRUE(port.Associate(s, 1));
    const USHORT oldPort = PortOf(s);
    int selfLen = 0;
    sockaddr_storage self = Loopback(AF_INET, oldPort, &selfLen);

    constexpr int kOps = 64;  // posted operations per thread
    struct Op {
      OVERLAPPED ov{};
      char buf[16] = {};
      WSABUF wsa{0, buf};
      sockaddr_storage from{};
      int fromLen = sizeof(from);
    };
    const std::string mark = "round" + std::to_string(round);
    std::vector<Op> ops(kThreads * kOps);
    for (Op& op : ops) {
      std::memcpy(op.buf, mark.data(), mark.size());
      op.wsa.len = static_cast<ULONG>(mark.size());
    }
    std::atomic<int> accepted{0};  // posted operations that will complete through the port
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Posted operations first, then plain calls, until the close refuses them.
        for (int i = 0;; ++i) {
          if (i < kOps) {
            Op& op = ops[t * kOps + i];
            DWORD n = 0, flags = 0;
            int r;
            if ((i + t) % 2 == 0) {
              // Some sends go to the socket itself, so its receives have datagrams to take.
              const sockaddr_storage& dst = i % 4 == 0 ? self : sinkAddr;
              r = WSASendTo(s, &op.wsa, 1, &n, 0, reinterpret_cast<const sockaddr*>(&dst), sinkLen, &op.ov, nullptr);
            } else {
              r = WSARecvFrom(s, &op.wsa, 1, &n, &flags, reinterpret_cast<sockaddr*>(&op.from), &op.fromLen, &op.ov,
                              nullptr);
            }
            if (r == 0 || WSAGetLastError() == WSA_IO_PENDING) {
              ++accepted;
            } else {
              EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
              break;
            }
          }
          if (sendto(s, mark.data(), static_cast<int>(mark.size()), 0, reinterpret_cast<const sockaddr*>(&sinkAddr),
                     sinkLen) == SOCKET_ERROR) {
            EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
            break;
          }
          char buf[16];
          recv(s, buf, sizeof buf, 0);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(300 + 200 * (round % 5)));
    ASSERT_EQ(closesocket(s), 0);
    // The lowest free descriptor: most rounds this takes the closed socket's.
    fresh.push_back(BoundUdp());
    if ((fresh.back() & 0xFFFFFFFFu) == (s & 0xFFFFFFFFu)) ++reused;
    freshPorts.push_back({PortOf(fresh.back()), mark});
    for (auto& th : threads) th.join();

    // Exactly one completion per accepted operation.
    std::map<OVERLAPPED*, int> seen;
    for (int got = 0; got < accepted.load(); ++got) {
      Completion c = Dequeue(port.h, 5000);
      ASSERT_NE(c.ov, nullptr) << got << " of " << accepted.load() << " completions";
      EXPECT_TRUE(c.ok || c.error == ERROR_OPERATION_ABORTED) << c.error;
      ++seen[c.ov];
    }
    EXPECT_EQ(Dequeue(port.h, 50).ov, nullptr) << "a completion too many";
    for (auto& [ov, n] : seen) EXPECT_EQ(n, 1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  done = true;
  reader.join();
  closesocket(sink);
  for (SOCKET f : fresh) closesocket(f);
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_FALSE(senders.empty());
  for (auto& f : freshPorts)
    EXPECT_EQ(senders.count(f), 0u) << "a datagram of " << f.second << " left through the reused descriptor";
  EXPECT_GT(reused, 0) << "no round reused the descriptor; the race was not exercised";
}
