// Completion ports over epoll, and the overlapped socket operations that complete through them.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <sched.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/Iocp.h"
#include "platform/KernelObject.h"
#include "platform/LastError.h"
#include "platform/SocketTable.h"

namespace tw::platform::net {

struct Packet {
  ULONG_PTR key;
  OVERLAPPED* ov;
  DWORD bytes;
  DWORD status;  // Winsock code of the operation (0 for posted packets)
};

namespace {
constexpr int kMaxEvents = 4;
// A thread that keeps taking packets from the port's queue without waiting looks at the epoll set
// (without blocking) when no worker has looked for a while: a steady stream of posted packets
// would otherwise keep every worker from ever seeing socket readiness. It checks every
// kHarvestEvery packets and polls only when no worker waits in the epoll set and none has polled
// for kHarvestAfter, taking as many sockets as a wait does. The completions a thread holds for
// itself are not counted: they come from readiness it has just seen or from its own calls.
// Polling more often or for more sockets makes one thread run the I/O of many connections at
// once while the others find nothing queued, and reads start before a message is all there.
constexpr int kHarvestEvery = 16;
constexpr auto kHarvestAfter = std::chrono::milliseconds(1);
// The longest an idle worker sleeps in the epoll set before it looks at the port's queue again.
// A posted packet wakes one idle worker through the port's eventfd, but a wake-up is not a sure
// thing: the kernel was seen to leave every worker asleep with the eventfd's event pending and
// packets queued (they ran only once the waits were interrupted), and a zero-time poll of a busy
// thread can take the event meant for an idle one. The bound makes such a packet wait at most this
// long instead of until the next wake-up, which may never come (a stop waiting for its own posted
// commands then never returns).
constexpr int kIdleRecheckMs = 100;
// Wake-ups of ports that are dropped on purpose: tests make a lost wake-up happen with it.
std::atomic<int> g_wakesToDrop{0};

// A short test-and-test-and-set lock for the packet queue: its sections are a few instructions,
// and a contended std::mutex would put the workers to sleep in the kernel.
class SpinLock {
 public:
  void lock() {
    for (int spins = 0; m_flag.exchange(true, std::memory_order_acquire); ++spins) {
      while (m_flag.load(std::memory_order_relaxed)) {
        if (spins < 64)
          __builtin_ia32_pause();
        else
          sched_yield();
      }
    }
  }
  void unlock() { m_flag.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> m_flag{false};
};
constexpr uint64_t kWakeTag = 0;  // epoll data of the port's eventfd; sockets carry their SOCKET
using Clock = std::chrono::steady_clock;
}  // namespace

// The completions a thread holds for its next dequeues: the rest of the batch its last epoll
// wait produced, and those of the calls it made itself. Taking them wakes no other thread. A
// worker that goes idle takes over every packet other threads hold, so none waits on a thread
// that is busy elsewhere (a long listener callback, an application thread that never dequeues
// again); they go to the port's queue when the thread turns to another port or ends.
struct HeldPackets {
  SpinLock lock;
  std::shared_ptr<CompletionPort> port;
  std::deque<Packet> items;
  void Bind(const std::shared_ptr<CompletionPort>& p);
  // Moves every item out, under the lock.
  void TakeAll(std::vector<Packet>& out);
  // Takes the oldest item; false when there is none.
  bool TakeOne(Packet& out);
  ~HeldPackets() { Bind(nullptr); }
};

class CompletionPort final : public KernelObject {
 public:
  CompletionPort() {
    m_epfd = ::epoll_create1(EPOLL_CLOEXEC);
    m_evfd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_epfd >= 0 && m_evfd >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLET;
      ev.data.u64 = kWakeTag;
      ::epoll_ctl(m_epfd, EPOLL_CTL_ADD, m_evfd, &ev);
    }
  }
  ~CompletionPort() override {
    if (m_fdUsers.load() > 0) CloseFds();
  }

  bool Valid() const { return m_epfd >= 0 && m_evfd >= 0; }
  // Valid while the caller holds a use of the descriptors (an associated socket holds one).
  int EpollFd() const { return m_epfd; }
  bool Closed() const { return m_closed.load(std::memory_order_acquire); }

  void OnLastHandleClosed() override {
    m_closed.store(true, std::memory_order_release);
    // Level-triggered from now on, so every waiter wakes and leaves.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    ::epoll_ctl(m_epfd, EPOLL_CTL_MOD, m_evfd, &ev);
    Wake();
    ReleaseFds();  // the handle's use
  }

  // The descriptors have users: the handle, every associated socket and every thread inside a
  // wait or a poll of the epoll set. The last one to leave closes them, so a closed port keeps no
  // descriptor open for the threads that used it last (they may still hold the object).
  bool AcquireFds() {
    int n = m_fdUsers.load(std::memory_order_relaxed);
    do {
      if (n <= 0) return false;
    } while (!m_fdUsers.compare_exchange_weak(n, n + 1, std::memory_order_acquire, std::memory_order_relaxed));
    return true;
  }
  void ReleaseFds() {
    if (m_fdUsers.fetch_sub(1, std::memory_order_acq_rel) == 1) CloseFds();
  }

  // Queues a packet. A worker of this port that queues the completion of its own call takes it
  // on its next dequeue, so it wakes nobody; anyone else wakes one idle worker.
  void Push(const Packet& p, bool fromCall);
  void PushMany(const Packet* p, size_t n);
  // 1 with a packet, 0 on time-out, -1 when the port was closed.
  int Dequeue(Packet& out, DWORD ms);
  // After a first packet of Dequeue: the next one the thread holds or the queue has, without
  // waiting; false when there is none.
  bool TakeMore(Packet& out);
  bool TryPop(Packet& out);

  void AddHolder(HeldPackets* h) {
    std::lock_guard<std::mutex> lk(m_holdersMu);
    m_holders.push_back(h);
  }
  void RemoveHolder(HeldPackets* h) {
    std::lock_guard<std::mutex> lk(m_holdersMu);
    for (size_t i = 0; i < m_holders.size(); ++i)
      if (m_holders[i] == h) {
        m_holders[i] = m_holders.back();
        m_holders.pop_back();
        break;
      }
  }
  // Keeps packets on the calling thread, which is bound to this port; they go to the queue at
  // once when a worker is idle.
  void Hold(const Packet* p, size_t n);
  // Moves the packets every thread holds to the queue.
  void CollectHeld();
  // Puts packets that threads held back at the head of the queue: they are older than every
  // queued packet.
  void Requeue(const Packet* p, size_t n);
  std::atomic<long>& HeldCount() { return m_held; }

 private:
  void Wake() {
    if (g_wakesToDrop.load(std::memory_order_relaxed) > 0 && g_wakesToDrop.fetch_sub(1) > 0) return;
    if (!AcquireFds()) return;
    uint64_t one = 1;
    ssize_t r = ::write(m_evfd, &one, sizeof one);
    (void)r;
    ReleaseFds();
  }
  // A wake-up taken by a thread that does not go on to the queue now: another idle worker gets it
  // while packets are queued.
  void PassWakeOn() {
    if (m_queued.load(std::memory_order_relaxed) > 0 && m_idle.load() > 0) Wake();
  }
  void CloseFds() {
    if (m_epfd >= 0) ::close(m_epfd);
    if (m_evfd >= 0) ::close(m_evfd);
  }
  void HandleSocketEvent(SOCKET s, uint32_t events, std::vector<Packet>& out);
  // Counts a packet the thread takes from the queue without waiting; now and then it runs the
  // sockets that are ready now (see kHarvestEvery).
  void CountTaken();
  // A zero-timeout poll of the epoll set; its completions join the others in order.
  void Harvest();

