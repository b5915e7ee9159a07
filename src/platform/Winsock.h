// Winsock 2 over Linux sockets: the socket calls, options, controls, extension functions and
// name resolution that the library uses, with Windows semantics and Windows error codes.
//
// A SOCKET carries the native descriptor in its low 32 bits and a generation tag in the high
// bits, so a stale copy of a closed socket fails with WSAENOTSOCK instead of reaching a later
// socket that reuses the descriptor. Socket addresses, address families and option numbers
// are the native ones; the Windows-only options and controls have their own numbers here.
//
// The calls taking a SOCKET are overloads, which a call with a SOCKET picks over the native
// function. The calls whose Windows signature equals the native one are offered only under their
// other Windows names: WSASocket for socket, GetAddrInfoA, InetPtonA and InetNtopA; socket,
// getaddrinfo, inet_pton and inet_ntop stay the native functions, so a standard or third-party
// header included after this one sees the names it expects.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "platform/WinTypes.h"
#include "platform/WinError.h"

// ---- Start-up -------------------------------------------------------------------------------

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
};
using LPWSADATA = WSADATA*;

// Counted: every successful WSAStartup needs one WSACleanup. Socket calls work without it.
int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);
int WSACleanup();

// ---- Basic types and constants --------------------------------------------------------------

using GROUP = unsigned int;
using u_long = unsigned long;
using LPWSAOVERLAPPED = OVERLAPPED*;
using WSAOVERLAPPED = OVERLAPPED;
using LPWSAOVERLAPPED_COMPLETION_ROUTINE = void (*)(DWORD dwError, DWORD cbTransferred, LPWSAOVERLAPPED lpOverlapped,
                                                    DWORD dwFlags);
struct WSAPROTOCOL_INFOA;
using LPWSAPROTOCOL_INFOA = WSAPROTOCOL_INFOA*;
using LPWSAPROTOCOL_INFO = LPWSAPROTOCOL_INFOA;

#define WSA_FLAG_OVERLAPPED 0x01
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80

#define SD_RECEIVE 0x00
#define SD_SEND 0x01
#define SD_BOTH 0x02

// Windows-only socket options (level SOL_SOCKET). They take 4-byte values unless noted.
#define SO_EXCLUSIVEADDRUSE (static_cast<int>(~SO_REUSEADDR))
#define SO_DONTLINGER (static_cast<int>(~SO_LINGER))
#define SO_UPDATE_ACCEPT_CONTEXT 0x700B  // value: the listening SOCKET (pointer-sized)
#define SO_UPDATE_CONNECT_CONTEXT 0x7010
// SO_RCVTIMEO and SO_SNDTIMEO take a 4-byte millisecond count, as on Windows (a native
// struct timeval is accepted as well).

// Controls for WSAIoctl.
#define SIO_GET_EXTENSION_FUNCTION_POINTER 0xC8000006u
#define SIO_KEEPALIVE_VALS 0x98000004u
#define SIO_UDP_CONNRESET 0x9800000Cu

struct tcp_keepalive {
  ULONG onoff;
  ULONG keepalivetime;      // ms of idleness before the first probe
  ULONG keepaliveinterval;  // ms between probes
};

// ---- Socket calls -----------------------------------------------------------------------------

// The Windows socket() (the native name keeps the native function). IPv6 sockets are IPv6-only
// by default; TCP sockets can bind a port whose earlier connections are still in TIME_WAIT.
SOCKET WSASocketA(int af, int type, int protocol, LPWSAPROTOCOL_INFOA lpProtocolInfo, GROUP g, DWORD dwFlags);
#define WSASocket WSASocketA

