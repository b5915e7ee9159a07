// The plain socket calls: handles, address families, restarting listeners, options, names, and
// talking to peers written elsewhere (python3's socket module, socat).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/net.h"

using namespace twtest;

// A socket handle holds more than a descriptor number, so a copy kept after closesocket can be
// told from a newer socket that reuses the same descriptor.
TEST(SockHandles, StaleCopyOfAClosedSocketFailsEvenWhenTheDescriptorIsReused) {
  SOCKET first = WSASocket(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
  ASSERT_NE(first, INVALID_SOCKET);
  ASSERT_EQ(closesocket(first), 0);
  SOCKET second = WSASocket(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
  ASSERT_NE(second, INVALID_SOCKET);
  // The descriptor is the lowest free one, so the new socket normally takes the old number.
  EXPECT_EQ(second & 0xFFFFFFFFu, first & 0xFFFFFFFFu);
  // The low 32 bits are equal, so the two values must differ in the upper half; comparing or
  // storing only the lower half would lose that distinction.
  EXPECT_NE(second, first);
  int v = 1;
  EXPECT_EQ(setsockopt(first, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  // Closing through the stale copy is the dangerous case, because acting on the bare descriptor
  // would close the second socket. The successful setsockopt and closesocket on second below show
  // it was left alone.
  EXPECT_EQ(closesocket(first), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  char b;
  EXPECT_EQ(recv(first, &b, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  EXPECT_EQ(setsockopt(second, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v), 0);
  EXPECT_EQ(closesocket(second), 0);
}

// The count goes 1, 2, 1, 0 and the third cleanup then fails. This needs a count of zero on entry:
// a startup left open elsewhere in the process would let the third cleanup succeed.
TEST(SockHandles, StartupIsCounted) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

TEST(SockFamilies, Ipv6SocketsAreV6OnlyByDefault) {
  // So an IPv6 wildcard socket binds the port of an IPv4 wildcard socket beside it. The IPv4
  // socket takes a free port first; another process may hold that port for IPv6 and refuse the
  // second bind, so the pair is tried on a few ports, while a dual-stack socket is refused on each.
  SOCKET s4 = INVALID_SOCKET, s6 = INVALID_SOCKET;
  USHORT port = 0;
  int bindError = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    s4 = WSASocket(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    // The port in a4 is zero, so the system picks a free one, which PortOf reads back for the IPv6
    // bind.
    ASSERT_EQ(bind(s4, reinterpret_cast<sockaddr*>(&a4), sizeof a4), 0) << WSAGetLastError();
    port = PortOf(s4);
    s6 = WSASocket(AF_INET6, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    // v starts at 0 so that the 1 expected below can only come from getsockopt.
    int v = 0, len = sizeof v;
    ASSERT_EQ(getsockopt(s6, IPPROTO_IPV6, IPV6_V6ONLY, &v, &len), 0);
    EXPECT_EQ(v, 1);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = htons(port);
    if (bind(s6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0) break;
    // The error is saved before the two closesocket calls, which may change the last error, so the
    // final assertion can still print it.
    bindError = WSAGetLastError();
    closesocket(s6);
    closesocket(s4);
    // Without this reset, twenty failed attempts would leave closed handles in the variables and
    // the check after the loop would pass.
    s4 = s6 = INVALID_SOCKET;
  }
  ASSERT_NE(s6, INVALID_SOCKET) << "the IPv6 socket could not bind beside the IPv4 one: " << bindError;
  ASSERT_EQ(listen(s6, 4), 0);
  // And an IPv4 client cannot reach the IPv6 listener through a mapped address: the port is the
  // IPv4 socket's, which does not listen.
  SOCKET c = WSASocket(AF_INET6, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  mapped.sin6_port = htons(port);
  InetPtonA(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
  EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&mapped), sizeof mapped), SOCKET_ERROR);
  closesocket(c);
  closesocket(s4);
  closesocket(s6);
}

TEST(SockListen, ListenerRestartsOnTheSamePortRightAfterAStop) {
  SOCKET l = Listen();
  USHORT port = PortOf(l);
  // Connections that this side closes first stay in TIME_WAIT on the port.
  for (int i = 0; i < 3; ++i) {
    SOCKET c = ConnectTo(AF_INET, port);
    SOCKET a = accept(l, nullptr, nullptr);
    ASSERT_NE(a, INVALID_SOCKET);
    ASSERT_EQ(send(a, "bye", 3, 0), 3);
    // The accepted side closes first, which puts the TIME_WAIT state on the listener's port and
    // not on the client's. The client then reads 3 bytes and a 0, so it has seen the close before
    // it closes its own end.
    closesocket(a);
    char buf[8];
    EXPECT_EQ(recv(c, buf, sizeof buf, 0), 3);
    EXPECT_EQ(recv(c, buf, sizeof buf, 0), 0);
    closesocket(c);
  }
  closesocket(l);
  SOCKET again = WSASocket(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
  int len = 0;
  sockaddr_storage a = Loopback(AF_INET, port, &len);
  // No option is set on this socket first. A plain Linux bind without SO_REUSEADDR is refused
  // while connections in TIME_WAIT remain on the port, so the bind used here has to allow for them
  // itself.
  ASSERT_EQ(bind(again, reinterpret_cast<sockaddr*>(&a), len), 0) << WSAGetLastError();
  ASSERT_EQ(listen(again, 4), 0);
  SOCKET c = ConnectTo(AF_INET, port);
  SOCKET s = accept(again, nullptr, nullptr);
  EXPECT_NE(s, INVALID_SOCKET);
  closesocket(s);
  closesocket(c);
  // While a listener holds the port, a second one without sharing is refused.
  SOCKET other = WSASocket(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
  // Allowing a restart must not turn into allowing two owners: again is still listening, so the
  // same address is refused here although it was accepted above.
  EXPECT_EQ(bind(other, reinterpret_cast<sockaddr*>(&a), len), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
  closesocket(other);
  closesocket(again);
}

TEST(SockOptions, WindowsOnlyOptions) {
  SOCKET s = WSASocket(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
  int one = 1, v = 0, len = sizeof v;
  ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, &one, sizeof one), 0);
  EXPECT_EQ(getsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, &v, &len), 0);
  EXPECT_EQ(v, 1);
  // Exclusive use and sharing exclude each other.
  EXPECT_EQ(setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);

  // SO_DONTLINGER is the inverse view of SO_LINGER: setting it to 1 gives l_onoff 0, and setting
  // it to 0 below turns lingering on, so it reads back as 0.
  ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_DONTLINGER, &one, sizeof one), 0);
  linger l{};
  len = sizeof l;
  ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_LINGER, &l, &len), 0);
  EXPECT_EQ(l.l_onoff, 0);
  int zero = 0;
  ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_DONTLINGER, &zero, sizeof zero), 0);
  // The length is both input and output and still has the size of the linger struct, so it is set
  // back to the size of an int.
  len = sizeof v;
  ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_DONTLINGER, &v, &len), 0);
  EXPECT_EQ(v, 0);

  // The times are given in milliseconds while the Linux options hold whole seconds: 5000 reads
  // back as 5, and 1500 as 2, so a part of a second is not cut off.
  tcp_keepalive ka{1, 5000, 1500};
  DWORD ret = 0;
  ASSERT_EQ(WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &ret, nullptr, nullptr), 0);
  len = sizeof v;
  ASSERT_EQ(getsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &v, &len), 0);
  EXPECT_EQ(v, 5);
  ASSERT_EQ(getsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &v, &len), 0);
  EXPECT_EQ(v, 2);
  ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &v, &len), 0);
  EXPECT_EQ(v, 1);

  void* fn = nullptr;
  GUID unknown{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(
      WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &unknown, sizeof unknown, &fn, sizeof fn, &ret, nullptr, nullptr),
      SOCKET_ERROR);
  EXPECT_EQ(fn, nullptr);
  closesocket(s);
  // This identifier is a known one, so the failure comes from the socket, which was closed just
  // above. The output pointer must stay null in both failures.
  GUID id = WSAID_ACCEPTEX;
  EXPECT_EQ(WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn, sizeof fn, &ret, nullptr, nullptr),
            SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  EXPECT_EQ(fn, nullptr);
}