  int m_epfd = -1;
  int m_evfd = -1;
  SpinLock m_qlock;
  std::deque<Packet> m_queue;       // guarded by m_qlock
  std::atomic<size_t> m_queued{0};  // m_queue's size, written under m_qlock
  std::atomic<int> m_fdUsers{1};    // the handle's use, then see AcquireFds
  std::atomic<int> m_idle{0};
  std::atomic<int64_t> m_lastPoll{0};  // steady-clock time of the last epoll wait or poll
  std::atomic<bool> m_closed{false};
  std::mutex m_holdersMu;
  std::vector<HeldPackets*> m_holders;
  std::atomic<long> m_held{0};  // packets in the holders' lists
};

namespace {

thread_local HeldPackets t_held;
thread_local int t_takenSinceWait = 0;  // packets this thread took since it last polled the epoll set
// The last port each thread used: workers call GetQueuedCompletionStatus on one port all the
// time, and the handle table is shared by every thread. Handles are never reused, so the handle
// identifies the port; a closed port is looked up again (and fails).
thread_local HANDLE t_cachedHandle = nullptr;
thread_local std::shared_ptr<CompletionPort> t_cachedPort;

CompletionPort* FindPort(HANDLE h) {
  if (h && h == t_cachedHandle && !t_cachedPort->Closed()) return t_cachedPort.get();
  auto p = LookupHandleAs<CompletionPort>(h);
  if (!p) return nullptr;
  t_cachedHandle = h;
  t_cachedPort = std::move(p);
  return t_cachedPort.get();
}

int Fail(int code) {
  WSASetLastError(code);
  return SOCKET_ERROR;
}

void Complete(Slot& slot, PendingOp& op, DWORD status, DWORD bytes, std::vector<Packet>& out) {
  op.ov->Internal = status;
  op.ov->InternalHigh = bytes;
  out.push_back({slot.key, op.ov, bytes, status});
}

// Results of one attempt at an operation.
constexpr int kWouldBlock = -1;

size_t FillIov(PendingOp& op, iovec* iov, size_t skip) {
  WSABUF* b = op.Buffers();
  size_t n = 0;
  for (DWORD i = 0; i < op.count && n < 64; ++i) {
    if (skip >= b[i].len) {
      skip -= b[i].len;
      continue;
    }
    iov[n++] = {b[i].buf + skip, b[i].len - skip};
    skip = 0;
  }
  return n;
}

// One receive into the operation's buffers, its address area filled: the byte count (and
// *truncated), or -1 with errno set. It reads nothing of the slot, so a datagram receive can run
// it without the lock.
ssize_t RecvCall(int fd, int type, bool reportConnReset, PendingOp& op, bool* truncated) {
  iovec iov[64];
  size_t n = FillIov(op, iov, 0);
  for (;;) {
    sockaddr_storage peer;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    if (op.from) {
      msg.msg_name = &peer;
      msg.msg_namelen = sizeof peer;
    }
    // One buffer on a stream: the plain call costs less than the message form.
    ssize_t r = (n == 1 && !op.from && type == SOCK_STREAM) ? ::recv(fd, iov[0].iov_base, iov[0].iov_len, MSG_DONTWAIT)
                                                            : ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (r >= 0) {
      if (op.from && op.fromLen) {
        int len = static_cast<int>(msg.msg_namelen);
        if (*op.fromLen >= len) {
          std::memcpy(op.from, &peer, len);
          *op.fromLen = len;
        }
      }
      *truncated = (msg.msg_flags & MSG_TRUNC) != 0;
      return r;
    }
    if (errno == EINTR) continue;
    if (errno == ECONNREFUSED && type == SOCK_DGRAM && !reportConnReset) continue;
    return -1;
  }
}

// One send of the operation's bytes from op.done on: the count written, or -1 with errno set.
// Like RecvCall it reads nothing of the slot.
ssize_t SendCall(int fd, int type, bool reportConnReset, PendingOp& op) {
  iovec iov[64];
  size_t n = FillIov(op, iov, op.done);
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = n;
  if (op.toLen > 0) {
    msg.msg_name = &op.to;
    msg.msg_namelen = static_cast<socklen_t>(op.toLen);
  }
  for (;;) {
    ssize_t r = (n == 1 && op.toLen == 0) ? ::send(fd, iov[0].iov_base, iov[0].iov_len, MSG_NOSIGNAL | MSG_DONTWAIT)
                                          : ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    if (errno == ECONNREFUSED && type == SOCK_DGRAM && !reportConnReset) continue;
    return -1;
  }
}

// A receive attempt: 0 or a Winsock code with *bytes set, or kWouldBlock.
int TryRecv(Slot& slot, PendingOp& op, DWORD* bytes) {
  *bytes = 0;
  if (int refused = StreamRefusal(slot, false)) return refused;
  if (op.total == 0 && slot.type == SOCK_STREAM) {
    // A zero-byte receive completes when data (or the end of the stream) is there.
    char probe;
    ssize_t r = ::recv(slot.fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r >= 0) return 0;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      slot.mayRead = false;
      return kWouldBlock;
    }
    return SocketError(slot, errno);
  }
  bool truncated = false;
  ssize_t r = RecvCall(slot.fd, slot.type, slot.reportConnReset, op, &truncated);
  if (r < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      slot.mayRead = false;
      return kWouldBlock;
    }
    return SocketError(slot, errno);
  }
  *bytes = static_cast<DWORD>(r);
  if (slot.type == SOCK_STREAM) {
    // A short read took everything there was; the next arrival brings a new edge. Once the peer
    // has hung up no edge follows, so the next receive must try the socket (it reads the end of
    // the stream).
    if (r == 0)
      slot.readEof = true;
    else if (static_cast<size_t>(r) < op.total && !slot.peerHup)
      slot.mayRead = false;
  }
  return truncated ? WSAEMSGSIZE : 0;
}

// A send attempt; a stream send goes on until every byte is written or the socket is full.
int TrySend(Slot& slot, PendingOp& op, DWORD* bytes) {
  // Sends queued before the socket's own shutdown are still written; a reset ends them all.
  if (slot.type == SOCK_STREAM && slot.resetCode) {
    *bytes = static_cast<DWORD>(op.done);
    return slot.resetCode;
  }
  for (;;) {
    ssize_t r = SendCall(slot.fd, slot.type, slot.reportConnReset, op);
    if (r >= 0) {
      op.done += static_cast<size_t>(r);
      if (slot.type != SOCK_STREAM || op.done >= op.total) {
        *bytes = static_cast<DWORD>(slot.type == SOCK_STREAM ? op.done : static_cast<size_t>(r));
        return 0;
      }
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      slot.mayWrite = false;
      return kWouldBlock;
    }
    *bytes = static_cast<DWORD>(op.done);
    return SocketError(slot, errno);
  }
}