int closesocket(SOCKET s);
int bind(SOCKET s, const sockaddr* name, int namelen);
int listen(SOCKET s, int backlog);
int connect(SOCKET s, const sockaddr* name, int namelen);
SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen);
int shutdown(SOCKET s, int how);
int getsockname(SOCKET s, sockaddr* name, int* namelen);
int getpeername(SOCKET s, sockaddr* name, int* namelen);
// Never raise SIGPIPE. Blocking unless FIONBIO or WSAEventSelect made the socket non-blocking.
// Lengths are size_t (Windows: int) so that a call with a SOCKET always picks these over the
// native functions; lengths above INT_MAX fail with WSAEFAULT.
int send(SOCKET s, const void* buf, size_t len, int flags);
int recv(SOCKET s, void* buf, size_t len, int flags);
int sendto(SOCKET s, const void* buf, size_t len, int flags, const sockaddr* to, int tolen);
int recvfrom(SOCKET s, void* buf, size_t len, int flags, sockaddr* from, int* fromlen);
int setsockopt(SOCKET s, int level, int optname, const void* optval, int optlen);
int getsockopt(SOCKET s, int level, int optname, void* optval, int* optlen);
// FIONBIO and FIONREAD (the native command numbers from <sys/ioctl.h>).
int ioctlsocket(SOCKET s, long cmd, u_long* argp);
int WSAIoctl(SOCKET s, DWORD dwIoControlCode, LPVOID lpvInBuffer, DWORD cbInBuffer, LPVOID lpvOutBuffer,
             DWORD cbOutBuffer, LPDWORD lpcbBytesReturned, LPWSAOVERLAPPED lpOverlapped,
             LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);

// ---- Overlapped socket operations (completed through a completion port, Iocp.h) ---------------

