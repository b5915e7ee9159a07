// UDP load generator in plain epoll (no library code).
//
// Request/response (the default): --peers sockets, each bound to a port of its own and connected
// to the server, so the server sees that many distinct peers. Each peer sends one datagram of
// --size bytes (its first 8 bytes the request's number) and waits for the echo of that request
// before sending the next. A request whose echo has not come within --timeout-ms is sent again and
// counted as lost: the kernel drops datagrams a socket has no room for, and a peer must not stall
// on one. Prints messages/s (echoes received), MB/s, latency percentiles (from a request's first
// send to its echo), the generator's CPU use over the measured interval as a share of its threads'
// capacity, then lost=N (requests sent again) and, where the server answered with something else,
// unexpected=N or closed=N (peers that got the 16-byte close marker).
//   bench_udp_load --port P [--host 127.0.0.1] [--peers 1000] [--size 64] [--seconds 2]
//                  [--warmup 0.5] [--threads 2] [--timeout-ms 200]
// With --oneway the peers send without waiting: datagrams of --size bytes (at least 16) stamped as
// bench/OneWay.h says, --batch (64) to a sendmmsg call, as fast as the sockets take them, for
// --seconds in all or until killed; the receiver measures. --peers defaults to 1 there.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BenchLimit.h"
#include "LoadReport.h"
#include "OneWay.h"

namespace {

using Clock = std::chrono::steady_clock;

// The datagram with which a UDP transport that keeps connections ends one.
constexpr unsigned char kCloseMarker[16] = {0xbe, 0xb6, 0x1f, 0xeb, 0xda, 0x52, 0x46, 0xba,
                                            0x92, 0x33, 0x59, 0xdb, 0xbf, 0xe6, 0xc8, 0xe4};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int peers = -1;
  int size = 64;
  double seconds = 2;
  double warmup = 0.5;
  int threads = 2;
  int timeoutMs = 200;
  bool oneway = false;
  int batch = 64;
};

struct Peer {
  int fd = -1;
  uint64_t seq = 0;             // number of the request in flight
  Clock::time_point firstSent;  // its first send
  Clock::time_point lastSent;   // its latest send
  bool closed = false;          // the server sent the close marker
};

struct Result {
  uint64_t messages = 0;
  uint64_t lost = 0;
  uint64_t unexpected = 0;
  uint64_t closed = 0;
  uint64_t sendErrors = 0;
  tw::bench::CLatencies latency;
};

std::atomic<int> g_phase{0};  // 0 warm-up, 1 measuring, 2 done

[[noreturn]] void Fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

int OpenPeer(const Options& o, bool nonblocking) {
  int fd = socket(AF_INET, SOCK_DGRAM | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) Fail("socket");
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, o.host.c_str(), &local.sin_addr);  // port 0: a port of its own
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) Fail("bind");
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(o.port));
  inet_pton(AF_INET, o.host.c_str(), &server.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) Fail("connect");
  return fd;
}

void SendRequest(Peer& p, std::vector<char>& msg, Result* res) {
  std::memcpy(msg.data(), &p.seq, sizeof p.seq);
  p.lastSent = Clock::now();
  if (::send(p.fd, msg.data(), msg.size(), 0) < 0 && errno != EAGAIN) res->sendErrors++;
}

void RunRequests(const Options& o, int count, Result* res) {
  int ep = epoll_create1(0);
  std::vector<Peer> peers(count);
  std::vector<char> msg(static_cast<size_t>(o.size), 'u');
  std::vector<char> buf(65536);
  const auto timeout = std::chrono::milliseconds(o.timeoutMs);
  for (int i = 0; i < count; ++i) {
    peers[i].fd = OpenPeer(o, true);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, peers[i].fd, &ev);
  }
  for (Peer& p : peers) {
    p.firstSent = Clock::now();
    SendRequest(p, msg, res);
  }
  res->latency.Reserve(1 << 20);
  epoll_event evs[256];
  Clock::time_point lastScan = Clock::now();
  while (g_phase.load(std::memory_order_relaxed) < 2) {
    int n = epoll_wait(ep, evs, 256, 5);
    for (int i = 0; i < n; ++i) {
      Peer& p = peers[evs[i].data.u32];
      for (;;) {
        ssize_t r = ::recv(p.fd, buf.data(), buf.size(), 0);
        if (r < 0) break;  // nothing more, or an ICMP refusal: the time-out sends again
        bool measuring = g_phase.load(std::memory_order_relaxed) == 1;
        if (r == 0) continue;  // a heartbeat answer
        if (r == sizeof kCloseMarker && std::memcmp(buf.data(), kCloseMarker, sizeof kCloseMarker) == 0) {
          if (!p.closed) res->closed++;
          p.closed = true;
          continue;
        }
        uint64_t seq = 0;
        if (r >= static_cast<ssize_t>(sizeof seq)) std::memcpy(&seq, buf.data(), sizeof seq);
        if (r != o.size || seq != p.seq) {
          // An echo that came after its request was sent again is stale, not wrong.
          if (r != o.size || seq > p.seq) res->unexpected++;
          continue;
        }
        Clock::time_point now = Clock::now();
        if (measuring) {
          res->messages++;
          res->latency.Add(
              static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - p.firstSent).count()));
        }
        p.seq++;
        p.firstSent = now;
        SendRequest(p, msg, res);
      }
    }
    Clock::time_point now = Clock::now();
    if (now - lastScan >= std::chrono::milliseconds(5)) {
      lastScan = now;
      bool measuring = g_phase.load(std::memory_order_relaxed) == 1;
      for (Peer& p : peers) {
        if (now - p.lastSent < timeout) continue;
        if (measuring) res->lost++;
        SendRequest(p, msg, res);
      }
    }
  }
  for (Peer& p : peers) close(p.fd);
  close(ep);
}

