// Event select: network events recorded per socket with Windows' enabling rules, signalled
// through manual-reset events of Kernel.h.
//
// One poller thread watches every event-selected socket through its own epoll set, one-shot and
// level-triggered, with interest in exactly the events that could be recorded now: FD_READ is not
// watched again until the application reads, FD_WRITE only after a connect or after a send met
// WSAEWOULDBLOCK. A client whose socket stays writable therefore never wakes for it.
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/Kernel.h"
#include "platform/LastError.h"
#include "platform/SocketTable.h"

namespace tw::platform::net {
namespace {

class EventPoller {
 public:
  static EventPoller& Get() {
    // Lives as long as the process: sockets may still be selected during static destruction.
    static EventPoller* poller = new EventPoller;
    return *poller;
  }
  int Fd() const { return m_epfd; }
  // Starts the poller thread on first use; false when it cannot start (a later call tries again).
  bool EnsureRunning() {
    std::lock_guard<std::mutex> lk(m_startMu);
    if (!m_running) m_running = m_epfd >= 0 && tw::platform::StartDetachedThread([this] { Run(); }) == 0;
    return m_running;
  }

 private:
  EventPoller() { m_epfd = ::epoll_create1(EPOLL_CLOEXEC); }
  void Run();
  int m_epfd = -1;
  std::mutex m_startMu;
  bool m_running = false;  // guarded by m_startMu
};

void Record(Slot& slot, int bit, int code, long& added) {
  slot.evRecorded |= 1L << bit;
  slot.evErrors[bit] = code;
  added |= 1L << bit;
}

int PendingBytes(int fd) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0) return 0;
  return n;
}

int TakeSocketError(Slot& slot) {
  int e = 0;
  socklen_t len = sizeof e;
  ::getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &e, &len);
  return e ? SocketError(slot, e) : 0;
}

void HandleLocked(Slot& slot, uint32_t revents) {
  long added = 0;
  const long mask = slot.evMask;
  if (slot.evConnectPending && (revents & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
    slot.evConnectPending = false;
    int code = TakeSocketError(slot);
    if (mask & FD_CONNECT) Record(slot, FD_CONNECT_BIT, code, added);
    if (code == 0) {
      slot.connected = true;
      slot.evWriteArmed = true;
    } else {
      slot.evCloseReported = true;  // a failed connect reports no FD_CLOSE
    }
  }
  if (slot.listening) {
    if ((revents & EPOLLIN) && (mask & FD_ACCEPT) && slot.evAcceptEnabled) {
      slot.evAcceptEnabled = false;
      Record(slot, FD_ACCEPT_BIT, 0, added);
    }
  } else if (slot.type == SOCK_STREAM && slot.connected) {
    bool hup = revents & (EPOLLRDHUP | EPOLLHUP | EPOLLERR);
    int pending = (revents & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) ? PendingBytes(slot.fd) : 0;
    if ((revents & EPOLLIN) && slot.evReadEnabled) {
      if (pending > 0 && (mask & FD_READ)) {
        slot.evReadEnabled = false;
        Record(slot, FD_READ_BIT, 0, added);
      } else if (pending == 0 && hup) {
        slot.evReadEnabled = false;  // at the end of the stream: nothing to read until recv
      }
      // Readable with nothing pending and no hang-up: a report that a recv on another thread has
      // already drained before this one was handled. Reading stays enabled, or the next data
      // would never be recorded.
    }
    if (hup && !slot.evCloseReported && (mask & FD_CLOSE)) {
      if (revents & EPOLLERR) {
        int code = TakeSocketError(slot);
        slot.evCloseReported = true;
        Record(slot, FD_CLOSE_BIT, code ? code : WSAECONNRESET, added);
      } else if (pending == 0 || !(mask & FD_READ)) {
        // An orderly close is reported once the data before it has been read.
        slot.evCloseReported = true;
        Record(slot, FD_CLOSE_BIT, 0, added);
      }
    }
    if ((revents & EPOLLOUT) && (mask & FD_WRITE) && slot.evWriteArmed) {
      slot.evWriteArmed = false;
      Record(slot, FD_WRITE_BIT, 0, added);
    }
  } else if (slot.type == SOCK_DGRAM) {
    bool readable = revents & EPOLLIN;
    if (revents & EPOLLERR) {
      if (slot.reportConnReset)
        readable = true;  // the next recv reports the error
      else
        TakeSocketError(slot);  // an ICMP report for an earlier datagram: dropped
    }
    if (readable && (mask & FD_READ) && slot.evReadEnabled) {
      slot.evReadEnabled = false;
      Record(slot, FD_READ_BIT, 0, added);
    }
    if ((revents & EPOLLOUT) && (mask & FD_WRITE) && slot.evWriteArmed) {
      slot.evWriteArmed = false;
      Record(slot, FD_WRITE_BIT, 0, added);
    }
  }
  if (added && slot.evEvent) SetEvent(slot.evEvent);
}

void EventPoller::Run() {
  epoll_event evs[64];
  for (;;) {
    int n = ::epoll_wait(m_epfd, evs, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      std::unique_lock<std::mutex> lk;
      Slot* slot = LockSocket(static_cast<SOCKET>(evs[i].data.u64), lk);
      if (!slot || !slot->evRegistered) continue;
      slot->evArmed = false;
      HandleLocked(*slot, evs[i].events);
      EventSelectRearmLocked(*slot);
    }
  }
}

uint32_t InterestLocked(const Slot& slot) {
  const long mask = slot.evMask;
  if (!mask || !slot.evEvent) return 0;
  uint32_t ev = 0;
  if (slot.evConnectPending) ev |= EPOLLOUT;
  if (slot.listening) {
    if ((mask & FD_ACCEPT) && slot.evAcceptEnabled) ev |= EPOLLIN;
  } else if (slot.type == SOCK_STREAM && slot.connected) {
    if (mask & FD_READ) {
      // The close is looked at together with the reads, so unread data never spins the poller.
      if (slot.evReadEnabled)
        ev |= EPOLLIN | ((mask & FD_CLOSE) && !slot.evCloseReported ? static_cast<uint32_t>(EPOLLRDHUP) : 0u);
    } else if ((mask & FD_CLOSE) && !slot.evCloseReported) {
      ev |= EPOLLRDHUP;
    }
    if ((mask & FD_WRITE) && slot.evWriteArmed) ev |= EPOLLOUT;
  } else if (slot.type == SOCK_DGRAM) {
    if ((mask & FD_READ) && slot.evReadEnabled) ev |= EPOLLIN;
    if ((mask & FD_WRITE) && slot.evWriteArmed) ev |= EPOLLOUT;
  }
  return ev;
}

}  // namespace

