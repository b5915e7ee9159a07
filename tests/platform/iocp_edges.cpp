// Completion-port edges: shutdowns behind queued sends, resets that stay reported, accepts at the
// descriptor limit and into closed accept sockets, the order of held and queued packets, posted
// floods that must not starve socket I/O, and a closed port's descriptors.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/net.h"

using namespace twtest;

namespace {

using Clock = std::chrono::steady_clock;

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n - 1;  // the directory's own descriptor
}

struct AcceptOp {
  OVERLAPPED ov{};
  char addrs[2 * (sizeof(sockaddr_in6) + 16)];
};
constexpr DWORD kAddrLen = sizeof(sockaddr_in) + 16;

SOCKET NewTcp() { return WSASocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED); }

int PostAccept(SOCKET l, SOCKET target, AcceptOp& op) {
  return AcceptEx(l, target, op.addrs, 0, kAddrLen, kAddrLen, nullptr, &op.ov) ? 0 : WSAGetLastError();
}

// A native socket (it needs no descriptor of the layer) whose receives give up after 5 s.
int NativeSocket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// A blocking connect from a native socket.
int NativeConnect(USHORT port) {
  int fd = NativeSocket();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// A connected pair whose `sock` is associated with `port` (key 7).
struct Conn {
  Conn() {
    ConnectedPair(&peer, &sock);
    EXPECT_TRUE(port.Associate(sock, 7));
  }
  ~Conn() {
    if (sock != INVALID_SOCKET) closesocket(sock);
    if (peer != INVALID_SOCKET) closesocket(peer);
  }
  // The peer resets the connection.
  void ResetPeer() {
    linger abortive{1, 0};
    EXPECT_EQ(setsockopt(peer, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive), 0);
    closesocket(peer);
    peer = INVALID_SOCKET;
  }
  Port port;
  SOCKET sock = INVALID_SOCKET;
  SOCKET peer = INVALID_SOCKET;
};

}  // namespace

