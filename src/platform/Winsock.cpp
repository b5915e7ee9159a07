// Winsock socket calls, options, controls and names over Linux sockets.
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <net/if.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/LastError.h"
#include "platform/SocketTable.h"
#include "platform/Winsock.h"

#ifndef IPV6_MULTICAST_ALL
#define IPV6_MULTICAST_ALL 29  // Linux 4.20 and later
#endif

namespace tw::platform::net {
namespace {

// The open-file limit is raised to its hard limit when the library loads: servers keep one
// descriptor per connection and the soft default (often 1024) is far too low for them.
struct RaiseOpenFileLimit {
  // Runs during static initialization, before main when the library is linked in. A failure of
  // either call is ignored and leaves the limit as it was.
  RaiseOpenFileLimit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      setrlimit(RLIMIT_NOFILE, &rl);
    }
  }
} g_raiseOpenFileLimit;

// A descriptor number splits into a chunk index (the high bits) and a place in the chunk (the low
// 10 bits): descriptor 2500 is in chunk 2 at place 452.
constexpr int kChunkBits = 10;
constexpr int kChunkSize = 1 << kChunkBits;
constexpr int kMaxChunks = 4096;  // 4 M descriptors

// Chunks are created on demand by SlotForFd and are not freed afterwards. A slot therefore
// outlives its socket, and LockSocket can take the mutex of a slot whose socket is long closed.
std::atomic<Slot*> g_chunks[kMaxChunks];
std::atomic<int> g_startupCount{0};

constexpr int kBlockSliceMs = 50;  // a blocked call re-checks its socket this often

using Clock = std::chrono::steady_clock;

// The caller holds the slot's mutex. The generation and blockedCalls are deliberately not reset
// here: the generation has to advance from one socket to the next, and a thread still waiting on
// the previous socket has yet to subtract itself from the count.
void ResetSlotLocked(Slot& s) {
  s.open = false;
  s.fd = -1;
  s.type = 0;
  s.family = 0;
  s.listening = false;
  s.connected = false;
  s.userNonBlocking = false;
  s.exclusiveAddr = false;
  s.reuseAddr = false;
  s.reportConnReset = true;
  s.readEof = false;
  s.sendShut = s.recvShut = s.shutdownDeferred = s.disconnectPending = false;
  s.resetCode = 0;
  s.peerHup = false;
  s.recvTimeoutMs = 0;
  s.sendTimeoutMs = 0;
  s.lingerSeconds = 0;
  s.port.reset();
  s.key = 0;
  s.mayRead = s.mayWrite = false;
  s.readEdges = s.writeEdges = 0;
  s.recvRunning = s.sendRunning = false;
  s.connectPending = false;
  s.evEvent = nullptr;
  s.evMask = 0;
  s.evRecorded = 0;
  std::memset(s.evErrors, 0, sizeof(s.evErrors));
  s.evRegistered = false;
  s.evArmed = false;
  s.evInterest = 0;
  s.evReadEnabled = true;
  s.evAcceptEnabled = true;
  s.evWriteArmed = false;
  s.evConnectPending = false;
  s.evCloseReported = false;
}

// Makes the slot of fd hold a new socket; returns its SOCKET.
SOCKET OpenSlot(int fd, int family, int type) {
  // The descriptor belongs to this function from here on. When its number is beyond the table it
  // is closed, so callers must not close it again after INVALID_SOCKET.
  Slot* slot = SlotForFd(fd);
  if (!slot) {
    ::close(fd);
    WSASetLastError(WSAEMFILE);
    return INVALID_SOCKET;
  }
  std::lock_guard<std::mutex> lk(slot->mu);
  ResetSlotLocked(*slot);
  // A new generation makes old handles with the same descriptor number fail in LockSocket. Zero is
  // skipped when the counter wraps, because LockSocket refuses generation 0 outright.
  if (++slot->gen == 0) slot->gen = 1;
  slot->open = true;
  slot->fd = fd;
  slot->family = family;
  slot->type = type;
  return slot->Handle();
}

int SetInt(int fd, int level, int opt, int v) { return ::setsockopt(fd, level, opt, &v, sizeof v); }

// Fails the call: stores the code and returns SOCKET_ERROR.
int Fail(int code) {
  WSASetLastError(code);
  return SOCKET_ERROR;
}

// Waits without the lock until the descriptor is ready for `events` or the deadline passes.
// 0 when ready, WSAETIMEDOUT, or WSAEINTR when the socket was closed meanwhile (slot is null then).
int WaitReady(Slot*& slot, std::unique_lock<std::mutex>& lock, SOCKET s, short events, DWORD timeoutMs) {
  // A time-out of 0 means no limit, and the deadline is then not looked at. On a time-out the lock
  // is held again and slot is still valid; only WSAEINTR leaves the caller without both.
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The wait is cut into slices: a time-out of 120 ms polls for about 50, 50 and 20 ms. A close
    // that does not wake the poll is thus noticed at the end of the slice.
    int waitMs = kBlockSliceMs;
    if (timeoutMs != 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return WSAETIMEDOUT;
      if (left < waitMs) waitMs = static_cast<int>(left);
    }
    pollfd p{slot->fd, events, 0};
    // The count is changed under the lock on both sides of the poll. closesocket reads it to
    // decide whether somebody has to be woken.
    ++slot->blockedCalls;
    lock.unlock();
    int r = ::poll(&p, 1, waitMs);
    lock.lock();
    --slot->blockedCalls;
    // The slot may have been closed and even reopened for another socket during the poll. Testing
    // open alone would miss the second case, so the full handle with its generation is compared.
    if (!slot->open || slot->Handle() != s) {
      lock.unlock();
      slot = nullptr;
      return WSAEINTR;
    }
    // An error or hang-up on the descriptor also counts as ready; the caller repeats its system
    // call and gets the real error from it. An interrupted or empty poll goes round again.
    if (r > 0) return 0;
  }
}

// Flags outside these four are dropped without an error. The callers add MSG_DONTWAIT themselves.
int MsgFlagsFromWindows(int flags) { return flags & (MSG_OOB | MSG_PEEK | MSG_DONTROUTE | MSG_WAITALL); }

}  // namespace

// Copies the buffer descriptors, not the bytes they point to: the caller's WSABUF array may go
// away after the call, but the data memory must last as long as the operation. Up to two
// descriptors are stored inline and need no allocation.
void PendingOp::SetBuffers(const WSABUF* b, DWORD n) {
  count = n;
  total = 0;
  done = 0;
  if (n <= 2) {
    for (DWORD i = 0; i < n; ++i) inl[i] = b[i];
    many.reset();
  } else {
    many.reset(new WSABUF[n]);
    for (DWORD i = 0; i < n; ++i) many[i] = b[i];
  }
  for (DWORD i = 0; i < n; ++i) total += b[i].len;
}

