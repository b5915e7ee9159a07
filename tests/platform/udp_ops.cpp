// Datagram sockets as the UDP transports use them: overlapped send-to and receive-from on a
// completion port (whole datagrams, empty ones, truncated ones consumed), the non-overlapped drain,
// multicast membership, TTL and loopback, and broadcast. Multicast and broadcast run inside a
// network namespace the test makes, with the loopback interface carrying both.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <string>

#include "support/net.h"

using namespace twtest;

namespace {

struct Datagram {
  OVERLAPPED ov{};
  char buf[16];
  WSABUF wsa{sizeof(buf), buf};
  sockaddr_storage from{};
  int fromLen = sizeof(from);
};

int PostRecvFrom(SOCKET s, Datagram& d, ULONG len = 10) {
  d.ov = OVERLAPPED{};
  d.wsa = {len, d.buf};
  d.fromLen = sizeof d.from;
  DWORD n = 0, flags = 0;
  int r = WSARecvFrom(s, &d.wsa, 1, &n, &flags, reinterpret_cast<sockaddr*>(&d.from), &d.fromLen, &d.ov, nullptr);
  return r == 0 ? 0 : WSAGetLastError();
}

sockaddr_in Ipv4(const char* text, USHORT port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  EXPECT_EQ(InetPtonA(AF_INET, text, &a.sin_addr), 1);
  return a;
}

SOCKET Udp4(const char* bindText, USHORT port, bool reuse = false) {
  SOCKET s = WSASocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  EXPECT_NE(s, INVALID_SOCKET);
  BOOL on = TRUE;
  if (reuse) {
    EXPECT_EQ(setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  }
  sockaddr_in a = Ipv4(bindText, port);
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << WSAGetLastError();
  DWORD ms = 300;
  EXPECT_EQ(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &ms, sizeof ms), 0);
  return s;
}

// The datagram's text, or "" when nothing came within the receive time-out.
std::string Receive(SOCKET s) {
  char buf[64];
  int n = recv(s, buf, sizeof buf, 0);
  if (n == SOCKET_ERROR) {
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
    return "";
  }
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

TEST(UdpIocp, SendToCompletesWholeAndReceivesTakeOneDatagramEach) {
  Port port;
  SOCKET rx = BoundUdp(), tx = BoundUdp();
  ASSERT_TRUE(port.Associate(rx, 1));
  ASSERT_TRUE(port.Associate(tx, 2));
  int len = 0;
  sockaddr_storage to = Loopback(AF_INET, PortOf(rx), &len);
  const std::string sent[] = {"abc", "", std::string(100, 'z'), "next"};
  OVERLAPPED sov[4]{};
  for (int i = 0; i < 4; ++i) {
    WSABUF b{static_cast<ULONG>(sent[i].size()), const_cast<char*>(sent[i].data())};
    DWORD n = 0;
    int r = WSASendTo(tx, &b, 1, &n, 0, reinterpret_cast<sockaddr*>(&to), len, &sov[i], nullptr);
    ASSERT_TRUE(r == 0 || WSAGetLastError() == WSA_IO_PENDING) << WSAGetLastError();
    Completion c = Dequeue(port.h);
    ASSERT_EQ(c.ov, &sov[i]);
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.key, 2u);
    EXPECT_EQ(c.bytes, sent[i].size());
  }
  // Receives of at most 10 bytes: the empty datagram completes successfully with 0 bytes, the
  // long one with WSAEMSGSIZE and its first 10 bytes, and the rest of it is gone.
  struct Want {
    DWORD bytes;
    DWORD error;
    std::string text;
  };
  const Want want[] = {{3, 0, "abc"}, {0, 0, ""}, {10, ERROR_MORE_DATA, std::string(10, 'z')}, {4, 0, "next"}};
  for (const Want& w : want) {
    Datagram d;
    int r = PostRecvFrom(rx, d);
    ASSERT_TRUE(r == 0 || r == WSA_IO_PENDING) << r;
    Completion c = Dequeue(port.h);
    ASSERT_EQ(c.ov, &d.ov);
    EXPECT_EQ(c.ok, w.error == 0);
    EXPECT_EQ(c.error, w.error);
    EXPECT_EQ(c.bytes, w.bytes);
    EXPECT_EQ(std::string(d.buf, c.bytes), w.text);
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(&d.from)->sin_port), PortOf(tx));
  }
  // The drain after a completion: non-overlapped reads until nothing waits; an empty datagram
  // reads as 0 bytes with its sender.
  u_long nb = 1;
  ASSERT_EQ(ioctlsocket(rx, FIONBIO, &nb), 0);
  ASSERT_EQ(sendto(tx, "", 0, 0, reinterpret_cast<sockaddr*>(&to), len), 0);
  Datagram d;
  DWORD n = 99, flags = 0;
  for (int i = 0; i < 100; ++i) {
    if (WSARecvFrom(rx, &d.wsa, 1, &n, &flags, reinterpret_cast<sockaddr*>(&d.from), &d.fromLen, nullptr, nullptr) == 0)
      break;
    ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    Sleep(5);
  }
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(&d.from)->sin_port), PortOf(tx));
  EXPECT_EQ(WSARecvFrom(rx, &d.wsa, 1, &n, &flags, reinterpret_cast<sockaddr*>(&d.from), &d.fromLen, nullptr, nullptr),
            SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  closesocket(rx);
  closesocket(tx);
}

