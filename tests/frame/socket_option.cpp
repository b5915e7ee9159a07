// Socket options read back with getsockopt, closing as the peer sees it, the UDP close marker on the
// wire, byte order, the Winsock guard and multicast membership.
#include "frame/SocketOption.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

using namespace tw;

namespace {

// Winsock start-up for the test process, as each transport class has one.
const CWinsockInitializer g_wsGuard;

// Port 0 lets the system choose a free port at bind, so tests do not clash over a fixed one. The
// real port is then read with LocalPort and put into the address.
TSocketAddress Loopback(ADDRESS_FAMILY family, USHORT port = 0) {
  TSocketAddress addr(family, TRUE);
  EXPECT_TRUE(StringToSocketAddress(family == AF_INET ? "127.0.0.1" : "::1", port, addr));
  return addr;
}

// Gives the port the system picked, so it is useful only after bind or connect. The address text
// is fetched as well but thrown away.
USHORT LocalPort(SOCKET s) {
  char sz[64];
  int len = sizeof(sz);
  USHORT port = 0;
  EXPECT_TRUE(GetSocketLocalAddress(s, sz, len, port));
  return port;
}

// A failed read is reported here with the option and the error, and the test goes on. The start
// value of -1 keeps such a failure from looking like an option that is switched off.
int GetInt(SOCKET s, int level, int name) {
  int value = -1;
  int len = sizeof(value);
  EXPECT_EQ(GetSocketOption(s, level, name, &value, &len), 0) << "option " << name << " error " << WSAGetLastError();
  return value;
}

// A connected TCP pair on loopback: client and the accepted server side.
struct TcpPair {
  // An end that is INVALID_SOCKET is skipped by the destructor. A test that closes an end itself
  // must set it to this value, or the handle would be closed twice.
  SOCKET client = INVALID_SOCKET, server = INVALID_SOCKET;