// A datagram send or receive attempt made without the slot's lock: a datagram is whole and
// independent of the others, so the calls of several threads on one socket run side by side.
// Called and returning with lk held; returns as TrySend and TryRecv do (kWouldBlock too when the
// socket was closed meanwhile). A readiness edge that comes while a call meets an empty or full
// socket makes it try again.
int TryDatagramUnlocked(Slot& slot, std::unique_lock<std::mutex>& lk, PendingOp& op, bool isSend, DWORD* bytes) {
  *bytes = 0;
  const int fd = slot.fd;
  const bool reportConnReset = slot.reportConnReset;
  for (;;) {
    const uint32_t edges = isSend ? slot.writeEdges : slot.readEdges;
    bool truncated = false;
    ssize_t r = CallWithoutLock(slot, lk, [&] {
      return isSend ? SendCall(fd, SOCK_DGRAM, reportConnReset, op)
                    : RecvCall(fd, SOCK_DGRAM, reportConnReset, op, &truncated);
    });
    const int err = errno;
    if (r >= 0) {
      *bytes = static_cast<DWORD>(r);
      return truncated ? WSAEMSGSIZE : 0;
    }
    if (err != EAGAIN && err != EWOULDBLOCK) return SocketError(slot, err);
    if (!slot.open) return kWouldBlock;
    if ((isSend ? slot.writeEdges : slot.readEdges) != edges) continue;
    (isSend ? slot.mayWrite : slot.mayRead) = false;
    return kWouldBlock;
  }
}

// The address areas that AcceptEx fills and GetAcceptExSockaddrs reads: a 4-byte length, then
// the address.
void StoreAcceptAddress(char* area, const sockaddr_storage& ss, socklen_t len) {
  int32_t l = static_cast<int32_t>(len);
  std::memcpy(area, &l, 4);
  std::memcpy(area + 4, &ss, len);
}

int AddrSizeOf(int family) {
  return family == AF_INET ? static_cast<int>(sizeof(sockaddr_in)) : static_cast<int>(sizeof(sockaddr_in6));
}

// The descriptor kept free for AcceptEx at the descriptor limit. The accepted connection needs a
// descriptor of its own only until it moves onto the accept socket's, so at the limit the reserve
// is given up for that moment. The descriptor the connection leaves behind then becomes the
// reserve again by dup3 from the source (a /dev/null descriptor opened at load and never closed),
// which replaces it in one step: no other thread can take a free descriptor in between. Should
// another thread take the reserve's descriptor while it is given up (between its close and the
// accept), the reserve is missing until the next socket closes: closesocket then turns the
// descriptor it frees into the reserve the same way, and tries the listeners whose accepts stalled
// for want of a descriptor again.
std::mutex g_reserveMu;
int g_reserveSource = -1;                   // opened at load, never closed
int g_reserveFd = -1;                       // guarded by g_reserveMu: -1 while given up or missing
std::atomic<bool> g_reserveMissing{false};  // g_reserveFd < 0, read without the lock

// Listeners whose accepts stopped at the descriptor limit, tried again when a socket closes.
std::mutex g_stalledMu;
std::vector<SOCKET> g_stalledListeners;  // guarded by g_stalledMu
std::atomic<int> g_stalledCount{0};      // g_stalledListeners' size, read without the lock

// The missing flag and the stalled count are stored and read in sequential order: a listener that
// marks itself stalled then looks at the reserve, and a close that gives the reserve back then looks
// at the stalled count, so one of the two sees the other and the accepts are tried again.
void SetReserveLocked(int fd) {
  g_reserveFd = fd;
  g_reserveMissing.store(fd < 0);
}

// Taken when the library loads, while descriptors are surely free.
struct ReserveAtLoad {
  ReserveAtLoad() {
    std::lock_guard<std::mutex> lk(g_reserveMu);
    g_reserveSource = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    SetReserveLocked(g_reserveSource < 0 ? -1 : ::fcntl(g_reserveSource, F_DUPFD_CLOEXEC, 0));
  }
} g_reserveAtLoad;

// A free descriptor becomes the reserve while it is missing (an AcceptEx being posted).
void EnsureReserve() {
  if (!g_reserveMissing.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lk(g_reserveMu);
  if (g_reserveFd < 0 && g_reserveSource >= 0) SetReserveLocked(::fcntl(g_reserveSource, F_DUPFD_CLOEXEC, 0));
}

// Turns an open descriptor that is no longer needed into the reserve while the reserve is
// missing; true when it did (the descriptor's old file is released as by close).
bool BecomeReserve(int fd) {
  if (!g_reserveMissing.load(std::memory_order_relaxed)) return false;
  std::lock_guard<std::mutex> lk(g_reserveMu);
  if (g_reserveFd >= 0 || g_reserveSource < 0 || ::dup3(g_reserveSource, fd, O_CLOEXEC) != fd) return false;
  SetReserveLocked(fd);
  return true;
}

void ReleaseDescriptor(int fd) {
  if (!BecomeReserve(fd)) ::close(fd);
}

void MarkStalled(SOCKET listener) {
  std::lock_guard<std::mutex> lk(g_stalledMu);
  for (SOCKET s : g_stalledListeners)
    if (s == listener) return;
  g_stalledListeners.push_back(listener);
  g_stalledCount.store(static_cast<int>(g_stalledListeners.size()));
}

// A new connection at the descriptor limit: the reserve is given up for the accept unless nothing
// waits (a poll needs no descriptor).
int AcceptDescriptor(int listenFd, sockaddr_storage* peer, socklen_t* plen) {
  int nfd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(peer), plen, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (nfd >= 0 || (errno != EMFILE && errno != ENFILE)) return nfd;
  const int limitErr = errno;
  pollfd p{listenFd, POLLIN, 0};
  if (::poll(&p, 1, 0) == 0) {
    errno = EAGAIN;
    return -1;
  }
  std::lock_guard<std::mutex> lk(g_reserveMu);
  if (g_reserveFd < 0) {
    errno = limitErr;
    return -1;
  }
  ::close(g_reserveFd);
  SetReserveLocked(-1);
  nfd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(peer), plen, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (nfd >= 0) return nfd;  // the reserve comes back when nfd is released
  int err = errno;           // nothing to accept after all, or another thread took the descriptor
  SetReserveLocked(::fcntl(g_reserveSource, F_DUPFD_CLOEXEC, 0));
  errno = err;
  return -1;
}

// The soft limit of descriptors: a descriptor at or above it (opened before the limit was
// lowered) can take no connection, since dup3 cannot move one onto it.
rlim_t DescriptorLimit() {
  rlimit rl{};
  return ::getrlimit(RLIMIT_NOFILE, &rl) == 0 ? rl.rlim_cur : RLIM_INFINITY;
}

// The accept socket of the operation was closed before a connection came for it.
constexpr int kTargetGone = -2;
// The accept socket's descriptor is beyond the descriptor limit: the operation completes with
// WSAEMFILE without taking the connection, which goes to the next operation.
constexpr int kTargetUnusable = -3;

// An accept attempt into the operation's pre-created socket: 0, a Winsock code, kWouldBlock,
// kTargetGone or kTargetUnusable (nothing was accepted then).
int TryAccept(Slot& listener, PendingOp& op) {
  std::unique_lock<std::mutex> lk;
  Slot* target = LockSocket(op.acceptSocket, lk);
  if (!target) return kTargetGone;
  if (static_cast<rlim_t>(target->fd) >= DescriptorLimit()) return kTargetUnusable;
  for (;;) {
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    int nfd = AcceptDescriptor(listener.fd, &peer, &plen);
    if (nfd < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        listener.mayRead = false;
        return kWouldBlock;
      }
      return SocketError(listener, err);
    }
    sockaddr_storage local{};
    socklen_t llen = sizeof local;
    ::getsockname(nfd, reinterpret_cast<sockaddr*>(&local), &llen);
    InheritListenerOptions(listener.fd, nfd);
    // The connection takes the pre-created socket's descriptor, so its SOCKET stays valid.
    int moved;
    do {
      moved = ::dup3(nfd, target->fd, O_CLOEXEC);
    } while (moved < 0 && (errno == EINTR || errno == EBUSY));
    int err = errno;
    ReleaseDescriptor(nfd);
    if (moved < 0) return SocketError(*target, err);
    target->type = SOCK_STREAM;
    target->family = listener.family;
    target->connected = true;
    target->listening = false;
    target->readEof = false;
    target->peerHup = false;
    target->userNonBlocking = true;
    target->lingerSeconds = listener.lingerSeconds;
    if (target->port) {
      // The old descriptor's registration went with it.
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
      ev.data.u64 = target->Handle();
      ::epoll_ctl(target->port->EpollFd(), EPOLL_CTL_ADD, target->fd, &ev);
      target->mayRead = target->mayWrite = true;
    }
    StoreAcceptAddress(op.acceptBuf, local, llen);
    StoreAcceptAddress(op.acceptBuf + op.localLen, peer, plen);
    return 0;
  }
}

