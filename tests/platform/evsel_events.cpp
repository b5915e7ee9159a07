// Event select: which network events are recorded when, their codes, and waits that mix socket
// events with plain events and waitable timers.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <sys/resource.h>
#include <thread>

#include "support/net.h"

using namespace twtest;

namespace {

// Gives each test a fresh event and closes the sockets it registered with Own. A socket that a
// test closes itself must stay out of Own, or TearDown would close the same handle twice.
class EventSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    ev = WSACreateEvent();
    ASSERT_NE(ev, WSA_INVALID_EVENT);
  }
  void TearDown() override {
    // Sockets go first, so none is still selected on the event when the event is closed.
    for (SOCKET s : owned) closesocket(s);
    WSACloseEvent(ev);
  }
  SOCKET Own(SOCKET s) {
    owned.push_back(s);
    return s;
  }
  // Waits for the event and returns what was recorded (0 on time-out).
  long Next(SOCKET s, DWORD ms, WSANETWORKEVENTS* out = nullptr) {
    DWORD r = WSAWaitForMultipleEvents(1, &ev, FALSE, ms, FALSE);
    if (r == WSA_WAIT_TIMEOUT) return 0;
    EXPECT_EQ(r, WSA_WAIT_EVENT_0);
    WSANETWORKEVENTS ne{};
    // Passing ev makes the enumeration reset the event as well as clear the socket's record, so
    // the following Next sees only what was recorded since. On a time-out this is not reached and
    // *out keeps its old contents.
    EXPECT_EQ(WSAEnumNetworkEvents(s, ev, &ne), 0);
    if (out) *out = ne;
    return ne.lNetworkEvents;
  }
  // Collects events until `want` are all seen or the time is up.
  long Collect(SOCKET s, long want, WSANETWORKEVENTS* merged) {
    long seen = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Events may arrive over several wake-ups. Each wait lasts at most 500 ms, so the five-second
    // limit can be overrun by about one such wait; the caller then gets whatever was seen and must
    // compare it with want.
    while ((seen & want) != want && std::chrono::steady_clock::now() < end) {
      WSANETWORKEVENTS ne{};
      long got = Next(s, 500, &ne);
      // Bit i of the mask pairs with iErrorCode[i]. Copying just the codes of events seen in this
      // round keeps a later round from overwriting an earlier event's code with zero.
      for (int i = 0; i < FD_MAX_EVENTS; ++i)
        if (got & (1 << i)) merged->iErrorCode[i] = ne.iErrorCode[i];
      seen |= got;
    }
    merged->lNetworkEvents = seen;
    return seen;
  }
  WSAEVENT ev = WSA_INVALID_EVENT;
  std::vector<SOCKET> owned;
};

sockaddr_storage To(USHORT port, int* len) { return Loopback(AF_INET, port, len); }

}  // namespace

TEST_F(EventSocket, AsyncConnectReportsConnectAndOneWrite) {
  SOCKET l = Own(Listen());
  SOCKET c = Own(WSASocket(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED));
  // Selecting before the connect makes the socket non-blocking, which is why connect below returns
  // at once with WSAEWOULDBLOCK and the outcome arrives as an event.
  ASSERT_EQ(WSAEventSelect(c, ev, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE), 0);
  int len = 0;
  sockaddr_storage to = To(PortOf(l), &len);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&to), len), SOCKET_ERROR);
  ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  WSANETWORKEVENTS ne{};
  // Connect and write may be recorded in separate rounds, hence Collect. The equality also rules
  // out a stray FD_READ or FD_CLOSE.
  EXPECT_EQ(Collect(c, FD_CONNECT | FD_WRITE, &ne), FD_CONNECT | FD_WRITE);
  EXPECT_EQ(ne.iErrorCode[FD_CONNECT_BIT], 0);
  // The socket stays writable, but FD_WRITE is not recorded again.
  EXPECT_EQ(Next(c, 200), 0);
}

