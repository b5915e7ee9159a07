// Echo load generator in plain epoll (no library code): N connections, each sending a burst of
// messages (one by default, each its own write) and waiting for their echo before sending the
// next burst; prints messages/s, MB/s, latency percentiles (from the burst's start to each
// message's echo) and the generator's own CPU use over the measured interval.
//   bench_echo_load --port P [--host 127.0.0.1] [--conns 1000] [--size 1024] [--seconds 5]
//                   [--threads 4] [--warmup 1] [--burst 1]
// With --idle S it only opens the connections, prints "connected N", holds them S seconds
// without traffic and resets them (for measuring a server's memory per idle connection).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int conns = 1000;
  int size = 1024;
  double seconds = 5;
  double warmup = 1;
  int threads = 4;
  int burst = 1;
  double idle = 0;
};

struct Conn {
  int fd = -1;
  size_t sent = 0;      // bytes of the current burst written
  size_t received = 0;  // bytes of its echo read
  Clock::time_point start;
};

struct Result {
  uint64_t messages = 0;
  tw::bench::CLatencies latency;
  bool failed = false;
};

std::atomic<int> g_phase{0};  // 0 warm-up, 1 measuring, 2 done
std::atomic<int> g_connected{0};

void Fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

// Writes what remains of the connection's current burst, one write per message (the burst is
// the message repeated); false on a broken connection.
bool Pump(Conn& c, const std::vector<char>& burst, size_t size) {
  while (c.sent < burst.size()) {
    size_t chunk = size - c.sent % size;
    ssize_t n = ::send(c.fd, burst.data() + c.sent, chunk, MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN;
    c.sent += static_cast<size_t>(n);
  }
  return true;
}

void RunThread(const Options& o, int count, Result* res) {
  int ep = epoll_create1(0);
  std::vector<Conn> conns(count);
  const size_t size = static_cast<size_t>(o.size);
  std::vector<char> msg(size * static_cast<size_t>(o.burst), 'm');
  std::vector<char> buf(std::max(o.size, 65536));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(o.port));
  inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr);
  for (int i = 0; i < count; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) Fail("socket");
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("connect");
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    conns[i].fd = fd;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  g_connected += count;
  if (o.idle > 0) {
    while (g_phase.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } else {
    for (Conn& c : conns) {
      c.start = Clock::now();
      if (!Pump(c, msg, size)) res->failed = true;
    }
  }
  res->latency.Reserve(1 << 20);
  epoll_event evs[256];
  while (g_phase.load(std::memory_order_relaxed) < 2) {
    int n = epoll_wait(ep, evs, 256, 100);
    for (int i = 0; i < n; ++i) {
      Conn& c = conns[evs[i].data.u32];
      for (;;) {
        ssize_t r = ::recv(c.fd, buf.data(), buf.size(), 0);
        if (r == 0 || (r < 0 && errno != EAGAIN)) {
          res->failed = true;
          break;
        }
        if (r < 0) break;
        size_t before = c.received / size;
        c.received += static_cast<size_t>(r);
        size_t done = c.received / size - before;  // messages whose echo this read completed
        if (done > 0) {
          Clock::time_point now = Clock::now();
          if (g_phase.load(std::memory_order_relaxed) == 1) {
            res->messages += done;
            auto us =
                static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - c.start).count());
            res->latency.Add(us, done);
          }
        }
        if (c.received >= msg.size()) {
          c.received = 0;
          c.sent = 0;
          c.start = Clock::now();
          if (!Pump(c, msg, size)) res->failed = true;
        }
        if (static_cast<size_t>(r) < buf.size()) break;
      }
      if (c.sent < msg.size()) Pump(c, msg, size);
    }
  }
  // Reset rather than close, so repeated runs do not use up the ephemeral ports in TIME_WAIT.
  for (Conn& c : conns) {
    linger l{1, 0};
    setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(c.fd);
  }
  close(ep);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  tw::bench::ParseOptions(argc, argv,
                          {{"--host", &o.host},
                           {"--port", &o.port},
                           {"--conns", &o.conns},
                           {"--size", &o.size},
                           {"--seconds", &o.seconds},
                           {"--warmup", &o.warmup},
                           {"--threads", &o.threads},
                           {"--burst", &o.burst},
                           {"--idle", &o.idle}});
  if (o.port <= 0 || o.conns <= 0 || o.size <= 0 || o.threads <= 0 || o.burst <= 0) {
    std::fprintf(stderr, "usage: %s --port P [--conns N] [--size B] [--seconds S] [--threads T]\n", argv[0]);
    return 2;
  }
  // Connecting, the warm-up, the run (or the idle hold) and a minute for whatever is slow.
  tw::bench::LimitRunTime("bench_echo_load", o.warmup + o.seconds + o.idle + 60);
  tw::bench::RaiseFileLimit();

  std::vector<Result> results(o.threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) {
    threads.emplace_back(RunThread, std::cref(o), tw::bench::ShareOf(o.conns, o.threads, t), &results[t]);
  }
  if (o.idle > 0) {
    while (g_connected.load() < o.conns) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::printf("connected %d\n", o.conns);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(o.idle));
    g_phase = 2;
    for (auto& t : threads) t.join();
    return 0;
  }
  auto [elapsed, cpu] = tw::bench::MeasureInterval(g_phase, o.warmup, o.seconds);
  for (auto& t : threads) t.join();

  uint64_t messages = 0;
  tw::bench::CLatencies lat;
  bool failed = false;
  for (Result& r : results) {
    messages += r.messages;
    lat.Merge(r.latency);
    failed |= r.failed;
  }
  std::printf("conns=%d size=%d burst=%d threads=%d seconds=%.1f\n", o.conns, o.size, o.burst, o.threads, elapsed);
  tw::bench::PrintRate("messages", static_cast<double>(messages), elapsed, static_cast<size_t>(o.size), lat, cpu,
                       o.threads);
  std::printf("%s\n", failed ? " (connection errors)" : "");
  return failed ? 1 : 0;
}