// Whether a connect in progress has finished: kWouldBlock, or 0 / a Winsock code.
int TryFinishConnect(Slot& slot) {
  pollfd p{slot.fd, POLLOUT, 0};
  if (::poll(&p, 1, 0) <= 0 || p.revents == 0) return kWouldBlock;
  int soErr = 0;
  socklen_t len = sizeof soErr;
  ::getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
  if (soErr) return SocketError(slot, soErr);
  slot.connected = true;
  return 0;
}

// Accepts into the pending AcceptEx operations in posting order. An operation whose accept socket
// was closed completes with ERROR_OPERATION_ABORTED, and one whose accept socket is beyond the
// descriptor limit with WSAEMFILE, without taking a connection. A failure (the process out of
// descriptors even with the reserve) completes only the first operation; the others wait, and the
// connection stays in the backlog, for the next connection, post, or socket closed in the process.
void RunAcceptsLocked(Slot& slot, std::vector<Packet>& out) {
  // A close that gave the reserve back before this listener was marked stalled did not try it
  // again: it goes on here then, a few times at most (each time a descriptor came back meanwhile).
  int retries = 4;
  while (!slot.acceptQ.Empty() && slot.mayRead) {
    int r = TryAccept(slot, slot.acceptQ.Front());
    if (r == kWouldBlock) break;
    DWORD status = static_cast<DWORD>(r);
    if (r == kTargetGone) status = ERROR_OPERATION_ABORTED;
    if (r == kTargetUnusable) status = WSAEMFILE;
    Complete(slot, slot.acceptQ.Front(), status, 0, out);
    slot.acceptQ.PopFront();
    if (r == WSAEMFILE) {
      MarkStalled(slot.Handle());
      if (!g_reserveMissing.load() && retries-- > 0) continue;
    }
    if (r != 0 && r != kTargetGone && r != kTargetUnusable) break;
  }
}

// The native SHUT_WR of a shutdown or DisconnectEx that waited for the queued sends, and the
// completion of that DisconnectEx.
void FinishShutdownLocked(Slot& slot, std::vector<Packet>& out) {
  slot.shutdownDeferred = false;
  int r = ::shutdown(slot.fd, SHUT_WR) == 0 ? 0 : SocketError(slot, errno);
  if (slot.disconnectPending) {
    slot.disconnectPending = false;
    Complete(slot, slot.disconnectOp, static_cast<DWORD>(r == WSAENOTCONN ? 0 : r), 0, out);
  }
}

// Runs what the socket's readiness allows, oldest operation first.
void RunLocked(Slot& slot, std::vector<Packet>& out) {
  DWORD bytes = 0;
  if (slot.connectPending) {
    int r = TryFinishConnect(slot);
    if (r != kWouldBlock) {
      slot.connectPending = false;
      Complete(slot, slot.connectOp, static_cast<DWORD>(r), 0, out);
    }
  }
  if (slot.listening) {
    RunAcceptsLocked(slot, out);
    return;
  }
  while (!slot.recvQ.Empty() && slot.mayRead) {
    int r = TryRecv(slot, slot.recvQ.Front(), &bytes);
    if (r == kWouldBlock) break;
    Complete(slot, slot.recvQ.Front(), static_cast<DWORD>(r), bytes, out);
    slot.recvQ.PopFront();
  }
  while (!slot.sendQ.Empty() && slot.mayWrite) {
    int r = TrySend(slot, slot.sendQ.Front(), &bytes);
    if (r == kWouldBlock) break;
    Complete(slot, slot.sendQ.Front(), static_cast<DWORD>(r), bytes, out);
    slot.sendQ.PopFront();
  }
  if (slot.shutdownDeferred && slot.sendQ.Empty()) FinishShutdownLocked(slot, out);
}

// Runs the queued sends or receives of a datagram socket that its readiness allows, oldest
// first, each without the lock (TryDatagramUnlocked). One thread at a time runs a queue; an edge
// that another thread sees meanwhile reaches it through the edge count. An operation that meets
// an empty or full socket goes back to the front of its queue; one that the socket's close
// overtook completes as aborted.
void RunDatagramQueue(Slot& slot, std::unique_lock<std::mutex>& lk, bool isSend, std::vector<Packet>& out) {
  OpQueue& q = isSend ? slot.sendQ : slot.recvQ;
  bool& running = isSend ? slot.sendRunning : slot.recvRunning;
  const bool& ready = isSend ? slot.mayWrite : slot.mayRead;
  if (running) return;
  running = true;
  while (slot.open && !q.Empty() && ready) {
    PendingOp op = std::move(q.Front());
    q.PopFront();
    DWORD bytes = 0;
    int r = TryDatagramUnlocked(slot, lk, op, isSend, &bytes);
    if (r == kWouldBlock && slot.open) {
      q.PushFront() = std::move(op);
      break;
    }
    Complete(slot, op, static_cast<DWORD>(r == kWouldBlock ? ERROR_OPERATION_ABORTED : r), bytes, out);
  }
  running = false;
}

thread_local std::vector<Packet> t_packets;

// Hands the packets of a posting call to the port.
void Deliver(Slot& slot, std::vector<Packet>& packets) {
  for (const Packet& p : packets) slot.port->Push(p, true);
  packets.clear();
}

// Tries the pending accepts of the listeners that stopped at the descriptor limit again.
void RetryStalledAccepts() {
  std::vector<SOCKET> listeners;
  {
    std::lock_guard<std::mutex> lk(g_stalledMu);
    listeners.swap(g_stalledListeners);
    g_stalledCount.store(0);
  }
  std::vector<Packet> out;
  for (SOCKET s : listeners) {
    std::unique_lock<std::mutex> lk;
    Slot* slot = LockSocket(s, lk);
    if (!slot || !slot->listening || !slot->port) continue;
    RunAcceptsLocked(*slot, out);
    Deliver(*slot, out);
  }
}

}  // namespace

void CloseSocketDescriptor(int fd) {
  ReleaseDescriptor(fd);
  if (g_stalledCount.load() > 0) RetryStalledAccepts();
}

void HeldPackets::TakeAll(std::vector<Packet>& out) {
  std::lock_guard<SpinLock> lk(lock);
  if (items.empty()) return;
  out.insert(out.end(), items.begin(), items.end());
  if (port) port->HeldCount().fetch_sub(static_cast<long>(items.size()));
  items.clear();
}