TEST(SockOptions, MillisecondReceiveTimeOutAndNonBlockingMode) {
  SOCKET c, s;
  ConnectedPair(&c, &s);
  int ms = 200;
  // The option takes an int of milliseconds, as on Windows, where the native Linux call takes a
  // timeval.
  ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &ms, sizeof ms), 0);
  int v = 0, len = sizeof v;
  ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &v, &len), 0);
  EXPECT_EQ(v, 200);
  char buf[4];
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), SOCKET_ERROR);
  // Linux reports an expired receive timeout and an empty non-blocking socket with the same error.
  // Here they must stay distinct: WSAETIMEDOUT now, WSAEWOULDBLOCK once FIONBIO is set below, even
  // though the timeout is still in place.
  EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
  auto waited = std::chrono::steady_clock::now() - t0;
  // The lower bound leaves slack for timer rounding; the upper one catches a timeout that is
  // ignored or taken as 200 seconds.
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  EXPECT_LT(waited, std::chrono::seconds(5));

  u_long nb = 1;
  ASSERT_EQ(ioctlsocket(s, FIONBIO, &nb), 0);
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  ASSERT_EQ(send(c, "abc", 3, 0), 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  u_long avail = 0;
  ASSERT_EQ(ioctlsocket(s, FIONREAD, &avail), 0);
  EXPECT_EQ(avail, 3u);
  closesocket(c);
  closesocket(s);
}

