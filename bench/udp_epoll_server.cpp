// Reference UDP echo server in plain epoll (no library code): one loop per thread, each with its
// own SO_REUSEPORT socket on the same port (the kernel spreads the peers over the sockets by their
// address). A wake-up reads up to --batch datagrams with one recvmmsg and sends their echoes back
// to their senders with one sendmmsg, until the socket has nothing left. Prints the port, then
// serves until killed.
//   bench_udp_epoll_server [--threads 4] [--port 0] [--batch 64]
// With --sink it echoes nothing: it takes one-way messages stamped as bench/OneWay.h says, prints
// the port, then, --warmup seconds (0.5) after the first message, measures for --seconds (2),
// prints the measured line and exits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchLimit.h"
#include "OneWay.h"

namespace {

constexpr size_t kMaxDatagram = 65536;

int MakeSocket(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("bind");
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

// Sends count prepared messages, waiting briefly for room when the socket has none; a datagram the
// kernel refuses otherwise is dropped, as UDP may.
void SendAll(int fd, mmsghdr* msgs, unsigned count) {
  unsigned done = 0;
  while (done < count) {
    int n = sendmmsg(fd, msgs + done, count - done, 0);
    if (n > 0) {
      done += static_cast<unsigned>(n);
    } else if (errno == EAGAIN || errno == ENOBUFS) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 10);
    } else if (errno != EINTR) {
      done++;
    }
  }
}

void Loop(int fd, unsigned batch, tw::bench::COneWayMeter* sink) {
  int ep = epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  std::vector<char> data(static_cast<size_t>(batch) * kMaxDatagram);
  std::vector<iovec> iov(batch);
  std::vector<sockaddr_in> peers(batch);
  std::vector<mmsghdr> in(batch), out(batch);
  for (unsigned i = 0; i < batch; ++i) {
    iov[i].iov_base = data.data() + static_cast<size_t>(i) * kMaxDatagram;
    iov[i].iov_len = kMaxDatagram;
  }
  for (;;) {
    if (epoll_wait(ep, &ev, 1, -1) <= 0) continue;
    for (;;) {
      for (unsigned i = 0; i < batch; ++i) {
        in[i].msg_hdr = msghdr{};
        in[i].msg_hdr.msg_name = &peers[i];
        in[i].msg_hdr.msg_namelen = sizeof peers[i];
        in[i].msg_hdr.msg_iov = &iov[i];
        in[i].msg_hdr.msg_iovlen = 1;
      }
      int n = recvmmsg(fd, in.data(), batch, MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      if (sink != nullptr) {
        for (int i = 0; i < n; ++i) sink->Take(iov[i].iov_base, in[i].msg_len);
      } else {
        for (int i = 0; i < n; ++i) {
          out[i].msg_hdr = in[i].msg_hdr;  // the sender's address and the same buffer
          iov[i].iov_len = in[i].msg_len;
        }
        SendAll(fd, out.data(), static_cast<unsigned>(n));
        for (int i = 0; i < n; ++i) iov[i].iov_len = kMaxDatagram;
      }
      if (static_cast<unsigned>(n) < batch) break;  // a short batch took everything there was
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A server runs until udp_compare.sh or arq_compare.sh stops it; the limit ends one left behind.
  tw::bench::LimitRunTime("bench_udp_epoll_server", 600);
  int threads = 4, port = 0, batch = 64;
  bool sink = false;
  double warmup = 0.5, seconds = 2;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    if (k == "--sink") {
      sink = true;
      continue;
    }
    if (i + 1 >= argc) break;
    const char* v = argv[++i];
    if (k == "--threads") threads = std::atoi(v);
    if (k == "--port") port = std::atoi(v);
    if (k == "--batch") batch = std::atoi(v);
    if (k == "--warmup") warmup = std::atof(v);
    if (k == "--seconds") seconds = std::atof(v);
  }
  if (threads < 1) threads = 1;
  if (batch < 1) batch = 1;
  std::vector<int> sockets;
  sockets.push_back(MakeSocket(port));
  port = PortOf(sockets[0]);
  for (int t = 1; t < threads; ++t) sockets.push_back(MakeSocket(port));
  std::unique_ptr<tw::bench::COneWayMeter> meter;
  if (sink) meter = std::make_unique<tw::bench::COneWayMeter>(warmup, seconds);
  std::printf("%d\n", port);
  std::fflush(stdout);
  for (int fd : sockets) std::thread(Loop, fd, static_cast<unsigned>(batch), meter.get()).detach();
  if (sink) {
    // The sender starts once the port is printed; it gets a minute to send its first message.
    std::_Exit(meter->Run(60) ? 0 : 1);
  }
  for (;;) pause();
}
