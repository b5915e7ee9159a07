// TLS load generator in plain epoll over OpenSSL (no library code), the TLS form of
// bench_echo_load: non-blocking sockets, one SSL object each, the server's certificate not checked.
//
// Ping-pong (the default): --conns connections each shake hands; once all have (the warm-up starts
// only then), each sends a message of --size bytes and waits for its echo before sending the next.
// Prints messages/s, MB/s, latency percentiles (from a message's send to its echo) and the
// generator's CPU use over the measured interval as a share of its threads' capacity.
//   bench_tls_load --port P [--host 127.0.0.1] [--conns 1000] [--size 1024] [--seconds 2]
//                  [--warmup 0.5] [--threads 2]
// With --handshakes each of the --conns slots loops: TCP connect, a full TLS handshake (no session
// is resumed), one message of --size bytes and its echo, close (a close_notify, then a reset, so
// that no port waits in TIME_WAIT). Prints handshakes/s (completed cycles) with latency from the
// connect to the echo; a cycle that fails is counted (errors=N) and the slot starts a new one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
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
  double seconds = 2;
  double warmup = 0.5;
  int threads = 2;
  bool handshakes = false;
};

enum class EState { kHandshake, kEcho, kDead };

struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  EState state = EState::kDead;
  uint32_t events = 0;      // what epoll watches for the socket
  size_t sent = 0;          // bytes of the current message written
  size_t received = 0;      // bytes of its echo read
  Clock::time_point start;  // of the message (ping-pong) or of the cycle (handshakes)
};

struct Result {
  uint64_t completed = 0;  // echoes (ping-pong) or cycles (handshakes) in the measured interval
  uint64_t errors = 0;
  tw::bench::CLatencies latency;
};

std::atomic<int> g_phase{0};  // 0 warm-up, 1 measuring, 2 done
std::atomic<int> g_ready{0};  // connections that finished their first handshake

class CLoadThread {
 public:
  CLoadThread(const Options& o, int count, Result* res)
      : m_o(o), m_res(res), m_conns(count), m_msg(static_cast<size_t>(o.size), 't'), m_buf(65536) {
    m_server.sin_family = AF_INET;
    m_server.sin_port = htons(static_cast<uint16_t>(o.port));
    inet_pton(AF_INET, o.host.c_str(), &m_server.sin_addr);
  }

  ~CLoadThread() {
    SSL_CTX_free(m_ctx);
    OSSL_LIB_CTX_free(m_lib);
  }

  void Run() {
    // A library context of its own per thread: OpenSSL 3's shared one takes locks on every
    // handshake, and with several threads the generator would spend its time waiting on them.
    m_lib = OSSL_LIB_CTX_new();
    m_ctx = SSL_CTX_new_ex(m_lib, nullptr, TLS_client_method());
    SSL_CTX_set_verify(m_ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(m_ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_mode(m_ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    m_ep = epoll_create1(0);
    for (size_t i = 0; i < m_conns.size(); ++i) Open(i);  // epoll reports each once it is connected
    m_res->latency.Reserve(1 << 20);
    epoll_event evs[256];
    while (g_phase.load(std::memory_order_relaxed) < 2) {
      int n = epoll_wait(m_ep, evs, 256, 100);
      for (int i = 0; i < n; ++i) Drive(evs[i].data.u32);
    }
    for (size_t i = 0; i < m_conns.size(); ++i) Close(i, false);
    close(m_ep);
  }

 private:
  void Open(size_t i) {
    Conn& c = m_conns[i];
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (c.fd < 0) {
      std::perror("socket");
      std::exit(1);
    }
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(c.fd, reinterpret_cast<sockaddr*>(&m_server), sizeof m_server) != 0 && errno != EINPROGRESS) {
      std::perror("connect");
      std::exit(1);
    }
    c.ssl = SSL_new(m_ctx);
    SSL_set_fd(c.ssl, c.fd);
    SSL_set_connect_state(c.ssl);
    c.state = EState::kHandshake;
    c.start = Clock::now();
    c.events = EPOLLIN | EPOLLOUT;  // writable once connected
    epoll_event ev{};
    ev.events = c.events;
    ev.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(m_ep, EPOLL_CTL_ADD, c.fd, &ev);
  }

  // Ends the connection: with a close_notify when it completed its cycle, then with a reset.
  void Close(size_t i, bool notify) {
    Conn& c = m_conns[i];
    if (c.ssl != nullptr) {
      if (notify) SSL_shutdown(c.ssl);
      SSL_free(c.ssl);
      c.ssl = nullptr;
    }
    if (c.fd >= 0) {
      linger l{1, 0};
      setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      close(c.fd);
      c.fd = -1;
    }
    c.state = EState::kDead;
  }

  void Fail(size_t i) {
    ERR_clear_error();
    m_res->errors++;
    Close(i, false);
    if (m_o.handshakes && g_phase.load(std::memory_order_relaxed) < 2) Open(i);
  }

  void Watch(Conn& c, size_t i, uint32_t events) {
    if (events == c.events) return;
    c.events = events;
    epoll_event ev{};
    ev.events = events;
    ev.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(m_ep, EPOLL_CTL_MOD, c.fd, &ev);
  }

  // After an SSL call that returned r <= 0: true when it only has to wait (and for what).
  bool Wait(Conn& c, size_t i, int r) {
    switch (SSL_get_error(c.ssl, r)) {
      case SSL_ERROR_WANT_READ:
        Watch(c, i, EPOLLIN);
        return true;
      case SSL_ERROR_WANT_WRITE:
        Watch(c, i, EPOLLIN | EPOLLOUT);
        return true;
      default:
        return false;
    }
  }

  // Moves the connection on as far as the socket lets it.
  void Drive(size_t i) {
    Conn& c = m_conns[i];
    if (c.state == EState::kHandshake) {
      int r = SSL_do_handshake(c.ssl);
      if (r != 1) {
        if (!Wait(c, i, r)) Fail(i);
        return;
      }
      if (!m_o.handshakes) {
        g_ready++;
        c.start = Clock::now();
      }
      c.state = EState::kEcho;
      c.sent = c.received = 0;
    }
    while (c.state == EState::kEcho) {
      const size_t size = m_msg.size();
      while (c.sent < size) {
        int r = SSL_write(c.ssl, m_msg.data() + c.sent, static_cast<int>(size - c.sent));
        if (r <= 0) {
          if (!Wait(c, i, r)) Fail(i);
          return;
        }
        c.sent += static_cast<size_t>(r);
      }
      Watch(c, i, EPOLLIN);
      while (c.received < size) {
        int r = SSL_read(c.ssl, m_buf.data(), static_cast<int>(m_buf.size()));
        if (r <= 0) {
          if (!Wait(c, i, r)) Fail(i);
          return;
        }
        c.received += static_cast<size_t>(r);
      }
      Clock::time_point now = Clock::now();
      if (g_phase.load(std::memory_order_relaxed) == 1) {
        m_res->completed++;
        m_res->latency.Add(
            static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - c.start).count()));
      }
      if (m_o.handshakes) {
        Close(i, true);
        if (g_phase.load(std::memory_order_relaxed) < 2) Open(i);
        return;
      }
      c.sent = c.received = 0;
      c.start = now;
    }
  }

