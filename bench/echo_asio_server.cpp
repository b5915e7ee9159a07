// Echo server on Boost.Asio (header-only, as Debian ships it): one io_context per thread, each
// with its own acceptor on the port through SO_REUSEPORT, and the usual session that reads what
// is there, writes it back with one async_write and reads again. Prints the port, then serves
// until killed.
//   bench_echo_asio_server [--threads 4] [--port 0] [--buffer 16384] [--message 0]
// With --message N the stream is taken as messages of N bytes, as a message server does: reading
// goes on while the messages to echo wait in the session's queue, and each is written by its own
// async_write, the next one when the previous completes.
#include <sys/resource.h>
#include <sys/socket.h>

#include <utility>  // Asio 1.74 uses std::exchange without including it

#include <boost/asio.hpp>
#include <algorithm>
#include <cstdio>
#include <deque>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchLimit.h"

namespace {

using boost::asio::ip::tcp;

size_t g_bufferSize = 16384;
size_t g_message = 0;

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket socket) : socket_(std::move(socket)), data_(g_bufferSize) {}

  void Start() {
    boost::system::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    Read();
  }

 private:
  void Read() {
    auto self = shared_from_this();
    socket_.async_read_some(boost::asio::buffer(data_), [this, self](boost::system::error_code ec, size_t n) {
      if (ec) return;
      if (g_message == 0) {
        Write(n);
        return;
      }
      QueueMessages(n);
      Read();
    });
  }

  // Splits what was read at message boundaries of the stream and queues each piece.
  void QueueMessages(size_t n) {
    bool idle = queue_.empty();
    const char* p = data_.data();
    while (n > 0) {
      size_t chunk = std::min(g_message - offset_, n);
      queue_.emplace_back(p, chunk);
      p += chunk;
      n -= chunk;
      offset_ = (offset_ + chunk) % g_message;
    }
    if (idle) WriteFront();
  }

  void WriteFront() {
    auto self = shared_from_this();
    boost::asio::async_write(socket_, boost::asio::buffer(queue_.front()),
                             [this, self](boost::system::error_code ec, size_t) {
                               if (ec) return;
                               queue_.pop_front();
                               if (!queue_.empty()) WriteFront();
                             });
  }

  void Write(size_t n) {
    auto self = shared_from_this();
    boost::asio::async_write(socket_, boost::asio::buffer(data_.data(), n),
                             [this, self](boost::system::error_code ec, size_t) {
                               if (!ec) Read();
                             });
  }

  tcp::socket socket_;
  std::vector<char> data_;
  std::deque<std::string> queue_;  // messages waiting to be echoed, the front one being written
  size_t offset_ = 0;              // how far into the current message the stream is
};

class Server {
 public:
  Server(boost::asio::io_context& io, unsigned short port) : acceptor_(io) {
    tcp::endpoint ep(boost::asio::ip::address_v4::loopback(), port);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.set_option(boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
    acceptor_.bind(ep);
    acceptor_.listen(4096);
    Accept();
  }

  unsigned short Port() const { return acceptor_.local_endpoint().port(); }

 private:
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (!ec) std::make_shared<Session>(std::move(socket))->Start();
      Accept();
    });
  }

  tcp::acceptor acceptor_;
};

}  // namespace

int main(int argc, char** argv) {
  // A server runs until echo_compare.sh stops it; the limit ends one left behind.
  tw::bench::LimitRunTime("bench_echo_asio_server", 600);
  int threads = 4, port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--threads") threads = std::atoi(argv[i + 1]);
    if (k == "--port") port = std::atoi(argv[i + 1]);
    if (k == "--buffer") g_bufferSize = static_cast<size_t>(std::atoi(argv[i + 1]));
    if (k == "--message") g_message = static_cast<size_t>(std::atoi(argv[i + 1]));
  }
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  if (threads < 1) threads = 1;
  // One single-threaded io_context per thread: no locking inside Asio's reactor.
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  std::vector<std::unique_ptr<Server>> servers;
  for (int t = 0; t < threads; ++t) {
    contexts.push_back(std::make_unique<boost::asio::io_context>(1));
    servers.push_back(std::make_unique<Server>(*contexts.back(), static_cast<unsigned short>(port)));
    if (t == 0) port = servers[0]->Port();
  }
  std::printf("%d\n", port);
  std::fflush(stdout);
  std::vector<std::thread> loops;
  for (auto& io : contexts) loops.emplace_back([&io] { io->run(); });
  for (auto& t : loops) t.join();
}
