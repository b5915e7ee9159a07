// Reference echo server in plain epoll (no library code): one event loop per thread, each with
// its own SO_REUSEPORT listener on the same port. Prints the port, then serves until killed.
//   bench_echo_epoll_server [--threads 4] [--port 0]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "BenchLimit.h"

namespace {

// Runs an echo server with one epoll loop per thread. main opens the first listener, learns its
// port, binds the remaining listeners to that port and hands each one to its own Loop. A
// connection stays in the loop that accepted it, so its descriptor and map entry belong to one
// thread and need no lock. Received bytes are sent straight back; what the socket refuses waits in
// pending, and write events are requested only while something waits there.
struct Conn {
  std::string pending;  // echo bytes the socket would not take yet
};

// Both reuse options are set before bind, and each listener on the shared port needs SO_REUSEPORT,
// or the second bind fails. With port 0 the kernel picks a free port, which PortOf reads back. A
// failed bind or listen ends the process.
int MakeListener(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return fd;
}

int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

void Loop(int lfd) {
  int ep = epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = lfd;
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  std::unordered_map<int, Conn> conns;
  // One read buffer serves all connections of this loop; that works because unsent bytes are
  // copied into pending before the next read.
  std::vector<char> buf(65536);
  epoll_event evs[256];
  for (;;) {
    int n = epoll_wait(ep, evs, 256, -1);
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      if (fd == lfd) {
        // Accepts until the non-blocking listener has nothing more to give, so one wake-up can
        // take in many connections.
        for (;;) {
          int c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK);
          if (c < 0) break;
          int one = 1;
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event cev{};
          cev.events = EPOLLIN | EPOLLRDHUP;
          cev.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
          conns[c];
        }
        continue;
      }
      Conn& conn = conns[fd];
      bool closed = false;
      if (evs[i].events & EPOLLOUT) {
        ssize_t w = send(fd, conn.pending.data(), conn.pending.size(), MSG_NOSIGNAL);
        // Only the accepted prefix goes: with 400 bytes pending and 150 sent, the last 250 wait
        // for the next write event.
        if (w > 0) conn.pending.erase(0, static_cast<size_t>(w));
        // Write interest ends once the queue is empty. Events here are level-triggered, so leaving
        // EPOLLOUT on would wake the loop continually for a writable socket.
        if (conn.pending.empty()) {
          epoll_event cev{};
          cev.events = EPOLLIN | EPOLLRDHUP;
          cev.data.fd = fd;
          epoll_ctl(ep, EPOLL_CTL_MOD, fd, &cev);
        }
      }
      if (evs[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        // A read shorter than the buffer took everything there was.
        for (;;) {
          ssize_t r = recv(fd, buf.data(), buf.size(), 0);
          if (r == 0 || (r < 0 && errno != EAGAIN)) {
            closed = true;
            break;
          }
          if (r < 0) break;
          if (conn.pending.empty()) {
            ssize_t w = send(fd, buf.data(), static_cast<size_t>(r), MSG_NOSIGNAL);
            // A failed send counts as nothing written, so the whole block is queued.
            if (w < 0) w = 0;
            if (w < r) {
              // With 1000 bytes read and 600 sent, the remaining 400 become pending and EPOLLOUT
              // is switched on to flush them.
              conn.pending.assign(buf.data() + w, static_cast<size_t>(r - w));
              epoll_event cev{};
              cev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
              cev.data.fd = fd;
              epoll_ctl(ep, EPOLL_CTL_MOD, fd, &cev);
            }
          } else {
            // Older bytes are still waiting, so new ones join the end; sending them directly would
            // break the echo's order. EPOLLOUT is already on.
            conn.pending.append(buf.data(), static_cast<size_t>(r));
          }
          if (static_cast<size_t>(r) < buf.size()) break;
        }
      }
      if (closed) {
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        // Erasing comes last because conn refers into this map entry.
        conns.erase(fd);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A server runs until echo_compare.sh stops it; the limit ends one left behind.
  tw::bench::LimitRunTime("bench_echo_epoll_server", 600);
  int threads = 4, port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--threads") threads = std::atoi(argv[i + 1]);
    if (k == "--port") port = std::atoi(argv[i + 1]);
  }
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  std::vector<int> listeners;
  listeners.push_back(MakeListener(port));
  // Replaces a requested port 0 by the real one, so the listeners that follow share it.
  port = PortOf(listeners[0]);
  for (int t = 1; t < threads; ++t) listeners.push_back(MakeListener(port));
  std::printf("%d\n", port);
  // The flush gets the port to a waiting reader even when stdout is a pipe. The listeners are
  // already open, so early connections queue until the loops start.
  std::fflush(stdout);
  std::vector<std::thread> loops;
  for (int fd : listeners) loops.emplace_back(Loop, fd);
  for (auto& t : loops) t.join();
}