  const Options& m_o;
  Result* m_res;
  std::vector<Conn> m_conns;
  std::vector<char> m_msg;
  std::vector<char> m_buf;
  sockaddr_in m_server{};
  int m_ep = -1;
  OSSL_LIB_CTX* m_lib = nullptr;
  SSL_CTX* m_ctx = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  tw::bench::ParseOptions(argc, argv,
                          {{"--handshakes", &o.handshakes},
                           {"--host", &o.host},
                           {"--port", &o.port},
                           {"--conns", &o.conns},
                           {"--size", &o.size},
                           {"--seconds", &o.seconds},
                           {"--warmup", &o.warmup},
                           {"--threads", &o.threads}});
  if (o.port <= 0 || o.conns <= 0 || o.size <= 0 || o.threads <= 0) {
    std::fprintf(stderr, "usage: %s --port P [--conns N] [--size B] [--seconds S] [--threads T] [--handshakes]\n",
                 argv[0]);
    return 2;
  }
  o.threads = std::min(o.threads, o.conns);
  // The handshakes before the warm-up may take up to a minute of their own.
  tw::bench::LimitRunTime("bench_tls_load", o.warmup + o.seconds + 120);
  std::signal(SIGPIPE, SIG_IGN);
  tw::bench::RaiseFileLimit();
  std::vector<Result> results(o.threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) {
    int count = tw::bench::ShareOf(o.conns, o.threads, t);
    threads.emplace_back([&o, count, res = &results[t]] { CLoadThread(o, count, res).Run(); });
  }
  if (!o.handshakes) {
    // Every connection shakes hands before the warm-up; a minute is far more than that takes.
    Clock::time_point limit = Clock::now() + std::chrono::seconds(60);
    while (g_ready.load() < o.conns && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (g_ready.load() < o.conns) {
      std::printf("messages/s=0 (only %d of %d connections completed their handshake)\n", g_ready.load(), o.conns);
      std::fflush(stdout);
      std::_Exit(1);
    }
  }
  auto [elapsed, cpu] = tw::bench::MeasureInterval(g_phase, o.warmup, o.seconds);
  for (auto& t : threads) t.join();

  Result all;
  for (Result& r : results) {
    all.completed += r.completed;
    all.errors += r.errors;
    all.latency.Merge(r.latency);
  }
  std::printf("conns=%d size=%d threads=%d seconds=%.1f%s\n", o.conns, o.size, o.threads, elapsed,
              o.handshakes ? " handshakes" : "");
  tw::bench::PrintRate(o.handshakes ? "handshakes" : "messages", static_cast<double>(all.completed), elapsed,
                       static_cast<size_t>(o.size), all.latency, cpu, o.threads);
  if (all.errors > 0) std::printf(" errors=%llu", static_cast<unsigned long long>(all.errors));
  std::printf("\n");
  // In ping-pong every connection must live through the run; a handshake cycle may fail and retry.
  return !o.handshakes && all.errors > 0 ? 1 : 0;
}