// A datagram socket of the server kind (port-unreachable reports off) keeps its posted receive
// when a datagram it sent meets a closed port; with the reports on, that receive ends with
// WSAECONNRESET (ERROR_NETNAME_DELETED through the port) and the next one waits as usual.
TEST(UdpIocp, PortUnreachableReportsFollowTheConnResetControl) {
  for (BOOL report : {FALSE, TRUE}) {
    SCOPED_TRACE(report ? "reported" : "off");
    Port port;
    SOCKET gone = BoundUdp();
    USHORT dead = PortOf(gone);
    closesocket(gone);
    SOCKET s = BoundUdp();
    DWORD ret = 0;
    ASSERT_EQ(WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &ret, nullptr, nullptr), 0);
    ASSERT_TRUE(port.Associate(s, 1));
    int len = 0;
    sockaddr_storage to = Loopback(AF_INET, dead, &len);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&to), len), 0);
    Datagram d;
    ASSERT_EQ(PostRecvFrom(s, d), WSA_IO_PENDING);
    ASSERT_EQ(send(s, "ping", 4, 0), 4);
    Completion c = Dequeue(port.h, report ? 5000 : 300);
    if (report) {
      EXPECT_EQ(c.ov, &d.ov);
      EXPECT_EQ(c.error, static_cast<DWORD>(ERROR_NETNAME_DELETED));
      ASSERT_EQ(PostRecvFrom(s, d), WSA_IO_PENDING);
      EXPECT_EQ(Dequeue(port.h, 200).ov, nullptr);
    } else {
      EXPECT_EQ(c.ov, nullptr) << "the receive ended with " << c.error;
    }
    closesocket(s);
    c = Dequeue(port.h, 1000);
    EXPECT_EQ(c.ov, &d.ov);
    EXPECT_EQ(c.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  }
}

