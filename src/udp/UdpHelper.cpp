/*
 * Prepares datagram sockets for the UDP components and applies casting to them. For a cast socket
 * the steps run in the order MakeCastBindAddress, BindCastSocket, SetupCasting, and the bind
 * address from the first is passed to the other two. No state is kept between calls; failures come
 * back as a code, as FALSE with the Winsock error set, or as -1 for a bad gather buffer.
 */
#include "udp/UdpHelper.h"

#include <cstring>

#include "frame/SocketOption.h"

namespace tw {

int PrepareDatagramSocket(SOCKET sock, EnReusePolicy enReusePolicy, BOOL bNonBlocking) {
  // This call hands back its error code directly, while the two below signal SOCKET_ERROR and
  // leave the code in WSAGetLastError.
  int rs = SSO_UDP_ConnReset(sock, FALSE);
  if (rs != NO_ERROR) return rs;
  if (SSO_ReuseAddress(sock, enReusePolicy) == SOCKET_ERROR ||
      (bNonBlocking && SSO_NoBlock(sock, TRUE) == SOCKET_ERROR)) {
    rs = ::WSAGetLastError();
    // A failure that left no Winsock code must not come out as NO_ERROR, so it gets a code here.
    return rs != NO_ERROR ? rs : static_cast<int>(ERROR_INVALID_PARAMETER);
  }
  return NO_ERROR;
}

int64_t GatherLength(const WSABUF pBuffers[], int iCount, int64_t iLimit) {
  int64_t iTotal = 0;
  // With iLimit 1000 and buffers of 600, 500 and 300 bytes the total goes 600, 1100 and the loop
  // ends. Stopping there also keeps the 64-bit sum far from overflow, whatever iCount is.
  for (int i = 0; i < iCount && iTotal <= iLimit; i++) {
    int iLength = static_cast<int>(pBuffers[i].len);
    if (iLength <= 0) continue;
    ATLASSERT(pBuffers[i].buf);
    if (pBuffers[i].buf == nullptr) return -1;
    iTotal += iLength;
  }
  return iTotal;
}

BOOL MakeCastBindAddress(LPCSTR lpszBindAddress, USHORT usPort, EnCastMode enCastMode, const TSocketAddress& castAddr,
                         TSocketAddress& bindAddr) {
  if (lpszBindAddress == nullptr || lpszBindAddress[0] == '\0') {
    // In CM_UNICAST castAddr may still be AF_UNSPEC, so its family cannot choose the wildcard.
    GetAnyAddress(enCastMode == CM_UNICAST ? static_cast<ADDRESS_FAMILY>(AF_INET) : castAddr.family).CopyTo(bindAddr);
    bindAddr.SetPort(usPort);
  } else if (!StringToSocketAddress(lpszBindAddress, usPort, bindAddr)) {
    return FALSE;
  }
  // Tested before the family comparison, so an IPv6 bind address in broadcast mode gives
  // WSAEPROTONOSUPPORT even when the families differ as well.
  if (enCastMode == CM_BROADCAST && bindAddr.IsIPv6()) {
    ::WSASetLastError(WSAEPROTONOSUPPORT);
    return FALSE;
  }
  if (enCastMode != CM_UNICAST && castAddr.family != bindAddr.family) {
    ::WSASetLastError(WSAEAFNOSUPPORT);
    return FALSE;
  }
  return TRUE;
}

BOOL BindCastSocket(SOCKET sock, const TSocketAddress& bindAddr, EnCastMode enCastMode) {
  TSocketAddress addr(AF_UNSPEC, TRUE);
  if (enCastMode == CM_UNICAST)
    bindAddr.CopyTo(addr);
  else
    GetAnyAddress(bindAddr.family).CopyTo(addr);
  // The wildcard copy does not carry the caller's port, so it is set after either branch.
  addr.SetPort(bindAddr.GetPort());
  return ::bind(sock, addr.SockAddr(), addr.AddrSize()) != SOCKET_ERROR;
}

namespace {

// Compares the address bytes alone; port and IPv6 scope play no part.
BOOL IsWildcard(const TSocketAddress& addr) {
  const TSocketAddress& any = GetAnyAddress(addr.family);
  return std::memcmp(addr.SinAddr(), any.SinAddr(), addr.IsIPv4() ? sizeof(IN_ADDR) : sizeof(IN6_ADDR)) == 0;
}

}  // namespace

BOOL SetupCasting(SOCKET sock, EnCastMode enCastMode, const TSocketAddress& bindAddr, const TSocketAddress& castAddr,
                  int iMCTtl, BOOL bMCLoop) {
  if (enCastMode == CM_MULTICAST) {
    if (!JoinMulticastGroup(sock, bindAddr, castAddr, iMCTtl, bMCLoop)) return FALSE;
    // The socket is bound to the wildcard address: datagrams to the group leave through the
    // interface that was named.
    if (IsWildcard(bindAddr)) return TRUE;
    // IPv4 names the outgoing interface by its address, IPv6 by an index, which is taken from the
    // scope id of the bind address.
    if (castAddr.IsIPv4()) {
      IN_ADDR ifAddr = bindAddr.addr4.sin_addr;
      return setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&ifAddr), sizeof(ifAddr)) !=
             SOCKET_ERROR;
    }
    DWORD dwIndex = bindAddr.addr6.sin6_scope_id;
    return setsockopt(sock, IPPROTO_IPV6, IPV6_MULTICAST_IF, reinterpret_cast<const char*>(&dwIndex),
                      sizeof(dwIndex)) != SOCKET_ERROR;
  }
  if (enCastMode == CM_BROADCAST) {
    if (!castAddr.IsIPv4()) {
      ::WSASetLastError(WSAEPROTONOSUPPORT);
      return FALSE;
    }
    BOOL bBroadcast = TRUE;
    return setsockopt(sock, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&bBroadcast), sizeof(bBroadcast)) !=
           SOCKET_ERROR;
  }
  return TRUE;
}

}  // namespace tw