// Returns a recycled element that can still hold the fields of an earlier operation, so the caller
// must fill it completely. The reference is good only until the next push, which may move the
// elements to a larger ring.
PendingOp& OpQueue::PushBack() {
  if (m_count == m_items.size()) {
    // Grow and straighten the ring.
    std::vector<PendingOp> grown(m_items.empty() ? 4 : m_items.size() * 2);
    // Copies in queue order, not storage order. With 4 elements and the head at 3, the old places
    // 3, 0, 1, 2 become 0, 1, 2, 3 of the new ring, which is why the head then returns to 0.
    for (size_t i = 0; i < m_count; ++i) grown[i] = std::move(m_items[(m_head + i) % m_items.size()]);
    m_items.swap(grown);
    m_head = 0;
  }
  PendingOp& op = m_items[(m_head + m_count) % m_items.size()];
  ++m_count;
  return op;
}

PendingOp& OpQueue::PushFront() {
  PushBack();  // makes room, growing the ring when it is full
  --m_count;
  // Adding the size first keeps the unsigned subtraction from wrapping: in a ring of 4 with the
  // head at 0, the new head is 3.
  m_head = (m_head + m_items.size() - 1) % m_items.size();
  ++m_count;
  return m_items[m_head];
}

// The queue must not be empty: the modulo needs a ring that has been allocated, and the count
// would wrap below zero. Only the separately allocated buffer list is released; the other fields
// stay until the element is used again.
void OpQueue::PopFront() {
  m_items[m_head].many.reset();
  m_head = (m_head + 1) % m_items.size();
  --m_count;
}

// Finds the slot by descriptor and creates its chunk when needed. Null means a negative number or
// one of 4194304 (4096 chunks of 1024) or more.
Slot* SlotForFd(int fd) {
  if (fd < 0) return nullptr;
  unsigned idx = static_cast<unsigned>(fd) >> kChunkBits;
  if (idx >= static_cast<unsigned>(kMaxChunks)) return nullptr;
  Slot* chunk = g_chunks[idx].load(std::memory_order_acquire);
  if (!chunk) {
    Slot* fresh = new Slot[kChunkSize];
    // Two threads can both find the chunk missing. The exchange lets one of them publish its
    // array, fully constructed, and loads that pointer into chunk for the other.
    if (g_chunks[idx].compare_exchange_strong(chunk, fresh, std::memory_order_acq_rel)) {
      chunk = fresh;
    } else {
      delete[] fresh;  // another thread made it first; chunk holds theirs
    }
  }
  return &chunk[fd & (kChunkSize - 1)];
}

// The entry check of the socket calls: it turns a handle into a slot and returns with the slot's
// mutex held. Unlike SlotForFd it creates no chunk, since a handle whose chunk does not exist
// cannot be valid.
Slot* LockSocket(SOCKET s, std::unique_lock<std::mutex>& lock) {
  if (s == INVALID_SOCKET) return nullptr;
  uint32_t gen = static_cast<uint32_t>(s >> 32);
  int fd = FdOf(s);
  if (gen == 0 || fd < 0) return nullptr;
  unsigned idx = static_cast<unsigned>(fd) >> kChunkBits;
  if (idx >= static_cast<unsigned>(kMaxChunks)) return nullptr;
  Slot* chunk = g_chunks[idx].load(std::memory_order_acquire);
  if (!chunk) return nullptr;
  Slot* slot = &chunk[fd & (kChunkSize - 1)];
  lock = std::unique_lock<std::mutex>(slot->mu);
  // This can be tested only under the lock, because another thread may close the socket or reuse
  // its descriptor up to that moment. On a mismatch the lock is released before null is returned.
  if (!slot->open || slot->gen != gen) {
    lock.unlock();
    return nullptr;
  }
  return slot;
}

// A non-blocking connect finishes in the kernel without any call here, so the flag can lag behind.
// The kernel is asked for the peer name until it has one, and the positive answer is then kept in
// the slot. Listeners and datagram sockets are not asked.
bool IsConnectedLocked(Slot& slot) {
  if (!slot.connected && !slot.listening && slot.type == SOCK_STREAM) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (::getpeername(slot.fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) slot.connected = true;
  }
  return slot.connected;
}

// Translates an errno value for this socket and, on a connected stream, remembers a lost
// connection. The kernel reports such an error once and answers later sends with EPIPE; the stored
// code lets those calls return the first reason again.
int SocketError(Slot& slot, int err) {
  if (slot.type == SOCK_DGRAM && err == ECONNREFUSED) return WSAECONNRESET;
  // The order matters: a shutdown by this side wins over a remembered reset, and only without
  // either does the connection state decide between WSAENOTCONN and WSAECONNRESET.
  if (err == EPIPE) {
    if (slot.sendShut) return WSAESHUTDOWN;
    if (slot.resetCode) return slot.resetCode;
    return slot.type == SOCK_STREAM && !slot.connected ? WSAENOTCONN : WSAECONNRESET;
  }
  int code = WsaErrorFromErrno(err);
  if (slot.type == SOCK_STREAM && slot.connected && !slot.listening &&
      (code == WSAECONNRESET || code == WSAECONNABORTED || code == WSAETIMEDOUT || code == WSAENETRESET))
    slot.resetCode = code;
  return code;
}

// Called before any system call; 0 means go ahead. A shut direction refuses sockets of every type,
// while a remembered reset refuses only streams.
int StreamRefusal(const Slot& slot, bool send) {
  if (send ? slot.sendShut : slot.recvShut) return WSAESHUTDOWN;
  return slot.type == SOCK_STREAM ? slot.resetCode : 0;
}

// Takes over the descriptor, as OpenSlot does. OpenSlot has released the lock and cleared the
// flags by the time it returns, so the slot is locked again to mark it connected without asking
// for the peer name.
SOCKET AdoptAcceptedFd(int fd, int family) {
  SOCKET s = OpenSlot(fd, family, SOCK_STREAM);
  if (s != INVALID_SOCKET) {
    std::unique_lock<std::mutex> lk;
    if (Slot* slot = LockSocket(s, lk)) slot->connected = true;
  }
  return s;
}

// The keep-alive timings are copied only when keep-alive itself is on. Failures are ignored, and
// the accepted connection is kept.
void InheritListenerOptions(int listenFd, int acceptedFd) {
  // Linux copies these from the listener already; set them again so the accepted socket is
  // sure to carry them whatever the kernel does.
  int v = 0;
  socklen_t len = sizeof v;
  if (::getsockopt(listenFd, IPPROTO_TCP, TCP_NODELAY, &v, &len) == 0 && v)
    SetInt(acceptedFd, IPPROTO_TCP, TCP_NODELAY, 1);
  len = sizeof v;
  if (::getsockopt(listenFd, SOL_SOCKET, SO_KEEPALIVE, &v, &len) == 0 && v) {
    SetInt(acceptedFd, SOL_SOCKET, SO_KEEPALIVE, 1);
    for (int opt : {TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT}) {
      len = sizeof v;
      if (::getsockopt(listenFd, IPPROTO_TCP, opt, &v, &len) == 0) SetInt(acceptedFd, IPPROTO_TCP, opt, v);
    }
  }
}

