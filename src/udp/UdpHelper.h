// What the UDP components share beyond the frame: the set-up of a new datagram socket and the
// addresses and options of casting (the UDP cast and the multicast and broadcast modes of the UDP
// node).
#pragma once

#include <cstdint>

#include "Tarnwell.h"
#include "frame/SocketAddress.h"
#include "platform/Platform.h"

namespace tw {

// The options every UDP component sets on a new socket: the connection-reset report off (an ICMP
// port-unreachable answer to an earlier datagram then fails no later call), the reuse policy and,
// when asked, non-blocking mode. NO_ERROR or the first failure's error (ERROR_INVALID_PARAMETER
// for a reuse policy out of range).
int PrepareDatagramSocket(SOCKET sock, EnReusePolicy enReusePolicy, BOOL bNonBlocking);

// A gather send is one datagram (or message) of its buffers joined; a buffer of 0 bytes or fewer
// adds nothing. GatherLength counts the joined length until it passes iLimit (the result is then
// above iLimit, and the buffers after that are not looked at); -1 when a buffer it counts claims
// bytes and has no data.
int64_t GatherLength(const WSABUF pBuffers[], int iCount, int64_t iLimit);

// Hands each buffer of a gather send that holds bytes to fnPart(pData, iLength), in order.
template <class TPart>
void ForEachGatherPart(const WSABUF pBuffers[], int iCount, TPart&& fnPart) {
  for (int i = 0; i < iCount; i++) {
    int iLength = static_cast<int>(pBuffers[i].len);
    if (iLength > 0) fnPart(pBuffers[i].buf, iLength);
  }
}

// The local address of a cast socket: with no bind text the wildcard of the cast address's family
// (of IPv4 in CM_UNICAST), else the bind text as an IP literal; the port is usPort. Broadcast needs
// IPv4 (WSAEPROTONOSUPPORT otherwise), and in the cast modes both addresses must be of one family
// (WSAEAFNOSUPPORT). FALSE with the Winsock error.
BOOL MakeCastBindAddress(LPCSTR lpszBindAddress, USHORT usPort, EnCastMode enCastMode, const TSocketAddress& castAddr,
                         TSocketAddress& bindAddr);

// Binds a cast socket. In CM_MULTICAST and CM_BROADCAST a datagram sent to the group or the
// broadcast address reaches only sockets bound to the wildcard address on this platform, so the
// socket binds the wildcard with the port and the bind address keeps choosing the interface (it
// joins the group there and multicast leaves from there). In CM_UNICAST it binds the address.
BOOL BindCastSocket(SOCKET sock, const TSocketAddress& bindAddr, EnCastMode enCastMode);

// Casting options after bind: CM_MULTICAST joins the group on the bind address's interface with
// the TTL and the loop setting (and sends from that interface when one is named); CM_BROADCAST
// needs an IPv4 cast address and turns SO_BROADCAST on; CM_UNICAST does nothing. FALSE with the
// Winsock error.
BOOL SetupCasting(SOCKET sock, EnCastMode enCastMode, const TSocketAddress& bindAddr, const TSocketAddress& castAddr,
                  int iMCTtl, BOOL bMCLoop);

}  // namespace tw