TEST_F(EventSocket, RefusedConnectReportsItsCode) {
  // Opening and closing a listener yields a port number on which nothing should be listening. It
  // is closed here and therefore not given to Own.
  SOCKET gone = Listen();
  USHORT port = PortOf(gone);
  closesocket(gone);
  SOCKET c = Own(WSASocket(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED));
  ASSERT_EQ(WSAEventSelect(c, ev, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE), 0);
  int len = 0;
  sockaddr_storage to = To(port, &len);
  int r = connect(c, reinterpret_cast<sockaddr*>(&to), len);
  // A loopback refusal can come back from connect itself; then there is no pending connect whose
  // event could be tested.
  if (r == SOCKET_ERROR && WSAGetLastError() == WSAECONNREFUSED) GTEST_SKIP() << "refused inside connect";
  ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  WSANETWORKEVENTS ne{};
  EXPECT_EQ(Collect(c, FD_CONNECT, &ne), FD_CONNECT);
  EXPECT_EQ(ne.iErrorCode[FD_CONNECT_BIT], WSAECONNREFUSED);
  EXPECT_EQ(Next(c, 200), 0) << "no FD_CLOSE or FD_WRITE after a failed connect";
}

TEST_F(EventSocket, ReadIsRecordedAgainOnlyAfterRecv) {
  SOCKET c, s;
  ConnectedPair(&c, &s);
  Own(c);
  Own(s);
  ASSERT_EQ(WSAEventSelect(s, ev, FD_READ | FD_CLOSE), 0);
  ASSERT_EQ(send(c, "0123456789", 10, 0), 10);
  EXPECT_EQ(Next(s, 2000), FD_READ);
  // The first ten bytes are still unread, so this arrival must not record a second FD_READ.
  ASSERT_EQ(send(c, "more", 4, 0), 4);
  EXPECT_EQ(Next(s, 200), 0) << "FD_READ waits for a recv";
  char buf[64];
  ASSERT_EQ(recv(s, buf, 5, 0), 5);
  // Five of the ten bytes plus the four later ones are waiting; the recv re-armed the event, so no
  // new arrival is needed.
  EXPECT_EQ(Next(s, 2000), FD_READ) << "data is left after the recv";
  // Takes all 9 remaining bytes (5 + 4). The socket is then empty, so the re-armed event stays
  // quiet until the next send.
  ASSERT_EQ(recv(s, buf, sizeof buf, 0), 9);
  EXPECT_EQ(Next(s, 200), 0);
  ASSERT_EQ(send(c, "x", 1, 0), 1);
  EXPECT_EQ(Next(s, 2000), FD_READ);
}

TEST_F(EventSocket, CloseIsRecordedOnceWithItsCode) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "orderly");
    SOCKET c, s;
    ConnectedPair(&c, &s);
    // Only s is registered, since both branches close c themselves to produce the event under
    // test.
    Own(s);
    ASSERT_EQ(WSAEventSelect(s, ev, FD_READ | FD_WRITE | FD_CLOSE), 0);
    WSANETWORKEVENTS ne{};
    // A connected socket is writable as soon as it is selected. Taking that first FD_WRITE here
    // keeps it out of the close checks.
    EXPECT_EQ(Next(s, 2000, &ne), FD_WRITE);
    if (reset) {
      // Linger switched on with a time of zero makes closesocket abort the connection with a reset
      // instead of an orderly close.
      linger l{1, 0};
      setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      closesocket(c);
      EXPECT_EQ(Collect(s, FD_CLOSE, &ne) & FD_CLOSE, FD_CLOSE);
      EXPECT_EQ(ne.iErrorCode[FD_CLOSE_BIT], WSAECONNRESET);
    } else {
      ASSERT_EQ(send(c, "tail", 4, 0), 4);
      closesocket(c);
      // The data before the close is reported first; the close once it has been read.
      long got = 0;
      char buf[16];
      int total = 0;
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      // The recv inside the loop is what lets the close through: without it the unread tail would
      // hold FD_CLOSE back until the deadline. The loop ends on the round that carried FD_CLOSE,
      // so ne still holds that round's error code.
      while (!(got & FD_CLOSE) && std::chrono::steady_clock::now() < end) {
        long e = Next(s, 500, &ne);
        got |= e;
        if (e & FD_READ) {
          int n = recv(s, buf, sizeof buf, 0);
          if (n > 0) total += n;
        }
      }
      EXPECT_EQ(total, 4);
      EXPECT_TRUE(got & FD_CLOSE);
      EXPECT_EQ(ne.iErrorCode[FD_CLOSE_BIT], 0);
    }
    EXPECT_EQ(Next(s, 200), 0) << "FD_CLOSE is recorded once";
  }
}