// Called with the slot locked; returns 0 or a Winsock code and leaves the last error to the
// caller. The descriptor is non-blocking, so a blocking receive is built from attempts with
// WaitReady between them. After WSAEINTR from that wait, slot is null and the lock is released.
int RecvLocked(Slot*& slot, std::unique_lock<std::mutex>& lock, SOCKET s, WSABUF* bufs, DWORD count, int flags,
               sockaddr* from, int* fromLen, DWORD* bytes) {
  *bytes = 0;
  iovec iov[16];
  if (count == 0 || count > 16) return WSAEINVAL;
  if (int refused = StreamRefusal(*slot, false)) return refused;
  for (DWORD i = 0; i < count; ++i) iov[i] = {bufs[i].buf, bufs[i].len};
  for (;;) {
    sockaddr_storage peer{};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    if (from) {
      msg.msg_name = &peer;
      msg.msg_namelen = sizeof peer;
    }
    // A datagram socket receives without the lock, so the calls of several threads run side by side.
    const int fd = slot->fd, msgFlags = MsgFlagsFromWindows(flags) | MSG_DONTWAIT;
    ssize_t n = slot->type == SOCK_DGRAM ? CallWithoutLock(*slot, lock, [&] { return ::recvmsg(fd, &msg, msgFlags); })
                                         : ::recvmsg(fd, &msg, msgFlags);
    // Must be read after the call, when the lock is held again. closesocket clears open first and
    // then waits for calls running outside the lock, so the slot still belongs to this socket
    // here.
    const bool closed = !slot->open;  // by another thread during the call
    if (n >= 0) {
      *bytes = static_cast<DWORD>(n);
      if (from && fromLen) {
        int len = static_cast<int>(msg.msg_namelen);
        if (*fromLen < len) return WSAEFAULT;
        std::memcpy(from, &peer, len);
        *fromLen = len;
      }
      if (slot->type == SOCK_STREAM && n == 0) slot->readEof = true;
      // A receive turns read reporting back on, so the flag is set before the events are armed
      // again. This is skipped for a closed socket, whose event selection closesocket has already
      // detached.
      if (slot->evMask && !closed) {
        slot->evReadEnabled = true;
        EventSelectRearmLocked(*slot);
      }
      // The start of the datagram is in the buffers and *bytes holds its length: a 1500-byte
      // datagram read into 1000 bytes gives 1000 together with WSAEMSGSIZE.
      if (msg.msg_flags & MSG_TRUNC) return WSAEMSGSIZE;
      return 0;
    }
    int err = errno;
    if (closed) return WSAEINTR;
    if (err == EINTR) continue;
    // The kernel clears this error by reporting it, so trying again moves on to the next datagram
    // or to an empty queue. SIO_UDP_CONNRESET controls the flag.
    if (err == ECONNREFUSED && slot->type == SOCK_DGRAM && !slot->reportConnReset) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (slot->evMask) {
        slot->evReadEnabled = true;
        EventSelectRearmLocked(*slot);
      }
      if (slot->NonBlocking()) return WSAEWOULDBLOCK;
      int w = WaitReady(slot, lock, s, POLLIN, slot->recvTimeoutMs);
      if (w) return w;
      continue;
    }
    return SocketError(*slot, err);
  }
}

// Keeps the same lock and slot rules as RecvLocked. A non-blocking send may report part of the
// data, a datagram goes out in one call, and a blocking stream send loops until everything has
// been handed to the kernel.
int SendLocked(Slot*& slot, std::unique_lock<std::mutex>& lock, SOCKET s, const WSABUF* bufs, DWORD count, int flags,
               const sockaddr* to, int toLen, DWORD* bytes) {
  *bytes = 0;
  if (count == 0 || count > 16) return WSAEINVAL;
  if (int refused = StreamRefusal(*slot, true)) return refused;
  if (slot->type == SOCK_STREAM && !IsConnectedLocked(*slot)) return WSAENOTCONN;
  iovec iov[16];
  size_t total = 0;
  for (DWORD i = 0; i < count; ++i) {
    iov[i] = {bufs[i].buf, bufs[i].len};
    total += bufs[i].len;
  }
  size_t sent = 0;
  DWORD first = 0;
  for (;;) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = count - first;
    if (to) {
      msg.msg_name = const_cast<sockaddr*>(to);
      msg.msg_namelen = static_cast<socklen_t>(toLen);
    }
    // Without MSG_NOSIGNAL, writing to a broken stream would raise SIGPIPE, which by default ends
    // the process. With it the call fails with EPIPE, which SocketError translates.
    const int fd = slot->fd, msgFlags = MsgFlagsFromWindows(flags) | MSG_NOSIGNAL | MSG_DONTWAIT;
    ssize_t n = slot->type == SOCK_DGRAM ? CallWithoutLock(*slot, lock, [&] { return ::sendmsg(fd, &msg, msgFlags); })
                                         : ::sendmsg(fd, &msg, msgFlags);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      if (sent >= total || slot->type != SOCK_STREAM || slot->NonBlocking()) {
        *bytes = static_cast<DWORD>(sent);
        return 0;
      }
      // A blocking stream send returns only when every byte is written.
      size_t skip = static_cast<size_t>(n);
      while (skip > 0 && skip >= iov[first].iov_len) skip -= iov[first++].iov_len;
      // Whole buffers have been stepped over and the rest is cut from the current one. With
      // buffers of 100 and 200 bytes and 150 written, first is 1 and the second buffer starts at
      // byte 50 with 150 left. Since sent is below total, first stays inside the array.
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + skip;
      iov[first].iov_len -= skip;
      continue;
    }
    int err = errno;
    if (!slot->open) return WSAEINTR;  // closed by another thread during the call
    if (err == EINTR) continue;
    if (err == ECONNREFUSED && slot->type == SOCK_DGRAM && !slot->reportConnReset) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (slot->NonBlocking()) {
        // Bytes can already have been sent here only when the socket was blocking at first and
        // another thread changed its mode during WaitReady. They are reported as a partial send.
        if (sent > 0) {
          *bytes = static_cast<DWORD>(sent);
          return 0;
        }
        if (slot->evMask) {
          // A send that would block is what arms the write event; the flag must be set before the
          // events are armed again.
          slot->evWriteArmed = true;
          EventSelectRearmLocked(*slot);
        }
        return WSAEWOULDBLOCK;
      }
      int w = WaitReady(slot, lock, s, POLLOUT, slot->sendTimeoutMs);
      if (w) return w;
      continue;
    }
    return SocketError(*slot, err);
  }
}

}  // namespace tw::platform::net

using namespace tw::platform::net;
using tw::platform::WsaErrorFromErrno;

int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
  // The low byte is the major version. Any major version from 1 up is accepted and answered with
  // 2.2, and a null data pointer is allowed.
  if (LOBYTE(wVersionRequested) < 1) return WSAVERNOTSUPPORTED;
  if (lpWSAData) {
    std::memset(lpWSAData, 0, sizeof *lpWSAData);
    lpWSAData->wVersion = MAKEWORD(2, 2);
    lpWSAData->wHighVersion = MAKEWORD(2, 2);
    std::snprintf(lpWSAData->szDescription, sizeof lpWSAData->szDescription, "Tarnwell sockets over Linux");
    std::snprintf(lpWSAData->szSystemStatus, sizeof lpWSAData->szSystemStatus, "Running");
  }
  g_startupCount.fetch_add(1);
  return 0;
}