void RunOneway(const Options& o, int count, Result* res) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) fds.push_back(OpenPeer(o, false));
  const size_t size = static_cast<size_t>(o.size);
  const unsigned batch = static_cast<unsigned>(o.batch);
  std::vector<char> data(size * batch, 'o');
  std::vector<iovec> iov(batch);
  std::vector<mmsghdr> msgs(batch);
  for (unsigned i = 0; i < batch; ++i) {
    iov[i].iov_base = data.data() + i * size;
    iov[i].iov_len = size;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  std::vector<uint64_t> seq(fds.size(), 0);
  while (g_phase.load(std::memory_order_relaxed) < 2) {
    for (size_t k = 0; k < fds.size(); ++k) {
      for (unsigned i = 0; i < batch; ++i) tw::bench::StampOneWay(iov[i].iov_base, seq[k] + i);
      int n = sendmmsg(fds[k], msgs.data(), batch, 0);
      if (n > 0) {
        seq[k] += static_cast<uint64_t>(n);
        res->messages += static_cast<uint64_t>(n);
      } else {
        // A receiver that has gone away is refused once per ICMP message; send on until the end.
        res->sendErrors++;
      }
    }
  }
  for (int fd : fds) close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  tw::bench::ParseOptions(argc, argv,
                          {{"--oneway", &o.oneway},
                           {"--host", &o.host},
                           {"--port", &o.port},
                           {"--peers", &o.peers},
                           {"--size", &o.size},
                           {"--seconds", &o.seconds},
                           {"--warmup", &o.warmup},
                           {"--threads", &o.threads},
                           {"--timeout-ms", &o.timeoutMs},
                           {"--batch", &o.batch}});
  if (o.peers < 0) o.peers = o.oneway ? 1 : 1000;
  // A request carries its number in 8 bytes; a one-way message its stamp in 16.
  size_t minSize = o.oneway ? tw::bench::kOneWayHeader : sizeof(uint64_t);
  if (o.port <= 0 || o.peers <= 0 || o.size < static_cast<int>(minSize) || o.size > 65507 || o.threads <= 0 ||
      o.timeoutMs <= 0 || o.batch <= 0) {
    std::fprintf(stderr, "usage: %s --port P [--peers N] [--size B] [--seconds S] [--threads T] [--oneway]\n", argv[0]);
    return 2;
  }
  o.threads = std::min(o.threads, o.peers);
  tw::bench::LimitRunTime("bench_udp_load", o.warmup + o.seconds + 60);
  tw::bench::RaiseFileLimit();

  std::vector<Result> results(o.threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) {
    threads.emplace_back(o.oneway ? RunOneway : RunRequests, std::cref(o), tw::bench::ShareOf(o.peers, o.threads, t),
                         &results[t]);
  }
  if (o.oneway) {
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    g_phase = 2;
    for (auto& t : threads) t.join();
    uint64_t sent = 0;
    for (Result& r : results) sent += r.messages;
    std::printf("sent=%llu\n", static_cast<unsigned long long>(sent));
    return 0;
  }
  auto [elapsed, cpu] = tw::bench::MeasureInterval(g_phase, o.warmup, o.seconds);
  for (auto& t : threads) t.join();

  Result all;
  for (Result& r : results) {
    all.messages += r.messages;
    all.lost += r.lost;
    all.unexpected += r.unexpected;
    all.closed += r.closed;
    all.sendErrors += r.sendErrors;
    all.latency.Merge(r.latency);
  }
  std::printf("peers=%d size=%d threads=%d seconds=%.1f\n", o.peers, o.size, o.threads, elapsed);
  tw::bench::PrintRate("messages", static_cast<double>(all.messages), elapsed, static_cast<size_t>(o.size), all.latency,
                       cpu, o.threads);
  std::printf(" lost=%llu", static_cast<unsigned long long>(all.lost));
  if (all.unexpected > 0) std::printf(" unexpected=%llu", static_cast<unsigned long long>(all.unexpected));
  if (all.closed > 0) std::printf(" closed=%llu", static_cast<unsigned long long>(all.closed));
  if (all.sendErrors > 0) std::printf(" send_errors=%llu", static_cast<unsigned long long>(all.sendErrors));
  std::printf("\n");
  return all.unexpected > 0 || all.closed > 0 ? 1 : 0;
}