TEST_F(EventSocket, WriteIsRecordedAfterAWouldBlockSend) {
  SOCKET c, s;
  ConnectedPair(&c, &s);
  Own(c);
  Own(s);
  ASSERT_EQ(WSAEventSelect(s, ev, FD_WRITE | FD_CLOSE), 0);
  EXPECT_EQ(Next(s, 2000), FD_WRITE);
  std::string chunk(65536, 'w');
  int sent = 0;
  // Bounds the attempt at 1000 chunks of 65536 bytes, about 65.5 million, which still fits an int.
  // The loop normally ends earlier, when the peer's unread data fills the buffers and a send would
  // block; that failed send is what arms FD_WRITE again.
  for (int i = 0; i < 1000; ++i) {
    int n = send(s, chunk.data(), chunk.size(), 0);
    if (n == SOCKET_ERROR) {
      ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
      break;
    }
    // A send may accept part of a chunk, so the accepted count is added and not the chunk size.
    sent += n;
  }
  EXPECT_EQ(Next(s, 100), 0);
  std::thread drain([&] {
    std::vector<char> buf(65536);
    int got = 0;
    // Stops after exactly the bytes that were accepted, so the thread ends without the connection
    // having to close.
    while (got < sent) {
      int n = recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += n;
    }
  });
  EXPECT_EQ(Next(s, 5000), FD_WRITE);
  drain.join();
}

