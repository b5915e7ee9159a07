// TLS echo server on Boost.Asio's ssl::stream (header-only Asio, OpenSSL underneath): one
// io_context per thread, each with its own acceptor on the port through SO_REUSEPORT, one
// ssl::context shared by all. A session shakes hands, then reads what is there, writes it back
// with one async_write and reads again; it ends at the peer's close (close_notify, end of stream
// or reset) without a close_notify of its own. Prints the port, then serves until killed.
//   bench_tls_asio_server --cert CERT.pem --key KEY.pem [--threads 4] [--port 0] [--buffer 16384]
#include <sys/resource.h>
#include <sys/socket.h>

#include <utility>  // Asio 1.74 uses std::exchange without including it

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchLimit.h"

namespace {

using boost::asio::ip::tcp;
namespace ssl = boost::asio::ssl;

size_t g_bufferSize = 16384;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, ssl::context& context) : stream_(std::move(socket), context), data_(g_bufferSize) {}

  void Start() {
    boost::system::error_code ec;
    stream_.lowest_layer().set_option(tcp::no_delay(true), ec);
    auto self = shared_from_this();
    stream_.async_handshake(ssl::stream_base::server, [this, self](boost::system::error_code ec) {
      if (!ec) Read();
    });
  }

 private:
  void Read() {
    auto self = shared_from_this();
    stream_.async_read_some(boost::asio::buffer(data_), [this, self](boost::system::error_code ec, size_t n) {
      if (!ec) Write(n);
    });
  }

  void Write(size_t n) {
    auto self = shared_from_this();
    boost::asio::async_write(stream_, boost::asio::buffer(data_.data(), n),
                             [this, self](boost::system::error_code ec, size_t) {
                               if (!ec) Read();
                             });
  }

  ssl::stream<tcp::socket> stream_;
  std::vector<char> data_;
};

class Server {
 public:
  Server(boost::asio::io_context& io, ssl::context& context, unsigned short port) : acceptor_(io), context_(context) {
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
      if (!ec) std::make_shared<Session>(std::move(socket), context_)->Start();
      Accept();
    });
  }

  tcp::acceptor acceptor_;
  ssl::context& context_;
};

}  // namespace

int main(int argc, char** argv) {
  // A server runs until tls_compare.sh stops it; the limit ends one left behind.
  tw::bench::LimitRunTime("bench_tls_asio_server", 600);
  int threads = 4, port = 0;
  std::string cert, key;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--threads") threads = std::atoi(argv[i + 1]);
    if (k == "--port") port = std::atoi(argv[i + 1]);
    if (k == "--buffer") g_bufferSize = static_cast<size_t>(std::atoi(argv[i + 1]));
    if (k == "--cert") cert = argv[i + 1];
    if (k == "--key") key = argv[i + 1];
  }
  if (cert.empty() || key.empty()) {
    std::fprintf(stderr, "usage: %s --cert CERT.pem --key KEY.pem [--threads N] [--port P]\n", argv[0]);
    return 2;
  }
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  if (threads < 1) threads = 1;
  ssl::context context(ssl::context::tls_server);
  try {
    context.use_certificate_chain_file(cert);
    context.use_private_key_file(key, ssl::context::pem);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  // One single-threaded io_context per thread: no locking inside Asio's reactor.
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  std::vector<std::unique_ptr<Server>> servers;
  for (int t = 0; t < threads; ++t) {
    contexts.push_back(std::make_unique<boost::asio::io_context>(1));
    servers.push_back(std::make_unique<Server>(*contexts.back(), context, static_cast<unsigned short>(port)));
    if (t == 0) port = servers[0]->Port();
  }
  std::printf("%d\n", port);
  std::fflush(stdout);
  std::vector<std::thread> loops;
  for (auto& io : contexts) loops.emplace_back([&io] { io->run(); });
  for (auto& t : loops) t.join();
}
