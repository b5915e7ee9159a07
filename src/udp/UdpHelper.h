// What the UDP components share beyond the frame: the set-up of a new datagram socket and the
// addresses and options of casting (the UDP cast and the multicast and broadcast modes of the UDP
// node).
#pragma once

#include "Tarnwell.h"
#include "frame/SocketAddress.h"
#include "platform/Platform.h"

namespace tw {

// The options every UDP component sets on a new socket: the connection-reset report off (an ICMP
// port-unreachable answer to an earlier datagram then fails no later call), the reuse policy and,
// when asked, non-blocking mode. NO_ERROR or the first failure's error (ERROR_INVALID_PARAMETER
// for a reuse policy out of range).
int PrepareDatagramSocket(SOCKET sock, EnReusePolicy enReusePolicy, BOOL bNonBlocking);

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