int WSACleanup() {
  // A failed exchange reloads c, so the loop tries again with the current count. Testing c before
  // each exchange keeps the count from falling below zero when several threads clean up together.
  int c = g_startupCount.load();
  while (c > 0 && !g_startupCount.compare_exchange_weak(c, c - 1)) {
  }
  if (c <= 0) return Fail(WSANOTINITIALISED);
  return 0;
}

SOCKET WSASocketA(int af, int type, int protocol, LPWSAPROTOCOL_INFOA, GROUP, DWORD) {
  // The descriptor is non-blocking whatever mode the program wants. Blocking calls wait in
  // WaitReady instead, where they can release the lock, observe a time-out and notice a close.
  int fd = ::socket(af, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    Fail(WsaErrorFromErrno(errno));
    return INVALID_SOCKET;
  }
  // As on Windows, an IPv6 socket starts without IPv4 traffic. The options are set before
  // OpenSlot, while no other thread can have a handle to the socket. Their failures are ignored.
  if (af == AF_INET6) SetInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
  // A datagram socket receives only the groups it joined itself, as on Windows; Linux would give
  // it every group any socket of the host joined on its port.
  if (type == SOCK_DGRAM && af == AF_INET) SetInt(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0);
  if (type == SOCK_DGRAM && af == AF_INET6) SetInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0);
  // Windows lets a listener bind a port whose earlier connections are in TIME_WAIT.
  if (type == SOCK_STREAM) SetInt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  return OpenSlot(fd, af, type);
}

namespace {

// Closes a stream descriptor whose socket asked for SO_LINGER with a time-out. Windows waits until
// the data is sent and resets the connection when the time-out passes first; Linux would go on
// sending after it and end with a FIN. Runs without the socket's lock.
void CloseLingering(int fd, int seconds) {
  // SIOCOUTQ gives the bytes the peer has not acknowledged yet, and the empty poll is a 5 ms sleep
  // between readings. If the request fails on the first reading, the count stays 0 and the
  // descriptor is closed at once.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
  int unacked = 0;
  while (::ioctl(fd, SIOCOUTQ, &unacked) == 0 && unacked > 0 && Clock::now() < deadline) ::poll(nullptr, 0, 5);
  if (unacked > 0) {
    // Linger switched on with a time of zero makes the close discard the unsent data and reset the
    // connection.
    linger abortive{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  }
  CloseSocketDescriptor(fd);
}

}  // namespace

int closesocket(SOCKET s) {
  std::unique_lock<std::mutex> lk;
  Slot* slot = LockSocket(s, lk);
  if (!slot) return Fail(WSAENOTSOCK);
  AbortPendingLocked(*slot);
  EventSelectDetachLocked(*slot);
  // Blocking calls of other threads wait on the descriptor; wake them before it goes. Shutting
  // the receive side sends nothing, so an abortive close still resets the connection.
  if (slot->blockedCalls > 0) ::shutdown(slot->fd, SHUT_RD);
  const int fd = slot->fd;
  // Copied while the lock is held, because the slot may not be read once it is released. The
  // linger wait applies only to streams that are marked connected.
  const int lingerSeconds = slot->type == SOCK_STREAM && slot->connected ? slot->lingerSeconds : 0;
  // From here LockSocket refuses the handle, and threads that come back from a wait see the close.
  // This has to precede the wait for outside calls, or new ones could keep starting.
  slot->open = false;
  // Datagram sends and receives still running without the lock finish on this descriptor first
  // (they are non-blocking); they complete their operations through the port.
  while (slot->callsOutside > 0) slot->callsDone.wait(lk);
  // Dropped only after the outside calls have ended, since they still complete through the port.
  slot->port.reset();
  // The descriptor stays open until the close below, so no new socket can take the slot before it.
  lk.unlock();
  if (lingerSeconds > 0)
    CloseLingering(fd, lingerSeconds);
  else
    CloseSocketDescriptor(fd);
  return 0;
}

int bind(SOCKET s, const sockaddr* name, int namelen) {
  std::unique_lock<std::mutex> lk;
  Slot* slot = LockSocket(s, lk);
  if (!slot) return Fail(WSAENOTSOCK);
  if (!name || namelen <= 0) return Fail(WSAEFAULT);
  if (::bind(slot->fd, name, static_cast<socklen_t>(namelen)) != 0) return Fail(SocketError(*slot, errno));
  return 0;
}

int listen(SOCKET s, int backlog) {
  std::unique_lock<std::mutex> lk;
  Slot* slot = LockSocket(s, lk);
  if (!slot) return Fail(WSAENOTSOCK);
  if (slot->type != SOCK_STREAM) return Fail(WSAEOPNOTSUPP);
  // A second listen on a listening socket is let through, so it can change the backlog.
  if (!slot->listening && IsConnectedLocked(*slot)) return Fail(WSAEISCONN);
  // A negative or very large backlog, such as INT_MAX, becomes 4096. The kernel may lower the
  // value further to its own limit.
  if (backlog < 0 || backlog > 65535) backlog = 4096;
  if (::listen(slot->fd, backlog) != 0) return Fail(SocketError(*slot, errno));
  slot->listening = true;
  if (slot->evMask) EventSelectRearmLocked(*slot);
  return 0;
}

int connect(SOCKET s, const sockaddr* name, int namelen) {
  std::unique_lock<std::mutex> lk;
  Slot* slot = LockSocket(s, lk);
  if (!slot) return Fail(WSAENOTSOCK);
  if (!name || namelen <= 0) return Fail(WSAEFAULT);
  // The checks run before the system call so that these mistakes give the Winsock codes rather
  // than whatever Linux would answer.
  if (slot->listening) return Fail(WSAEINVAL);
  // A socket whose connect finished: Linux would accept the first repeated call once.
  if (slot->type == SOCK_STREAM && IsConnectedLocked(*slot)) return Fail(WSAEISCONN);
  if (::connect(slot->fd, name, static_cast<socklen_t>(namelen)) == 0) {
    slot->connected = true;
    EventSelectConnectedLocked(*slot);
    return 0;
  }
  int err = errno;
  if (err != EINPROGRESS) return Fail(SocketError(*slot, err));
  if (slot->NonBlocking()) {
    // The pending mark is set before the events are armed, so that the outcome can be reported as
    // a connect event. Without event selection, IsConnectedLocked discovers the finished
    // connection later.
    if (slot->evMask) {
      slot->evConnectPending = true;
      EventSelectRearmLocked(*slot);
    }
    return Fail(WSAEWOULDBLOCK);
  }
  // The wait has no time limit of its own; the send and receive time-outs do not apply to connect.
  // The descriptor becomes writable on failure as well as on success, so SO_ERROR must be read to
  // tell them apart.
  int w = WaitReady(slot, lk, s, POLLOUT, 0);
  if (w) return Fail(w);
  int soErr = 0;
  socklen_t len = sizeof soErr;
  ::getsockopt(slot->fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
  if (soErr) return Fail(SocketError(*slot, soErr));
  slot->connected = true;
  return 0;
}

SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen) {
  std::unique_lock<std::mutex> lk;
  Slot* slot = LockSocket(s, lk);
  if (!slot) {
    Fail(WSAENOTSOCK);
    return INVALID_SOCKET;
  }
  if (!slot->listening) {
    Fail(WSAEINVAL);
    return INVALID_SOCKET;
  }
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(slot->fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      if (slot->evMask) {
        slot->evAcceptEnabled = true;
        EventSelectRearmLocked(*slot);
      }
      // What is needed from the listener is copied before its lock is released. The new socket has
      // a slot and a mutex of its own, so the listener need not stay locked while it is set up.
      int family = slot->family;
      int listenFd = slot->fd;
      bool nonBlocking = slot->userNonBlocking;
      InheritListenerOptions(listenFd, fd);
      lk.unlock();
      if (addr && addrlen) {
        if (*addrlen < static_cast<int>(len)) {
          ::close(fd);
          Fail(WSAEFAULT);
          return INVALID_SOCKET;
        }
        std::memcpy(addr, &peer, len);
        *addrlen = static_cast<int>(len);
      }
      // The accepted socket has the listener's blocking mode, as on Windows.
      SOCKET as = AdoptAcceptedFd(fd, family);
      if (nonBlocking && as != INVALID_SOCKET) {
        u_long nb = 1;
        ioctlsocket(as, FIONBIO, &nb);
      }
      return as;
    }
    int err = errno;
    // ECONNABORTED means that a queued client went away before it was accepted. That concerns only
    // this client, so the next one is tried.
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (slot->evMask) {
        slot->evAcceptEnabled = true;
        EventSelectRearmLocked(*slot);
      }
      if (slot->NonBlocking()) {
        Fail(WSAEWOULDBLOCK);
        return INVALID_SOCKET;
      }
      // Waits without a limit: the receive time-out is not used for accept. WSAEINTR tells the
      // caller that the listener was closed meanwhile.
      int w = WaitReady(slot, lk, s, POLLIN, 0);
      if (w) {
        Fail(w);
        return INVALID_SOCKET;
      }
      continue;
    }
    Fail(SocketError(*slot, err));
    return INVALID_SOCKET;
  }
}