TEST(UdpCast, MulticastMembershipTtlAndLoopback) {
  std::string why = EnterCastNamespace();
  if (!why.empty()) GTEST_SKIP() << why;
  SOCKET a = Udp4("0.0.0.0", 0, true);
  const USHORT port = PortOf(a);
  SOCKET b = Udp4("0.0.0.0", port, true);
  ip_mreq group{};
  ASSERT_EQ(InetPtonA(AF_INET, "239.1.2.3", &group.imr_multiaddr), 1);
  ASSERT_EQ(InetPtonA(AF_INET, "127.0.0.1", &group.imr_interface), 1);
  DWORD ttl = 3, loop = 1;
  ASSERT_EQ(setsockopt(a, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl), 0);
  ASSERT_EQ(setsockopt(a, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop), 0);
  ASSERT_EQ(setsockopt(a, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group), 0) << WSAGetLastError();
  int v = 0, vlen = sizeof v;
  ASSERT_EQ(getsockopt(a, IPPROTO_IP, IP_MULTICAST_TTL, &v, &vlen), 0);
  EXPECT_EQ(v, 3);
  sockaddr_in to = Ipv4("239.1.2.3", port);
  auto cast = [&](const char* text) {
    ASSERT_EQ(sendto(a, text, std::strlen(text), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<int>(std::strlen(text)));
  };
  // With loopback on the sender sees its own datagram; a socket on the same port that has not
  // joined the group sees nothing (it receives only the groups it joined itself).
  cast("one");
  EXPECT_EQ(Receive(a), "one");
  EXPECT_EQ(Receive(b), "");
  ASSERT_EQ(setsockopt(b, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group), 0);
  cast("two");
  EXPECT_EQ(Receive(a), "two");
  EXPECT_EQ(Receive(b), "two");
  // (Datagrams sent through the loopback interface come back whatever the loopback setting, so
  // turning it off shows only on a real interface.)
  loop = 0;
  ASSERT_EQ(setsockopt(a, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop), 0);
  ASSERT_EQ(getsockopt(a, IPPROTO_IP, IP_MULTICAST_LOOP, &v, &vlen), 0);
  EXPECT_EQ(v, 0);
  ASSERT_EQ(setsockopt(b, IPPROTO_IP, IP_DROP_MEMBERSHIP, &group, sizeof group), 0);
  cast("three");
  EXPECT_EQ(Receive(a), "three");
  EXPECT_EQ(Receive(b), "");
  // The interface can be named by its address, as a Windows DWORD.
  in_addr lo{};
  InetPtonA(AF_INET, "127.0.0.1", &lo);
  EXPECT_EQ(setsockopt(a, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo), 0);
  closesocket(a);
  closesocket(b);

  // IPv6: hop limit, loopback and membership on the interface given by its index.
  SOCKET s6 = WSASocket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  ASSERT_NE(s6, INVALID_SOCKET);
  ipv6_mreq g6{};
  ASSERT_EQ(InetPtonA(AF_INET6, "ff15::1234", &g6.ipv6mr_multiaddr), 1);
  g6.ipv6mr_interface = if_nametoindex("lo");
  int hops = 2, loop6 = 1;
  EXPECT_EQ(setsockopt(s6, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops), 0);
  EXPECT_EQ(setsockopt(s6, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop6, sizeof loop6), 0);
  EXPECT_EQ(setsockopt(s6, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &g6, sizeof g6), 0) << WSAGetLastError();
  EXPECT_EQ(setsockopt(s6, IPPROTO_IPV6, IPV6_DROP_MEMBERSHIP, &g6, sizeof g6), 0);
  closesocket(s6);
}

TEST(UdpCast, BroadcastNeedsTheOption) {
  std::string why = EnterCastNamespace();
  if (!why.empty()) GTEST_SKIP() << why;
  SOCKET r = Udp4("0.0.0.0", 0);
  SOCKET s = Udp4("0.0.0.0", 0);
  sockaddr_in to = Ipv4("255.255.255.255", PortOf(r));
  EXPECT_EQ(sendto(s, "b", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEACCES);
  BOOL on = TRUE;
  ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
  int v = 0, vlen = sizeof v;
  ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_BROADCAST, &v, &vlen), 0);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(sendto(s, "bc", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 2);
  EXPECT_EQ(Receive(r), "bc");
  closesocket(r);
  closesocket(s);
}
