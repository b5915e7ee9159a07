// Small stateless socket helpers shared by every transport: one helper per option the components set,
// pass-through option and control calls, the close routine, the UDP close marker, byte order, the
// per-class Winsock start-up guard and joining a multicast group.
#pragma once

#include "Tarnwell.h"
#include "frame/SocketAddress.h"
#include "platform/Platform.h"
#include "platform/Winsock.h"

namespace tw {

// ---- Option helpers: one setsockopt (or ioctlsocket) call; 0 or SOCKET_ERROR (WSAGetLastError) ----
int SSO_KeepAlive(SOCKET sock, BOOL bKeepAlive = TRUE);
int SSO_NoDelay(SOCKET sock, BOOL bNoDelay = TRUE);
int SSO_DontLinger(SOCKET sock, BOOL bDont = TRUE);
// Linger on/off and time in seconds.
int SSO_Linger(SOCKET sock, USHORT l_onoff, USHORT l_linger);
int SSO_RecvBuffSize(SOCKET sock, int size);
int SSO_SendBuffSize(SOCKET sock, int size);
// Receive / send time-out in milliseconds.
int SSO_RecvTimeOut(SOCKET sock, int msec);
int SSO_SendTimeOut(SOCKET sock, int msec);
int SSO_ExclusiveAddressUse(SOCKET sock, BOOL bExclusive = TRUE);
int SSO_UpdateAcceptContext(SOCKET soClient, SOCKET soBind);
int SSO_UpdateConnectContext(SOCKET soClient, int iOption);
// Non-blocking mode (FIONBIO).
int SSO_NoBlock(SOCKET sock, BOOL bNoBlock = TRUE);
// Sets SO_EXCLUSIVEADDRUSE and SO_REUSEADDR by policy (both calls always made; the results ORed). An
// unknown policy makes no call, sets ERROR_INVALID_PARAMETER and returns SOCKET_ERROR.
int SSO_ReuseAddress(SOCKET sock, EnReusePolicy enPolicy);

// ---- Control helpers: 0 or the Winsock error; WSAEWOULDBLOCK counts as success ----
// Keep-alive on/off, time and interval in milliseconds (SIO_KEEPALIVE_VALS).
int SSO_KeepAliveVals(SOCKET sock, BOOL bOnOff, DWORD dwTime, DWORD dwInterval);
// Whether an ICMP port-unreachable for an earlier datagram makes later receives fail
// (SIO_UDP_CONNRESET); the UDP components switch it off.
int SSO_UDP_ConnReset(SOCKET sock, BOOL bNewBehavior = FALSE);

// ---- Pass-through helpers: the Winsock call's result unchanged ----
int GetSocketOption(SOCKET sock, int level, int name, LPVOID val, int* len);
int SetSocketOption(SOCKET sock, int level, int name, LPVOID val, int len);
int IoctlSocket(SOCKET sock, long cmd, ULONG* arg);
int WSAIoctlPassThrough(SOCKET sock, DWORD dwIoControlCode, LPVOID lpvInBuffer, DWORD cbInBuffer, LPVOID lpvOutBuffer,
                        DWORD cbOutBuffer, LPDWORD lpcbBytesReturned);

// ---- Closing ----
// Shutdown directions; 0xFF means no shutdown.
#define TW_SHUTDOWN_NONE 0xFF
// Not graceful: an abortive linger {1, 0} first, so the close resets the connection. Then shutdown
// (iShutdownFlag) unless it is 0xFF, then closesocket. Results are not examined.
void ShutdownAndClose(SOCKET sock, int iShutdownFlag, BOOL bGraceful);
// The stop of an event-select client: closes the socket's event object, then shuts the socket's
// sending side and closes it; both handles are left empty. Either may be empty already.
void CloseEventSocket(SOCKET& sock, WSAEVENT& hSocketEvent);

// ---- Binding a client's socket ----
// With a bind address and no local port: binds that address. With a local port: binds it on the
// bind address, or on the wildcard address of the remote family when none was given. Neither: no
// bind (the connect picks the local address). FALSE with the Winsock error.
BOOL BindClientSocket(SOCKET sock, const TSocketAddress& addrBind, ADDRESS_FAMILY usRemoteFamily, USHORT usLocalPort);

// ---- UDP close marker: one datagram of exactly these 16 bytes ----
extern const BYTE g_szUdpCloseNotify[16];
// TRUE only for exactly 16 bytes equal to the marker.
BOOL IsUdpCloseNotify(const BYTE* pData, int iLength);
// Sends the marker on a connected UDP socket, or to a peer; the send call's result (16 or SOCKET_ERROR).
int SendUdpCloseNotify(SOCKET sock);
int SendUdpCloseNotify(SOCKET sock, const TSocketAddress& remoteAddr);

// ---- Byte order ----
BOOL IsLittleEndian();
USHORT ToBigEndian16(USHORT value);
DWORD ToBigEndian32(DWORD value);
USHORT ToLittleEndian16(USHORT value);
DWORD ToLittleEndian32(DWORD value);
ULONGLONG HToN64(ULONGLONG value);
ULONGLONG NToH64(ULONGLONG value);

// ---- Winsock start-up guard: one static instance per transport class ----
class CWinsockInitializer {
 public:
  explicit CWinsockInitializer(LPWSADATA lpWSAData = nullptr, BYTE btMinorVersion = 2, BYTE btMajorVersion = 2);
  ~CWinsockInitializer();
  CWinsockInitializer(const CWinsockInitializer&) = delete;
  CWinsockInitializer& operator=(const CWinsockInitializer&) = delete;

  BOOL IsValid() const { return m_iResult == 0; }
  int GetResult() const { return m_iResult; }

 private:
  int m_iResult;
};

// ---- Multicast ----
// IPv4 group: TTL and loop, then membership on the bind address's interface. IPv6 group: hop limit and
// loop, then membership on the bind address's scope id. TRUE when the membership was added; a failed
// TTL/hop-limit or loop setting fails too (with its Winsock error), before joining.
BOOL JoinMulticastGroup(SOCKET sock, const TSocketAddress& bindAddr, const TSocketAddress& castAddr, int iMCTtl,
                        BOOL bMCLoop);

}  // namespace tw