int shutdown(SOCKET s, int how) {
  std::unique_lock<std::mutex> lk;
  Slot* slot = LockSocket(s, lk);
  if (!slot) return Fail(WSAENOTSOCK);
  if (how < SD_RECEIVE || how > SD_BOTH) return Fail(WSAEINVAL);
  const bool rd = how != SD_SEND;
  const bool wr = how != SD_RECEIVE;
  // Windows sends the FIN after the data of the sends already posted: with overlapped sends
  // queued, the native SHUT_WR follows once the completion port's worker has written them.
  const bool defer = wr && !slot->sendQ.Empty();
  if (rd || !defer) {
    // With sends queued, SD_BOTH shuts only the receive side now, and SD_SEND makes no native call
    // at all. With an empty queue, SD_BOTH becomes SHUT_RDWR and the other two map directly.
    const int native = rd && wr && !defer ? SHUT_RDWR : (rd ? SHUT_RD : SHUT_WR);
    if (::shutdown(slot->fd, native) != 0) return Fail(SocketError(*slot, errno));
  }
  if (defer) slot->shutdownDeferred = true;
  // Set only after the native call has succeeded. The send side is marked even when its shutdown
  // is deferred, so StreamRefusal turns away new sends while the queued ones are still written.
  slot->recvShut |= rd;
  slot->sendShut |= wr;
  return 0;
}

// The name is fetched into local storage first, so a buffer that is too small is left untouched.
// An IPv4 name needs 16 bytes and an IPv6 name 28.
static int NameCall(SOCKET s, sockaddr* name, int* namelen, bool peer) {
  std::unique_lock<std::mutex> lk;
  Slot* slot = LockSocket(s, lk);
  if (!slot) return Fail(WSAENOTSOCK);
  if (!name || !namelen || *namelen <= 0) return Fail(WSAEFAULT);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int r = peer ? ::getpeername(slot->fd, reinterpret_cast<sockaddr*>(&ss), &len)
               : ::getsockname(slot->fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r != 0) return Fail(SocketError(*slot, errno));
  if (*namelen < static_cast<int>(len)) return Fail(WSAEFAULT);
  std::memcpy(name, &ss, len);
  *namelen = static_cast<int>(len);
  return 0;
}

int getsockname(SOCKET s, sockaddr* name, int* namelen) { return NameCall(s, name, namelen, false); }
int getpeername(SOCKET s, sockaddr* name, int* namelen) { return NameCall(s, name, namelen, true); }

// The null address makes SendLocked leave the message without a destination, so the data goes to
// the connected peer.
int send(SOCKET s, const void* buf, size_t len, int flags) { return sendto(s, buf, len, flags, nullptr, 0); }

int recv(SOCKET s, void* buf, size_t len, int flags) { return recvfrom(s, buf, len, flags, nullptr, nullptr); }

int sendto(SOCKET s, const void* buf, size_t len, int flags, const sockaddr* to, int tolen) {
  std::unique_lock<std::mutex> lk;
  Slot* slot = LockSocket(s, lk);
  if (!slot) return Fail(WSAENOTSOCK);
  // The byte count is returned as an int, so longer requests are refused. A null buffer is allowed
  // when the length is 0.
  if (len > INT_MAX || (len > 0 && !buf)) return Fail(WSAEFAULT);
  WSABUF b{static_cast<ULONG>(len), static_cast<CHAR*>(const_cast<void*>(buf))};
  DWORD sent = 0;
  int r = SendLocked(slot, lk, s, &b, 1, flags, to, tolen, &sent);
  // Only r may be used after SendLocked: it can come back with slot null and the lock released.
  if (r) return Fail(r);
  return static_cast<int>(sent);
}

int recvfrom(SOCKET s, void* buf, size_t len, int flags, sockaddr* from, int* fromlen) {
  std::unique_lock<std::mutex> lk;
  Slot* slot = LockSocket(s, lk);
  if (!slot) return Fail(WSAENOTSOCK);
  if (len > INT_MAX || (len > 0 && !buf)) return Fail(WSAEFAULT);
  WSABUF b{static_cast<ULONG>(len), static_cast<CHAR*>(buf)};
  DWORD got = 0;
  int r = RecvLocked(slot, lk, s, &b, 1, flags, from, fromlen, &got);
  // For a datagram that was cut short this returns SOCKET_ERROR with WSAEMSGSIZE, although the
  // buffer already holds its first part.
  if (r) return Fail(r);
  return static_cast<int>(got);
}