// Windows sends the FIN after the data of the sends already posted, and completes DisconnectEx
// after them: the peer reads every byte and then a clean end of the stream.
TEST(IocpEdges, ShutdownAndDisconnectExWaitForQueuedSends) {
  enum Way { kShutdownSend, kShutdownBoth, kDisconnectEx };
  for (Way way : {kShutdownSend, kShutdownBoth, kDisconnectEx}) {
    SCOPED_TRACE(way == kShutdownSend   ? "shutdown(SD_SEND)"
                 : way == kShutdownBoth ? "shutdown(SD_BOTH)"
                                        : "DisconnectEx");
    Conn k;
    const size_t total = 16u << 20;
    std::vector<char> data(total, 'x');
    OVERLAPPED sov{}, dov{};
    WSABUF b{static_cast<ULONG>(total), data.data()};
    DWORD n = 0;
    ASSERT_EQ(WSASend(k.sock, &b, 1, &n, 0, &sov, nullptr), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    if (way == kDisconnectEx) {
      ASSERT_FALSE(DisconnectEx(k.sock, &dov, 0, 0));
      ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    } else {
      ASSERT_EQ(shutdown(k.sock, way == kShutdownSend ? SD_SEND : SD_BOTH), 0) << WSAGetLastError();
    }
    std::vector<Completion> done;
    std::thread worker([&] {
      for (size_t want = way == kDisconnectEx ? 2 : 1; done.size() < want;) {
        Completion c = Dequeue(k.port.h, 10000);
        if (!c.ov) break;
        done.push_back(c);
      }
    });
    std::vector<char> buf(1 << 16);
    size_t got = 0;
    int r;
    while ((r = recv(k.peer, buf.data(), buf.size(), 0)) > 0) got += static_cast<size_t>(r);
    EXPECT_EQ(r, 0) << WSAGetLastError();
    EXPECT_EQ(got, total);
    worker.join();
    ASSERT_GE(done.size(), 1u);
    EXPECT_EQ(done[0].ov, &sov);
    EXPECT_TRUE(done[0].ok) << done[0].error;
    EXPECT_EQ(done[0].bytes, total);
    if (way == kDisconnectEx) {
      ASSERT_EQ(done.size(), 2u);
      EXPECT_EQ(done[1].ov, &dov);
      EXPECT_TRUE(done[1].ok) << done[1].error;
    }
  }
}

TEST(IocpEdges, DisconnectExWithNothingQueuedCompletesAtOnce) {
  Conn k;
  OVERLAPPED dov{};
  ASSERT_TRUE(DisconnectEx(k.sock, &dov, 0, 0)) << WSAGetLastError();
  Completion c = Dequeue(k.port.h);
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.ov, &dov);
  char ch;
  EXPECT_EQ(recv(k.peer, &ch, 1, 0), 0);
  EXPECT_EQ(send(k.sock, "x", 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAESHUTDOWN);
  EXPECT_FALSE(DisconnectEx(k.sock, nullptr, TF_REUSE_SOCKET, 0));
  EXPECT_EQ(WSAGetLastError(), WSAEOPNOTSUPP);
}

// Once a call has met the peer's reset, 0 bytes never follow: every later call reports it.
TEST(IocpEdges, ResetIsReportedToEveryLaterCall) {
  Conn k;
  k.ResetPeer();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int first = 0;
  for (int i = 0; i < 100 && first == 0; ++i)
    if (send(k.sock, "x", 1, 0) == SOCKET_ERROR) first = WSAGetLastError();
  ASSERT_EQ(first, WSAECONNRESET);
  char buf[8];
  EXPECT_EQ(recv(k.sock, buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  EXPECT_EQ(send(k.sock, "x", 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  OVERLAPPED rov{};
  WSABUF b{sizeof buf, buf};
  DWORD n = 0, flags = 0;
  EXPECT_EQ(WSARecv(k.sock, &b, 1, &n, &flags, &rov, nullptr), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

// Closing the accept socket of a pending AcceptEx: that operation ends with 995 and the client
// goes to the next AcceptEx, instead of being accepted and dropped.
TEST(IocpAccept, ClosedAcceptSocketEndsItsOperationAndTheClientGoesToTheNext) {
  Port port;
  SOCKET l = Listen();
  ASSERT_TRUE(port.Associate(l, 1));
  SOCKET gone = NewTcp(), live = NewTcp();
  AcceptOp a1, a2;
  ASSERT_EQ(PostAccept(l, gone, a1), WSA_IO_PENDING);
  ASSERT_EQ(PostAccept(l, live, a2), WSA_IO_PENDING);
  closesocket(gone);
  int c = NativeConnect(PortOf(l));
  Completion first = Dequeue(port.h);
  EXPECT_EQ(first.ov, &a1.ov);
  EXPECT_FALSE(first.ok);
  EXPECT_EQ(first.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  Completion second = Dequeue(port.h);
  EXPECT_EQ(second.ov, &a2.ov);
  EXPECT_TRUE(second.ok) << second.error;
  ASSERT_EQ(send(live, "hi", 2, 0), 2);
  char buf[2];
  EXPECT_EQ(::recv(c, buf, 2, MSG_WAITALL), 2);
  ::close(c);
  closesocket(live);
  closesocket(l);
}

// With the descriptor table full and four AcceptEx pending, one client is accepted (its socket
// exists already, as on Windows) and the other three stay pending.
TEST(IocpAccept, AcceptAtTheDescriptorLimitCompletesOneAndLeavesTheOthersPending) {
  Port port;
  SOCKET l = Listen();
  ASSERT_TRUE(port.Associate(l, 1));
  SOCKET targets[4];
  AcceptOp ops[4];
  for (int i = 0; i < 4; ++i) {
    targets[i] = NewTcp();
    ASSERT_EQ(PostAccept(l, targets[i], ops[i]), WSA_IO_PENDING);
  }
  int client = NativeSocket();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(client + 32);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  // A plain accept needs a descriptor of its own and cannot have one.
  SOCKET extra = WSASocket(AF_INET, SOCK_STREAM, 0, nullptr, 0, 0);
  EXPECT_EQ(extra, INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEMFILE);

  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(PortOf(l));
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  Completion c = Dequeue(port.h);
  EXPECT_TRUE(c.ok) << c.error;
  Completion more = Dequeue(port.h, 200);
  EXPECT_EQ(more.ov, nullptr) << "another AcceptEx completed, with " << more.error;
  int pending = 0;
  for (AcceptOp& op : ops) pending += !HasOverlappedIoCompleted(&op.ov);
  EXPECT_EQ(pending, 3);

  for (int fd : filler) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  // The accepted connection works, and the next client is accepted too.
  for (int i = 0; i < 4; ++i) {
    if (c.ov == &ops[i].ov) {
      EXPECT_EQ(send(targets[i], "ok", 2, 0), 2);
    }
  }
  char buf[2];
  EXPECT_EQ(::recv(client, buf, 2, MSG_WAITALL), 2);
  int next = NativeConnect(PortOf(l));
  EXPECT_TRUE(Dequeue(port.h).ok);
  ::close(next);
  ::close(client);
  for (SOCKET t : targets) closesocket(t);
  closesocket(l);
}

// At the descriptor limit, threads that create and close sockets all the time take the descriptor
// the accept gives up for a moment. Each client must still be accepted without another connection
// or post to set it going: the next close hands its descriptor back for accepts and tries the
// stalled ones again. (An accept that met the limit completes with WSAEMFILE, as on Windows.)
TEST(IocpAccept, AtTheDescriptorLimitSocketsOfOtherThreadsDoNotStallAccepts) {
  Port port;
  SOCKET l = Listen(AF_INET, 64);
  ASSERT_TRUE(port.Associate(l, 1));
  // The window is short: clients come one after another until the other threads have taken it a
  // few times.
  constexpr int kClients = 300;
  constexpr int kOps = 2 * kClients;
  std::vector<SOCKET> targets(kOps);
  std::vector<AcceptOp> ops(kOps);
  for (int i = 0; i < kOps; ++i) {
    targets[i] = NewTcp();
    ASSERT_EQ(PostAccept(l, targets[i], ops[i]), WSA_IO_PENDING);
  }
  std::vector<int> clients(kClients);
  for (int& c : clients) c = NativeSocket();
  // The threads start before the limit is lowered: the sanitizer run-times need descriptors of their
  // own to start (and end) one.
  std::atomic<bool> go{false}, stop{false};
  std::atomic<int> taken{0}, started{0};
  auto grab = [&] {
    started.fetch_add(1);
    while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    while (!stop.load()) {
      SOCKET s = NewTcp();
      if (s == INVALID_SOCKET) continue;
      taken.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      closesocket(s);
    }
  };
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(clients.back() + 8);
  std::thread grabbers[2] = {std::thread(grab), std::thread(grab)};
  while (started.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool lowered = setrlimit(RLIMIT_NOFILE, &low) == 0;
  EXPECT_TRUE(lowered);
  std::vector<int> filler;
  for (int fd; lowered && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  go.store(true);

  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(PortOf(l));
  int accepted = 0, atLimit = 0, other = 0, tried = 0;
  for (int i = 0; lowered && i < kClients && atLimit < 4; ++i) {
    ++tried;
    if (::connect(clients[i], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ADD_FAILURE() << "connect: " << errno;
      break;
    }
    // The completions of this client's accept: WSAEMFILE ones first, perhaps, then the accept.
    for (;;) {
      Completion c = Dequeue(port.h, 5000);
      if (!c.ov) break;
      if (c.ok) {
        ++accepted;
        break;
      }
      ++(c.error == static_cast<DWORD>(WSAEMFILE) ? atLimit : other);
    }
    if (accepted != i + 1) break;
  }
  // Descriptors come back before the threads end (their ends need some, as their starts did).
  for (int fd : filler) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  stop.store(true);
  for (std::thread& t : grabbers) t.join();
  EXPECT_EQ(accepted, tried) << "a client waited for the next connection; " << atLimit
                             << " accepts met the limit, the other threads took " << taken.load() << " descriptors";
  EXPECT_EQ(other, 0);
  // Every accepted connection works.
  int working = 0;
  for (int i = 0; i < kOps; ++i)
    if (HasOverlappedIoCompleted(&ops[i].ov) && ops[i].ov.Internal == 0 && send(targets[i], "k", 1, 0) == 1) ++working;
  EXPECT_EQ(working, accepted);
  for (int c : clients) ::close(c);
  for (SOCKET t : targets) closesocket(t);
  closesocket(l);
}

// Posting order holds across the completions a thread keeps for itself and the port's queue, and
// one GetQueuedCompletionStatusEx call takes from both.
TEST(IocpEdges, HeldAndQueuedCompletionsKeepPostingOrder) {
  Conn k;
  EXPECT_FALSE(Dequeue(k.port.h, 0).ok);  // this thread now waits on the port as a worker
  ASSERT_TRUE(PostQueuedCompletionStatus(k.port.h, 1, 100, nullptr));
  OVERLAPPED s1{}, s2{}, s3{};
  WSABUF b{1, const_cast<char*>("a")};
  DWORD n = 0;
  ASSERT_EQ(WSASend(k.sock, &b, 1, &n, 0, &s1, nullptr), 0);  // finishes inside the call
  Completion c = Dequeue(k.port.h);
  EXPECT_EQ(c.key, 100u) << "the posted packet came first";
  c = Dequeue(k.port.h);
  EXPECT_EQ(c.ov, &s1);

  // Two completions held by this thread, then a posted packet: one call returns all three.
  ASSERT_EQ(WSASend(k.sock, &b, 1, &n, 0, &s2, nullptr), 0);
  ASSERT_EQ(WSASend(k.sock, &b, 1, &n, 0, &s3, nullptr), 0);
  ASSERT_TRUE(PostQueuedCompletionStatus(k.port.h, 1, 200, nullptr));
  OVERLAPPED_ENTRY e[8]{};
  ULONG got = 0;
  ASSERT_TRUE(GetQueuedCompletionStatusEx(k.port.h, e, 8, &got, 1000, FALSE));
  ASSERT_EQ(got, 3u);
  EXPECT_EQ(e[0].lpOverlapped, &s2);
  EXPECT_EQ(e[0].dwNumberOfBytesTransferred, 1u);
  EXPECT_EQ(e[0].lpCompletionKey, 7u);
  EXPECT_EQ(e[1].lpOverlapped, &s3);
  EXPECT_EQ(e[2].lpCompletionKey, 200u);
  EXPECT_EQ(e[2].lpOverlapped, nullptr);
  // A failed operation's entry carries its Winsock code.
  char buf[3];
  ASSERT_TRUE(RecvAll(k.peer, buf, 3));
  OVERLAPPED rov{};
  WSABUF rb{sizeof buf, buf};
  DWORD flags = 0;
  ASSERT_EQ(WSARecv(k.sock, &rb, 1, &n, &flags, &rov, nullptr), SOCKET_ERROR);
  ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
  k.ResetPeer();
  ASSERT_TRUE(GetQueuedCompletionStatusEx(k.port.h, e, 8, &got, 5000, FALSE));
  ASSERT_EQ(got, 1u);
  EXPECT_EQ(e[0].lpOverlapped, &rov);
  EXPECT_EQ(e[0].Internal, static_cast<ULONG_PTR>(WSAECONNRESET));
  EXPECT_FALSE(GetQueuedCompletionStatusEx(k.port.h, e, 8, &got, 0, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(got, 0u);
}

// Workers that always find posted packets still harvest socket readiness: an established
// connection receives and a new client is accepted while the posted packets never run out.
TEST(IocpEdges, PostedFloodDoesNotStarveSocketCompletions) {
  Conn k;
  SOCKET l = Listen();
  ASSERT_TRUE(k.port.Associate(l, 9));
  SOCKET target = NewTcp();
  AcceptOp aop;
  ASSERT_EQ(PostAccept(l, target, aop), WSA_IO_PENDING);
  char buf[16];
  OVERLAPPED rov{};
  WSABUF rb{sizeof buf, buf};
  DWORD n = 0, flags = 0;
  ASSERT_EQ(WSARecv(k.sock, &rb, 1, &n, &flags, &rov, nullptr), SOCKET_ERROR);
  ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(PostQueuedCompletionStatus(k.port.h, 0, 1, nullptr));

  std::atomic<bool> received{false}, accepted{false}, stop{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < 2; ++w)
    workers.emplace_back([&] {
      for (;;) {
        Completion c = Dequeue(k.port.h, 1000);
        if (!c.ov) {
          if (c.key == 1 && !stop) PostQueuedCompletionStatus(k.port.h, 0, 1, nullptr);  // the flood goes on
          if (c.error == static_cast<DWORD>(WAIT_TIMEOUT) && stop) return;
          continue;
        }
        if (c.ov == &rov) received = true;
        if (c.ov == &aop.ov) accepted = true;
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(send(k.peer, "ping", 4, 0), 4);
  int client = NativeConnect(PortOf(l));
  for (auto until = Clock::now() + std::chrono::seconds(20); Clock::now() < until && !(received && accepted);)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Seen while the flood went on (once it stops, the workers reach the sockets anyway).
  EXPECT_TRUE(received);
  EXPECT_TRUE(accepted);
  stop = true;
  for (auto& t : workers) t.join();
  ::close(client);
  closesocket(target);
  closesocket(l);
}

// A closed port releases its epoll and eventfd descriptors although threads that used it are
// still alive (and still hold the object in their caches).
TEST(IocpPort, ClosedPortReleasesItsDescriptorsOnEveryThread) {
  const int before = OpenDescriptors();
  HANDLE h = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(OpenDescriptors(), before + 2);
  std::atomic<bool> used{false}, release{false};
  std::thread user([&] {
    PostQueuedCompletionStatus(h, 1, 1, nullptr);
    EXPECT_TRUE(Dequeue(h, 1000).ok);
    EXPECT_FALSE(Dequeue(h, 0).ok);
    used = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(PostQueuedCompletionStatus(h, 1, 1, nullptr));
  });
  while (!used) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(PostQueuedCompletionStatus(h, 1, 1, nullptr));
  EXPECT_TRUE(Dequeue(h, 1000).ok);
  ASSERT_TRUE(CloseHandle(h));
  EXPECT_EQ(OpenDescriptors(), before);
  release = true;
  user.join();
  EXPECT_EQ(OpenDescriptors(), before);
}

// A socket still associated with a closed port keeps the port's descriptors until it is closed.
TEST(IocpPort, AssociatedSocketKeepsAClosedPortUsableUntilItCloses) {
  SOCKET peer, sock;
  ConnectedPair(&peer, &sock);
  const int before = OpenDescriptors();
  HANDLE h = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  ASSERT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(sock), h, 1, 0), h);
  char buf[4];
  OVERLAPPED rov{};
  WSABUF rb{sizeof buf, buf};
  DWORD n = 0, flags = 0;
  ASSERT_EQ(WSARecv(sock, &rb, 1, &n, &flags, &rov, nullptr), SOCKET_ERROR);
  ASSERT_TRUE(CloseHandle(h));
  EXPECT_EQ(OpenDescriptors(), before + 2);
  ASSERT_EQ(send(peer, "late", 4, 0), 4);  // its readiness reaches nobody, and harms nothing
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  closesocket(sock);
  EXPECT_EQ(OpenDescriptors(), before - 1);  // the port's two went with the socket's own
  closesocket(peer);
}