bool HeldPackets::TakeOne(Packet& out) {
  std::lock_guard<SpinLock> lk(lock);
  if (items.empty()) return false;
  out = items.front();
  items.pop_front();
  port->HeldCount().fetch_sub(1);
  return true;
}

void HeldPackets::Bind(const std::shared_ptr<CompletionPort>& p) {
  if (port.get() == p.get()) return;
  if (port) {
    port->RemoveHolder(this);
    std::vector<Packet> v;
    TakeAll(v);
    if (!v.empty()) port->Requeue(v.data(), v.size());
  }
  {
    std::lock_guard<SpinLock> lk(lock);
    port = p;
  }
  if (port) port->AddHolder(this);
}

void CompletionPort::Hold(const Packet* p, size_t n) {
  // A dequeue takes the held packets first, so they must stay older than every queued one:
  // behind packets already queued these queue as well, which keeps the posting order.
  if (m_queued.load(std::memory_order_relaxed) > 0) {
    PushMany(p, n);
    return;
  }
  {
    std::lock_guard<SpinLock> lk(t_held.lock);
    t_held.items.insert(t_held.items.end(), p, p + n);
  }
  // Paired with the idle side, which counts itself idle before it looks at the held count:
  // either it sees these packets or this sees it idle.
  m_held.fetch_add(static_cast<long>(n));
  if (m_idle.load() > 0) {
    std::vector<Packet> v;
    t_held.TakeAll(v);
    if (!v.empty()) Requeue(v.data(), v.size());
  }
}

void CompletionPort::CollectHeld() {
  std::vector<Packet> v;
  {
    std::lock_guard<std::mutex> lk(m_holdersMu);
    for (HeldPackets* h : m_holders) h->TakeAll(v);
  }
  if (!v.empty()) Requeue(v.data(), v.size());
}

void CompletionPort::Requeue(const Packet* p, size_t n) {
  {
    std::lock_guard<SpinLock> lk(m_qlock);
    m_queue.insert(m_queue.begin(), p, p + n);
    m_queued.store(m_queue.size(), std::memory_order_relaxed);
  }
  if (m_idle.load() > 0) Wake();
}

void CompletionPort::Push(const Packet& p, bool fromCall) {
  if (fromCall && t_held.port.get() == this) {
    Hold(&p, 1);
    return;
  }
  {
    std::lock_guard<SpinLock> lk(m_qlock);
    m_queue.push_back(p);
    m_queued.store(m_queue.size(), std::memory_order_relaxed);
  }
  if (m_idle.load() > 0) Wake();
}

void CompletionPort::PushMany(const Packet* p, size_t n) {
  {
    std::lock_guard<SpinLock> lk(m_qlock);
    for (size_t i = 0; i < n; ++i) m_queue.push_back(p[i]);
    m_queued.store(m_queue.size(), std::memory_order_relaxed);
  }
  if (m_idle.load() > 0) Wake();
}

bool CompletionPort::TryPop(Packet& out) {
  bool more;
  {
    std::lock_guard<SpinLock> lk(m_qlock);
    if (m_queue.empty()) return false;
    out = m_queue.front();
    m_queue.pop_front();
    more = !m_queue.empty();
    m_queued.store(m_queue.size(), std::memory_order_relaxed);
  }
  // Pass the baton: one wake-up per packet, never a herd.
  if (more && m_idle.load() > 0) Wake();
  return true;
}

void CompletionPort::HandleSocketEvent(SOCKET s, uint32_t events, std::vector<Packet>& out) {
  std::unique_lock<std::mutex> lk;
  Slot* slot = LockSocket(s, lk);
  if (!slot || slot->port.get() != this) return;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    slot->mayRead = true;
    ++slot->readEdges;
  }
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) slot->peerHup = true;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) {
    slot->mayWrite = true;
    ++slot->writeEdges;
  }
  if (slot->type == SOCK_DGRAM) {
    RunDatagramQueue(*slot, lk, false, out);
    if (slot->open) RunDatagramQueue(*slot, lk, true, out);
  } else {
    RunLocked(*slot, out);
  }
}

void CompletionPort::CountTaken() {
  if (++t_takenSinceWait < kHarvestEvery) return;
  t_takenSinceWait = 0;
  // A worker waiting in the epoll set sees the readiness already.
  if (m_idle.load(std::memory_order_relaxed) > 0) return;
  const int64_t now = Clock::now().time_since_epoch().count();
  const int64_t after = std::chrono::duration_cast<Clock::duration>(kHarvestAfter).count();
  if (now - m_lastPoll.load(std::memory_order_relaxed) >= after) Harvest();
}

void CompletionPort::Harvest() {
  if (!AcquireFds()) return;
  epoll_event evs[kMaxEvents];
  int n = ::epoll_wait(m_epfd, evs, kMaxEvents, 0);
  ReleaseFds();
  m_lastPoll.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  std::vector<Packet>& local = t_packets;
  local.clear();
  bool bTookWake = false;
  for (int i = 0; i < n; ++i) {
    if (evs[i].data.u64 == kWakeTag) {
      bTookWake = true;
      continue;
    }
    HandleSocketEvent(static_cast<SOCKET>(evs[i].data.u64), evs[i].events, local);
  }
  if (!local.empty()) {
    if (t_held.port.get() == this)
      Hold(local.data(), local.size());
    else
      PushMany(local.data(), local.size());
  }
  local.clear();
  // The wake-up was meant for an idle worker and a queued packet, which this busy thread does not
  // take now: it goes on to them.
  if (bTookWake) PassWakeOn();
}

bool CompletionPort::TakeMore(Packet& out) {
  if (t_held.port.get() == this && t_held.TakeOne(out)) return true;
  if (!TryPop(out)) return false;
  CountTaken();
  return true;
}

int CompletionPort::Dequeue(Packet& out, DWORD ms) {
  if (t_held.port.get() != this) t_held.Bind(t_cachedPort.get() == this ? t_cachedPort : nullptr);
  if (TakeMore(out)) return 1;
  const bool infinite = ms == INFINITE;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : ms);
  std::vector<Packet>& local = t_packets;
  for (;;) {
    if (TryPop(out)) {
      CountTaken();
      return 1;
    }
    if (Closed()) return -1;
    int timeout = kIdleRecheckMs;
    if (!infinite) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout = left > 0 ? static_cast<int>(std::min<int64_t>(left, kIdleRecheckMs)) : 0;
    }
    if (!AcquireFds()) return -1;
    m_idle.fetch_add(1);
    if (m_held.load() > 0) CollectHeld();
    if (TryPop(out)) {
      m_idle.fetch_sub(1);
      ReleaseFds();
      CountTaken();
      return 1;
    }
    epoll_event evs[kMaxEvents];
    int n = ::epoll_wait(m_epfd, evs, kMaxEvents, timeout);
    m_idle.fetch_sub(1);
    ReleaseFds();
    t_takenSinceWait = 0;
    m_lastPoll.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    if (n < 0 && errno != EINTR) return -1;
    local.clear();
    bool bTookWake = false;
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.u64 == kWakeTag) {
        bTookWake = true;
        continue;
      }
      HandleSocketEvent(static_cast<SOCKET>(evs[i].data.u64), evs[i].events, local);
    }
    if (!local.empty()) {
      // This thread leaves with a socket's completion: a queued packet the wake-up was for goes
      // to another idle worker.
      if (bTookWake) PassWakeOn();
      out = local[0];
      if (local.size() > 1) {
        if (t_held.port.get() == this)
          Hold(local.data() + 1, local.size() - 1);
        else
          PushMany(local.data() + 1, local.size() - 1);
      }
      local.clear();
      return 1;
    }
    if (n == 0 && !infinite && Clock::now() >= deadline) return 0;
  }
}