namespace {

// Accepts a 4-byte BOOL as well as a single byte and gives 0 or 1. All four bytes count when they
// are present: the value 256 is true, though its lowest byte is zero. With 2 or 3 bytes only the
// first is read.
bool ReadBool(const void* optval, int optlen, int* out) {
  if (!optval || optlen < 1) return false;
  if (optlen >= 4) {
    int v;
    std::memcpy(&v, optval, 4);
    *out = v != 0;
  } else {
    *out = *static_cast<const unsigned char*>(optval) != 0;
  }
  return true;
}

int WriteInt(void* optval, int* optlen, int v) {
  if (!optval || !optlen || *optlen < 4) return Fail(WSAEFAULT);
  std::memcpy(optval, &v, 4);
  *optlen = 4;
  return 0;
}

}  // namespace

int setsockopt(SOCKET s, int level, int optname, const void* optval, int optlen) {
  std::unique_lock<std::mutex> lk;
  Slot* slot = LockSocket(s, lk);
  if (!slot) return Fail(WSAENOTSOCK);
  if (optlen < 0 || (optlen > 0 && !optval)) return Fail(WSAEFAULT);
  int fd = slot->fd;
  if (level == SOL_SOCKET) {
    int v = 0;
    switch (optname) {
      case SO_EXCLUSIVEADDRUSE:
        if (!ReadBool(optval, optlen, &v)) return Fail(WSAEFAULT);
        // The two address options exclude each other: setting one while the other is on fails, and
        // clearing is accepted in any case. The exclusive option is only recorded in the slot.
        if (v && slot->reuseAddr) return Fail(WSAEINVAL);
        slot->exclusiveAddr = v;
        return 0;
      case SO_REUSEADDR:
        if (!ReadBool(optval, optlen, &v)) return Fail(WSAEFAULT);
        if (v && slot->exclusiveAddr) return Fail(WSAEINVAL);
        // Windows' address sharing: for streams the native SO_REUSEADDR is always on (TIME_WAIT),
        // sharing a port in use is SO_REUSEPORT; for datagrams it is the native option.
        if (SetInt(fd, SOL_SOCKET, slot->type == SOCK_STREAM ? SO_REUSEPORT : SO_REUSEADDR, v) != 0)
          return Fail(SocketError(*slot, errno));
        slot->reuseAddr = v;
        return 0;
      case SO_DONTLINGER: {
        if (!ReadBool(optval, optlen, &v)) return Fail(WSAEFAULT);
        // The option is the inverse of l_onoff: true switches lingering off, false switches it on.
        linger l{v ? 0 : 1, 0};
        if (!v) {
          // Keep the linger time already set.
          linger cur{};
          socklen_t len = sizeof cur;
          if (::getsockopt(fd, SOL_SOCKET, SO_LINGER, &cur, &len) == 0) l.l_linger = cur.l_linger;
        }
        if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) return Fail(SocketError(*slot, errno));
        slot->lingerSeconds = l.l_onoff ? l.l_linger : 0;
        return 0;
      }
      case SO_LINGER: {
        linger l{};
        // The length tells the two layouts apart, since the native structure holds two ints and
        // takes 8 bytes. The shorts 1 and 5 mean lingering is on for 5 seconds.
        if (optlen == 4) {  // Windows layout: two u_short
          unsigned short w[2];
          std::memcpy(w, optval, 4);
          l.l_onoff = w[0];
          l.l_linger = w[1];
        } else if (optlen >= static_cast<int>(sizeof(linger))) {
          std::memcpy(&l, optval, sizeof l);
        } else {
          return Fail(WSAEFAULT);
        }
        if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) return Fail(SocketError(*slot, errno));
        // A copy for closesocket, which does its own waiting. Lingering off and lingering with
        // zero time both store 0 here; the kernel option set above keeps the difference.
        slot->lingerSeconds = l.l_onoff ? l.l_linger : 0;
        return 0;
      }
      case SO_UPDATE_ACCEPT_CONTEXT:
      case SO_UPDATE_CONNECT_CONTEXT:
        return 0;  // the accepted or connected socket is complete already
      case SO_RCVTIMEO:
      case SO_SNDTIMEO: {
        DWORD ms = 0;
        // A native timeval and the Windows millisecond count are told apart by length: 2 s and
        // 500000 us give 2500 ms. The value stays in the slot for WaitReady, because a kernel
        // time-out has no effect on a non-blocking descriptor.
        if (optlen == static_cast<int>(sizeof(timeval))) {
          timeval tv;
          std::memcpy(&tv, optval, sizeof tv);
          ms = static_cast<DWORD>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
        } else if (optlen >= 4) {
          std::memcpy(&ms, optval, 4);
        } else {
          return Fail(WSAEFAULT);
        }
        (optname == SO_RCVTIMEO ? slot->recvTimeoutMs : slot->sendTimeoutMs) = ms;
        return 0;
      }
      default:
        break;
    }
  }
  if (::setsockopt(fd, level, optname, optval, static_cast<socklen_t>(optlen)) != 0)
    return Fail(SocketError(*slot, errno));
  return 0;
}

int getsockopt(SOCKET s, int level, int optname, void* optval, int* optlen) {
  std::unique_lock<std::mutex> lk;
  Slot* slot = LockSocket(s, lk);
  if (!slot) return Fail(WSAENOTSOCK);
  if (!optval || !optlen || *optlen < 0) return Fail(WSAEFAULT);
  int fd = slot->fd;
  if (level == SOL_SOCKET) {
    switch (optname) {
      case SO_EXCLUSIVEADDRUSE:
        return WriteInt(optval, optlen, slot->exclusiveAddr);
      case SO_REUSEADDR:
        // Answered from the slot because the native SO_REUSEADDR is switched on for every stream
        // created here and does not show what the program asked for.
        return WriteInt(optval, optlen, slot->reuseAddr);
      case SO_DONTLINGER: {
        linger l{};
        socklen_t len = sizeof l;
        if (::getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &len) != 0) return Fail(SocketError(*slot, errno));
        return WriteInt(optval, optlen, l.l_onoff == 0);
      }
      case SO_RCVTIMEO:
        return WriteInt(optval, optlen, static_cast<int>(slot->recvTimeoutMs));
      case SO_SNDTIMEO:
        return WriteInt(optval, optlen, static_cast<int>(slot->sendTimeoutMs));
      case SO_ERROR: {
        int e = 0;
        socklen_t len = sizeof e;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) return Fail(SocketError(*slot, errno));
        // Reading SO_ERROR clears it in the kernel. Passing the value through SocketError
        // translates it and, for a connected stream, remembers a reset for later calls.
        return WriteInt(optval, optlen, e ? SocketError(*slot, e) : 0);
      }
      default:
        break;
    }
  }
  socklen_t len = static_cast<socklen_t>(*optlen);
  if (::getsockopt(fd, level, optname, optval, &len) != 0) return Fail(SocketError(*slot, errno));
  *optlen = static_cast<int>(len);
  return 0;
}