TEST(SockSend, SendToAResetConnectionFailsWithoutSignal) {
  SOCKET c, s;
  ConnectedPair(&c, &s);
  // Lingering switched on with a time of zero makes closesocket send a reset in place of an
  // orderly close.
  linger l{1, 0};
  ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
  closesocket(s);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string data(4096, 'x');
  int r = 0;
  // A send may still succeed if the reset has not been processed yet, so it is repeated. The loop
  // stops at the first failure, so the error checked below belongs to that send.
  for (int i = 0; i < 10 && r != SOCKET_ERROR; ++i) r = send(c, data.data(), data.size(), 0);
  EXPECT_EQ(r, SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  closesocket(c);
}

// A connected UDP socket that sent to a port nobody listens on gets an ICMP port-unreachable.
// By default the next call reports it (WSAECONNRESET); with SIO_UDP_CONNRESET FALSE it is dropped.
TEST(SockDatagram, UdpConnResetControl) {
  for (BOOL report : {TRUE, FALSE}) {
    SCOPED_TRACE(report ? "reported" : "swallowed");
    // Binding and closing a socket yields a port number that very likely has no listener.
    SOCKET gone = BoundUdp();
    USHORT deadPort = PortOf(gone);
    closesocket(gone);
    SOCKET s = BoundUdp();
    if (!report) {
      BOOL off = FALSE;
      DWORD ret = 0;
      ASSERT_EQ(WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &ret, nullptr, nullptr), 0);
    }
    int len = 0;
    sockaddr_storage to = Loopback(AF_INET, deadPort, &len);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&to), len), 0);
    ASSERT_EQ(send(s, "ping", 4, 0), 4);
    // The ICMP reply arrives asynchronously, so it gets time to come in before the receive looks
    // for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // With the error dropped there is nothing to receive, and a blocking recv would hang;
    // non-blocking mode turns that case into WSAEWOULDBLOCK.
    u_long nb = 1;
    ioctlsocket(s, FIONBIO, &nb);
    char buf[8];
    int r = recv(s, buf, sizeof buf, 0);
    EXPECT_EQ(r, SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), report ? WSAECONNRESET : WSAEWOULDBLOCK);
    // Later sends work either way.
    EXPECT_EQ(send(s, "ping", 4, 0), 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The second ping draws another ICMP error. With reporting on, the next send could return it,
    // so this further round runs only when such errors are dropped.
    if (!report) {
      EXPECT_EQ(send(s, "ping", 4, 0), 4);
      EXPECT_EQ(recv(s, buf, sizeof buf, 0), SOCKET_ERROR);
      EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    }
    closesocket(s);
  }
}

