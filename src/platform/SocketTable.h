// Internal to the platform layer: the per-descriptor socket state shared by the socket calls,
// the completion port and event select. Not part of Platform.h.
//
// One slot per native descriptor, in chunks that are never freed, so a late readiness event or a
// stale SOCKET copy always finds valid memory; the slot's generation tells whether it still holds
// the socket meant. Everything in a slot is guarded by its mutex, and every system call on the
// descriptor is made with it held (blocking waits release it), so closesocket cannot race an
// operation in progress. The one exception is the send or receive of a posted operation on a
// datagram socket: it runs without the lock, counted in callsOutside, and closesocket waits for
// those calls before the descriptor can be closed and reused.
#pragma once

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Winsock.h"

namespace tw::platform::net {

class CompletionPort;

// One posted overlapped operation.
struct PendingOp {
  enum Kind : uint8_t { kRecv, kSend, kAccept, kConnect };
  Kind kind = kRecv;
  OVERLAPPED* ov = nullptr;
  DWORD count = 0;     // number of buffers
  WSABUF inl[2] = {};  // buffers when count <= 2
  std::unique_ptr<WSABUF[]> many;
  size_t total = 0;          // bytes asked for
  size_t done = 0;           // bytes sent so far (sends)
  sockaddr* from = nullptr;  // receive-from: where the peer's address goes
  int* fromLen = nullptr;
  sockaddr_storage to{};  // send-to: the peer
  int toLen = 0;
  SOCKET acceptSocket = INVALID_SOCKET;
  char* acceptBuf = nullptr;
  DWORD localLen = 0, remoteLen = 0;

  WSABUF* Buffers() { return count <= 2 ? inl : many.get(); }
  void SetBuffers(const WSABUF* b, DWORD n);
};

// A first-in first-out queue of pending operations that keeps its storage.
class OpQueue {
 public:
  bool Empty() const { return m_count == 0; }
  size_t Size() const { return m_count; }
  PendingOp& Front() { return m_items[m_head]; }
  PendingOp& PushBack();
  // Puts an operation taken from the front back there.
  PendingOp& PushFront();
  void PopFront();

 private:
  std::vector<PendingOp> m_items;
  size_t m_head = 0;
  size_t m_count = 0;
};

struct Slot {
  std::mutex mu;
  // The socket that holds the slot: open, its generation and descriptor.
  bool open = false;
  uint32_t gen = 0;
  int fd = -1;
  int type = 0;
  int family = 0;
  bool listening = false;
  bool connected = false;
  bool userNonBlocking = false;
  bool exclusiveAddr = false;
  bool reuseAddr = false;
  bool reportConnReset = true;  // SIO_UDP_CONNRESET
  bool readEof = false;
  // Own shutdowns: later calls of that direction fail with WSAESHUTDOWN. The native SHUT_WR of a
  // shutdown that meets queued overlapped sends waits until they are written (shutdownDeferred),
  // and so does the completion of such a DisconnectEx.
  bool sendShut = false;
  bool recvShut = false;
  bool shutdownDeferred = false;
  bool disconnectPending = false;
  // The reset, abort or time-out that ended a connected stream: every later call reports it.
  int resetCode = 0;
  DWORD recvTimeoutMs = 0;
  DWORD sendTimeoutMs = 0;
  int lingerSeconds = 0;  // SO_LINGER on with a time-out: how long closesocket waits for the data
  int blockedCalls = 0;   // blocking calls waiting without the lock

  // Completion port association.
  std::shared_ptr<CompletionPort> port;
  ULONG_PTR key = 0;
  bool mayRead = false;  // the last readiness edge said readable and no read met EAGAIN since
  bool peerHup = false;  // an edge reported the peer's hang-up: no further read edge will come
  bool mayWrite = false;
  OpQueue recvQ, sendQ, acceptQ;
  bool connectPending = false;
  PendingOp connectOp;
  PendingOp disconnectOp;  // a DisconnectEx waiting for the queued sends
  // Datagram sockets: sends and receives of posted operations made without the lock. A closed
  // slot keeps its descriptor until callsOutside is 0 (callsDone is notified then). The edge
  // counts let a call that met a full or empty socket see readiness that came meanwhile; one
  // thread at a time runs each queue (recvRunning, sendRunning), in posting order.
  int callsOutside = 0;
  std::condition_variable callsDone;
  uint32_t readEdges = 0;
  uint32_t writeEdges = 0;
  bool recvRunning = false;
  bool sendRunning = false;