int ioctlsocket(SOCKET s, long cmd, u_long* argp) {
  std::unique_lock<std::mutex> lk;
  Slot* slot = LockSocket(s, lk);
  if (!slot) return Fail(WSAENOTSOCK);
  if (!argp) return Fail(WSAEFAULT);
  switch (cmd) {
    case FIONBIO:
      // Windows refuses blocking mode while network events are selected.
      if (*argp == 0 && slot->evMask) return Fail(WSAEINVAL);
      // Only the slot's flag changes; the descriptor remains non-blocking. A call already waiting
      // sees the new mode when it next finds nothing to do.
      slot->userNonBlocking = *argp != 0;
      return 0;
    case FIONREAD: {
      // The kernel writes an int, so a local of that type receives it before it is converted to
      // u_long.
      int n = 0;
      if (::ioctl(slot->fd, FIONREAD, &n) != 0) return Fail(SocketError(*slot, errno));
      *argp = static_cast<u_long>(n);
      return 0;
    }
    default:
      return Fail(WSAEINVAL);
  }
}

namespace {

// The static_cast makes the compiler check each function against its published pointer type before
// the type is erased. An unknown identifier gives null, which WSAIoctl reports as WSAEINVAL.
void* ExtensionFunction(const GUID& id) {
  if (id == WSAID_ACCEPTEX) return reinterpret_cast<void*>(static_cast<LPFN_ACCEPTEX>(&AcceptEx));
  if (id == WSAID_GETACCEPTEXSOCKADDRS)
    return reinterpret_cast<void*>(static_cast<LPFN_GETACCEPTEXSOCKADDRS>(&GetAcceptExSockaddrs));
  if (id == WSAID_CONNECTEX) return reinterpret_cast<void*>(static_cast<LPFN_CONNECTEX>(&ConnectEx));
  if (id == WSAID_DISCONNECTEX) return reinterpret_cast<void*>(static_cast<LPFN_DISCONNECTEX>(&DisconnectEx));
  if (id == WSAID_TRANSMITFILE) return reinterpret_cast<void*>(static_cast<LPFN_TRANSMITFILE>(&TransmitFile));
  return nullptr;
}

// Seconds for a millisecond keep-alive value; Linux counts whole seconds, at least one.
int KeepAliveSeconds(ULONG ms) {
  // Rounds up: 1500 ms gives 2 seconds, and 0 ms gives 0, which is then raised to 1. A result
  // above 32767, the most Linux takes, is cut to that.
  ULONG sec = (ms + 999) / 1000;
  if (sec < 1) sec = 1;
  if (sec > 32767) sec = 32767;
  return static_cast<int>(sec);
}

}  // namespace

int WSAIoctl(SOCKET s, DWORD dwIoControlCode, LPVOID lpvInBuffer, DWORD cbInBuffer, LPVOID lpvOutBuffer,
             DWORD cbOutBuffer, LPDWORD lpcbBytesReturned, LPWSAOVERLAPPED, LPWSAOVERLAPPED_COMPLETION_ROUTINE) {
  std::unique_lock<std::mutex> lk;
  Slot* slot = LockSocket(s, lk);
  if (!slot) return Fail(WSAENOTSOCK);
  // Zeroed first, so failures and controls without output report no bytes. The controls complete
  // within the call, and the overlapped arguments are ignored.
  if (lpcbBytesReturned) *lpcbBytesReturned = 0;
  switch (dwIoControlCode) {
    case SIO_GET_EXTENSION_FUNCTION_POINTER: {
      if (!lpvInBuffer || cbInBuffer < sizeof(GUID) || !lpvOutBuffer || cbOutBuffer < sizeof(void*))
        return Fail(WSAEFAULT);
      GUID id;
      // Copied rather than cast, since the caller's buffer need not be aligned for a GUID.
      std::memcpy(&id, lpvInBuffer, sizeof id);
      void* fn = ExtensionFunction(id);
      if (!fn) return Fail(WSAEINVAL);
      std::memcpy(lpvOutBuffer, &fn, sizeof fn);
      if (lpcbBytesReturned) *lpcbBytesReturned = sizeof fn;
      return 0;
    }
    case SIO_KEEPALIVE_VALS: {
      if (!lpvInBuffer || cbInBuffer < sizeof(tcp_keepalive)) return Fail(WSAEFAULT);
      if (slot->type != SOCK_STREAM) return Fail(WSAEINVAL);
      tcp_keepalive ka;
      std::memcpy(&ka, lpvInBuffer, sizeof ka);
      int fd = slot->fd;
      // The switch comes first; when keep-alive is turned off the times in the structure are
      // ignored and the socket's old ones stay.
      if (SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, ka.onoff ? 1 : 0) != 0) return Fail(SocketError(*slot, errno));
      if (ka.onoff) {
        // Windows sends 10 probes before it gives up.
        if (SetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, KeepAliveSeconds(ka.keepalivetime)) != 0 ||
            SetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, KeepAliveSeconds(ka.keepaliveinterval)) != 0 ||
            SetInt(fd, IPPROTO_TCP, TCP_KEEPCNT, 10) != 0)
          return Fail(SocketError(*slot, errno));
      }
      return 0;
    }
    case SIO_UDP_CONNRESET: {
      int v = 0;
      if (!ReadBool(lpvInBuffer, static_cast<int>(cbInBuffer), &v)) return Fail(WSAEFAULT);
      // When this is false, RecvLocked and SendLocked skip the refused-port errors of a datagram
      // socket and try again.
      slot->reportConnReset = v;
      if (!v) {
        // Drop an error already reported for an earlier datagram.
        int e = 0;
        socklen_t len = sizeof e;
        if (slot->type == SOCK_DGRAM) ::getsockopt(slot->fd, SOL_SOCKET, SO_ERROR, &e, &len);
      }
      return 0;
    }
    default:
      return Fail(WSAEOPNOTSUPP);
  }
}

// ---- Names --------------------------------------------------------------------------------------

namespace {

// err is used only for EAI_SYSTEM, where the resolver leaves the cause in errno. Codes not listed
// are treated as unrecoverable.
int WsaErrorFromEai(int eai, int err) {
  switch (eai) {
    case 0:
      return 0;
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    case EAI_BADFLAGS:
      return WSAEINVAL;
    case EAI_FAIL:
      return WSANO_RECOVERY;
    case EAI_FAMILY:
      return WSAEAFNOSUPPORT;
    case EAI_MEMORY:
      return WSA_NOT_ENOUGH_MEMORY;
    case EAI_NONAME:
      return WSAHOST_NOT_FOUND;
#ifdef EAI_NODATA
    case EAI_NODATA:
      return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
      return WSAHOST_NOT_FOUND;
#endif
    case EAI_SERVICE:
      return WSATYPE_NOT_FOUND;
    case EAI_SOCKTYPE:
      return WSAESOCKTNOSUPPORT;
    case EAI_OVERFLOW:
      return WSAEFAULT;
    case EAI_SYSTEM:
      return WsaErrorFromErrno(err);
    default:
      return WSANO_RECOVERY;
  }
}

}  // namespace