  // Connects and accepts on one thread. This works because the system completes the handshake from
  // the listen backlog, so connect returns before accept is called.
  explicit TcpPair(ADDRESS_FAMILY family = AF_INET) {
    SOCKET listener = WSASocket(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    EXPECT_NE(listener, INVALID_SOCKET);
    TSocketAddress addr = Loopback(family);
    EXPECT_EQ(bind(listener, addr.SockAddr(), addr.AddrSize()), 0);
    EXPECT_EQ(listen(listener, 4), 0);
    // The listener was bound to port 0, so the address needs the real port before the client can
    // connect to it.
    addr.SetPort(LocalPort(listener));
    client = WSASocket(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    EXPECT_EQ(connect(client, addr.SockAddr(), addr.AddrSize()), 0) << WSAGetLastError();
    server = accept(listener, nullptr, nullptr);
    EXPECT_NE(server, INVALID_SOCKET);
    // The listener is needed for this one accept only; closing it leaves the accepted connection
    // open.
    closesocket(listener);
  }
  ~TcpPair() {
    if (client != INVALID_SOCKET) closesocket(client);
    if (server != INVALID_SOCKET) closesocket(server);
  }
};

// The caller owns the socket and closes it. If pAddr is given, it receives the bound address with
// its real port, ready to send to.
SOCKET BoundUdp(ADDRESS_FAMILY family, TSocketAddress* pAddr = nullptr) {
  SOCKET s = WSASocket(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  EXPECT_NE(s, INVALID_SOCKET);
  TSocketAddress addr = Loopback(family);
  EXPECT_EQ(bind(s, addr.SockAddr(), addr.AddrSize()), 0);
  addr.SetPort(LocalPort(s));
  if (pAddr) *pAddr = addr;
  return s;
}

// Each case runs one setter on a new socket and reads one option back, so no case sees what
// another left behind.
TEST(SocketOptions, ReadBackWithGetsockopt) {
  struct Case {
    const char* name;
    std::function<int(SOCKET)> set;
    int level, option;
    // A test on the value rather than a fixed number, since flags may read back as any non-zero
    // value and buffer sizes may be larger than asked for.
    std::function<bool(int)> expect;
  };
  // One setter can appear in several rows, each reading back another option it affects. The
  // keep-alive times go in as 7000 and 3000 milliseconds and are read back in seconds, as 7 and 3.
  const Case cases[] = {
      {"keep-alive on", [](SOCKET s) { return SSO_KeepAlive(s, TRUE); }, SOL_SOCKET, SO_KEEPALIVE,
       [](int v) { return v != 0; }},
      {"keep-alive off", [](SOCKET s) { return SSO_KeepAlive(s, FALSE); }, SOL_SOCKET, SO_KEEPALIVE,
       [](int v) { return v == 0; }},
      {"no-delay on", [](SOCKET s) { return SSO_NoDelay(s, TRUE); }, IPPROTO_TCP, TCP_NODELAY,
       [](int v) { return v != 0; }},
      {"no-delay off", [](SOCKET s) { return SSO_NoDelay(s, FALSE); }, IPPROTO_TCP, TCP_NODELAY,
       [](int v) { return v == 0; }},
      // The kernel may round buffer sizes up (Linux doubles them), never down.
      {"receive buffer", [](SOCKET s) { return SSO_RecvBuffSize(s, 96 * 1024); }, SOL_SOCKET, SO_RCVBUF,
       [](int v) { return v >= 96 * 1024; }},
      {"send buffer", [](SOCKET s) { return SSO_SendBuffSize(s, 80 * 1024); }, SOL_SOCKET, SO_SNDBUF,
       [](int v) { return v >= 80 * 1024; }},
      {"reuse policy exclusive", [](SOCKET s) { return SSO_ReuseAddress(s, RAP_EXCLUSIVE); }, SOL_SOCKET, SO_REUSEADDR,
       [](int v) { return v == 0; }},
      {"reuse policy exclusive flag", [](SOCKET s) { return SSO_ReuseAddress(s, RAP_EXCLUSIVE); }, SOL_SOCKET,
       SO_EXCLUSIVEADDRUSE, [](int v) { return v != 0; }},
      {"reuse policy reuse, not exclusive",
       [](SOCKET s) {
         // Sets the exclusive flag first, so that the second call has something to undo. On a new
         // socket the flag would be off anyway and the row would prove nothing.
         SSO_ReuseAddress(s, RAP_EXCLUSIVE);
         return SSO_ReuseAddress(s, RAP_REUSE);
       },
       SOL_SOCKET, SO_EXCLUSIVEADDRUSE, [](int v) { return v == 0; }},
      {"reuse policy default", [](SOCKET s) { return SSO_ReuseAddress(s, RAP_DEFAULT); }, SOL_SOCKET, SO_REUSEADDR,
       [](int v) { return v == 0; }},
      {"reuse policy reuse", [](SOCKET s) { return SSO_ReuseAddress(s, RAP_REUSE); }, SOL_SOCKET, SO_REUSEADDR,
       [](int v) { return v != 0; }},
      {"keep-alive values", [](SOCKET s) { return SSO_KeepAliveVals(s, TRUE, 7000, 3000); }, SOL_SOCKET, SO_KEEPALIVE,
       [](int v) { return v != 0; }},
      {"keep-alive idle time", [](SOCKET s) { return SSO_KeepAliveVals(s, TRUE, 7000, 3000); }, IPPROTO_TCP,
       TCP_KEEPIDLE, [](int v) { return v == 7; }},
      {"keep-alive probe interval", [](SOCKET s) { return SSO_KeepAliveVals(s, TRUE, 7000, 3000); }, IPPROTO_TCP,
       TCP_KEEPINTVL, [](int v) { return v == 3; }},
      {"keep-alive values off", [](SOCKET s) { return SSO_KeepAliveVals(s, FALSE, 7000, 3000); }, SOL_SOCKET,
       SO_KEEPALIVE, [](int v) { return v == 0; }},
  };
  for (const auto& c : cases) {
    SOCKET s = WSASocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    ASSERT_NE(s, INVALID_SOCKET);
    // The checks from here on do not stop the test, so the socket is still closed and the
    // remaining cases run after a failure.
    EXPECT_EQ(c.set(s), 0) << c.name << " error " << WSAGetLastError();
    int value = GetInt(s, c.level, c.option);
    EXPECT_TRUE(c.expect(value)) << c.name << ": read back " << value;
    closesocket(s);
  }
}

TEST(SocketAddresses, BothEndsOfAConnection) {
  for (ADDRESS_FAMILY family : {AF_INET, AF_INET6}) {
    TcpPair pair(family);
    const char* loopback = family == AF_INET ? "127.0.0.1" : "::1";
    char local[64], remote[64];
    int localLen = sizeof(local), remoteLen = sizeof(remote);
    USHORT localPort = 0, remotePort = 0;
    ASSERT_TRUE(GetSocketLocalAddress(pair.client, local, localLen, localPort));
    ASSERT_TRUE(GetSocketRemoteAddress(pair.server, remote, remoteLen, remotePort));
    EXPECT_STREQ(local, loopback);
    EXPECT_STREQ(remote, loopback);
    EXPECT_EQ(localLen, static_cast<int>(std::strlen(loopback)) + 1);
    EXPECT_NE(localPort, 0);
    EXPECT_EQ(localPort, remotePort);  // the client's end as both sides see it

    // The too-small rule holds here too.
    remoteLen = 2;
    EXPECT_FALSE(GetSocketRemoteAddress(pair.client, remote, remoteLen, remotePort));
    // On failure the length becomes the size that holds any address of the family, 16 or 46, not
    // the size this particular address needs.
    EXPECT_EQ(remoteLen, family == AF_INET ? 16 : 46);
  }
  // A socket that is gone.
  SOCKET s = WSASocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  closesocket(s);
  char sz[64];
  int len = sizeof(sz);
  USHORT port;
  EXPECT_FALSE(GetSocketLocalAddress(s, sz, len, port));
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  // An unconnected socket has no peer.
  s = WSASocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  // The previous call may have changed len, as it is also an output, so the full buffer size is
  // put back.
  len = sizeof(sz);
  EXPECT_FALSE(GetSocketRemoteAddress(s, sz, len, port));
  EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);
  closesocket(s);
}

TEST(SocketOptions, LingerAndDontLinger) {
  SOCKET s = WSASocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  // Switches lingering on with 5 seconds, which both parts of the structure must show when read
  // back.
  ASSERT_EQ(SSO_Linger(s, 1, 5), 0);
  linger ln{};
  int len = sizeof(ln);
  ASSERT_EQ(GetSocketOption(s, SOL_SOCKET, SO_LINGER, &ln, &len), 0);
  EXPECT_NE(ln.l_onoff, 0);
  EXPECT_EQ(ln.l_linger, 5);

  ASSERT_EQ(SSO_DontLinger(s, TRUE), 0);
  // getsockopt uses the length both ways, so it is set again before the second read.
  len = sizeof(ln);
  ASSERT_EQ(GetSocketOption(s, SOL_SOCKET, SO_LINGER, &ln, &len), 0);
  EXPECT_EQ(ln.l_onoff, 0);
  closesocket(s);
}

// 3 is no known policy. Reuse is switched on beforehand so that a call which cleared the options
// before refusing the value would be caught by the last check.
TEST(SocketOptions, UnknownReusePolicyChangesNothing) {
  SOCKET s = WSASocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  ASSERT_EQ(SSO_ReuseAddress(s, RAP_REUSE), 0);
  // Clears the thread's error code, so the one read below must come from the refused call.
  SetLastError(0);
  EXPECT_EQ(SSO_ReuseAddress(s, static_cast<EnReusePolicy>(3)), SOCKET_ERROR);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_NE(GetInt(s, SOL_SOCKET, SO_REUSEADDR), 0);
  closesocket(s);
}

// Closing the socket first makes each option call fail on a handle that is no longer valid.
TEST(SocketOptions, FailuresReportTheWinsockError) {
  SOCKET s = WSASocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  closesocket(s);  // a stale socket value
  EXPECT_EQ(SSO_NoDelay(s, TRUE), SOCKET_ERROR);
  EXPECT_NE(WSAGetLastError(), 0);
  // The control helpers return the code instead.
  EXPECT_NE(SSO_KeepAliveVals(s, TRUE, 1000, 1000), 0);
  EXPECT_EQ(SSO_ReuseAddress(s, RAP_REUSE), SOCKET_ERROR);
}

TEST(SocketOptions, NonBlockingAndPassThroughCalls) {
  TcpPair pair;
  ASSERT_EQ(SSO_NoBlock(pair.server, TRUE), 0);
  char buf[16];
  // Nothing has been sent yet, so a non-blocking receive must return at once with WSAEWOULDBLOCK.
  // This check therefore has to stay ahead of the send.
  EXPECT_EQ(recv(pair.server, buf, static_cast<int>(sizeof(buf)), 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

  ASSERT_EQ(send(pair.client, "hello", 5, 0), 5);
  ULONG ready = 0;
  // Data may take a moment to arrive even on loopback, so the count is polled up to 500 times with
  // 10 ms between, about 5 seconds. FIONREAD only reports the bytes waiting and does not consume
  // them.
  for (int i = 0; i < 500 && ready < 5; ++i) {
    ASSERT_EQ(IoctlSocket(pair.server, FIONREAD, &ready), 0);
    if (ready < 5) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ready, 5u);

  int size = 64 * 1024;
  EXPECT_EQ(SetSocketOption(pair.server, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)), 0);
  EXPECT_GE(GetInt(pair.server, SOL_SOCKET, SO_RCVBUF), size);

  DWORD bytes = 0;
  // This request is expected to be refused, and the wrapper must hand the failure on as
  // SOCKET_ERROR.
  EXPECT_EQ(WSAIoctlPassThrough(pair.server, 0x12345678u, nullptr, 0, nullptr, 0, &bytes), SOCKET_ERROR);

  // Accepted and connected sockets take their context updates.
  EXPECT_EQ(SSO_UpdateAcceptContext(pair.server, pair.client), 0);
  EXPECT_EQ(SSO_UpdateConnectContext(pair.client, 0), 0);
}

// The peer stays silent, so only the 200 ms limit can end the receive. The upper bound of 10
// seconds is wide so that a busy machine does not fail the test.
TEST(SocketOptions, ReceiveTimeOutEndsABlockingReceive) {
  TcpPair pair;
  ASSERT_EQ(SSO_RecvTimeOut(pair.server, 200), 0);
  ASSERT_EQ(SSO_SendTimeOut(pair.server, 200), 0);
  char buf[8];
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(recv(pair.server, buf, static_cast<int>(sizeof(buf)), 0), SOCKET_ERROR);
  auto elapsed = std::chrono::steady_clock::now() - start;
  int error = WSAGetLastError();
  // Either code is accepted for an expired limit, as Windows reports WSAETIMEDOUT and other socket
  // layers report that the call would block.
  EXPECT_TRUE(error == WSAETIMEDOUT || error == WSAEWOULDBLOCK) << error;
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST(SocketOptions, UdpConnectionResetSwitch) {
  SOCKET s = BoundUdp(AF_INET);
  // Only the results are checked, for off and then on; the setting is not read back.
  EXPECT_EQ(SSO_UDP_ConnReset(s, FALSE), 0);
  EXPECT_EQ(SSO_UDP_ConnReset(s, TRUE), 0);
  closesocket(s);
}

// What the peer reads after each way of closing.
TEST(ShutdownAndClose, PeerSeesOrderlyOrAbortiveClose) {
  struct Case {
    const char* name;
    // Passed straight to ShutdownAndClose. With TW_SHUTDOWN_NONE the row tests closing alone, so
    // the graceful flag decides what the peer sees.
    int how;
    BOOL graceful;
    bool reset;
  };
  const Case cases[] = {
      {"no shutdown, graceful", TW_SHUTDOWN_NONE, TRUE, false},
      {"shut sending, graceful", SD_SEND, TRUE, false},
      {"shut both, graceful", SD_BOTH, TRUE, false},
      {"no shutdown, abortive", TW_SHUTDOWN_NONE, FALSE, true},
  };
  for (const auto& c : cases) {
    TcpPair pair;
    // Keeps the receive below from waiting for ever if the close never reaches the peer.
    ASSERT_EQ(SSO_RecvTimeOut(pair.server, 5000), 0);
    ShutdownAndClose(pair.client, c.how, c.graceful);
    // ShutdownAndClose has already closed this handle, so the pair must forget it before its
    // destructor runs.
    pair.client = INVALID_SOCKET;
    char buf[8];
    // An orderly close reads as 0 bytes, an abortive one as an error with WSAECONNRESET.
    int n = recv(pair.server, buf, static_cast<int>(sizeof(buf)), 0);
    if (c.reset) {
      EXPECT_EQ(n, SOCKET_ERROR) << c.name;
      EXPECT_EQ(WSAGetLastError(), WSAECONNRESET) << c.name;
    } else {
      EXPECT_EQ(n, 0) << c.name << " error " << WSAGetLastError();
    }
  }
}

TEST(UdpCloseMarker, RecognisedOnlyWhole) {
  // One byte longer than the marker, so the check with length 17 reads memory the test owns.
  BYTE marker[17];
  std::memcpy(marker, g_szUdpCloseNotify, 16);
  marker[16] = 0;
  const BYTE expected[16] = {0xBE, 0xB6, 0x1F, 0xEB, 0xDA, 0x52, 0x46, 0xBA,
                             0x92, 0x33, 0x59, 0xDB, 0xBF, 0xE6, 0xC8, 0xE4};
  // Both ends must agree on these bytes, so the test pins them; a changed constant would no longer
  // be recognised by peers that use the old one.
  EXPECT_EQ(std::memcmp(g_szUdpCloseNotify, expected, 16), 0);

  EXPECT_TRUE(IsUdpCloseNotify(marker, 16));
  // The length must be exactly 16: one byte fewer, one more or none at all is refused even though
  // the bytes match, and so is a null pointer.
  EXPECT_FALSE(IsUdpCloseNotify(marker, 15));
  EXPECT_FALSE(IsUdpCloseNotify(marker, 17));
  EXPECT_FALSE(IsUdpCloseNotify(marker, 0));
  EXPECT_FALSE(IsUdpCloseNotify(nullptr, 16));
  for (int i = 0; i < 16; ++i) {
    BYTE changed[16];
    std::memcpy(changed, expected, 16);
    // Flips a single bit in one position per round, which shows that each of the 16 bytes takes
    // part in the comparison.
    changed[i] ^= 0x01;
    EXPECT_FALSE(IsUdpCloseNotify(changed, 16)) << "byte " << i;
  }
}

TEST(UdpCloseMarker, SentAsOneSixteenByteDatagram) {
  for (ADDRESS_FAMILY family : {AF_INET, AF_INET6}) {
    TSocketAddress receiverAddr;
    SOCKET receiver = BoundUdp(family, &receiverAddr);
    SOCKET sender = BoundUdp(family);
    ASSERT_EQ(SSO_RecvTimeOut(receiver, 5000), 0);

    // To a peer address, then on a connected socket.
    EXPECT_EQ(SendUdpCloseNotify(sender, receiverAddr), 16);
    // From here on the sender has a default peer, so the second marker can go out without an
    // address.
    ASSERT_EQ(connect(sender, receiverAddr.SockAddr(), receiverAddr.AddrSize()), 0);
    EXPECT_EQ(SendUdpCloseNotify(sender), 16);

    // Each receive on a datagram socket returns one datagram, so reading 16 bytes twice shows that
    // the markers were neither split nor merged.
    for (int i = 0; i < 2; ++i) {
      BYTE buf[64];
      int n = recv(receiver, buf, static_cast<int>(sizeof(buf)), 0);
      ASSERT_EQ(n, 16) << "family " << family << " error " << WSAGetLastError();
      EXPECT_TRUE(IsUdpCloseNotify(buf, n));
    }
    closesocket(sender);
    closesocket(receiver);
  }
}

TEST(ByteOrder, SwapsOnThisHost) {
  // The values below hold only on a little-endian host, so the test stops here on any other.
  ASSERT_TRUE(IsLittleEndian());
  EXPECT_EQ(HToN64(0x0102030405060708ull), 0x0807060504030201ull);
  EXPECT_EQ(NToH64(0x0807060504030201ull), 0x0102030405060708ull);
  EXPECT_EQ(NToH64(HToN64(0xFEDCBA9876543210ull)), 0xFEDCBA9876543210ull);
  EXPECT_EQ(ToLittleEndian32(0x12345678u), 0x12345678u);
  EXPECT_EQ(ToLittleEndian16(0x1234), 0x1234);
  // Going to big-endian reverses the bytes, 12 34 56 78 into 78 56 34 12, while the little-endian
  // forms above leave the value as it is.
  EXPECT_EQ(ToBigEndian32(0x12345678u), 0x78563412u);
  EXPECT_EQ(ToBigEndian16(0x1234), 0x3412);
}

// Winsock is already running through g_wsGuard, and it may be started again in the same process.
// The second start must succeed as well and report 0.
TEST(WinsockGuard, StartsAndNests) {
  EXPECT_TRUE(g_wsGuard.IsValid());
  WSADATA data;
  CWinsockInitializer inner(&data, 2, 2);
  EXPECT_TRUE(inner.IsValid());
  EXPECT_EQ(inner.GetResult(), 0);
}

TEST(Multicast, JoinsWithTtlAndLoop) {
  SOCKET s = BoundUdp(AF_INET);
  // Used to choose the interface for the join, so the group is joined on loopback.
  TSocketAddress bindAddr = Loopback(AF_INET);
  TSocketAddress group(AF_INET, TRUE);
  ASSERT_TRUE(StringToSocketAddress("239.255.77.1", 0, group));
  ASSERT_TRUE(JoinMulticastGroup(s, bindAddr, group, 3, TRUE)) << WSAGetLastError();
  // The 3 and the TRUE given to the join are read back from the socket, which shows that the call
  // sets the TTL and the loop flag too.
  EXPECT_EQ(GetInt(s, IPPROTO_IP, IP_MULTICAST_TTL), 3);
  EXPECT_NE(GetInt(s, IPPROTO_IP, IP_MULTICAST_LOOP), 0);
  // Joining the same group twice on one interface is refused.
  EXPECT_FALSE(JoinMulticastGroup(s, bindAddr, group, 3, TRUE));
  closesocket(s);

  SOCKET s6 = BoundUdp(AF_INET6);
  TSocketAddress bind6 = Loopback(AF_INET6);
  // An IPv6 interface is chosen by its index, not by its address, so the scope id has to be set
  // before the join.
  bind6.addr6.sin6_scope_id = 1;  // the loopback interface
  TSocketAddress group6(AF_INET6, TRUE);
  ASSERT_TRUE(StringToSocketAddress("ff02::1:3", 0, group6));
  ASSERT_TRUE(JoinMulticastGroup(s6, bind6, group6, 2, FALSE)) << WSAGetLastError();
  EXPECT_EQ(GetInt(s6, IPPROTO_IPV6, IPV6_MULTICAST_HOPS), 2);
  EXPECT_EQ(GetInt(s6, IPPROTO_IPV6, IPV6_MULTICAST_LOOP), 0);
  // The system may have given s6 the handle value that s had. Both must be closed before s is used
  // below as a handle that is gone.
  closesocket(s6);

  // A socket that is gone fails at the first setting.
  EXPECT_FALSE(JoinMulticastGroup(s, bindAddr, group, 3, TRUE));
}

}  // namespace