void EventSelectRearmLocked(Slot& slot) {
  uint32_t interest = InterestLocked(slot);
  int epfd = EventPoller::Get().Fd();
  if (interest == 0) {
    // Deregistered rather than left armed: hang-up and error are reported whatever the mask.
    if (slot.evRegistered) ::epoll_ctl(epfd, EPOLL_CTL_DEL, slot.fd, nullptr);
    slot.evRegistered = false;
    slot.evArmed = false;
    return;
  }
  if (slot.evArmed && slot.evInterest == interest) return;  // nothing changed: no system call
  epoll_event ev{};
  ev.events = interest | EPOLLONESHOT;
  ev.data.u64 = slot.Handle();
  if (slot.evRegistered) {
    ::epoll_ctl(epfd, EPOLL_CTL_MOD, slot.fd, &ev);
  } else if (::epoll_ctl(epfd, EPOLL_CTL_ADD, slot.fd, &ev) == 0) {
    slot.evRegistered = true;
  }
  slot.evArmed = true;
  slot.evInterest = interest;
}

void EventSelectDetachLocked(Slot& slot) {
  if (slot.evRegistered) ::epoll_ctl(EventPoller::Get().Fd(), EPOLL_CTL_DEL, slot.fd, nullptr);
  slot.evRegistered = false;
  slot.evArmed = false;
  slot.evMask = 0;
  slot.evEvent = nullptr;
}

void EventSelectConnectedLocked(Slot& slot) {
  if (!slot.evMask) return;
  long added = 0;
  slot.evConnectPending = false;
  if (slot.evMask & FD_CONNECT) Record(slot, FD_CONNECT_BIT, 0, added);
  slot.evWriteArmed = true;
  if (added && slot.evEvent) SetEvent(slot.evEvent);
  EventSelectRearmLocked(slot);
}

}  // namespace tw::platform::net

using namespace tw::platform::net;

WSAEVENT WSACreateEvent() {
  HANDLE h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!h) WSASetLastError(WSA_NOT_ENOUGH_MEMORY);
  return h;
}

BOOL WSACloseEvent(WSAEVENT hEvent) {
  if (!CloseHandle(hEvent)) {
    WSASetLastError(WSA_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL WSASetEvent(WSAEVENT hEvent) { return SetEvent(hEvent); }
BOOL WSAResetEvent(WSAEVENT hEvent) { return ResetEvent(hEvent); }

int WSAEventSelect(SOCKET s, WSAEVENT hEventObject, long lNetworkEvents) {
  std::unique_lock<std::mutex> lk;
  Slot* slot = LockSocket(s, lk);
  if (!slot) {
    WSASetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  if (lNetworkEvents && !hEventObject) {
    WSASetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  if (lNetworkEvents && !EventPoller::Get().EnsureRunning()) {
    WSASetLastError(WSAENOBUFS);  // no thread to watch the socket
    return SOCKET_ERROR;
  }
  slot->evEvent = lNetworkEvents ? hEventObject : nullptr;
  slot->evMask = lNetworkEvents;
  slot->evRecorded = 0;
  std::memset(slot->evErrors, 0, sizeof slot->evErrors);
  if (lNetworkEvents) {
    IsConnectedLocked(*slot);
    slot->userNonBlocking = true;  // as on Windows, the socket stays non-blocking
    slot->evReadEnabled = true;
    slot->evAcceptEnabled = true;
    // A socket that can send already reports FD_WRITE once.
    slot->evWriteArmed = (slot->type == SOCK_STREAM && slot->connected) || slot->type == SOCK_DGRAM;
  }
  EventSelectRearmLocked(*slot);
  return 0;
}

int WSAEnumNetworkEvents(SOCKET s, WSAEVENT hEventObject, LPWSANETWORKEVENTS lpNetworkEvents) {
  if (!lpNetworkEvents) {
    WSASetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  std::unique_lock<std::mutex> lk;
  Slot* slot = LockSocket(s, lk);
  if (!slot) {
    WSASetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  lpNetworkEvents->lNetworkEvents = slot->evRecorded;
  std::memcpy(lpNetworkEvents->iErrorCode, slot->evErrors, sizeof slot->evErrors);
  slot->evRecorded = 0;
  std::memset(slot->evErrors, 0, sizeof slot->evErrors);
  if (hEventObject && !ResetEvent(hEventObject)) {
    WSASetLastError(WSA_INVALID_HANDLE);
    return SOCKET_ERROR;
  }
  return 0;
}

DWORD WSAWaitForMultipleEvents(DWORD cEvents, const WSAEVENT* lphEvents, BOOL fWaitAll, DWORD dwTimeout,
                               BOOL fAlertable) {
  return WaitForMultipleObjectsEx(cEvents, lphEvents, fWaitAll, dwTimeout, fAlertable);
}