int GetAddrInfoA(PCSTR pNodeName, PCSTR pServiceName, const ADDRINFOA* pHints, PADDRINFOA* ppResult) {
  if (!ppResult) {
    WSASetLastError(WSAEINVAL);
    return WSAEINVAL;
  }
  *ppResult = nullptr;
  int r = ::getaddrinfo(pNodeName, pServiceName, pHints, ppResult);
  if ((r == EAI_NONAME
#ifdef EAI_ADDRFAMILY
       || r == EAI_ADDRFAMILY
#endif
       ) &&
      pHints && (pHints->ai_flags & AI_ADDRCONFIG)) {
    // The native resolver counts no loopback address as configured, so on a host whose only
    // addresses are loopback it refuses "localhost" and numeric loopback addresses outright.
    // Ask again without the filter; answers it would have given are kept as they are.
    ADDRINFOA plain = *pHints;
    // The caller's hints are const, so the flag is removed from a copy. The second result replaces
    // the first, whether it succeeds or not.
    plain.ai_flags &= ~AI_ADDRCONFIG;
    r = ::getaddrinfo(pNodeName, pServiceName, &plain, ppResult);
  }
  // errno is read straight after the resolver, before another call can change it. The code is both
  // returned and stored as the last error, so success stores 0.
  int code = WsaErrorFromEai(r, errno);
  WSASetLastError(code);
  return code;
}

int InetPtonA(int Family, PCSTR pszAddrString, PVOID pAddrBuf) {
  if (Family != AF_INET && Family != AF_INET6) {
    WSASetLastError(WSAEAFNOSUPPORT);
    return -1;
  }
  if (!pszAddrString || !pAddrBuf) {
    WSASetLastError(WSAEFAULT);
    return -1;
  }
  // Malformed text returns 0 and leaves the last error alone; -1 is kept for a bad family or a
  // null pointer.
  return ::inet_pton(Family, pszAddrString, pAddrBuf) == 1 ? 1 : 0;
}

PCSTR InetNtopA(int Family, const void* pAddr, PSTR pStringBuf, size_t StringBufSize) {
  if (Family != AF_INET && Family != AF_INET6) {
    WSASetLastError(WSAEAFNOSUPPORT);
    return nullptr;
  }
  if (!pAddr || !pStringBuf) {
    WSASetLastError(WSAEFAULT);
    return nullptr;
  }
  // Capped because socklen_t has 32 bits: a size of 0x100000000 would otherwise be cut to 0.
  socklen_t size = StringBufSize > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<socklen_t>(StringBufSize);
  const char* r = ::inet_ntop(Family, pAddr, pStringBuf, size);
  // ENOSPC means that the text does not fit in the buffer.
  if (!r) WSASetLastError(errno == ENOSPC ? ERROR_INVALID_PARAMETER : WsaErrorFromErrno(errno));
  return r;
}

namespace {

// A decimal number of at most max.
bool ParseDecimal(const char* p, unsigned long long max, unsigned long long* out) {
  // Empty text is refused, as are signs and spaces; leading zeros are accepted. The output is
  // written only on success.
  if (!*p) return false;
  unsigned long long v = 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<unsigned long long>(*p - '0');
    // Checking after each digit keeps v small enough not to overflow in the next step. With a
    // limit of 65535, "65536" reaches 6553 and fails on its last digit.
    if (v > max) return false;
  }
  *out = v;
  return true;
}

// A decimal port of at most 65535.
bool ParsePort(const char* p, unsigned short* port) {
  unsigned long long v = 0;
  if (!ParseDecimal(p, 65535, &v)) return false;
  *port = static_cast<unsigned short>(v);
  return true;
}

}  // namespace

int WSAStringToAddressA(LPSTR AddressString, int AddressFamily, LPWSAPROTOCOL_INFOA, LPSOCKADDR lpAddress,
                        LPINT lpAddressLength) {
  if (!AddressString || !lpAddress || !lpAddressLength) return Fail(WSAEFAULT);
  std::string text(AddressString);
  if (AddressFamily == AF_INET) {
    // A buffer that is too short gets the needed size back in the length, so the caller can try
    // again with a larger one.
    if (*lpAddressLength < static_cast<int>(sizeof(sockaddr_in))) {
      *lpAddressLength = sizeof(sockaddr_in);
      return Fail(WSAEFAULT);
    }
    unsigned short port = 0;
    size_t colon = text.find(':');
    if (colon != std::string::npos) {
      if (!ParsePort(text.c_str() + colon + 1, &port)) return Fail(WSAEINVAL);
      text.resize(colon);
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    if (::inet_pton(AF_INET, text.c_str(), &sin.sin_addr) != 1) return Fail(WSAEINVAL);
    sin.sin_port = htons(port);
    // Written only when all the parts have been accepted, so a failed parse leaves the caller's
    // address as it was.
    std::memcpy(lpAddress, &sin, sizeof sin);
    *lpAddressLength = sizeof sin;
    return 0;
  }
  if (AddressFamily == AF_INET6) {
    if (*lpAddressLength < static_cast<int>(sizeof(sockaddr_in6))) {
      *lpAddressLength = sizeof(sockaddr_in6);
      return Fail(WSAEFAULT);
    }
    unsigned short port = 0;
    // Brackets are needed to give a port, since the address itself contains colons. In "[::1]:443"
    // the bracket closes at 4, the rest is ":443" and the address is the 3 characters "::1".
    if (!text.empty() && text[0] == '[') {
      size_t close = text.find(']');
      if (close == std::string::npos) return Fail(WSAEINVAL);
      std::string rest = text.substr(close + 1);
      if (!rest.empty()) {
        if (rest[0] != ':' || !ParsePort(rest.c_str() + 1, &port)) return Fail(WSAEINVAL);
      }
      text = text.substr(1, close - 1);
    }
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    // Searched after the brackets are gone, so "[fe80::1%3]:80" works too. The scope must be cut
    // off because inet_pton does not accept it.
    size_t pct = text.find('%');
    if (pct != std::string::npos) {
      std::string scope = text.substr(pct + 1);
      text.resize(pct);
      // A numeric scope id is a 32-bit interface index; anything else names the interface.
      unsigned long long num = 0;
      if (ParseDecimal(scope.c_str(), 0xFFFFFFFFull, &num)) {
        sin6.sin6_scope_id = static_cast<uint32_t>(num);
      } else {
        unsigned idx = if_nametoindex(scope.c_str());
        // No interface has index 0; it means that the name is unknown. An empty scope and a number
        // above 32 bits also come this way, as names.
        if (idx == 0) return Fail(WSAEINVAL);
        sin6.sin6_scope_id = idx;
      }
    }
    if (::inet_pton(AF_INET6, text.c_str(), &sin6.sin6_addr) != 1) return Fail(WSAEINVAL);
    sin6.sin6_port = htons(port);
    std::memcpy(lpAddress, &sin6, sizeof sin6);
    *lpAddressLength = sizeof sin6;
    return 0;
  }
  return Fail(WSAEINVAL);
}