void AbortPendingLocked(Slot& slot) {
  if (!slot.port) return;
  ::epoll_ctl(slot.port->EpollFd(), EPOLL_CTL_DEL, slot.fd, nullptr);
  std::vector<Packet> out;
  if (slot.connectPending) {
    slot.connectPending = false;
    Complete(slot, slot.connectOp, ERROR_OPERATION_ABORTED, 0, out);
  }
  for (OpQueue* q : {&slot.acceptQ, &slot.recvQ, &slot.sendQ}) {
    while (!q->Empty()) {
      Complete(slot, q->Front(), ERROR_OPERATION_ABORTED, 0, out);
      q->PopFront();
    }
  }
  if (slot.disconnectPending) {
    slot.disconnectPending = false;
    Complete(slot, slot.disconnectOp, ERROR_OPERATION_ABORTED, 0, out);
  }
  slot.shutdownDeferred = false;
  if (!out.empty()) slot.port->PushMany(out.data(), out.size());
  slot.port->ReleaseFds();  // the association's use
}

}  // namespace tw::platform::net

using namespace tw::platform::net;
using tw::platform::LookupHandleAs;
using tw::platform::RegisterHandle;

namespace tw::platform {

void DropPortWakesForTest(int iCount) { g_wakesToDrop.store(iCount); }

DWORD Win32ErrorFromWinsock(DWORD code) {
  switch (code) {
    case WSAECONNRESET:
      return ERROR_NETNAME_DELETED;
    case WSAECONNABORTED:
      return ERROR_CONNECTION_ABORTED;
    case WSAECONNREFUSED:
      return ERROR_CONNECTION_REFUSED;
    case WSAETIMEDOUT:
      return ERROR_SEM_TIMEOUT;
    case WSAENETUNREACH:
      return ERROR_NETWORK_UNREACHABLE;
    case WSAEHOSTUNREACH:
      return ERROR_HOST_UNREACHABLE;
    case WSAEMSGSIZE:
      return ERROR_MORE_DATA;
    case WSAENOTSOCK:
      return ERROR_INVALID_HANDLE;
    case WSAEADDRINUSE:
      return ERROR_ADDRESS_ALREADY_ASSOCIATED;
    default:
      return code;
  }
}

}  // namespace tw::platform