TEST(SockNames, AddressTextAndResolution) {
  char text[64];
  in_addr a4{};
  ASSERT_EQ(InetPtonA(AF_INET, "10.0.0.1", &a4), 1);
  EXPECT_EQ(InetPtonA(AF_INET, "10.0.0.256", &a4), 0);
  EXPECT_EQ(InetPtonA(99, "10.0.0.1", &a4), -1);
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
  // The text needs 9 bytes with its terminator, so a size of 4 must fail without a truncated
  // result.
  EXPECT_EQ(InetNtopA(AF_INET, &a4, text, 4), nullptr);
  EXPECT_EQ(WSAGetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_STREQ(InetNtopA(AF_INET, &a4, text, sizeof text), "10.0.0.1");

  struct Case {
    const char* text;
    int family;
    int result;
    USHORT port;
  } cases[] = {
      {"127.0.0.1", AF_INET, 0, 0},
      {"127.0.0.1:8080", AF_INET, 0, 8080},
      {"[::1]:443", AF_INET6, 0, 443},
      {"::1", AF_INET6, 0, 0},
      {"fe80::1%1", AF_INET6, 0, 0},
      {"host.example", AF_INET, SOCKET_ERROR, 0},
      {"1.2.3.4:99999", AF_INET, SOCKET_ERROR, 0},
  };
  // An address without a port gives port 0. An IPv6 address needs brackets before a port, since
  // its own colons would be ambiguous. Host names are not resolved, and 99999 is over the 16-bit
  // limit of 65535.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    sockaddr_storage ss{};
    int len = sizeof ss;
    std::string t = c.text;
    EXPECT_EQ(WSAStringToAddressA(t.data(), c.family, nullptr, reinterpret_cast<sockaddr*>(&ss), &len), c.result);
    if (c.result == 0) {
      EXPECT_EQ(ss.ss_family, c.family);
      USHORT port = ntohs(c.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                              : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
      EXPECT_EQ(port, c.port);
    } else {
      EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    }
  }

  // Scope ids are 32-bit interface indexes, not ports.
  struct ScopeCase {
    const char* text;
    int result;
    uint32_t scope;
  } scopes[] = {
      {"fe80::1%1", 0, 1},
      {"[fe80::1%70000]:80", 0, 70000},
      {"fe80::1%4294967295", 0, 4294967295u},
      {"fe80::1%4294967296", SOCKET_ERROR, 0},
  };
  // Cut to 16 bits, 70000 would become 4464. 4294967295 is the largest 32-bit value, and one more
  // must be refused, as it would wrap to 0.
  for (const ScopeCase& c : scopes) {
    SCOPED_TRACE(c.text);
    sockaddr_in6 sin6{};
    int len = sizeof sin6;
    std::string t = c.text;
    ASSERT_EQ(WSAStringToAddressA(t.data(), AF_INET6, nullptr, reinterpret_cast<sockaddr*>(&sin6), &len), c.result);
    if (c.result == 0) {
      EXPECT_EQ(sin6.sin6_scope_id, c.scope);
    }
  }

  addrinfo hints{};
  // With AI_NUMERICHOST no name lookup takes place, so the failure below does not depend on a DNS
  // server.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  EXPECT_EQ(GetAddrInfoA("not-an-address", nullptr, &hints, &res), WSAHOST_NOT_FOUND);
  EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
  ASSERT_EQ(GetAddrInfoA("127.0.0.1", "80", &hints, &res), 0);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->ai_family, AF_INET);
  freeaddrinfo(res);
}

