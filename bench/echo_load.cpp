// Echo load generator in plain epoll (no library code): N connections, each sending one message
// and waiting for its echo before sending the next; prints messages/s, MB/s and latency
// percentiles over the measured interval.
//   bench_echo_load --port P [--host 127.0.0.1] [--conns 1000] [--size 1024] [--seconds 5]
//                   [--threads 4] [--warmup 1]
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
};

struct Conn {
  int fd = -1;
  size_t sent = 0;      // bytes of the current message written
  size_t received = 0;  // bytes of its echo read
  Clock::time_point start;
};

struct Result {
  uint64_t messages = 0;
  std::vector<uint32_t> latencyUs;
  bool failed = false;
};

std::atomic<int> g_phase{0};  // 0 warm-up, 1 measuring, 2 done

void Fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

// Writes what remains of the connection's current message; false on a broken connection.
bool Pump(Conn& c, const std::vector<char>& msg) {
  while (c.sent < msg.size()) {
    ssize_t n = ::send(c.fd, msg.data() + c.sent, msg.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN;
    c.sent += static_cast<size_t>(n);
  }
  return true;
}

void RunThread(const Options& o, int count, Result* res) {
  int ep = epoll_create1(0);
  std::vector<Conn> conns(count);
  std::vector<char> msg(o.size, 'm');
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
  for (Conn& c : conns) {
    c.start = Clock::now();
    if (!Pump(c, msg)) res->failed = true;
  }
  res->latencyUs.reserve(1 << 20);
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
        c.received += static_cast<size_t>(r);
        if (c.received >= msg.size()) {
          Clock::time_point now = Clock::now();
          if (g_phase.load(std::memory_order_relaxed) == 1) {
            ++res->messages;
            res->latencyUs.push_back(static_cast<uint32_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(now - c.start).count()));
          }
          c.received = 0;
          c.sent = 0;
          c.start = now;
          if (!Pump(c, msg)) res->failed = true;
        }
        if (static_cast<size_t>(r) < buf.size()) break;
      }
      if (c.sent < msg.size()) Pump(c, msg);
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
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--host") o.host = v;
    else if (k == "--port") o.port = std::atoi(v);
    else if (k == "--conns") o.conns = std::atoi(v);
    else if (k == "--size") o.size = std::atoi(v);
    else if (k == "--seconds") o.seconds = std::atof(v);
    else if (k == "--warmup") o.warmup = std::atof(v);
    else if (k == "--threads") o.threads = std::atoi(v);
  }
  if (o.port <= 0 || o.conns <= 0 || o.size <= 0 || o.threads <= 0) {
    std::fprintf(stderr, "usage: %s --port P [--conns N] [--size B] [--seconds S] [--threads T]\n", argv[0]);
    return 2;
  }
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  std::vector<Result> results(o.threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) {
    int count = o.conns / o.threads + (t < o.conns % o.threads ? 1 : 0);
    threads.emplace_back(RunThread, std::cref(o), count, &results[t]);
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(o.warmup));
  g_phase = 1;
  Clock::time_point t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  g_phase = 2;
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& t : threads) t.join();

  uint64_t messages = 0;
  std::vector<uint32_t> lat;
  bool failed = false;
  for (Result& r : results) {
    messages += r.messages;
    lat.insert(lat.end(), r.latencyUs.begin(), r.latencyUs.end());
    failed |= r.failed;
  }
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) -> unsigned {
    if (lat.empty()) return 0;
    size_t i = std::min(lat.size() - 1, static_cast<size_t>(p / 100.0 * lat.size()));
    return lat[i];
  };
  double rate = messages / elapsed;
  std::printf("conns=%d size=%d threads=%d seconds=%.1f\n", o.conns, o.size, o.threads, elapsed);
  std::printf("messages/s=%.0f MB/s=%.1f p50_us=%u p90_us=%u p99_us=%u p999_us=%u%s\n", rate,
              rate * o.size / 1e6, pct(50), pct(90), pct(99), pct(99.9), failed ? " (connection errors)" : "");
  return failed ? 1 : 0;
}