HANDLE CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort, ULONG_PTR CompletionKey, DWORD) {
  std::shared_ptr<CompletionPort> port;
  HANDLE result = ExistingCompletionPort;
  if (ExistingCompletionPort) {
    port = LookupHandleAs<CompletionPort>(ExistingCompletionPort);
    if (!port || port->Closed()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
  }
  if (FileHandle == INVALID_HANDLE_VALUE) {
    if (ExistingCompletionPort) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
  }
  if (!port) {
    port = std::make_shared<CompletionPort>();
    if (!port->Valid()) {
      tw::platform::SetLastErrorFromErrno(errno);
      return nullptr;
    }
    result = RegisterHandle(port);
    if (!result) return nullptr;
  }
  if (FileHandle == INVALID_HANDLE_VALUE) return result;

  SOCKET s = reinterpret_cast<SOCKET>(FileHandle);
  std::unique_lock<std::mutex> lk;
  Slot* slot = LockSocket(s, lk);
  if (!slot) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // The association holds a use of the port's descriptors until the socket is closed.
  if (slot->port || !port->AcquireFds()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = s;
  if (::epoll_ctl(port->EpollFd(), EPOLL_CTL_ADD, slot->fd, &ev) != 0) {
    tw::platform::SetLastErrorFromErrno(errno);
    port->ReleaseFds();
    return nullptr;
  }
  slot->port = port;
  slot->key = CompletionKey;
  slot->mayRead = slot->mayWrite = true;
  return result;
}

namespace {

// The first packet of a dequeue: the port or null with the last error set (bad handle, time-out,
// port closed while waiting).
CompletionPort* DequeueFirst(HANDLE handle, DWORD ms, Packet& p) {
  CompletionPort* port = FindPort(handle);
  if (!port) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  int r = port->Dequeue(p, ms);
  if (r <= 0) {
    SetLastError(r == 0 ? WAIT_TIMEOUT : ERROR_ABANDONED_WAIT_0);
    return nullptr;
  }
  return port;
}

}  // namespace

BOOL GetQueuedCompletionStatus(HANDLE CompletionPort, LPDWORD lpNumberOfBytesTransferred, PULONG_PTR lpCompletionKey,
                               LPOVERLAPPED* lpOverlapped, DWORD dwMilliseconds) {
  if (!lpNumberOfBytesTransferred || !lpCompletionKey || !lpOverlapped) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lpOverlapped = nullptr;
  Packet p{};
  if (!DequeueFirst(CompletionPort, dwMilliseconds, p)) return FALSE;
  *lpNumberOfBytesTransferred = p.bytes;
  *lpCompletionKey = p.key;
  *lpOverlapped = p.ov;
  if (p.status != 0) {
    SetLastError(tw::platform::Win32ErrorFromWinsock(p.status));
    return FALSE;
  }
  return TRUE;
}

BOOL GetQueuedCompletionStatusEx(HANDLE CompletionPort, LPOVERLAPPED_ENTRY lpEntries, ULONG ulCount,
                                 PULONG ulNumEntriesRemoved, DWORD dwMilliseconds, BOOL) {
  if (!lpEntries || ulCount == 0 || !ulNumEntriesRemoved) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *ulNumEntriesRemoved = 0;
  Packet p{};
  auto* port = DequeueFirst(CompletionPort, dwMilliseconds, p);
  if (!port) return FALSE;
  ULONG n = 0;
  do {
    lpEntries[n].lpCompletionKey = p.key;
    lpEntries[n].lpOverlapped = p.ov;
    lpEntries[n].Internal = p.status;
    lpEntries[n].dwNumberOfBytesTransferred = p.bytes;
    ++n;
  } while (n < ulCount && port->TakeMore(p));
  *ulNumEntriesRemoved = n;
  return TRUE;
}

BOOL PostQueuedCompletionStatus(HANDLE CompletionPort, DWORD dwNumberOfBytesTransferred, ULONG_PTR dwCompletionKey,
                                LPOVERLAPPED lpOverlapped) {
  auto port = FindPort(CompletionPort);
  if (!port || port->Closed()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  port->Push({dwCompletionKey, lpOverlapped, dwNumberOfBytesTransferred, 0}, false);
  return TRUE;
}

// ---- Overlapped socket operations -----------------------------------------------------------

namespace {

// Posts a receive or send: tries it at once when nothing of its kind waits and the readiness
// hint allows; otherwise queues it for the worker that sees the next readiness edge.
int PostIo(SOCKET s, LPWSABUF bufs, DWORD count, LPDWORD bytesOut, LPWSAOVERLAPPED ov, bool isSend, sockaddr* from,
           int* fromLen, const sockaddr* to, int toLen) {
  std::unique_lock<std::mutex> lk;
  Slot* slot = LockSocket(s, lk);
  if (!slot) return Fail(WSAENOTSOCK);
  if (!slot->port) return Fail(WSAEINVAL);
  if (!bufs || count == 0) return Fail(WSAEFAULT);
  if (int refused = StreamRefusal(*slot, isSend)) return Fail(refused);
  if (isSend && slot->type == SOCK_STREAM && !IsConnectedLocked(*slot)) return Fail(WSAENOTCONN);
  if (toLen < 0 || toLen > static_cast<int>(sizeof(sockaddr_storage))) return Fail(WSAEFAULT);

  PendingOp op;
  op.kind = isSend ? PendingOp::kSend : PendingOp::kRecv;
  op.ov = ov;
  op.SetBuffers(bufs, count);
  op.from = from;
  op.fromLen = fromLen;
  if (to && toLen > 0) {
    std::memcpy(&op.to, to, toLen);
    op.toLen = toLen;
  }
  ov->Internal = STATUS_PENDING;
  ov->InternalHigh = 0;

  OpQueue& q = isSend ? slot->sendQ : slot->recvQ;
  const bool dgram = slot->type == SOCK_DGRAM;
  bool ready = isSend ? slot->mayWrite : slot->mayRead;
  // A datagram operation goes behind those another thread is running from the queue.
  if (dgram && (isSend ? slot->sendRunning : slot->recvRunning)) ready = false;
  if (q.Empty() && ready) {
    DWORD bytes = 0;
    int r = dgram ? TryDatagramUnlocked(*slot, lk, op, isSend, &bytes)
                  : (isSend ? TrySend(*slot, op, &bytes) : TryRecv(*slot, op, &bytes));
    if (r == kWouldBlock && !slot->open) {
      // Closed while the call ran: completes as the queued operations did.
      std::vector<Packet>& out = t_packets;
      out.clear();
      Complete(*slot, op, ERROR_OPERATION_ABORTED, 0, out);
      Deliver(*slot, out);
      return Fail(WSA_IO_PENDING);
    }
    if (r != kWouldBlock) {
      bool partial = isSend && op.done > 0;
      if (r == 0 || r == WSAEMSGSIZE || partial) {
        // Finished (a truncated datagram and a send cut short after some bytes count as
        // finished with an error): exactly one completion packet, even though it is done.
        std::vector<Packet>& out = t_packets;
        out.clear();
        Complete(*slot, op, static_cast<DWORD>(r), bytes, out);
        Deliver(*slot, out);
        if (r != 0) return Fail(WSA_IO_PENDING);
        if (bytesOut) *bytesOut = bytes;
        return 0;
      }
      ov->Internal = static_cast<ULONG_PTR>(r);
      return Fail(r);
    }
  }
  q.PushBack() = std::move(op);
  return Fail(WSA_IO_PENDING);
}

}  // namespace

int WSARecv(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesRecvd, LPDWORD lpFlags,
            LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
  return WSARecvFrom(s, lpBuffers, dwBufferCount, lpNumberOfBytesRecvd, lpFlags, nullptr, nullptr, lpOverlapped,
                     lpCompletionRoutine);
}

int WSARecvFrom(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesRecvd, LPDWORD lpFlags,
                sockaddr* lpFrom, LPINT lpFromlen, LPWSAOVERLAPPED lpOverlapped,
                LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
  if (lpCompletionRoutine) return Fail(WSAEOPNOTSUPP);
  int flags = lpFlags ? static_cast<int>(*lpFlags) : 0;
  if (lpFlags) *lpFlags = 0;
  if (lpOverlapped) {
    if (flags != 0) return Fail(WSAEOPNOTSUPP);
    return PostIo(s, lpBuffers, dwBufferCount, lpNumberOfBytesRecvd, lpOverlapped, false, lpFrom, lpFromlen, nullptr,
                  0);
  }
  std::unique_lock<std::mutex> lk;
  Slot* slot = LockSocket(s, lk);
  if (!slot) return Fail(WSAENOTSOCK);
  DWORD got = 0;
  int r = RecvLocked(slot, lk, s, lpBuffers, dwBufferCount, flags, lpFrom, lpFromlen, &got);
  if (lpNumberOfBytesRecvd) *lpNumberOfBytesRecvd = got;
  if (r) return Fail(r);
  return 0;
}

namespace tw::platform {

int ReceiveIfReadable(SOCKET s, LPWSABUF buffer, LPDWORD bytes) {
  *bytes = 0;
  std::unique_lock<std::mutex> lk;
  Slot* slot = LockSocket(s, lk);
  if (!slot) return WSAENOTSOCK;
  // mayRead is cleared only by a short read or a would-block, and set again by the next edge (or
  // kept once the peer has hung up, so the end of the stream is still read).
  if (slot->port && slot->type == SOCK_STREAM && !slot->mayRead) return WSAEWOULDBLOCK;
  return RecvLocked(slot, lk, s, buffer, 1, 0, nullptr, nullptr, bytes);
}

}  // namespace tw::platform

int WSASend(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent, DWORD dwFlags,
            LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
  return WSASendTo(s, lpBuffers, dwBufferCount, lpNumberOfBytesSent, dwFlags, nullptr, 0, lpOverlapped,
                   lpCompletionRoutine);
}

int WSASendTo(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent, DWORD dwFlags,
              const sockaddr* lpTo, int iTolen, LPWSAOVERLAPPED lpOverlapped,
              LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
  if (lpCompletionRoutine) return Fail(WSAEOPNOTSUPP);
  if (lpOverlapped) {
    if (dwFlags != 0) return Fail(WSAEOPNOTSUPP);
    return PostIo(s, lpBuffers, dwBufferCount, lpNumberOfBytesSent, lpOverlapped, true, nullptr, nullptr, lpTo,
                  lpTo ? iTolen : 0);
  }
  std::unique_lock<std::mutex> lk;
  Slot* slot = LockSocket(s, lk);
  if (!slot) return Fail(WSAENOTSOCK);
  DWORD sent = 0;
  int r = SendLocked(slot, lk, s, lpBuffers, dwBufferCount, static_cast<int>(dwFlags), lpTo, iTolen, &sent);
  if (lpNumberOfBytesSent) *lpNumberOfBytesSent = sent;
  if (r) return Fail(r);
  return 0;
}

BOOL WSAGetOverlappedResult(SOCKET, LPWSAOVERLAPPED lpOverlapped, LPDWORD lpcbTransfer, BOOL, LPDWORD lpdwFlags) {
  if (!lpOverlapped || !lpcbTransfer || !lpdwFlags) {
    WSASetLastError(WSAEFAULT);
    return FALSE;
  }
  ULONG_PTR status = __atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE);
  if (status == STATUS_PENDING) {
    WSASetLastError(WSA_IO_INCOMPLETE);
    return FALSE;
  }
  *lpcbTransfer = static_cast<DWORD>(lpOverlapped->InternalHigh);
  *lpdwFlags = 0;
  if (status != 0) {
    WSASetLastError(static_cast<int>(status));
    return FALSE;
  }
  return TRUE;
}

BOOL AcceptEx(SOCKET sListenSocket, SOCKET sAcceptSocket, PVOID lpOutputBuffer, DWORD dwReceiveDataLength,
              DWORD dwLocalAddressLength, DWORD dwRemoteAddressLength, LPDWORD lpdwBytesReceived,
              LPOVERLAPPED lpOverlapped) {
  if (!lpOutputBuffer || !lpOverlapped) return Fail(WSAEFAULT), FALSE;
  if (dwReceiveDataLength != 0) return Fail(WSAEOPNOTSUPP), FALSE;
  {
    std::unique_lock<std::mutex> alk;
    Slot* target = LockSocket(sAcceptSocket, alk);
    if (!target) return Fail(WSAENOTSOCK), FALSE;
    if (target->connected || target->listening || target->type != SOCK_STREAM) return Fail(WSAEINVAL), FALSE;
  }
  std::unique_lock<std::mutex> lk;
  Slot* slot = LockSocket(sListenSocket, lk);
  if (!slot) return Fail(WSAENOTSOCK), FALSE;
  if (!slot->listening || !slot->port) return Fail(WSAEINVAL), FALSE;
  DWORD need = static_cast<DWORD>(AddrSizeOf(slot->family) + 16);
  if (dwLocalAddressLength < need || dwRemoteAddressLength < need) return Fail(WSAEFAULT), FALSE;

  PendingOp op;
  op.kind = PendingOp::kAccept;
  op.ov = lpOverlapped;
  op.acceptSocket = sAcceptSocket;
  op.acceptBuf = static_cast<char*>(lpOutputBuffer);
  op.localLen = dwLocalAddressLength;
  op.remoteLen = dwRemoteAddressLength;
  lpOverlapped->Internal = STATUS_PENDING;
  lpOverlapped->InternalHigh = 0;
  if (lpdwBytesReceived) *lpdwBytesReceived = 0;
  EnsureReserve();

  if (slot->acceptQ.Empty() && slot->mayRead) {
    int r = TryAccept(*slot, op);
    if (r == 0) {
      std::vector<Packet>& out = t_packets;
      out.clear();
      Complete(*slot, op, 0, 0, out);
      Deliver(*slot, out);
      return TRUE;
    }
    if (r != kWouldBlock) {
      if (r == kTargetGone) r = WSAENOTSOCK;
      lpOverlapped->Internal = static_cast<ULONG_PTR>(r);
      return Fail(r), FALSE;
    }
  }
  slot->acceptQ.PushBack() = std::move(op);
  if (slot->mayRead) {
    // Earlier operations left a connection waiting (an accept that failed at the descriptor
    // limit): the queue is tried again now, oldest first.
    std::vector<Packet>& out = t_packets;
    out.clear();
    RunAcceptsLocked(*slot, out);
    Deliver(*slot, out);
  }
  return Fail(WSA_IO_PENDING), FALSE;
}

void GetAcceptExSockaddrs(PVOID lpOutputBuffer, DWORD dwReceiveDataLength, DWORD dwLocalAddressLength, DWORD,
                          sockaddr** LocalSockaddr, LPINT LocalSockaddrLength, sockaddr** RemoteSockaddr,
                          LPINT RemoteSockaddrLength) {
  char* base = static_cast<char*>(lpOutputBuffer) + dwReceiveDataLength;
  int32_t len = 0;
  std::memcpy(&len, base, 4);
  if (LocalSockaddr) *LocalSockaddr = reinterpret_cast<sockaddr*>(base + 4);
  if (LocalSockaddrLength) *LocalSockaddrLength = len;
  char* remote = base + dwLocalAddressLength;
  std::memcpy(&len, remote, 4);
  if (RemoteSockaddr) *RemoteSockaddr = reinterpret_cast<sockaddr*>(remote + 4);
  if (RemoteSockaddrLength) *RemoteSockaddrLength = len;
}

BOOL ConnectEx(SOCKET s, const sockaddr* name, int namelen, PVOID, DWORD dwSendDataLength, LPDWORD lpdwBytesSent,
               LPOVERLAPPED lpOverlapped) {
  if (!name || namelen <= 0 || !lpOverlapped) return Fail(WSAEFAULT), FALSE;
  if (dwSendDataLength != 0) return Fail(WSAEOPNOTSUPP), FALSE;
  std::unique_lock<std::mutex> lk;
  Slot* slot = LockSocket(s, lk);
  if (!slot) return Fail(WSAENOTSOCK), FALSE;
  if (!slot->port || slot->type != SOCK_STREAM) return Fail(WSAEINVAL), FALSE;
  if (slot->connected) return Fail(WSAEISCONN), FALSE;
  if (slot->connectPending) return Fail(WSAEALREADY), FALSE;
  // ConnectEx needs a bound socket.
  sockaddr_storage local{};
  socklen_t llen = sizeof local;
  ::getsockname(slot->fd, reinterpret_cast<sockaddr*>(&local), &llen);
  unsigned short lport = local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                                     : reinterpret_cast<sockaddr_in*>(&local)->sin_port;
  if (lport == 0) return Fail(WSAEINVAL), FALSE;
  if (lpdwBytesSent) *lpdwBytesSent = 0;

  lpOverlapped->Internal = STATUS_PENDING;
  lpOverlapped->InternalHigh = 0;
  slot->connectOp = PendingOp{};
  slot->connectOp.kind = PendingOp::kConnect;
  slot->connectOp.ov = lpOverlapped;
  std::vector<Packet>& out = t_packets;
  out.clear();
  int r = 0;
  if (::connect(slot->fd, name, static_cast<socklen_t>(namelen)) == 0) {
    slot->connected = true;
  } else {
    int err = errno;
    if (err == EINPROGRESS) {
      slot->connectPending = true;
      return Fail(WSA_IO_PENDING), FALSE;
    }
    r = SocketError(*slot, err);
    // The peer's answer comes through the completion, as it does on Windows.
    if (r != WSAECONNREFUSED && r != WSAETIMEDOUT && r != WSAENETUNREACH && r != WSAEHOSTUNREACH) {
      lpOverlapped->Internal = static_cast<ULONG_PTR>(r);
      return Fail(r), FALSE;
    }
  }
  Complete(*slot, slot->connectOp, static_cast<DWORD>(r), 0, out);
  Deliver(*slot, out);
  if (r) return Fail(WSA_IO_PENDING), FALSE;
  return TRUE;
}

BOOL DisconnectEx(SOCKET s, LPOVERLAPPED lpOverlapped, DWORD dwFlags, DWORD) {
  if (dwFlags & TF_REUSE_SOCKET) return Fail(WSAEOPNOTSUPP), FALSE;
  std::unique_lock<std::mutex> lk;
  Slot* slot = LockSocket(s, lk);
  if (!slot) return Fail(WSAENOTSOCK), FALSE;
  if (lpOverlapped && !slot->port) return Fail(WSAEINVAL), FALSE;
  if (slot->disconnectPending) return Fail(WSAEALREADY), FALSE;
  // The FIN follows the data of the sends already posted, and so does the completion.
  const bool defer = !slot->sendQ.Empty();
  if (::shutdown(slot->fd, defer ? SHUT_RD : SHUT_RDWR) != 0) return Fail(SocketError(*slot, errno)), FALSE;
  slot->recvShut = slot->sendShut = true;
  if (defer) slot->shutdownDeferred = true;
  if (!lpOverlapped) return TRUE;
  lpOverlapped->Internal = STATUS_PENDING;
  lpOverlapped->InternalHigh = 0;
  slot->disconnectOp = PendingOp{};
  slot->disconnectOp.ov = lpOverlapped;
  if (defer) {
    slot->disconnectPending = true;
    return Fail(WSA_IO_PENDING), FALSE;
  }
  std::vector<Packet>& out = t_packets;
  out.clear();
  Complete(*slot, slot->disconnectOp, 0, 0, out);
  Deliver(*slot, out);
  return TRUE;
}

BOOL TransmitFile(SOCKET, HANDLE, DWORD, DWORD, LPOVERLAPPED, LPTRANSMIT_FILE_BUFFERS, DWORD) {
  Fail(WSAEOPNOTSUPP);
  return FALSE;
}