// With an OVERLAPPED: 0 when the operation finished at once (its completion packet is queued
// all the same), SOCKET_ERROR with WSA_IO_PENDING when it is under way, SOCKET_ERROR with another
// code when it failed (no packet then). Without an OVERLAPPED they are plain socket calls.
int WSARecv(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesRecvd, LPDWORD lpFlags,
            LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
int WSASend(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent, DWORD dwFlags,
            LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
int WSARecvFrom(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesRecvd, LPDWORD lpFlags,
                sockaddr* lpFrom, LPINT lpFromlen, LPWSAOVERLAPPED lpOverlapped,
                LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
int WSASendTo(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent, DWORD dwFlags,
              const sockaddr* lpTo, int iTolen, LPWSAOVERLAPPED lpOverlapped,
              LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
// The Winsock code of a finished operation, read from its OVERLAPPED record. fWait is not
// supported: an operation still under way gives WSA_IO_INCOMPLETE.
BOOL WSAGetOverlappedResult(SOCKET s, LPWSAOVERLAPPED lpOverlapped, LPDWORD lpcbTransfer, BOOL fWait,
                            LPDWORD lpdwFlags);

#define HasOverlappedIoCompleted(lpOverlapped) ((lpOverlapped)->Internal != STATUS_PENDING)

// ---- Extension functions (looked up with SIO_GET_EXTENSION_FUNCTION_POINTER) -----------------

constexpr GUID WSAID_ACCEPTEX = {0xb5367df1, 0xcbac, 0x11cf, {0x95, 0xca, 0x00, 0x80, 0x5f, 0x48, 0xa1, 0x92}};
constexpr GUID WSAID_GETACCEPTEXSOCKADDRS = {
    0xb5367df2, 0xcbac, 0x11cf, {0x95, 0xca, 0x00, 0x80, 0x5f, 0x48, 0xa1, 0x92}};
constexpr GUID WSAID_TRANSMITFILE = {0xb5367df0, 0xcbac, 0x11cf, {0x95, 0xca, 0x00, 0x80, 0x5f, 0x48, 0xa1, 0x92}};
constexpr GUID WSAID_CONNECTEX = {0x25a207b9, 0xddf3, 0x4660, {0x8e, 0xe9, 0x76, 0xe5, 0x8c, 0x74, 0x06, 0x3e}};
constexpr GUID WSAID_DISCONNECTEX = {0x7fda2e11, 0x8630, 0x436f, {0xa0, 0x31, 0xf5, 0x36, 0xa6, 0xee, 0xc1, 0x57}};

#define TF_DISCONNECT 0x01
#define TF_REUSE_SOCKET 0x02

struct TRANSMIT_FILE_BUFFERS {
  LPVOID Head;
  DWORD HeadLength;
  LPVOID Tail;
  DWORD TailLength;
};
using LPTRANSMIT_FILE_BUFFERS = TRANSMIT_FILE_BUFFERS*;

// AcceptEx: the accepted connection becomes sAcceptSocket (non-blocking, with the listener's
// keep-alive and no-delay settings). dwReceiveDataLength must be 0 (the accept completes at once).
using LPFN_ACCEPTEX = BOOL (*)(SOCKET sListenSocket, SOCKET sAcceptSocket, PVOID lpOutputBuffer,
                               DWORD dwReceiveDataLength, DWORD dwLocalAddressLength, DWORD dwRemoteAddressLength,
                               LPDWORD lpdwBytesReceived, LPOVERLAPPED lpOverlapped);
using LPFN_GETACCEPTEXSOCKADDRS = void (*)(PVOID lpOutputBuffer, DWORD dwReceiveDataLength, DWORD dwLocalAddressLength,
                                           DWORD dwRemoteAddressLength, sockaddr** LocalSockaddr,
                                           LPINT LocalSockaddrLength, sockaddr** RemoteSockaddr,
                                           LPINT RemoteSockaddrLength);
// ConnectEx: the socket must be bound. A send buffer is not supported (length must be 0).
using LPFN_CONNECTEX = BOOL (*)(SOCKET s, const sockaddr* name, int namelen, PVOID lpSendBuffer, DWORD dwSendDataLength,
                                LPDWORD lpdwBytesSent, LPOVERLAPPED lpOverlapped);
// DisconnectEx: shuts the connection down; TF_REUSE_SOCKET is refused with WSAEOPNOTSUPP.
using LPFN_DISCONNECTEX = BOOL (*)(SOCKET s, LPOVERLAPPED lpOverlapped, DWORD dwFlags, DWORD dwReserved);
// TransmitFile: present for look-ups; every call fails with WSAEOPNOTSUPP.
using LPFN_TRANSMITFILE = BOOL (*)(SOCKET hSocket, HANDLE hFile, DWORD nNumberOfBytesToWrite,
                                   DWORD nNumberOfBytesPerSend, LPOVERLAPPED lpOverlapped,
                                   LPTRANSMIT_FILE_BUFFERS lpTransmitBuffers, DWORD dwReserved);

BOOL AcceptEx(SOCKET sListenSocket, SOCKET sAcceptSocket, PVOID lpOutputBuffer, DWORD dwReceiveDataLength,
              DWORD dwLocalAddressLength, DWORD dwRemoteAddressLength, LPDWORD lpdwBytesReceived,
              LPOVERLAPPED lpOverlapped);
void GetAcceptExSockaddrs(PVOID lpOutputBuffer, DWORD dwReceiveDataLength, DWORD dwLocalAddressLength,
                          DWORD dwRemoteAddressLength, sockaddr** LocalSockaddr, LPINT LocalSockaddrLength,
                          sockaddr** RemoteSockaddr, LPINT RemoteSockaddrLength);
BOOL ConnectEx(SOCKET s, const sockaddr* name, int namelen, PVOID lpSendBuffer, DWORD dwSendDataLength,
               LPDWORD lpdwBytesSent, LPOVERLAPPED lpOverlapped);
BOOL DisconnectEx(SOCKET s, LPOVERLAPPED lpOverlapped, DWORD dwFlags, DWORD dwReserved);
BOOL TransmitFile(SOCKET hSocket, HANDLE hFile, DWORD nNumberOfBytesToWrite, DWORD nNumberOfBytesPerSend,
                  LPOVERLAPPED lpOverlapped, LPTRANSMIT_FILE_BUFFERS lpTransmitBuffers, DWORD dwReserved);

// ---- Names and addresses ------------------------------------------------------------------------

using ADDRINFOA = addrinfo;
using PADDRINFOA = addrinfo*;
// Returns 0 or a Winsock code (also left in WSAGetLastError); free the list with freeaddrinfo.
// The Windows getaddrinfo.
int GetAddrInfoA(PCSTR pNodeName, PCSTR pServiceName, const ADDRINFOA* pHints, PADDRINFOA* ppResult);
// The Windows inet_pton: 1 on success, 0 for text that is not an address, -1 (WSAEAFNOSUPPORT)
// for another family.
int InetPtonA(int Family, PCSTR pszAddrString, PVOID pAddrBuf);
// The Windows inet_ntop: null with ERROR_INVALID_PARAMETER when the buffer is too small (as
// Windows reports it).
PCSTR InetNtopA(int Family, const void* pAddr, PSTR pStringBuf, size_t StringBufSize);
// A literal address with an optional port ("1.2.3.4:80", "[::1]:80", "::1") into a sockaddr.
int WSAStringToAddressA(LPSTR AddressString, int AddressFamily, LPWSAPROTOCOL_INFOA lpProtocolInfo,
                        LPSOCKADDR lpAddress, LPINT lpAddressLength);
#define WSAStringToAddress WSAStringToAddressA

// ---- Event select -------------------------------------------------------------------------------

using WSAEVENT = HANDLE;
using LPWSAEVENT = HANDLE*;
#define WSA_INVALID_EVENT (static_cast<WSAEVENT>(nullptr))
#define WSA_MAXIMUM_WAIT_EVENTS MAXIMUM_WAIT_OBJECTS
#define WSA_WAIT_EVENT_0 WAIT_OBJECT_0
#define WSA_WAIT_IO_COMPLETION WAIT_IO_COMPLETION
#define WSA_WAIT_TIMEOUT WAIT_TIMEOUT
#define WSA_WAIT_FAILED WAIT_FAILED
#define WSA_INFINITE INFINITE

#define FD_READ_BIT 0
#define FD_READ (1 << FD_READ_BIT)
#define FD_WRITE_BIT 1
#define FD_WRITE (1 << FD_WRITE_BIT)
#define FD_OOB_BIT 2
#define FD_OOB (1 << FD_OOB_BIT)
#define FD_ACCEPT_BIT 3
#define FD_ACCEPT (1 << FD_ACCEPT_BIT)
#define FD_CONNECT_BIT 4
#define FD_CONNECT (1 << FD_CONNECT_BIT)
#define FD_CLOSE_BIT 5
#define FD_CLOSE (1 << FD_CLOSE_BIT)
#define FD_MAX_EVENTS 10
#define FD_ALL_EVENTS ((1 << FD_MAX_EVENTS) - 1)

struct WSANETWORKEVENTS {
  long lNetworkEvents;
  int iErrorCode[FD_MAX_EVENTS];
};
using LPWSANETWORKEVENTS = WSANETWORKEVENTS*;

// A WSAEVENT is a manual-reset event of Kernel.h: it mixes with plain events and waitable timers
// in one wait (lowest signalled index wins).
WSAEVENT WSACreateEvent();
BOOL WSACloseEvent(WSAEVENT hEvent);
BOOL WSASetEvent(WSAEVENT hEvent);
BOOL WSAResetEvent(WSAEVENT hEvent);
// Windows' recording rules: FD_READ/FD_ACCEPT re-enabled by the next recv/accept, FD_WRITE after
// a connect and then only after a send failed with WSAEWOULDBLOCK, FD_CONNECT once per connect
// (also for UDP), FD_CLOSE once with its code. Makes the socket non-blocking.
int WSAEventSelect(SOCKET s, WSAEVENT hEventObject, long lNetworkEvents);
int WSAEnumNetworkEvents(SOCKET s, WSAEVENT hEventObject, LPWSANETWORKEVENTS lpNetworkEvents);
DWORD WSAWaitForMultipleEvents(DWORD cEvents, const WSAEVENT* lphEvents, BOOL fWaitAll, DWORD dwTimeout,
                               BOOL fAlertable);