// Lookups that ask for configured families only must still find loopback on a host whose only
// addresses are loopback (a fresh network namespace here).
TEST(SockNames, AddressConfigLookupsFindLoopbackOnALoopbackOnlyHost) {
  // unshare changes the calling process for good, so it runs in a child and the test process keeps
  // its own network.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The new user namespace lets an unprivileged process create the network namespace. Status 77
    // means it was refused; it cannot be mistaken for a failure count, which is at most 4. _exit
    // skips the exit handlers inherited from the test process.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) _exit(77);
    struct {
      const char* host;
      int family;
    } cases[] = {{"127.0.0.1", AF_INET}, {"::1", AF_INET6}, {"localhost", AF_INET}, {"localhost", AF_UNSPEC}};
    int failed = 0;
    for (auto& c : cases) {
      addrinfo hints{};
      // glibc does not count loopback addresses as configured when it applies AI_ADDRCONFIG, so
      // passing the flag straight through could refuse these lookups.
      hints.ai_flags = AI_V4MAPPED | AI_ADDRCONFIG;
      hints.ai_family = c.family;
      addrinfo* res = nullptr;
      if (GetAddrInfoA(c.host, nullptr, &hints, &res) != 0 || !res)
        ++failed;
      else
        freeaddrinfo(res);
    }
    _exit(failed);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no new network namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "lookups refused";
}

namespace {

// A python3 echo server on an ephemeral port; it prints the port, then echoes one connection.
const char* kPythonEcho =
    "python3 -c 'import socket,sys\n"
    "s=socket.socket(); s.bind((\"127.0.0.1\",0)); s.listen(1)\n"
    "print(s.getsockname()[1], flush=True)\n"
    "c,_=s.accept()\n"
    "while True:\n"
    "  d=c.recv(65536)\n"
    "  if not d: break\n"
    "  c.sendall(d)\n"
    "c.close()'";

// Blocks until the child has printed a line. End of file or text that is not a number gives 0,
// which the caller rejects as a port. The server prints after listen, so a connection made with
// the result finds it ready.
int ReadPort(FILE* f) {
  char line[32] = {};
  if (!fgets(line, sizeof line, f)) return 0;
  return atoi(line);
}

}  // namespace

TEST(SockPeers, ConnectAndReceiveAgainstPythonEchoServer) {
  FILE* py = popen(kPythonEcho, "r");
  ASSERT_NE(py, nullptr);
  int port = ReadPort(py);
  ASSERT_GT(port, 0);
  SOCKET c = ConnectTo(AF_INET, static_cast<USHORT>(port));
  // The message is larger than the server's 65536-byte reads, so the echo comes back in several
  // pieces and has to be gathered by RecvAll.
  std::string msg(100000, '\0');
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>(i * 13);
  ASSERT_EQ(send(c, msg.data(), msg.size(), 0), static_cast<int>(msg.size()));
  std::string back(msg.size(), '\0');
  ASSERT_TRUE(RecvAll(c, back.data(), back.size()));
  EXPECT_EQ(back, msg);
  // Ending the sending side makes the server's recv return empty, so it leaves its loop and
  // closes. Without this, the recv below and pclose would wait forever.
  shutdown(c, SD_SEND);
  char b;
  EXPECT_EQ(recv(c, &b, 1, 0), 0);
  closesocket(c);
  EXPECT_EQ(pclose(py), 0);
}