  // Event select.
  HANDLE evEvent = nullptr;
  long evMask = 0;
  long evRecorded = 0;
  int evErrors[FD_MAX_EVENTS] = {};
  bool evRegistered = false;
  bool evArmed = false;  // registered with evInterest and not fired since
  uint32_t evInterest = 0;
  bool evReadEnabled = true;
  bool evAcceptEnabled = true;
  bool evWriteArmed = false;
  bool evConnectPending = false;
  bool evCloseReported = false;

  SOCKET Handle() const { return (static_cast<SOCKET>(gen) << 32) | static_cast<uint32_t>(fd); }
  bool NonBlocking() const { return userNonBlocking || evMask != 0; }
};

// Runs call() (a non-blocking send or receive of a datagram socket) without the slot's lock, which
// is held on entry and again on return; errno is kept. The call is counted in callsOutside, so
// closesocket keeps the descriptor until it is over: on return, !slot.open says the socket was
// closed meanwhile (the slot holds no other socket yet).
template <class Call>
ssize_t CallWithoutLock(Slot& slot, std::unique_lock<std::mutex>& lock, Call&& call) {
  ++slot.callsOutside;
  lock.unlock();
  ssize_t r = call();
  const int err = errno;
  lock.lock();
  if (--slot.callsOutside == 0 && !slot.open) slot.callsDone.notify_all();
  errno = err;
  return r;
}

// The slot of a descriptor; created on first use. Null beyond the table's reach.
Slot* SlotForFd(int fd);
// Locks the slot that holds s; null (nothing locked) when s is not a live socket.
Slot* LockSocket(SOCKET s, std::unique_lock<std::mutex>& lock);

inline int FdOf(SOCKET s) { return static_cast<int>(static_cast<uint32_t>(s & 0xFFFFFFFFu)); }

// Whether a stream socket is connected; a connect that finished without this layer seeing it
// (non-blocking, no event select) is noticed here.
bool IsConnectedLocked(Slot& slot);

// Winsock code of an errno value for socket operations on this slot: an ICMP-reported refusal
// on a datagram socket reads WSAECONNRESET, as Windows reports port unreachable; a broken pipe
// reads WSAESHUTDOWN after the socket's own shutdown, WSAENOTCONN on a stream never connected,
// and the connection's reset otherwise. A reset, abort or time-out of a connected stream is
// kept (resetCode) for every later call.
int SocketError(Slot& slot, int err);
// The kept reset of a connected stream (0 when none), or WSAESHUTDOWN after the own shutdown of
// that direction: what a new receive or send fails with before it reaches the descriptor.
int StreamRefusal(const Slot& slot, bool send);

// Completion-port side, called by closesocket with the slot locked: completes every pending
// operation with ERROR_OPERATION_ABORTED and leaves the port.
void AbortPendingLocked(Slot& slot);
// Closes the descriptor of a closed socket (its slot already unlocked). While the descriptor kept
// for AcceptEx at the descriptor limit is missing, this one becomes it instead, in one step, so no
// other thread can take it first; then the listeners whose accepts stopped at the limit try again.
void CloseSocketDescriptor(int fd);
// Event-select side, called by closesocket with the slot locked.
void EventSelectDetachLocked(Slot& slot);
// Re-enabling hooks of event select, called with the slot locked after the matching calls.
void EventSelectRearmLocked(Slot& slot);
// FD_CONNECT (and FD_WRITE) of a connect that finished inside connect(); called with the slot locked.
void EventSelectConnectedLocked(Slot& slot);

}  // namespace tw::platform::net

namespace tw::platform::net {

// The blocking-aware socket I/O shared by the plain calls and the WSA forms without OVERLAPPED.
// Called with the slot locked (the lock may be released while a blocking call waits); return 0
// or a Winsock code, with the byte count in *bytes.
int RecvLocked(Slot*& slot, std::unique_lock<std::mutex>& lock, SOCKET s, WSABUF* bufs, DWORD count, int flags,
               sockaddr* from, int* fromLen, DWORD* bytes);
int SendLocked(Slot*& slot, std::unique_lock<std::mutex>& lock, SOCKET s, const WSABUF* bufs, DWORD count, int flags,
               const sockaddr* to, int toLen, DWORD* bytes);
// Takes over an accepted descriptor as a socket of the table; returns its SOCKET.
SOCKET AdoptAcceptedFd(int fd, int family);
// Applies a listener's keep-alive and no-delay settings to an accepted descriptor.
void InheritListenerOptions(int listenFd, int acceptedFd);

}  // namespace tw::platform::net