// A worker waiting on a socket that stays writable must sleep: FD_WRITE is an edge.
TEST_F(EventSocket, WritableSocketLeavesTheWaitingWorkerAsleep) {
  SOCKET c, s;
  ConnectedPair(&c, &s);
  Own(c);
  Own(s);
  ASSERT_EQ(WSAEventSelect(s, ev, FD_READ | FD_WRITE | FD_CLOSE), 0);
  // Consumes the one FD_WRITE that selecting records; from here on a wake-up would mean the event
  // was raised without a change on the socket.
  EXPECT_EQ(Next(s, 2000), FD_WRITE);
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  int wakes = 0;
  double threadCpuMs = 0;
  std::thread worker([&] {
    timespec t0{}, t1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    // Ten waits of 100 ms keep the thread here for about a second if nothing wakes it. The limit
    // of 100 ms of processor time is then roughly a tenth of one core, far below what a spinning
    // loop would use.
    for (int i = 0; i < 10; ++i) {
      if (WSAWaitForMultipleEvents(1, &ev, FALSE, 100, FALSE) != WSA_WAIT_TIMEOUT) {
        ++wakes;
        WSANETWORKEVENTS ne;
        WSAEnumNetworkEvents(s, ev, &ne);
      }
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    threadCpuMs = (t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6;
  });
  // The join must come before wakes and threadCpuMs are read, as both are plain variables written
  // by the worker.
  worker.join();
  getrusage(RUSAGE_SELF, &after);
  // RUSAGE_SELF covers all threads of the process, so user plus system time also exposes a busy
  // background thread that the worker's own clock would miss.
  double processCpuMs =
      (after.ru_utime.tv_sec - before.ru_utime.tv_sec + after.ru_stime.tv_sec - before.ru_stime.tv_sec) * 1e3 +
      (after.ru_utime.tv_usec - before.ru_utime.tv_usec + after.ru_stime.tv_usec - before.ru_stime.tv_usec) / 1e3;
  EXPECT_EQ(wakes, 0);
  EXPECT_LT(threadCpuMs, 100.0);
  EXPECT_LT(processCpuMs, 300.0) << "nothing else may spin for the socket either";
}

TEST_F(EventSocket, AcceptIsRecordedAgainAfterAccept) {
  SOCKET l = Own(Listen());
  ASSERT_EQ(WSAEventSelect(l, ev, FD_ACCEPT), 0);
  SOCKET c1 = Own(ConnectTo(AF_INET, PortOf(l)));
  EXPECT_EQ(Next(l, 2000), FD_ACCEPT);
  SOCKET c2 = Own(ConnectTo(AF_INET, PortOf(l)));
  EXPECT_EQ(Next(l, 200), 0) << "FD_ACCEPT waits for an accept";
  SOCKET a1 = accept(l, nullptr, nullptr);
  ASSERT_NE(a1, INVALID_SOCKET);
  Own(a1);
  // The second connection arrived while the first was unaccepted. Accepting the first re-arms the
  // event, and the connection still queued records it at once.
  EXPECT_EQ(Next(l, 2000), FD_ACCEPT) << "another connection waits";
  SOCKET a2 = accept(l, nullptr, nullptr);
  ASSERT_NE(a2, INVALID_SOCKET);
  Own(a2);
  EXPECT_EQ(accept(l, nullptr, nullptr), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK) << "event select makes the socket non-blocking";
  (void)c1;
  (void)c2;
}

TEST_F(EventSocket, DatagramConnectReportsConnect) {
  SOCKET peer = Own(BoundUdp());
  SOCKET u = Own(BoundUdp());
  ASSERT_EQ(WSAEventSelect(u, ev, FD_CONNECT | FD_READ | FD_CLOSE), 0);
  int len = 0;
  sockaddr_storage to = To(PortOf(peer), &len);
  // Connecting a datagram socket just fixes its peer, so it succeeds immediately; the event is
  // recorded all the same.
  ASSERT_EQ(connect(u, reinterpret_cast<sockaddr*>(&to), len), 0);
  WSANETWORKEVENTS ne{};
  EXPECT_EQ(Next(u, 2000, &ne), FD_CONNECT);
  EXPECT_EQ(ne.iErrorCode[FD_CONNECT_BIT], 0);
  sockaddr_storage back = To(PortOf(u), &len);
  ASSERT_EQ(sendto(peer, "d", 1, 0, reinterpret_cast<sockaddr*>(&back), len), 1);
  EXPECT_EQ(Next(u, 2000), FD_READ);
  char b[4];
  EXPECT_EQ(recv(u, b, sizeof b, 0), 1);
}

TEST_F(EventSocket, SwallowedPortUnreachableLeavesDatagramSocketQuiet) {
  SOCKET gone = BoundUdp();
  USHORT dead = PortOf(gone);
  closesocket(gone);
  SOCKET u = Own(BoundUdp());
  BOOL off = FALSE;
  DWORD ret = 0;
  // FALSE turns off the reporting of port-unreachable messages as a connection reset on receive.
  ASSERT_EQ(WSAIoctl(u, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &ret, nullptr, nullptr), 0);
  int len = 0;
  sockaddr_storage to = To(dead, &len);
  // Succeeds although nobody is bound to the port, because no packet is sent yet. The connected
  // state ties a later port-unreachable message to this socket.
  ASSERT_EQ(connect(u, reinterpret_cast<sockaddr*>(&to), len), 0);
  ASSERT_EQ(WSAEventSelect(u, ev, FD_READ | FD_CLOSE), 0);
  ASSERT_EQ(send(u, "x", 1, 0), 1);
  EXPECT_EQ(Next(u, 300), 0);
  // A second send that succeeds shows that the swallowed error was not left pending for the next
  // call either.
  EXPECT_EQ(send(u, "x", 1, 0), 1);
}

TEST(EventWait, SocketEventsMixWithPlainEventsAndTimersLowestIndexFirst) {
  SOCKET c, s;
  ConnectedPair(&c, &s);
  WSAEVENT sockEv = WSACreateEvent();
  // The plain event is auto-reset, so one successful wait on it consumes it. The timer below is
  // manual-reset and stays signalled once due, which leaves index 2 ready in all the later
  // three-handle waits and makes the lower indexes prove their priority.
  HANDLE plain = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE timer = CreateWaitableTimerA(nullptr, TRUE, nullptr);
  ASSERT_EQ(WSAEventSelect(s, sockEv, FD_READ), 0);
  LARGE_INTEGER due;
  // Negative means relative to now, in units of 100 ns: 100,000 units are 10 ms.
  due.QuadPart = -10 * 1000 * 10;  // 10 ms
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
  WSAEVENT set[3] = {sockEv, plain, timer};
  EXPECT_EQ(WSAWaitForMultipleEvents(3, set, FALSE, 2000, FALSE), WSA_WAIT_EVENT_0 + 2);
  ASSERT_TRUE(SetEvent(plain));
  EXPECT_EQ(WSAWaitForMultipleEvents(3, set, FALSE, 2000, FALSE), WSA_WAIT_EVENT_0 + 1);
  ASSERT_TRUE(SetEvent(plain));
  ASSERT_EQ(send(c, "x", 1, 0), 1);
  // Leaves time for the arrival to reach sockEv. Without the pause the wait could find just the
  // plain event set and return index 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(WSAWaitForMultipleEvents(3, set, FALSE, 2000, FALSE), WSA_WAIT_EVENT_0);
  // The socket event is manual-reset: it stays set until the events are enumerated.
  EXPECT_EQ(WSAWaitForMultipleEvents(3, set, FALSE, 0, FALSE), WSA_WAIT_EVENT_0);
  WSANETWORKEVENTS ne;
  // Enumerating resets sockEv, so the next wait passes over index 0. The plain event is still set
  // because the waits that returned index 0 did not consume it.
  ASSERT_EQ(WSAEnumNetworkEvents(s, sockEv, &ne), 0);
  EXPECT_EQ(ne.lNetworkEvents, FD_READ);
  EXPECT_EQ(WSAWaitForMultipleEvents(3, set, FALSE, 2000, FALSE), WSA_WAIT_EVENT_0 + 1) << "the plain event waited";
  EXPECT_TRUE(WSASetEvent(sockEv));
  EXPECT_EQ(WSAWaitForMultipleEvents(1, &sockEv, FALSE, 0, FALSE), WSA_WAIT_EVENT_0);
  EXPECT_TRUE(WSAResetEvent(sockEv));
  EXPECT_EQ(WSAWaitForMultipleEvents(1, &sockEv, FALSE, 0, FALSE), WSA_WAIT_TIMEOUT);
  closesocket(c);
  closesocket(s);
  WSACloseEvent(sockEv);
  CloseHandle(plain);
  CloseHandle(timer);
}

// The UDP client's sequence: an asynchronous connect reports FD_CONNECT, selecting reads and
// writes reports FD_WRITE once, each batch of datagrams (an empty one too) FD_READ, and a
// port-unreachable report comes with the next receive; FD_CLOSE never comes for a datagram socket.
TEST_F(EventSocket, DatagramClientSequenceNeverReportsClose) {
  SOCKET peer = BoundUdp();
  SOCKET u = Own(BoundUdp());
  ASSERT_EQ(WSAEventSelect(u, ev, FD_CONNECT | FD_CLOSE), 0);
  int len = 0;
  sockaddr_storage to = To(PortOf(peer), &len);
  ASSERT_EQ(connect(u, reinterpret_cast<sockaddr*>(&to), len), 0);
  WSANETWORKEVENTS ne{};
  EXPECT_EQ(Next(u, 2000, &ne), FD_CONNECT);
  EXPECT_EQ(ne.iErrorCode[FD_CONNECT_BIT], 0);
  // A second select replaces the first mask and records current writability afresh, so FD_WRITE
  // comes although the socket was connected earlier.
  ASSERT_EQ(WSAEventSelect(u, ev, FD_READ | FD_WRITE | FD_CLOSE), 0);
  EXPECT_EQ(Next(u, 2000), FD_WRITE);
  EXPECT_EQ(Next(u, 200), 0);
  sockaddr_storage back = To(PortOf(u), &len);
  ASSERT_EQ(sendto(peer, "", 0, 0, reinterpret_cast<sockaddr*>(&back), len), 0);
  EXPECT_EQ(Next(u, 2000), FD_READ);
  char b[4];
  // Zero is the length of the empty datagram here, not the end of a stream; the following recv
  // reports WSAEWOULDBLOCK because the queue is empty.
  EXPECT_EQ(recv(u, b, sizeof b, 0), 0);
  EXPECT_EQ(recv(u, b, sizeof b, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  closesocket(peer);
  // This send succeeds, since the port-unreachable answer can only come back after the datagram
  // has left. It then surfaces as FD_READ, and the recv collects WSAECONNRESET.
  ASSERT_EQ(send(u, "x", 1, 0), 1);
  EXPECT_EQ(Next(u, 2000), FD_READ);
  EXPECT_EQ(recv(u, b, sizeof b, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  EXPECT_EQ(Next(u, 300), 0);
  EXPECT_EQ(send(u, "x", 1, 0), 1);
}

// Without a thread to watch the sockets the select fails with WSAENOBUFS, and a later one works
// (in a process whose poller runs already, both work).
TEST_F(EventSocket, PollerThatCannotStartFailsTheSelectUntilItCan) {
  SOCKET u = Own(BoundUdp());
  tw::platform::FailThreadStartsForTesting(1);
  int r = WSAEventSelect(u, ev, FD_READ);
  // Both outcomes are accepted because an earlier test in the same process may have started the
  // poller already.
  if (r == SOCKET_ERROR) {
    EXPECT_EQ(WSAGetLastError(), WSAENOBUFS);
  }
  // Lifted before the next select so that a thread can start, and so that later tests are not
  // affected.
  tw::platform::FailThreadStartsForTesting(0);
  ASSERT_EQ(WSAEventSelect(u, ev, FD_READ | FD_WRITE), 0);
  EXPECT_EQ(Next(u, 2000), FD_WRITE);
}