TEST(SockPeers, AcceptExFromPythonClient) {
  Port port;
  SOCKET l = Listen();
  ASSERT_TRUE(port.Associate(l, 1));
  SOCKET accepted = WSASocket(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
  // AcceptEx writes both addresses here and needs 16 bytes beyond the address size for each: 2 *
  // (16 + 16) = 64 bytes.
  char addrs[2 * (sizeof(sockaddr_in) + 16)];
  OVERLAPPED ov{};
  DWORD alen = sizeof(sockaddr_in) + 16;
  // A receive length of 0 completes the accept on connection alone, without waiting for data. The
  // client starts only afterwards, so the call must be pending; ov and addrs have to stay alive
  // until the completion is dequeued.
  ASSERT_FALSE(AcceptEx(l, accepted, addrs, 0, alen, alen, nullptr, &ov));
  ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
  std::string cmd = "python3 -c 'import socket; c=socket.create_connection((\"127.0.0.1\"," +
                    std::to_string(PortOf(l)) +
                    ")); c.sendall(b\"from python\"); print(c.getsockname()[1], flush=True); c.recv(1)'";
  Child py(cmd);
  Completion done = Dequeue(port.h);
  ASSERT_TRUE(done.ok);
  ASSERT_EQ(done.ov, &ov);
  // The listener's association does not cover the accepted socket, which needs its own before its
  // receives can complete on the port.
  ASSERT_TRUE(port.Associate(accepted, 2));
  char buf[64];
  WSABUF b{sizeof buf, buf};
  OVERLAPPED rov{};
  DWORD bytes = 0, flags = 0;
  std::string got;
  // A stream may deliver the 11 bytes in pieces. Each pass dequeues one completion even when
  // WSARecv returns 0, since immediate success is queued too, and only then reuses rov and buf.
  while (got.size() < 11) {
    int r = WSARecv(accepted, &b, 1, &bytes, &flags, &rov, nullptr);
    ASSERT_TRUE(r == 0 || WSAGetLastError() == WSA_IO_PENDING);
    Completion c = Dequeue(port.h);
    ASSERT_TRUE(c.ok);
    ASSERT_GT(c.bytes, 0u);
    got.append(buf, c.bytes);
  }
  EXPECT_EQ(got, "from python");
  sockaddr *local, *remote;
  int ll, rl;
  // The lengths must be the ones given to AcceptEx, because they determine where each address lies
  // in the buffer.
  GetAcceptExSockaddrs(addrs, 0, alen, alen, &local, &ll, &remote, &rl);
  std::string out;
  // The client waits in recv(1) after printing its port, so this close has to come before Wait, or
  // neither side would finish.
  closesocket(accepted);
  EXPECT_EQ(py.Wait(&out), 0);
  EXPECT_EQ(std::to_string(ntohs(reinterpret_cast<sockaddr_in*>(remote)->sin_port)) + "\n", out);
  closesocket(l);
}

TEST(SockPeers, DatagramsWithSocat) {
  SOCKET s = BoundUdp();
  // socat sends one datagram to us and prints what comes back.
  std::string cmd = "echo -n hello-udp | timeout 10 socat -t 2 - UDP4-DATAGRAM:127.0.0.1:" + std::to_string(PortOf(s));
  Child peer(cmd);
  char buf[64];
  sockaddr_storage from{};
  int fromLen = sizeof from;
  // The limit turns a peer that never sends into a failed test and not a hang.
  int ms = 5000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &ms, sizeof ms);
  int n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  ASSERT_EQ(n, 9) << WSAGetLastError();
  EXPECT_EQ(std::string(buf, 9), "hello-udp");
  // The reply goes to the address recvfrom filled in, as socat's port is not known beforehand. It
  // has to arrive within the 2 seconds socat keeps waiting after its own input ends.
  ASSERT_EQ(sendto(s, "answer", 6, 0, reinterpret_cast<sockaddr*>(&from), fromLen), 6);
  std::string out;
  peer.Wait(&out);
  EXPECT_EQ(out, "answer");
  closesocket(s);
}
