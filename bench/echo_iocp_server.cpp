// Echo server written directly on the platform layer's completion port: a few workers, AcceptEx,
// WSARecv and WSASend, as the library's servers use them. Prints the port, then serves until
// killed.
//   bench_echo_iocp_server [--threads 4] [--port 0] [--accepts 256]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/Iocp.h"
#include "platform/Kernel.h"
#include "platform/LastError.h"
#include "platform/Winsock.h"

#include "BenchLimit.h"

namespace {

// Echoes TCP data through one completion port shared by all workers. main associates the listener
// with key 0 and posts a stock of accepts; a worker that gets an accept makes a Conn, associates
// its socket with the Conn pointer as key and posts the first receive. From then on each completed
// receive posts a send from the same buffer, and each completed send posts the next receive. A
// Conn is freed when it is closing and its count of pending operations reaches zero.
constexpr size_t kBufferSize = 16384;
// AcceptEx needs 16 bytes beyond the address size for each of the two addresses it stores.
constexpr DWORD kAddrLen = sizeof(sockaddr_in) + 16;

struct Conn {
  SOCKET s = INVALID_SOCKET;
  OVERLAPPED rov{};
  OVERLAPPED sov{};
  int pending = 0;  // operations posted and not completed; one at a time per connection
  bool closing = false;
  char buf[kBufferSize];
};

// Carries one outstanding accept and is reused for the next, so main's allocations last as long as
// the process. The structure must stay in place while the accept is pending.
struct AcceptOp {
  OVERLAPPED ov{};  // first, so the OVERLAPPED pointer is the operation
  SOCKET s = INVALID_SOCKET;
  char addrs[2 * kAddrLen];
};

HANDLE g_port = nullptr;
SOCKET g_listen = INVALID_SOCKET;
LPFN_ACCEPTEX g_acceptEx = nullptr;
std::vector<AcceptOp*> g_accepts;

// Each accept needs a new socket, since the previous one now belongs to a connection or was
// closed. The receive length of 0 makes the accept complete on connection, without waiting for
// first data.
void PostAccept(AcceptOp* op) {
  op->ov = OVERLAPPED{};
  op->s = WSASocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  if (!g_acceptEx(g_listen, op->s, op->addrs, 0, kAddrLen, kAddrLen, nullptr, &op->ov) &&
      WSAGetLastError() != WSA_IO_PENDING) {
    std::fprintf(stderr, "AcceptEx failed: %d\n", WSAGetLastError());
    std::exit(1);
  }
}

// Drops one count. Closing alone does not free the Conn, because an outstanding operation still
// uses its OVERLAPPED and buffer.
void Release(Conn* c) {
  if (--c->pending == 0 && c->closing) delete c;
}

// The flag keeps the socket from being closed twice when several paths report the end of a
// connection.
void Close(Conn* c) {
  if (!c->closing) {
    c->closing = true;
    closesocket(c->s);
  }
}

void PostRecv(Conn* c) {
  WSABUF b{kBufferSize, c->buf};
  DWORD bytes = 0, flags = 0;
  c->rov = OVERLAPPED{};
  // Counted before the call, as the completion may arrive before WSARecv returns. An immediate
  // success also arrives through the port; only a real failure yields no completion, so that path
  // takes the count back.
  ++c->pending;
  if (WSARecv(c->s, &b, 1, &bytes, &flags, &c->rov, nullptr) != 0 && WSAGetLastError() != WSA_IO_PENDING) {
    --c->pending;
    Close(c);
  }
}

// Sends from the buffer the receive filled. No receive is posted meanwhile, so the bytes stay
// unchanged until the send completes.
void PostSend(Conn* c, DWORD len) {
  WSABUF b{len, c->buf};
  DWORD bytes = 0;
  c->sov = OVERLAPPED{};
  ++c->pending;
  if (WSASend(c->s, &b, 1, &bytes, 0, &c->sov, nullptr) != 0 && WSAGetLastError() != WSA_IO_PENDING) {
    --c->pending;
    Close(c);
  }
}

void Worker() {
  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* ov = nullptr;
    BOOL ok = GetQueuedCompletionStatus(g_port, &bytes, &key, &ov, INFINITE);
    // A null OVERLAPPED means no completion was dequeued, so the worker ends. A failed operation
    // still brings its pointer and is handled below.
    if (!ov) return;
    if (key == 0) {  // the listener's accepts
      AcceptOp* op = reinterpret_cast<AcceptOp*>(ov);
      if (ok) {
        Conn* c = new Conn;
        c->s = op->s;
        int one = 1;
        setsockopt(c->s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        CreateIoCompletionPort(reinterpret_cast<HANDLE>(c->s), g_port, reinterpret_cast<ULONG_PTR>(c), 0);
        // If the first receive fails at once, the count goes 1, 2, 1, and Release then brings it
        // to 0 and deletes the closing Conn.
        ++c->pending;  // held while the first receive is posted
        PostRecv(c);
        Release(c);
      } else {
        closesocket(op->s);
      }
      // Reposted after success and failure alike, which keeps the number of waiting accepts
      // constant.
      PostAccept(op);
      continue;
    }
    Conn* c = reinterpret_cast<Conn*>(key);
    // Zero bytes on a receive mean the peer has finished sending.
    if (!ok || bytes == 0) {
      Close(c);
    } else if (ov == &c->rov) {
      if (!c->closing) PostSend(c, bytes);
    } else if (!c->closing) {
      PostRecv(c);
    }
    Release(c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A server runs until echo_compare.sh stops it; the limit ends one left behind.
  tw::bench::LimitRunTime("bench_echo_iocp_server", 600);
  int threads = 4, port = 0, accepts = 256;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--threads") threads = std::atoi(argv[i + 1]);
    if (k == "--port") port = std::atoi(argv[i + 1]);
    if (k == "--accepts") accepts = std::atoi(argv[i + 1]);
  }
  g_port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  g_listen = WSASocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(g_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(g_listen, 4096) != 0) {
    std::fprintf(stderr, "listen failed: %d\n", WSAGetLastError());
    return 1;
  }
  int one = 1;
  setsockopt(g_listen, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  GUID id = WSAID_ACCEPTEX;
  DWORD n = 0;
  WSAIoctl(g_listen, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &g_acceptEx, sizeof g_acceptEx, &n, nullptr,
           nullptr);
  // Must precede the first PostAccept, or accept completions would not reach the port. The
  // extension function has to be loaded by then too.
  CreateIoCompletionPort(reinterpret_cast<HANDLE>(g_listen), g_port, 0, 0);
  int len = sizeof a;
  getsockname(g_listen, reinterpret_cast<sockaddr*>(&a), &len);
  for (int i = 0; i < accepts; ++i) {
    g_accepts.push_back(new AcceptOp);
    PostAccept(g_accepts.back());
  }
  std::printf("%d\n", ntohs(a.sin_port));
  std::fflush(stdout);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) workers.emplace_back(Worker);
  for (auto& t : workers) t.join();
}
