// Socket calls that fail: the Windows codes after own shutdowns and in the wrong state, calls
// blocked on another thread when the socket is closed, linger time-outs and send time-outs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/net.h"

using namespace twtest;

namespace {

using Clock = std::chrono::steady_clock;

SOCKET NewTcp() { return WSASocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED); }

// The Winsock code a failed call left, or 0 when it succeeded.
int Code(int result) { return result == SOCKET_ERROR ? WSAGetLastError() : 0; }

// Fills the connection until the peer's window and both buffers are full.
void FillUntilFull(SOCKET s) {
  u_long nb = 1;
  ASSERT_EQ(ioctlsocket(s, FIONBIO, &nb), 0);
  std::vector<char> chunk(1 << 16, 'f');
  while (send(s, chunk.data(), chunk.size(), 0) > 0) {
  }
  ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  nb = 0;
  ASSERT_EQ(ioctlsocket(s, FIONBIO, &nb), 0);
}

}  // namespace

TEST(SockErrors, CallsInTheWrongStateGiveTheWindowsCodes) {
  struct Case {
    const char* name;
    std::function<int()> call;
    int want;
  };
  const Case cases[] = {
      {"send after own SD_SEND",
       [] {
         SOCKET c, s;
         ConnectedPair(&c, &s);
         shutdown(c, SD_SEND);
         int r = Code(send(c, "x", 1, 0));
         closesocket(c), closesocket(s);
         return r;
       },
       WSAESHUTDOWN},
      {"overlapped send after own SD_SEND",
       [] {
         SOCKET c, s;
         ConnectedPair(&c, &s);
         Port port;
         port.Associate(c, 1);
         shutdown(c, SD_SEND);
         OVERLAPPED ov{};
         WSABUF b{1, const_cast<char*>("x")};
         DWORD n = 0;
         int r = Code(WSASend(c, &b, 1, &n, 0, &ov, nullptr));
         closesocket(c), closesocket(s);
         return r;
       },
       WSAESHUTDOWN},
      {"send on a TCP socket never connected",
       [] {
         SOCKET c = NewTcp();
         int r = Code(send(c, "x", 1, 0));
         closesocket(c);
         return r;
       },
       WSAENOTCONN},
      {"recv after own SD_RECEIVE",
       [] {
         SOCKET c, s;
         ConnectedPair(&c, &s);
         shutdown(c, SD_RECEIVE);
         char ch;
         int r = Code(recv(c, &ch, 1, 0));
         closesocket(c), closesocket(s);
         return r;
       },
       WSAESHUTDOWN},
      {"connect on a listener",
       [] {
         SOCKET l = Listen();
         int len = 0;
         sockaddr_storage a = Loopback(AF_INET, PortOf(l), &len);
         int r = Code(connect(l, reinterpret_cast<sockaddr*>(&a), len));
         closesocket(l);
         return r;
       },
       WSAEINVAL},
      {"listen on a connected socket",
       [] {
         SOCKET c, s;
         ConnectedPair(&c, &s);
         int r = Code(listen(c, 5));
         closesocket(c), closesocket(s);
         return r;
       },
       WSAEISCONN},
      {"second connect on a socket connected in blocking mode",
       [] {
         SOCKET l = Listen();
         SOCKET c = ConnectTo(AF_INET, PortOf(l));
         int len = 0;
         sockaddr_storage a = Loopback(AF_INET, PortOf(l), &len);
         int r = Code(connect(c, reinterpret_cast<sockaddr*>(&a), len));
         closesocket(c), closesocket(l);
         return r;
       },
       WSAEISCONN},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.want) << c.name;
}

// closesocket from another thread ends a blocked receive with WSAEINTR, and an abortive close
// (SO_LINGER {1, 0}) still resets the connection instead of ending it with a FIN.
TEST(SockErrors, AbortiveCloseWithABlockedReaderEndsItAndResetsThePeer) {
  SOCKET c, s;
  ConnectedPair(&c, &s);
  std::atomic<bool> entered{false};
  int blocked = 0;
  std::thread reader([&] {
    char ch;
    entered = true;
    blocked = Code(recv(s, &ch, 1, 0));
  });
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  linger abortive{1, 0};
  ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive), 0);
  ASSERT_EQ(closesocket(s), 0);
  reader.join();
  EXPECT_EQ(blocked, WSAEINTR);
  char ch;
  EXPECT_EQ(Code(recv(c, &ch, 1, 0)), WSAECONNRESET);
  closesocket(c);
}

// With SO_LINGER on and a time-out, a close whose data cannot go waits that long and then resets
// the connection, as Windows does. Meanwhile the socket's lock is free: a call on the closing
// socket from another thread fails at once.
TEST(SockErrors, LingerTimeOutEndsAbortivelyWithoutHoldingTheSocket) {
  SOCKET c, s;
  ConnectedPair(&c, &s);
  int small = 4096;
  ASSERT_EQ(setsockopt(c, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  FillUntilFull(s);
  linger timed{1, 2};
  ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_LINGER, &timed, sizeof timed), 0);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_EQ(closesocket(s), 0);
    closed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int optval = 0, optlen = sizeof optval;
  EXPECT_EQ(Code(getsockopt(s, SOL_SOCKET, SO_ERROR, &optval, &optlen)), WSAENOTSOCK);
  EXPECT_FALSE(closed) << "the close did not wait for the data";
  closer.join();
  std::vector<char> buf(1 << 16);
  int r;
  while ((r = recv(c, buf.data(), buf.size(), 0)) > 0) {
  }
  EXPECT_EQ(Code(r), WSAECONNRESET);
  closesocket(c);
}

TEST(SockErrors, LingerTimeOutWithTheDataDeliveredClosesGracefully) {
  SOCKET c, s;
  ConnectedPair(&c, &s);
  linger timed{1, 5};
  ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_LINGER, &timed, sizeof timed), 0);
  ASSERT_EQ(send(s, "bye", 3, 0), 3);
  ASSERT_EQ(closesocket(s), 0);
  char buf[8];
  ASSERT_TRUE(RecvAll(c, buf, 3));
  EXPECT_EQ(recv(c, buf, sizeof buf, 0), 0);
  closesocket(c);
}

TEST(SockErrors, SendTimeOutGivesTimedOut) {
  SOCKET c, s;
  ConnectedPair(&c, &s);
  FillUntilFull(s);
  DWORD ms = 200;
  ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &ms, sizeof ms), 0);
  int optval = 0, optlen = sizeof optval;
  ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &optval, &optlen), 0);
  EXPECT_EQ(optval, 200);
  std::vector<char> chunk(1 << 16, 'x');
  const auto start = Clock::now();
  EXPECT_EQ(Code(send(s, chunk.data(), chunk.size(), 0)), WSAETIMEDOUT);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
  closesocket(c);
  closesocket(s);
}
