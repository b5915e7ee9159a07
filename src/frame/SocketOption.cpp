// Socket options, closing, the UDP close marker, byte order, the Winsock guard and multicast.
#include "frame/SocketOption.h"

#include <cstring>

namespace tw {

namespace {

int SetBoolOption(SOCKET sock, int level, int name, BOOL bValue) {
  return setsockopt(sock, level, name, reinterpret_cast<const char*>(&bValue), sizeof(BOOL));
}

// Like SetBoolOption, returns the raw setsockopt result: 0, or SOCKET_ERROR with the reason left
// in WSAGetLastError.
int SetIntOption(SOCKET sock, int level, int name, int iValue) {
  return setsockopt(sock, level, name, reinterpret_cast<const char*>(&iValue), sizeof(int));
}

// WSAIoctl with an input record and no output: 0 or the Winsock error, a would-block counting as done.
int IoctlNoOutput(SOCKET sock, DWORD dwCode, LPVOID pIn, DWORD cbIn) {
  // WSAIoctl needs somewhere to store the byte count when no OVERLAPPED is given, even though the
  // count is not used here.
  DWORD dwBytes = 0;
  if (WSAIoctl(sock, dwCode, pIn, cbIn, nullptr, 0, &dwBytes, nullptr, nullptr) != SOCKET_ERROR) return NO_ERROR;
  int iCode = WSAGetLastError();
  return iCode == WSAEWOULDBLOCK ? NO_ERROR : iCode;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Option helpers

int SSO_KeepAlive(SOCKET sock, BOOL bKeepAlive) { return SetBoolOption(sock, SOL_SOCKET, SO_KEEPALIVE, bKeepAlive); }

int SSO_NoDelay(SOCKET sock, BOOL bNoDelay) { return SetBoolOption(sock, IPPROTO_TCP, TCP_NODELAY, bNoDelay); }

// With TRUE, closesocket returns at once and the system still tries to deliver unsent data in the
// background.
int SSO_DontLinger(SOCKET sock, BOOL bDont) { return SetBoolOption(sock, SOL_SOCKET, SO_DONTLINGER, bDont); }

int SSO_Linger(SOCKET sock, USHORT l_onoff, USHORT l_linger) {
  linger ln{};
  ln.l_onoff = l_onoff;
  ln.l_linger = l_linger;
  return setsockopt(sock, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&ln), sizeof(linger));
}

int SSO_RecvBuffSize(SOCKET sock, int size) { return SetIntOption(sock, SOL_SOCKET, SO_RCVBUF, size); }

int SSO_SendBuffSize(SOCKET sock, int size) { return SetIntOption(sock, SOL_SOCKET, SO_SNDBUF, size); }

// The time is in milliseconds and 0 means no limit. It bounds blocking receives, not overlapped
// ones.
int SSO_RecvTimeOut(SOCKET sock, int msec) { return SetIntOption(sock, SOL_SOCKET, SO_RCVTIMEO, msec); }

int SSO_SendTimeOut(SOCKET sock, int msec) { return SetIntOption(sock, SOL_SOCKET, SO_SNDTIMEO, msec); }

int SSO_ExclusiveAddressUse(SOCKET sock, BOOL bExclusive) {
  return SetBoolOption(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, bExclusive);
}

// A socket accepted through AcceptEx takes on the listening socket's properties only after this
// call; until then shutdown and getpeername do not work on it. The option's value is the listening
// handle itself, so its size is that of a SOCKET and SetIntOption would not fit.
int SSO_UpdateAcceptContext(SOCKET soClient, SOCKET soBind) {
  return setsockopt(soClient, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<const char*>(&soBind),
                    sizeof(SOCKET));
}

// The counterpart for a socket connected through ConnectEx, which needs it before shutdown or
// getpeername can be used.
int SSO_UpdateConnectContext(SOCKET soClient, int iOption) {
  return SetIntOption(soClient, SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, iOption);
}

int SSO_NoBlock(SOCKET sock, BOOL bNoBlock) {
  u_long ulValue = bNoBlock ? 1 : 0;
  return ioctlsocket(sock, FIONBIO, &ulValue);
}

// Turns one policy into two socket options, both written even when FALSE, so the default policy
// also clears them. It must run before bind to affect the binding. An unknown policy changes no
// option and fails with ERROR_INVALID_PARAMETER.
int SSO_ReuseAddress(SOCKET sock, EnReusePolicy enPolicy) {
  BOOL bExclusive, bReuse;
  switch (enPolicy) {
    case RAP_EXCLUSIVE:
      bExclusive = TRUE, bReuse = FALSE;
      break;
    case RAP_DEFAULT:
      bExclusive = FALSE, bReuse = FALSE;
      break;
    case RAP_REUSE:
      bExclusive = FALSE, bReuse = TRUE;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return SOCKET_ERROR;
  }
  int iResult = SSO_ExclusiveAddressUse(sock, bExclusive);
  // Both options are attempted even if the first fails. Results are 0 or SOCKET_ERROR (-1), so the
  // OR yields 0 only when both succeeded and -1 otherwise.
  iResult |= SetBoolOption(sock, SOL_SOCKET, SO_REUSEADDR, bReuse);
  return iResult;
}

// ---------------------------------------------------------------------------------------------------
// Control helpers

int SSO_KeepAliveVals(SOCKET sock, BOOL bOnOff, DWORD dwTime, DWORD dwInterval) {
  // Both times are in milliseconds: the idle time before the first probe, then the gap between
  // unanswered probes. The result is 0 or the Winsock error code itself, so comparing it with
  // SOCKET_ERROR would miss a failure.
  tcp_keepalive vals{};
  vals.onoff = static_cast<ULONG>(bOnOff);
  vals.keepalivetime = dwTime;
  vals.keepaliveinterval = dwInterval;
  return IoctlNoOutput(sock, SIO_KEEPALIVE_VALS, &vals, sizeof(vals));
}

// With FALSE, an ICMP port-unreachable reply to an earlier send no longer makes a later receive on
// this UDP socket fail with WSAECONNRESET. Errors are returned as codes, as in SSO_KeepAliveVals.
int SSO_UDP_ConnReset(SOCKET sock, BOOL bNewBehavior) {
  return IoctlNoOutput(sock, SIO_UDP_CONNRESET, &bNewBehavior, sizeof(bNewBehavior));
}

// ---------------------------------------------------------------------------------------------------
// Pass-through helpers

int GetSocketOption(SOCKET sock, int level, int name, LPVOID val, int* len) {
  return getsockopt(sock, level, name, static_cast<char*>(val), len);
}

int SetSocketOption(SOCKET sock, int level, int name, LPVOID val, int len) {
  return setsockopt(sock, level, name, static_cast<const char*>(val), len);
}

int IoctlSocket(SOCKET sock, long cmd, ULONG* arg) {
  // u_long is the platform's width; pass the 32-bit value through it.
  u_long ulValue = arg ? *arg : 0;
  // A null argument is passed on as null. Otherwise the call works on the local copy, which is
  // written back afterwards whether or not the call succeeded.
  int iResult = ioctlsocket(sock, cmd, arg ? &ulValue : nullptr);
  if (arg) *arg = static_cast<ULONG>(ulValue);
  return iResult;
}

int WSAIoctlPassThrough(SOCKET sock, DWORD dwIoControlCode, LPVOID lpvInBuffer, DWORD cbInBuffer, LPVOID lpvOutBuffer,
                        DWORD cbOutBuffer, LPDWORD lpcbBytesReturned) {
  return WSAIoctl(sock, dwIoControlCode, lpvInBuffer, cbInBuffer, lpvOutBuffer, cbOutBuffer, lpcbBytesReturned, nullptr,
                  nullptr);
}

// ---------------------------------------------------------------------------------------------------
// Closing

void ShutdownAndClose(SOCKET sock, int iShutdownFlag, BOOL bGraceful) {
  // Linger switched on with a zero time makes closesocket abort a TCP connection with a reset and
  // drop unsent data, so it has to be set before the close. A graceful close leaves the socket's
  // linger setting as it was.
  if (!bGraceful) SSO_Linger(sock, 1, 0);
  if (iShutdownFlag != TW_SHUTDOWN_NONE) shutdown(sock, iShutdownFlag);
  closesocket(sock);
}

// Takes both handles by reference and clears each after closing it, so a second call with the same
// variables does nothing. Either handle may already be empty.
void CloseEventSocket(SOCKET& sock, WSAEVENT& hSocketEvent) {
  if (hSocketEvent != nullptr) {
    ::WSACloseEvent(hSocketEvent);
    hSocketEvent = nullptr;
  }
  if (sock != INVALID_SOCKET) {
    ShutdownAndClose(sock, SD_SEND, TRUE);
    sock = INVALID_SOCKET;
  }
}

// ---------------------------------------------------------------------------------------------------
// UDP close marker

const BYTE g_szUdpCloseNotify[16] = {0xBE, 0xB6, 0x1F, 0xEB, 0xDA, 0x52, 0x46, 0xBA,
                                     0x92, 0x33, 0x59, 0xDB, 0xBF, 0xE6, 0xC8, 0xE4};

// The length is tested first, so memcmp reads exactly 16 bytes; a shorter or longer datagram is
// never a marker, even if it begins with the same bytes.
BOOL IsUdpCloseNotify(const BYTE* pData, int iLength) {
  return iLength == static_cast<int>(sizeof(g_szUdpCloseNotify)) && pData != nullptr &&
         memcmp(pData, g_szUdpCloseNotify, sizeof(g_szUdpCloseNotify)) == 0;
}

// An address without a local port is bound as it stands, including its own port. With neither,
// nothing is bound and TRUE is returned, leaving the choice to the system when the socket
// connects.
BOOL BindClientSocket(SOCKET sock, const TSocketAddress& addrBind, ADDRESS_FAMILY usRemoteFamily, USHORT usLocalPort) {
  if (addrBind.IsSpecified() && usLocalPort == 0)
    return bind(sock, addrBind.SockAddr(), addrBind.AddrSize()) != SOCKET_ERROR;
  if (usLocalPort == 0) return TRUE;
  TSocketAddress addrLocal(AF_UNSPEC, TRUE);
  if (addrBind.IsSpecified())
    addrBind.CopyTo(addrLocal);
  else
    GetAnyAddress(usRemoteFamily).CopyTo(addrLocal);
  addrLocal.SetPort(usLocalPort);
  return bind(sock, addrLocal.SockAddr(), addrLocal.AddrSize()) != SOCKET_ERROR;
}

// Needs a connected socket, since no destination is given; the overload below serves an
// unconnected one. Both return the bytes sent or SOCKET_ERROR, and a sent count does not prove
// that the peer received the marker.
int SendUdpCloseNotify(SOCKET sock) {
  return send(sock, reinterpret_cast<const char*>(g_szUdpCloseNotify), static_cast<int>(sizeof(g_szUdpCloseNotify)), 0);
}

int SendUdpCloseNotify(SOCKET sock, const TSocketAddress& remoteAddr) {
  return sendto(sock, reinterpret_cast<const char*>(g_szUdpCloseNotify), static_cast<int>(sizeof(g_szUdpCloseNotify)),
                0, remoteAddr.SockAddr(), remoteAddr.AddrSize());
}

// ---------------------------------------------------------------------------------------------------
// Byte order

namespace {

// The shift is done in int, so the cast must drop the upper bits: 0x0102 becomes 0x010201 and then
// 0x0201.
constexpr USHORT Swap16(USHORT v) { return static_cast<USHORT>((v << 8) | (v >> 8)); }
constexpr DWORD Swap32(DWORD v) {
  return ((v & 0x000000FFu) << 24) | ((v & 0x0000FF00u) << 8) | ((v & 0x00FF0000u) >> 8) | ((v & 0xFF000000u) >> 24);
}

}  // namespace

// Looks at the first byte in memory of 0x0102, which is 0x02 when the low byte comes first. The
// static is initialized once, even with several threads calling.
BOOL IsLittleEndian() {
  static const BOOL s_bLittle = [] {
    const USHORT usProbe = 0x0102;
    BYTE btFirst;
    memcpy(&btFirst, &usProbe, 1);
    return btFirst == 0x02 ? TRUE : FALSE;
  }();
  return s_bLittle;
}

USHORT ToBigEndian16(USHORT value) { return IsLittleEndian() ? Swap16(value) : value; }
DWORD ToBigEndian32(DWORD value) { return IsLittleEndian() ? Swap32(value) : value; }
USHORT ToLittleEndian16(USHORT value) { return IsLittleEndian() ? value : Swap16(value); }
DWORD ToLittleEndian32(DWORD value) { return IsLittleEndian() ? value : Swap32(value); }

// Converts each half and exchanges the two. On a little-endian host 0x0102030405060708 has the low
// half 0x05060708, which becomes 0x08070605 on top, giving 0x0807060504030201.
ULONGLONG HToN64(ULONGLONG value) {
  return (static_cast<ULONGLONG>(htonl(static_cast<DWORD>(value))) << 32) | htonl(static_cast<DWORD>(value >> 32));
}

ULONGLONG NToH64(ULONGLONG value) {
  return (static_cast<ULONGLONG>(ntohl(static_cast<DWORD>(value))) << 32) | ntohl(static_cast<DWORD>(value >> 32));
}

// ---------------------------------------------------------------------------------------------------
// Winsock guard

CWinsockInitializer::CWinsockInitializer(LPWSADATA lpWSAData, BYTE btMinorVersion, BYTE btMajorVersion) {
  WSADATA wsData;
  if (lpWSAData == nullptr) lpWSAData = &wsData;
  // WSAStartup expects the major version in the low byte, which is MAKEWORD's first argument:
  // major 2, minor 1 gives 0x0102.
  m_iResult = WSAStartup(MAKEWORD(btMajorVersion, btMinorVersion), lpWSAData);
}

CWinsockInitializer::~CWinsockInitializer() {
  // Winsock counts successful startups, and each needs one matching cleanup.
  if (IsValid()) WSACleanup();
}

// ---------------------------------------------------------------------------------------------------
// Multicast

BOOL JoinMulticastGroup(SOCKET sock, const TSocketAddress& bindAddr, const TSocketAddress& castAddr, int iMCTtl,
                        BOOL bMCLoop) {
  // The group's family selects the branch and also how bindAddr is read, so both addresses must be
  // of the same family. If the join itself fails, the hop limit and loopback settings stay
  // changed.
  if (castAddr.IsIPv4()) {
    // The group is joined only with both settings in place.
    if (SetIntOption(sock, IPPROTO_IP, IP_MULTICAST_TTL, iMCTtl) == SOCKET_ERROR ||
        SetBoolOption(sock, IPPROTO_IP, IP_MULTICAST_LOOP, bMCLoop) == SOCKET_ERROR)
      return FALSE;

    ip_mreq mreq;
    memset(&mreq, 0, sizeof(mreq));
    mreq.imr_multiaddr = castAddr.addr4.sin_addr;
    mreq.imr_interface = bindAddr.addr4.sin_addr;
    return setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&mreq), sizeof(mreq)) !=
           SOCKET_ERROR;
  }

  if (SetIntOption(sock, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, iMCTtl) == SOCKET_ERROR ||
      SetBoolOption(sock, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, bMCLoop) == SOCKET_ERROR)
    return FALSE;

  ipv6_mreq mreq;
  memset(&mreq, 0, sizeof(mreq));
  mreq.ipv6mr_multiaddr = castAddr.addr6.sin6_addr;
  // IPv6 names the interface by index, taken here from the bind address's scope: fe80::1%5 joins
  // on interface 5, and scope 0 uses the default one.
  mreq.ipv6mr_interface = bindAddr.addr6.sin6_scope_id;
  return setsockopt(sock, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&mreq), sizeof(mreq)) !=
         SOCKET_ERROR;
}

}  // namespace tw
