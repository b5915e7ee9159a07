// Tarnwell: TCP, TLS, UDP, reliable UDP and HTTP components behind abstract interfaces
// and listener callbacks. This is the one header an application includes.
#pragma once

#include <cstddef>
#include <cstdint>

// Marks the library's exported functions (the library itself is built with hidden visibility).
#define TW_API extern "C" __attribute__((visibility("default")))

#include "tarnwell/WinTypes.h"

/*****************************************************************************************************/
/* Frame: version, enumerations and socket error texts                                              */
/*****************************************************************************************************/

// Library version: one byte per part, most significant first (major, minor, revision, build).
#define TW_VERSION_MAJOR 5
#define TW_VERSION_MINOR 9
#define TW_VERSION_REVISE 1
#define TW_VERSION_BUILD 1
#define TW_VERSION                                                                               \
  ((static_cast<DWORD>(TW_VERSION_MAJOR) << 24) | (static_cast<DWORD>(TW_VERSION_MINOR) << 16) | \
   (static_cast<DWORD>(TW_VERSION_REVISE) << 8) | static_cast<DWORD>(TW_VERSION_BUILD))

// Every enumeration is passed and stored as a signed 32-bit integer; the values are fixed.

// Result of every socket listener event. The components act only on HR_ERROR; any other value
// (HR_IGNORE included) counts as HR_OK.
enum EnHandleResult : int32_t {
  HR_OK = 0,      // go on
  HR_IGNORE = 1,  // go on; treated exactly as HR_OK
  HR_ERROR = 2,   // reject: a prepare event fails the start or connect, an accept, connect,
                  // handshake or receive event closes the connection; OnSend must not return it
};

// State of every component and of the thread pool. A new object is SS_STOPPED; a component has
// started while it is SS_STARTING or SS_STARTED. Settings may be changed only in SS_STOPPED.
enum EnServiceState : int32_t {
  SS_STARTING = 0,
  SS_STARTED = 1,
  SS_STOPPING = 2,
  SS_STOPPED = 3,
};

// Operation kind of a buffer object, and the cause reported by OnClose.
enum EnSocketOp : int32_t {
  SOP_UNKNOWN = 0,
  SOP_ACCEPT = 1,
  SOP_CONNECT = 2,
  SOP_SEND = 3,
  SOP_RECEIVE = 4,
  SOP_CLOSE = 5,  // closed on request, by the peer or by a time-out rather than by a failed operation
};

// The last socket error code that each component keeps beside the thread's Windows error.
// TW_GetSocketErrorDesc gives its text. There are no codes between 15 and 100.
enum EnSocketError : int32_t {
  SEC_SUCCESS = 0,                 // "SUCCESS"
  SEC_ILLEGAL_STATE = 1,           // "Illegal State"
  SEC_INVALID_PARAM = 2,           // "Invalid Parameter"
  SEC_SOCKET_CREATE = 3,           // "Create SOCKET Fail"
  SEC_SOCKET_BIND = 4,             // "Bind SOCKET Fail"
  SEC_SOCKET_PREPARE = 5,          // "Prepare SOCKET Fail"
  SEC_SOCKET_LISTEN = 6,           // "Listen SOCKET Fail"
  SEC_IOCP_CREATE = 7,             // "Create IOCP Fail"
  SEC_WORKER_THREAD_CREATE = 8,    // "Create Worker Thread Fail"
  SEC_DETECTOR_THREAD_CREATE = 9,  // "Create Detector Thread Fail"
  SEC_SOCKET_ATTACH_IOCP = 10,     // "Attach SOCKET to IOCP Fail"
  SEC_CONNECT_SERVER = 11,         // "Connect to Server Fail"
  SEC_NETWORK = 12,                // "Network Error"
  SEC_PROCESS_DATA = 13,           // "Process Data Error"
  SEC_SEND_DATA = 14,              // "Send Data Fail"
  SEC_SSL_ENV_NOT_READY = 101,     // "SSL environment not ready"
};

// How a TCP server or agent sends.
enum EnSendPolicy : int32_t {
  SENDP_BATCH = 0,   // data joins the connection's send queue, which a worker drains (default)
  SENDP_BUDGET = 1,  // as SENDP_BATCH, drained only while the bytes in flight are below the budget
  SENDP_DIRECT = 2,  // no queue: the data is copied into buffer objects and each is posted at once
};

// Under which of the connection's locks OnSend fires. TCP components accept 0 to 2, the UDP server
// 0 to 1.
enum EnOnSendSyncPolicy : int32_t {
  OSSP_NONE = 0,     // under no connection lock (default)
  OSSP_CLOSE = 1,    // under the connection's send lock, which closing also takes
  OSSP_RECEIVE = 2,  // under the connection's receive lock (accept, receive and close events)
};

// Address-reuse options of a listening or bind socket:
//   value          SO_EXCLUSIVEADDRUSE  SO_REUSEADDR
//   RAP_EXCLUSIVE  1                    0
//   RAP_DEFAULT    0                    0     (the default of every component)
//   RAP_REUSE      0                    1
enum EnReusePolicy : int32_t {
  RAP_EXCLUSIVE = 0,
  RAP_DEFAULT = 1,
  RAP_REUSE = 2,
};

// Datagram destination mode of the UDP cast endpoint (accepts 0 to 1) and the UDP node (-1 to 1).
enum EnCastMode : int32_t {
  CM_UNICAST = -1,   // no group or broadcast address; the node only
  CM_MULTICAST = 0,  // join and send to a multicast group
  CM_BROADCAST = 1,  // send to a broadcast address
};

// What the thread pool does with a task when its bounded queue is full.
enum EnRejectPolicy : int32_t {
  RJP_FAIL = 0,           // the submit fails with ERROR_DESTINATION_ELEMENT_FULL
  RJP_WAIT = 1,           // wait for room up to the wait time, then fail with ERROR_TIMEOUT
  RJP_RUN_IN_CALLER = 2,  // run the task at once on the submitting thread
};

// Who owns the data buffer of a socket task.
enum EnTaskBufferType : int32_t {
  TBUF_COPY = 0,    // the task copies the bytes and frees its copy
  TBUF_BORROW = 1,  // the task keeps the caller's pointer and never frees it
  TBUF_ADOPT = 2,   // the task keeps the caller's pointer and frees it when destroyed
};

// Result of Fetch and Peek of the pull model.
enum EnFetchResult : int32_t {
  FR_OK = 0,               // the bytes were copied out (and, for Fetch, removed)
  FR_NOT_ENOUGH_DATA = 1,  // fewer bytes are buffered than asked for; nothing copied or removed
};

// Server-name callback of a TLS server: takes the server name the client asked for and an opaque
// context pointer, returns the index of the TLS context to use (0: the default context, a positive
// value: that server-name context, a negative value: reject the connection).
typedef int(__stdcall* FnServerNameCallback)(LPCSTR lpszServerName, PVOID pContext);

// Verify modes (iVerifyMode of InitSSLContext and AddSNIContext) are the TLS library's bits: 1 verify
// the peer's certificate, 2 (servers) fail a client that sends none, 4 (servers) ask a client for it
// only in the first handshake; 0 verifies nothing.

// What GetSessionInfo returns for a connection's TLS session. Every result is one of the TLS
// library's own objects (or a text or number), borrowed: never free it, and use it only while the
// connection is open.
enum EnSessionInfoKind : int32_t {
  SIK_CTX = 0,               // SSL_CTX* in use (after a server-name switch, the selected one)
  SIK_CTX_METHOD = 1,        // const SSL_METHOD* of that SSL_CTX
  SIK_CTX_CIPHERS = 2,       // STACK_OF(SSL_CIPHER)* of that SSL_CTX
  SIK_CTX_CERT_STORE = 3,    // X509_STORE* of that SSL_CTX
  SIK_SERVER_NAME_TYPE = 4,  // the server name's type as a pointer-sized signed number: 0 host name, -1 none
  SIK_SERVER_NAME = 5,       // LPCSTR server name (sent by a client, received by a server), or null
  SIK_VERSION = 6,           // LPCSTR protocol version text, such as "TLSv1.3"
  SIK_METHOD = 7,            // const SSL_METHOD* of the session
  SIK_CERT = 8,              // X509* own certificate
  SIK_PKEY = 9,              // EVP_PKEY* own private key
  SIK_CURRENT_CIPHER = 10,   // const SSL_CIPHER* negotiated cipher
  SIK_CIPHERS = 11,          // STACK_OF(SSL_CIPHER)* of the session
  SIK_CLIENT_CIPHERS = 12,   // STACK_OF(SSL_CIPHER)* offered by the client (servers only)
  SIK_PEER_CERT = 13,        // X509* peer certificate, or null when the peer sent none
  SIK_PEER_CERT_CHAIN = 14,  // STACK_OF(X509)* peer certificate chain
  SIK_VERIFIED_CHAIN = 15,   // STACK_OF(X509)* verified peer chain
};

/*****************************************************************************************************/
/* Frame: socket component interfaces                                                               */
/*****************************************************************************************************/
//
// The order of the operations below is the calling interface: applications call the library's objects
// through their virtual tables, so every interface keeps exactly these slots in this order. A root
// interface ends with its virtual destructor; a derived interface appends its operations after all
// inherited ones.
//
// Conventions of every operation:
// - A BOOL result is TRUE on success; on FALSE the thread's last error holds the Windows error code.
//   A connection-scoped operation of a server or agent on an identifier that names no live connection
//   fails with ERROR_OBJECT_NOT_FOUND.
// - Address getters take a character buffer, its capacity in characters (in) / the text length
//   including the terminator (out), and the port. When the buffer is too small they fail and report
//   the length needed for the family (16 for IPv4, 46 for IPv6).
// - Wait(ms) waits for the stop event, which is set while the component is stopped: TRUE when it is
//   set, FALSE with WAIT_TIMEOUT when the time runs out.
// - Setters store their value only while GetState() is SS_STOPPED. In any other state the call
//   changes nothing and reports nothing (debug builds write a trace; the program goes on). Setters
//   check no range: each component checks all its settings at Start and fails it with
//   SEC_INVALID_PARAM and ERROR_INVALID_PARAMETER.
// - Plain TCP components keep the TLS operations: they do nothing and return FALSE, 0 or null, and
//   IsEncrypted returns FALSE.
// - A component is destroyed only through its TW_Destroy_ export, which deletes it through the
//   virtual destructor of the object's first interface.

// Operations common to servers and agents (many connections).
class IComplexSocket {
 public:
  virtual BOOL Stop() = 0;
  // Sends iLength bytes from pBuffer + iOffset; a length of 0 or less sends nothing and succeeds.
  // TRUE means the bytes were copied and queued (or posted), not that they reached the peer: a
  // connection closes as soon as the peer closes its side (a half-close included), and what the
  // SENDP_BATCH and SENDP_BUDGET policies still hold in the connection's queue then is dropped
  // (SENDP_DIRECT has posted every send at once).
  virtual BOOL Send(CONNID dwConnID, const BYTE* pBuffer, int iLength, int iOffset = 0) = 0;
  virtual BOOL SendPackets(CONNID dwConnID, const WSABUF pBuffers[], int iCount) = 0;
  // TRUE pauses receiving, FALSE resumes it.
  virtual BOOL PauseReceive(CONNID dwConnID, BOOL bPause = TRUE) = 0;
  virtual BOOL Disconnect(CONNID dwConnID, BOOL bForce = TRUE) = 0;
  // Disconnects every connection connected for at least dwPeriod ms.
  virtual BOOL DisconnectLongConnections(DWORD dwPeriod, BOOL bForce = TRUE) = 0;
  // Disconnects every connection silent for at least dwPeriod ms.
  virtual BOOL DisconnectSilenceConnections(DWORD dwPeriod, BOOL bForce = TRUE) = 0;
  virtual BOOL Wait(DWORD dwMilliseconds = INFINITE) = 0;

  virtual BOOL SetConnectionExtra(CONNID dwConnID, PVOID pExtra) = 0;
  virtual BOOL GetConnectionExtra(CONNID dwConnID, PVOID* ppExtra) = 0;
  virtual BOOL IsEncrypted() = 0;
  virtual BOOL HasStarted() = 0;
  virtual EnServiceState GetState() = 0;
  virtual DWORD GetConnectionCount() = 0;
  // dwCount: the array's capacity in, the number of identifiers out.
  virtual BOOL GetAllConnectionIDs(CONNID pIDs[], DWORD& dwCount) = 0;
  virtual BOOL GetConnectPeriod(CONNID dwConnID, DWORD& dwPeriod) = 0;
  virtual BOOL GetSilencePeriod(CONNID dwConnID, DWORD& dwPeriod) = 0;
  virtual BOOL GetLocalAddress(CONNID dwConnID, CHAR lpszAddress[], int& iAddressLen, USHORT& usPort) = 0;
  virtual BOOL GetRemoteAddress(CONNID dwConnID, CHAR lpszAddress[], int& iAddressLen, USHORT& usPort) = 0;
  virtual EnSocketError GetLastError() = 0;
  virtual LPCSTR GetLastErrorDesc() = 0;
  virtual BOOL GetPendingDataLength(CONNID dwConnID, int& iPending) = 0;
  virtual BOOL IsPauseReceive(CONNID dwConnID, BOOL& bPaused) = 0;
  virtual BOOL IsConnected(CONNID dwConnID) = 0;

  virtual void SetReusePolicy(EnReusePolicy enReusePolicy) = 0;
  virtual void SetSendPolicy(EnSendPolicy enSendPolicy) = 0;
  virtual void SetOnSendSyncPolicy(EnOnSendSyncPolicy enSyncPolicy) = 0;
  virtual void SetMaxConnectionCount(DWORD dwMaxConnectionCount) = 0;
  virtual void SetSocketObjRecycleDelay(DWORD dwSocketObjRecycleDelay) = 0;
  virtual void SetFreeSocketRingSize(DWORD dwFreeSocketRingSize) = 0;
  virtual void SetFreeBufferRingSize(DWORD dwFreeBufferRingSize) = 0;
  virtual void SetFreeSocketReserve(DWORD dwFreeSocketReserve) = 0;
  virtual void SetFreeBufferReserve(DWORD dwFreeBufferReserve) = 0;
  virtual void SetWorkerThreadCount(DWORD dwWorkerThreadCount) = 0;
  virtual void SetTrackSilence(BOOL bTrackSilence) = 0;

  virtual EnReusePolicy GetReusePolicy() = 0;
  virtual EnSendPolicy GetSendPolicy() = 0;
  virtual EnOnSendSyncPolicy GetOnSendSyncPolicy() = 0;
  virtual DWORD GetMaxConnectionCount() = 0;
  virtual DWORD GetSocketObjRecycleDelay() = 0;
  virtual DWORD GetFreeSocketRingSize() = 0;
  virtual DWORD GetFreeBufferRingSize() = 0;
  virtual DWORD GetFreeSocketReserve() = 0;
  virtual DWORD GetFreeBufferReserve() = 0;
  virtual DWORD GetWorkerThreadCount() = 0;
  virtual BOOL IsTrackSilence() = 0;

  virtual ~IComplexSocket() = default;
};

// A server: starts on a bind address and port.
class IServer : public IComplexSocket {
 public:
  virtual BOOL Start(LPCSTR lpszBindAddress, USHORT usPort) = 0;
  virtual BOOL GetListenAddress(CHAR lpszAddress[], int& iAddressLen, USHORT& usPort) = 0;
};

// TCP server (and TLS server).
class ITcpServer : public IServer {
 public:
  // Sends a small file between an optional head and tail.
  virtual BOOL SendSmallFile(CONNID dwConnID, LPCSTR lpszFileName, const WSABUF* pHead = nullptr,
                             const WSABUF* pTail = nullptr) = 0;

  // TLS operations. iVerifyMode is the TLS library's verify bit set.
  virtual BOOL InitSSLContext(int iVerifyMode = 0, LPCSTR lpszPemCertFile = nullptr, LPCSTR lpszPemKeyFile = nullptr,
                              LPCSTR lpszKeyPassword = nullptr, LPCSTR lpszCAPemCertFileOrPath = nullptr,
                              FnServerNameCallback fnServerNameCallback = nullptr) = 0;
  virtual BOOL InitSSLContextFromMemory(int iVerifyMode = 0, LPCSTR lpszPemCert = nullptr, LPCSTR lpszPemKey = nullptr,
                                        LPCSTR lpszKeyPassword = nullptr, LPCSTR lpszCAPemCert = nullptr,
                                        FnServerNameCallback fnServerNameCallback = nullptr) = 0;
  // Returns the index of the new server-name context.
  virtual int AddSNIContext(int iVerifyMode, LPCSTR lpszPemCertFile, LPCSTR lpszPemKeyFile,
                            LPCSTR lpszKeyPassword = nullptr, LPCSTR lpszCAPemCertFileOrPath = nullptr) = 0;
  virtual int AddSNIContextFromMemory(int iVerifyMode, LPCSTR lpszPemCert, LPCSTR lpszPemKey,
                                      LPCSTR lpszKeyPassword = nullptr, LPCSTR lpszCAPemCert = nullptr) = 0;
  virtual BOOL MapSNIServerName(LPCSTR lpszServerName, int iContextIndex) = 0;
  virtual void ReleaseSSLContext() = 0;
  virtual BOOL BeginHandshake(CONNID dwConnID) = 0;

  virtual void SetPendingAcceptCount(DWORD dwPendingAcceptCount) = 0;
  virtual void SetSocketBufferSize(DWORD dwSocketBufferSize) = 0;
  virtual void SetListenBacklog(DWORD dwListenBacklog) = 0;
  virtual void SetKeepAliveTime(DWORD dwKeepAliveTime) = 0;
  virtual void SetKeepAliveInterval(DWORD dwKeepAliveInterval) = 0;
  virtual void SetNoDelay(BOOL bNoDelay) = 0;

  virtual DWORD GetPendingAcceptCount() = 0;
  virtual DWORD GetSocketBufferSize() = 0;
  virtual DWORD GetListenBacklog() = 0;
  virtual DWORD GetKeepAliveTime() = 0;
  virtual DWORD GetKeepAliveInterval() = 0;
  virtual BOOL IsNoDelay() = 0;

  virtual void SetAutoHandshake(BOOL bAutoHandshake) = 0;
  virtual BOOL IsAutoHandshake() = 0;
  virtual void SetCipherList(LPCSTR lpszCipherList) = 0;
  virtual LPCSTR GetCipherList() = 0;
  // iInfoKind: an EnSessionInfoKind (0 to 15).
  virtual BOOL GetSessionInfo(CONNID dwConnID, int iInfoKind, PVOID* ppInfo) = 0;
};

// UDP server. Every peer address becomes a connection at its first datagram; an empty datagram is a
// heartbeat probe (answered), and the 16-byte close marker ends the connection. Peers are identified
// by their source address alone (the wire carries no connection id and no handshake): a sender that
// forges a peer's address can close that peer with the marker, and forged addresses can fill the
// connection table up to the maximum connection count. The reliable-UDP server
// (TW_Create_UdpArqServer) pairs peers with a handshake where that matters.
class IUdpServer : public IServer {
 public:
  virtual void SetMaxDatagramSize(DWORD dwMaxDatagramSize) = 0;
  virtual DWORD GetMaxDatagramSize() = 0;
  virtual void SetPostReceiveCount(DWORD dwPostReceiveCount) = 0;
  virtual DWORD GetPostReceiveCount() = 0;
  virtual void SetDetectAttempts(DWORD dwDetectAttempts) = 0;
  virtual void SetDetectInterval(DWORD dwDetectInterval) = 0;
  virtual DWORD GetDetectAttempts() = 0;
  virtual DWORD GetDetectInterval() = 0;
};

// An agent: opens many outgoing connections.
class IAgent : public IComplexSocket {
 public:
  virtual BOOL Start(LPCSTR lpszBindAddress = nullptr, BOOL bAsyncConnect = TRUE) = 0;
  // lpszRemoteAddress may be written address^host: the part before the first caret is connected to,
  // the part after it is kept as the connection's host name.
  virtual BOOL Connect(LPCSTR lpszRemoteAddress, USHORT usPort, CONNID* pdwConnID = nullptr, PVOID pExtra = nullptr,
                       USHORT usLocalPort = 0, LPCSTR lpszLocalAddress = nullptr) = 0;
  // The host as given to Connect.
  virtual BOOL GetRemoteHost(CONNID dwConnID, CHAR lpszHost[], int& iHostLen, USHORT& usPort) = 0;
};

// TCP agent (and TLS agent).
class ITcpAgent : public IAgent {
 public:
  virtual BOOL SendSmallFile(CONNID dwConnID, LPCSTR lpszFileName, const WSABUF* pHead = nullptr,
                             const WSABUF* pTail = nullptr) = 0;

  virtual BOOL InitSSLContext(int iVerifyMode = 0, LPCSTR lpszPemCertFile = nullptr, LPCSTR lpszPemKeyFile = nullptr,
                              LPCSTR lpszKeyPassword = nullptr, LPCSTR lpszCAPemCertFileOrPath = nullptr) = 0;
  virtual BOOL InitSSLContextFromMemory(int iVerifyMode = 0, LPCSTR lpszPemCert = nullptr, LPCSTR lpszPemKey = nullptr,
                                        LPCSTR lpszKeyPassword = nullptr, LPCSTR lpszCAPemCert = nullptr) = 0;
  virtual void ReleaseSSLContext() = 0;
  virtual BOOL BeginHandshake(CONNID dwConnID) = 0;

  virtual void SetSocketBufferSize(DWORD dwSocketBufferSize) = 0;
  virtual void SetKeepAliveTime(DWORD dwKeepAliveTime) = 0;
  virtual void SetKeepAliveInterval(DWORD dwKeepAliveInterval) = 0;
  virtual void SetNoDelay(BOOL bNoDelay) = 0;

  virtual DWORD GetSocketBufferSize() = 0;
  virtual DWORD GetKeepAliveTime() = 0;
  virtual DWORD GetKeepAliveInterval() = 0;
  virtual BOOL IsNoDelay() = 0;

  virtual void SetAutoHandshake(BOOL bAutoHandshake) = 0;
  virtual BOOL IsAutoHandshake() = 0;
  virtual void SetCipherList(LPCSTR lpszCipherList) = 0;
  virtual LPCSTR GetCipherList() = 0;
  virtual BOOL GetSessionInfo(CONNID dwConnID, int iInfoKind, PVOID* ppInfo) = 0;
};

// Operations of a single-connection client.
class IClient {
 public:
  // lpszRemoteAddress may be written address^host (see IAgent::Connect).
  virtual BOOL Start(LPCSTR lpszRemoteAddress, USHORT usPort, BOOL bAsyncConnect = TRUE,
                     LPCSTR lpszBindAddress = nullptr, USHORT usLocalPort = 0) = 0;
  virtual BOOL Stop() = 0;
  // Queues a copy of iLength bytes from pBuffer + iOffset for the worker; a length of 0 or less
  // sends nothing and succeeds. The client stops as soon as the peer closes its side (a
  // half-close included), and what is still queued then is dropped.
  virtual BOOL Send(const BYTE* pBuffer, int iLength, int iOffset = 0) = 0;
  virtual BOOL SendPackets(const WSABUF pBuffers[], int iCount) = 0;
  virtual BOOL PauseReceive(BOOL bPause = TRUE) = 0;
  virtual BOOL Wait(DWORD dwMilliseconds = INFINITE) = 0;

  virtual void SetExtra(PVOID pExtra) = 0;
  virtual PVOID GetExtra() = 0;
  virtual BOOL IsEncrypted() = 0;
  virtual BOOL HasStarted() = 0;
  virtual EnServiceState GetState() = 0;
  virtual EnSocketError GetLastError() = 0;
  virtual LPCSTR GetLastErrorDesc() = 0;
  virtual CONNID GetConnectionID() = 0;
  virtual BOOL GetLocalAddress(CHAR lpszAddress[], int& iAddressLen, USHORT& usPort) = 0;
  // The host as given to Start.
  virtual BOOL GetRemoteHost(CHAR lpszHost[], int& iHostLen, USHORT& usPort) = 0;
  virtual BOOL GetPendingDataLength(int& iPending) = 0;
  virtual BOOL IsPauseReceive(BOOL& bPaused) = 0;
  virtual BOOL IsConnected() = 0;

  virtual void SetReusePolicy(EnReusePolicy enReusePolicy) = 0;
  virtual void SetFreeBufferRingSize(DWORD dwFreeBufferRingSize) = 0;
  virtual void SetFreeBufferReserve(DWORD dwFreeBufferReserve) = 0;

  virtual EnReusePolicy GetReusePolicy() = 0;
  virtual DWORD GetFreeBufferRingSize() = 0;
  virtual DWORD GetFreeBufferReserve() = 0;

  virtual ~IClient() = default;
};

// TCP client (and TLS client).
class ITcpClient : public IClient {
 public:
  virtual BOOL SendSmallFile(LPCSTR lpszFileName, const WSABUF* pHead = nullptr, const WSABUF* pTail = nullptr) = 0;

  virtual BOOL InitSSLContext(int iVerifyMode = 0, LPCSTR lpszPemCertFile = nullptr, LPCSTR lpszPemKeyFile = nullptr,
                              LPCSTR lpszKeyPassword = nullptr, LPCSTR lpszCAPemCertFileOrPath = nullptr) = 0;
  virtual BOOL InitSSLContextFromMemory(int iVerifyMode = 0, LPCSTR lpszPemCert = nullptr, LPCSTR lpszPemKey = nullptr,
                                        LPCSTR lpszKeyPassword = nullptr, LPCSTR lpszCAPemCert = nullptr) = 0;
  virtual void ReleaseSSLContext() = 0;
  virtual BOOL BeginHandshake() = 0;

  virtual void SetSocketBufferSize(DWORD dwSocketBufferSize) = 0;
  virtual void SetKeepAliveTime(DWORD dwKeepAliveTime) = 0;
  virtual void SetKeepAliveInterval(DWORD dwKeepAliveInterval) = 0;
  virtual void SetNoDelay(BOOL bNoDelay) = 0;

  virtual DWORD GetSocketBufferSize() = 0;
  virtual DWORD GetKeepAliveTime() = 0;
  virtual DWORD GetKeepAliveInterval() = 0;
  virtual BOOL IsNoDelay() = 0;

  virtual void SetAutoHandshake(BOOL bAutoHandshake) = 0;
  virtual BOOL IsAutoHandshake() = 0;
  virtual void SetCipherList(LPCSTR lpszCipherList) = 0;
  virtual LPCSTR GetCipherList() = 0;
  virtual BOOL GetSessionInfo(int iInfoKind, PVOID* ppInfo) = 0;
};

// UDP client.
class IUdpClient : public IClient {
 public:
  virtual void SetMaxDatagramSize(DWORD dwMaxDatagramSize) = 0;
  virtual DWORD GetMaxDatagramSize() = 0;
  virtual void SetDetectAttempts(DWORD dwDetectAttempts) = 0;
  virtual void SetDetectInterval(DWORD dwDetectInterval) = 0;
  virtual DWORD GetDetectAttempts() = 0;
  virtual DWORD GetDetectInterval() = 0;
};

// UDP multicast or broadcast endpoint.
class IUdpCast : public IClient {
 public:
  virtual void SetMaxDatagramSize(DWORD dwMaxDatagramSize) = 0;
  virtual DWORD GetMaxDatagramSize() = 0;
  virtual void SetCastMode(EnCastMode enCastMode) = 0;
  virtual EnCastMode GetCastMode() = 0;
  virtual void SetMultiCastTtl(int iMCTtl) = 0;
  virtual int GetMultiCastTtl() = 0;
  virtual void SetMultiCastLoop(BOOL bMCLoop) = 0;
  virtual BOOL IsMultiCastLoop() = 0;
  // The sender of the datagram being handled.
  virtual BOOL GetRemoteAddress(CHAR lpszAddress[], int& iAddressLen, USHORT& usPort) = 0;
};

// Connectionless UDP node.
class IUdpNode {
 public:
  virtual BOOL Start(LPCSTR lpszBindAddress = nullptr, USHORT usPort = 0, EnCastMode enCastMode = CM_UNICAST,
                     LPCSTR lpszCastAddress = nullptr) = 0;
  virtual BOOL Stop() = 0;
  virtual BOOL Send(LPCSTR lpszRemoteAddress, USHORT usRemotePort, const BYTE* pBuffer, int iLength,
                    int iOffset = 0) = 0;
  virtual BOOL SendPackets(LPCSTR lpszRemoteAddress, USHORT usRemotePort, const WSABUF pBuffers[], int iCount) = 0;
  virtual BOOL SendCast(const BYTE* pBuffer, int iLength, int iOffset = 0) = 0;
  virtual BOOL SendCastPackets(const WSABUF pBuffers[], int iCount) = 0;
  virtual BOOL Wait(DWORD dwMilliseconds = INFINITE) = 0;

  virtual void SetExtra(PVOID pExtra) = 0;
  virtual PVOID GetExtra() = 0;
  virtual BOOL HasStarted() = 0;
  virtual EnServiceState GetState() = 0;
  virtual EnSocketError GetLastError() = 0;
  virtual LPCSTR GetLastErrorDesc() = 0;
  virtual BOOL GetLocalAddress(CHAR lpszAddress[], int& iAddressLen, USHORT& usPort) = 0;
  virtual BOOL GetCastAddress(CHAR lpszAddress[], int& iAddressLen, USHORT& usPort) = 0;
  virtual EnCastMode GetCastMode() = 0;
  virtual BOOL GetPendingDataLength(int& iPending) = 0;

  virtual void SetMaxDatagramSize(DWORD dwMaxDatagramSize) = 0;
  virtual DWORD GetMaxDatagramSize() = 0;
  virtual void SetMultiCastTtl(int iMCTtl) = 0;
  virtual int GetMultiCastTtl() = 0;
  virtual void SetMultiCastLoop(BOOL bMCLoop) = 0;
  virtual BOOL IsMultiCastLoop() = 0;

  virtual void SetReusePolicy(EnReusePolicy enReusePolicy) = 0;
  virtual void SetWorkerThreadCount(DWORD dwWorkerThreadCount) = 0;
  virtual void SetPostReceiveCount(DWORD dwPostReceiveCount) = 0;
  virtual void SetFreeBufferRingSize(DWORD dwFreeBufferRingSize) = 0;
  virtual void SetFreeBufferReserve(DWORD dwFreeBufferReserve) = 0;

  virtual EnReusePolicy GetReusePolicy() = 0;
  virtual DWORD GetWorkerThreadCount() = 0;
  virtual DWORD GetPostReceiveCount() = 0;
  virtual DWORD GetFreeBufferRingSize() = 0;
  virtual DWORD GetFreeBufferReserve() = 0;

  virtual ~IUdpNode() = default;
};

// Pull model of a server or agent (mix-in): received bytes pile up per connection.
class IPullSocket {
 public:
  // Copies and removes iLength bytes.
  virtual EnFetchResult Fetch(CONNID dwConnID, BYTE* pData, int iLength) = 0;
  // Copies iLength bytes and leaves them buffered.
  virtual EnFetchResult Peek(CONNID dwConnID, BYTE* pData, int iLength) = 0;

  virtual ~IPullSocket() = default;
};

// Pull model of a client (mix-in).
class IPullClient {
 public:
  virtual EnFetchResult Fetch(BYTE* pData, int iLength) = 0;
  virtual EnFetchResult Peek(BYTE* pData, int iLength) = 0;

  virtual ~IPullClient() = default;
};

// Pack model of a server or agent (mix-in): each message travels behind a 4-byte header.
class IPackSocket {
 public:
  virtual void SetMaxPackSize(DWORD dwMaxPackSize) = 0;
  virtual void SetPackHeaderFlag(USHORT usPackHeaderFlag) = 0;
  virtual DWORD GetMaxPackSize() = 0;
  virtual USHORT GetPackHeaderFlag() = 0;

  virtual ~IPackSocket() = default;
};

// Pack model of a client (mix-in).
class IPackClient {
 public:
  virtual void SetMaxPackSize(DWORD dwMaxPackSize) = 0;
  virtual void SetPackHeaderFlag(USHORT usPackHeaderFlag) = 0;
  virtual DWORD GetMaxPackSize() = 0;
  virtual USHORT GetPackHeaderFlag() = 0;

  virtual ~IPackClient() = default;
};

// Reliable-UDP settings of the ARQ server (mix-in).
class IArqSocket {
 public:
  virtual void SetFastRtoMode(BOOL bFastRtoMode) = 0;
  virtual void SetNoCongestionWindow(BOOL bNoCongestionWindow) = 0;
  virtual void SetUpdateInterval(DWORD dwUpdateInterval) = 0;
  virtual void SetFastResendAcks(DWORD dwFastResendAcks) = 0;
  virtual void SetSendWindow(DWORD dwSendWindow) = 0;
  virtual void SetRecvWindow(DWORD dwRecvWindow) = 0;
  virtual void SetMinRto(DWORD dwMinRto) = 0;
  virtual void SetFastResendLimit(DWORD dwFastResendLimit) = 0;
  virtual void SetMtuSize(DWORD dwMtuSize) = 0;
  virtual void SetMaxMessageSize(DWORD dwMaxMessageSize) = 0;
  virtual void SetHandshakeTimeout(DWORD dwHandshakeTimeout) = 0;

  virtual BOOL IsFastRtoMode() = 0;
  virtual BOOL IsNoCongestionWindow() = 0;
  virtual DWORD GetUpdateInterval() = 0;
  virtual DWORD GetFastResendAcks() = 0;
  virtual DWORD GetSendWindow() = 0;
  virtual DWORD GetRecvWindow() = 0;
  virtual DWORD GetMinRto() = 0;
  virtual DWORD GetFastResendLimit() = 0;
  virtual DWORD GetMtuSize() = 0;
  virtual DWORD GetMaxMessageSize() = 0;
  virtual DWORD GetHandshakeTimeout() = 0;

  // Counts segments, not messages: those of the connection's engine not yet acknowledged (in
  // flight plus not yet sent). A message of up to one segment's data is one segment; a larger one
  // is one segment per MTU less 24 bytes. FALSE (count -1) while the connection has no active
  // session.
  virtual BOOL GetWaitingSendMessageCount(CONNID dwConnID, int& iCount) = 0;

  virtual ~IArqSocket() = default;
};

// Reliable-UDP settings of the ARQ client (mix-in).
class IArqClient {
 public:
  virtual void SetFastRtoMode(BOOL bFastRtoMode) = 0;
  virtual void SetNoCongestionWindow(BOOL bNoCongestionWindow) = 0;
  virtual void SetUpdateInterval(DWORD dwUpdateInterval) = 0;
  virtual void SetFastResendAcks(DWORD dwFastResendAcks) = 0;
  virtual void SetSendWindow(DWORD dwSendWindow) = 0;
  virtual void SetRecvWindow(DWORD dwRecvWindow) = 0;
  virtual void SetMinRto(DWORD dwMinRto) = 0;
  virtual void SetFastResendLimit(DWORD dwFastResendLimit) = 0;
  virtual void SetMtuSize(DWORD dwMtuSize) = 0;
  virtual void SetMaxMessageSize(DWORD dwMaxMessageSize) = 0;
  virtual void SetHandshakeTimeout(DWORD dwHandshakeTimeout) = 0;

  virtual BOOL IsFastRtoMode() = 0;
  virtual BOOL IsNoCongestionWindow() = 0;
  virtual DWORD GetUpdateInterval() = 0;
  virtual DWORD GetFastResendAcks() = 0;
  virtual DWORD GetSendWindow() = 0;
  virtual DWORD GetRecvWindow() = 0;
  virtual DWORD GetMinRto() = 0;
  virtual DWORD GetFastResendLimit() = 0;
  virtual DWORD GetMtuSize() = 0;
  virtual DWORD GetMaxMessageSize() = 0;
  virtual DWORD GetHandshakeTimeout() = 0;

  // Counts segments, not messages: those of the client's engine not yet acknowledged (in flight
  // plus not yet sent). A message of up to one segment's data is one segment; a larger one is one
  // segment per MTU less 24 bytes. FALSE (count -1) while the client has no active session.
  virtual BOOL GetWaitingSendMessageCount(int& iCount) = 0;

  virtual ~IArqClient() = default;
};

// Joins a mix-in interface (First, at the object's address) and a transport interface (Second, the
// object's second interface pointer). The pull, pack and ARQ factories return the mix-in interface;
// the object is a DualInterface of both: static_cast the factory's pointer to
// DualInterface<mix-in, transport> and it converts implicitly to either interface.
template <class First, class Second>
class DualInterface : public First, public Second {};

/*****************************************************************************************************/
/* Frame: listener interfaces                                                                       */
/*****************************************************************************************************/
//
// A component reports what happens on its connections through the listener passed to its factory.
// The first argument of every event is the sender: the component's transport interface (components
// with a pull, pack or ARQ mix-in also pass their transport interface). Events return EnHandleResult:
// - HR_ERROR from OnPrepareListen, or from a client's OnPrepareConnect, fails the start with
//   SEC_SOCKET_PREPARE and, as the Windows error, the listener's last error or ERROR_CANCELLED when it
//   set none. From an agent's OnPrepareConnect it fails only that Connect.
// - HR_ERROR from OnAccept, OnConnect or OnHandshake closes the connection without OnClose; from
//   OnReceive it closes it with OnClose (SOP_RECEIVE, the listener's last error or ERROR_CANCELLED).
// - OnSend must not return HR_ERROR (the component writes a debug trace and keeps the connection).
// - The results of OnClose and OnShutdown are not used. HR_OK and HR_IGNORE are alike.
// Per connection the events come in order: OnPrepareConnect (agents and clients), OnAccept or
// OnConnect, OnHandshake, any number of OnReceive and OnSend, then at most one OnClose. Connection
// events run on the component's worker threads, several connections at once. The component borrows
// the listener; it must stay valid until the component is destroyed.

template <class T>
class ISocketListenerT {
 public:
  // The connection is ready for data (right after accept or connect, or after the TLS handshake).
  virtual EnHandleResult OnHandshake(T* pSender, CONNID dwConnID) = 0;
  // These bytes were sent.
  virtual EnHandleResult OnSend(T* pSender, CONNID dwConnID, const BYTE* pData, int iLength) = 0;
  // Pull model: iLength bytes are now buffered for the connection.
  virtual EnHandleResult OnReceive(T* pSender, CONNID dwConnID, int iLength) = 0;
  // Data received (plain model) or one whole message (pack model).
  virtual EnHandleResult OnReceive(T* pSender, CONNID dwConnID, const BYTE* pData, int iLength) = 0;
  // The connection is gone: the failed operation and its error, or SOP_CLOSE (0 for an orderly close).
  virtual EnHandleResult OnClose(T* pSender, CONNID dwConnID, EnSocketOp enOperation, int iErrorCode) = 0;

  // The library never calls it.
  virtual ~ISocketListenerT() = default;
};

// Servers and agents.
template <class T>
class IComplexSocketListenerT : public ISocketListenerT<T> {
 public:
  // Fired once at the end of Stop.
  virtual EnHandleResult OnShutdown(T* pSender) = 0;
};

template <class T>
class IServerListenerT : public IComplexSocketListenerT<T> {
 public:
  // Once per start, after bind and before listen.
  virtual EnHandleResult OnPrepareListen(T* pSender, SOCKET soListen) = 0;
  // A connection was accepted: for TCP soClient is the accepted SOCKET, for UDP a pointer to the
  // peer's socket address record.
  virtual EnHandleResult OnAccept(T* pSender, CONNID dwConnID, UINT_PTR soClient) = 0;
};

template <class T>
class IAgentListenerT : public IComplexSocketListenerT<T> {
 public:
  // Before the connect of this connection is issued.
  virtual EnHandleResult OnPrepareConnect(T* pSender, CONNID dwConnID, SOCKET socket) = 0;
  virtual EnHandleResult OnConnect(T* pSender, CONNID dwConnID) = 0;
};

// Clients have no OnShutdown.
template <class T>
class IClientListenerT : public ISocketListenerT<T> {
 public:
  virtual EnHandleResult OnPrepareConnect(T* pSender, CONNID dwConnID, SOCKET socket) = 0;
  virtual EnHandleResult OnConnect(T* pSender, CONNID dwConnID) = 0;
};

class ITcpServerListener : public IServerListenerT<ITcpServer> {};
class IUdpServerListener : public IServerListenerT<IUdpServer> {};
class ITcpAgentListener : public IAgentListenerT<ITcpAgent> {};
class ITcpClientListener : public IClientListenerT<ITcpClient> {};
class IUdpClientListener : public IClientListenerT<IUdpClient> {};
class IUdpCastListener : public IClientListenerT<IUdpCast> {};

// Listener of the connectionless UDP node.
class IUdpNodeListener {
 public:
  // After bind, before the node starts receiving.
  virtual EnHandleResult OnPrepareListen(IUdpNode* pSender, SOCKET soListen) = 0;
  virtual EnHandleResult OnSend(IUdpNode* pSender, LPCSTR lpszRemoteAddress, USHORT usRemotePort, const BYTE* pData,
                                int iLength) = 0;
  virtual EnHandleResult OnReceive(IUdpNode* pSender, LPCSTR lpszRemoteAddress, USHORT usRemotePort, const BYTE* pData,
                                   int iLength) = 0;
  // A send or receive failed.
  virtual EnHandleResult OnError(IUdpNode* pSender, EnSocketOp enOperation, int iErrorCode, LPCSTR lpszRemoteAddress,
                                 USHORT usRemotePort, const BYTE* pData, int iLength) = 0;
  virtual EnHandleResult OnShutdown(IUdpNode* pSender) = 0;

  virtual ~IUdpNodeListener() = default;
};

/*****************************************************************************************************/
/* Frame: version and error-text exports                                                            */
/*****************************************************************************************************/

// TW_VERSION (0x05090101).
TW_API DWORD TW_GetTarnwellVersion();
// The fixed text of a socket error code, "UNKNOWN ERROR" for codes outside the table. The text is a
// constant of the library: never free or change it; the same code always gives the same pointer.
TW_API LPCSTR TW_GetSocketErrorDesc(EnSocketError enCode);

/*****************************************************************************************************/
/* End of frame sections                                                                            */
/*****************************************************************************************************/

// ---- Compressors ----
// Stream codecs: each Process call hands every piece of output to the callback, at most the
// buffer size at a time. The bytes are valid only during the callback; returning FALSE cancels
// the call (it fails with ERROR_CANCELLED and the object starts a fresh stream next time).

typedef BOOL (*FnCodecDataCallback)(const BYTE* pData, int iLength, ULONG_PTR pContext);

class ITWCompressor {
 public:
  // bLast ends the stream (its trailer is delivered within the call) and resets the object.
  virtual BOOL Process(const BYTE* pData, int iLength, BOOL bLast, ULONG_PTR pContext = 0) = 0;
  // bFlush delivers everything given so far in a form the peer can decode at once.
  virtual BOOL ProcessEx(const BYTE* pData, int iLength, BOOL bLast, BOOL bFlush, ULONG_PTR pContext = 0) = 0;
  virtual BOOL Reset() = 0;
  virtual BOOL IsValid() = 0;
  virtual ~ITWCompressor() = default;
};

class ITWDecompressor {
 public:
  // The object resets itself at the end of each compressed stream; input after the end in the
  // same call is dropped.
  virtual BOOL Process(const BYTE* pData, int iLength, ULONG_PTR pContext = 0) = 0;
  virtual BOOL Reset() = 0;
  virtual BOOL IsValid() = 0;
  virtual ~ITWDecompressor() = default;
};

#define TW_DEFAULT_CODEC_BUFFER_SIZE (16 * 1024)

// ---- Thread pool ----
// A pool of worker threads with an optional bounded queue; what a submit does when the bounded
// queue is full is the pool's EnRejectPolicy.

typedef void (*FnTaskProc)(PVOID pvArg);

struct TSocketTask;
typedef void (*FnSocketTaskProc)(TSocketTask* pTask);

// A unit of work received on a socket component, made by TW_Create_SocketTaskObj. A task that was
// queued or run is destroyed by the pool after its function returns; one whose submit failed stays
// with the caller, who destroys it with TW_Destroy_SocketTaskObj.
struct TSocketTask {
  FnSocketTaskProc fnTaskProc;
  PVOID pSender;
  CONNID dwConnID;
  BYTE* pBuffer;  // a copy (TBUF_COPY) or the caller's pointer (TBUF_BORROW, TBUF_ADOPT)
  INT iBuffLen;
  EnTaskBufferType enBuffType;
  UINT_PTR wParam;
  LONG_PTR lParam;
};

class ITWThreadPool {
 public:
  // dwThreadCount 0: the default worker count; dwMaxQueueSize 0: unbounded; dwStackSize 0: the
  // system default. FALSE with ERROR_INVALID_STATE unless stopped.
  virtual BOOL Start(DWORD dwThreadCount = 0, DWORD dwMaxQueueSize = 0, EnRejectPolicy enRejectPolicy = RJP_FAIL,
                     DWORD dwStackSize = 0) = 0;
  // Waits up to dwMaxWait ms (0 or INFINITE: no limit) for the workers to finish what is queued.
  // A worker that misses the time is not killed: it finishes on its own.
  virtual BOOL Stop(DWORD dwMaxWait = INFINITE) = 0;
  // dwMaxWait is the longest RJP_WAIT wait for room (0 or INFINITE: no limit).
  virtual BOOL SubmitSocketTask(TSocketTask* pTask, DWORD dwMaxWait = INFINITE) = 0;
  virtual BOOL Submit(FnTaskProc fnTaskProc, PVOID pvArg, DWORD dwMaxWait = INFINITE) = 0;
  virtual BOOL AdjustThreadCount(DWORD dwNewThreadCount) = 0;
  // TRUE once the pool is stopped; FALSE with WAIT_TIMEOUT when the time ran out first.
  virtual BOOL Wait(DWORD dwMilliseconds = INFINITE) = 0;
  virtual BOOL HasStarted() = 0;
  virtual EnServiceState GetState() = 0;
  virtual DWORD GetQueueSize() = 0;
  virtual DWORD GetTaskCount() = 0;
  virtual DWORD GetThreadCount() = 0;
  virtual DWORD GetMaxQueueSize() = 0;
  virtual EnRejectPolicy GetRejectPolicy() = 0;
  virtual ~ITWThreadPool() = default;
};

// Events of a thread pool, each called where noted.
class ITWThreadPoolListener {
 public:
  // On the thread that calls Start, before the workers are made.
  virtual void OnStartup(ITWThreadPool* pThreadPool) = 0;
  // On the thread that calls Stop, after the workers have been shut down.
  virtual void OnShutdown(ITWThreadPool* pThreadPool) = 0;
  // On each worker as it starts and as it ends.
  virtual void OnWorkerThreadStart(ITWThreadPool* pThreadPool, DWORD dwThreadID) = 0;
  virtual void OnWorkerThreadEnd(ITWThreadPool* pThreadPool, DWORD dwThreadID) = 0;
  virtual ~ITWThreadPoolListener() = default;
};

// ---- Socket helper types ----

enum EnIPAddressKind : int32_t {
  IAK_ANY = 0,  // a filter only
  IAK_IPV4 = 1,
  IAK_IPV6 = 2,
};

// One element of the list SYS_EnumHostIPAddresses returns.
struct TIPAddressEntry {
  EnIPAddressKind type;
  LPCSTR address;
};
// The list: an array of entry pointers ended by a null pointer; free it with SYS_FreeHostIPAddresses.
using LPTIPAddressList = TIPAddressEntry**;

// ---- Exports ----
// Factories allocate without throwing and return null when memory runs out; destroys ignore null
// and delete through the object's virtual destructor.

// Stream codecs. Window bits: 8..15 zlib wrapper, -8..-15 raw deflate, +16 gzip wrapper, and for
// decompression +32 detects zlib or gzip. A buffer size of 0 makes every Process call fail with
// ERROR_INVALID_PARAMETER.
TW_API ITWCompressor* TW_Create_ZLibCompressor(FnCodecDataCallback fnCallback, int iWindowBits = 15, int iLevel = -1,
                                               int iMethod = 8, int iMemLevel = 8, int iStrategy = 0,
                                               DWORD dwBuffSize = TW_DEFAULT_CODEC_BUFFER_SIZE);
TW_API ITWCompressor* TW_Create_GZipCompressor(FnCodecDataCallback fnCallback, int iLevel = -1, int iMethod = 8,
                                               int iMemLevel = 8, int iStrategy = 0,
                                               DWORD dwBuffSize = TW_DEFAULT_CODEC_BUFFER_SIZE);
// Quality 0..11, window bits 10..24 (above 24 uses brotli's large-window format), mode 0 generic,
// 1 text, 2 font.
TW_API ITWCompressor* TW_Create_BrotliCompressor(FnCodecDataCallback fnCallback, int iQuality = 11, int iWindow = 22,
                                                 int iMode = 0, DWORD dwBuffSize = TW_DEFAULT_CODEC_BUFFER_SIZE);
TW_API ITWDecompressor* TW_Create_ZLibDecompressor(FnCodecDataCallback fnCallback, int iWindowBits = 15,
                                                   DWORD dwBuffSize = TW_DEFAULT_CODEC_BUFFER_SIZE);
// Accepts gzip- and zlib-wrapped streams.
TW_API ITWDecompressor* TW_Create_GZipDecompressor(FnCodecDataCallback fnCallback,
                                                   DWORD dwBuffSize = TW_DEFAULT_CODEC_BUFFER_SIZE);
TW_API ITWDecompressor* TW_Create_BrotliDecompressor(FnCodecDataCallback fnCallback,
                                                     DWORD dwBuffSize = TW_DEFAULT_CODEC_BUFFER_SIZE);
TW_API void TW_Destroy_Compressor(ITWCompressor* pCompressor);
TW_API void TW_Destroy_Decompressor(ITWDecompressor* pDecompressor);

// Thread pool and socket tasks. A socket task requires a task function and a length of at least
// 0; TBUF_COPY copies a non-null buffer, TBUF_ADOPT buffers must come from SYS_Malloc (the task
// frees them), TBUF_BORROW buffers are never freed by the task.
TW_API ITWThreadPool* TW_Create_ThreadPool(ITWThreadPoolListener* pListener = nullptr);
TW_API void TW_Destroy_ThreadPool(ITWThreadPool* pThreadPool);
TW_API TSocketTask* TW_Create_SocketTaskObj(FnSocketTaskProc fnTaskProc, PVOID pSender, CONNID dwConnID,
                                            const BYTE* pBuffer, INT iBuffLen, EnTaskBufferType enBuffType = TBUF_COPY,
                                            UINT_PTR wParam = 0, LONG_PTR lParam = 0);
TW_API void TW_Destroy_SocketTaskObj(TSocketTask* pTask);

// Memory of the library's run-time heap. SYS_Free of null does nothing; the others return null
// on failure. SYS_Alloca returns a heap block (never stack memory) that stays valid until the
// caller frees it with SYS_Free.
TW_API void* SYS_Malloc(SIZE_T nSize);
TW_API void* SYS_Realloc(void* pBlock, SIZE_T nSize);
TW_API void* SYS_Calloc(SIZE_T nCount, SIZE_T nSize);
TW_API void SYS_Free(void* pBlock);
TW_API void* SYS_Alloca(SIZE_T nSize);

// The calling thread's last error (Windows numbering) and last socket error (Winsock numbering).
TW_API DWORD SYS_GetLastError();
TW_API int SYS_WSAGetLastError();

TW_API USHORT SYS_SwapEndian16(USHORT usValue);
TW_API DWORD SYS_SwapEndian32(DWORD dwValue);
TW_API ULONGLONG SYS_HToN64(ULONGLONG ullValue);
TW_API ULONGLONG SYS_NToH64(ULONGLONG ullValue);
TW_API BOOL SYS_IsLittleEndian();

// Socket options: each returns the Winsock call's result (0, or SOCKET_ERROR with the reason in
// SYS_WSAGetLastError). Option levels and names are the native ones of this platform.
TW_API int SYS_SetSocketOption(SOCKET sock, int level, int name, LPVOID val, int len);
TW_API int SYS_GetSocketOption(SOCKET sock, int level, int name, LPVOID val, int* len);
TW_API int SYS_IoctlSocket(SOCKET sock, long cmd, ULONG* arg);
TW_API int SYS_WSAIoctl(SOCKET sock, DWORD dwIoControlCode, LPVOID lpvInBuffer, DWORD cbInBuffer, LPVOID lpvOutBuffer,
                        DWORD cbOutBuffer, LPDWORD lpcbBytesReturned);
TW_API int SYS_SSO_NoDelay(SOCKET sock, BOOL bNoDelay);
TW_API int SYS_SSO_DontLinger(SOCKET sock, BOOL bDont);
TW_API int SYS_SSO_Linger(SOCKET sock, USHORT l_onoff, USHORT l_linger);
TW_API int SYS_SSO_RecvBuffSize(SOCKET sock, int size);
TW_API int SYS_SSO_SendBuffSize(SOCKET sock, int size);
TW_API int SYS_SSO_RecvTimeOut(SOCKET sock, int msec);
TW_API int SYS_SSO_SendTimeOut(SOCKET sock, int msec);
TW_API int SYS_SSO_ExclusiveAddressUse(SOCKET sock, BOOL bExclusive);
TW_API int SYS_SSO_ReuseAddress(SOCKET sock, EnReusePolicy enReusePolicy);

// Addresses. iAddressLen / iIPLen: capacity in, text length plus terminator out.
TW_API BOOL SYS_GetSocketLocalAddress(SOCKET socket, LPSTR lpszAddress, int& iAddressLen, USHORT& usPort);
TW_API BOOL SYS_GetSocketRemoteAddress(SOCKET socket, LPSTR lpszAddress, int& iAddressLen, USHORT& usPort);
TW_API BOOL SYS_EnumHostIPAddresses(LPCSTR lpszHost, EnIPAddressKind enType, LPTIPAddressList* lpppIPAddr,
                                    int& iIPAddrCount);
TW_API BOOL SYS_FreeHostIPAddresses(LPTIPAddressList lppIPAddr);
TW_API BOOL SYS_GetIPAddress(LPCSTR lpszHost, LPSTR lpszIP, int& iIPLen, EnIPAddressKind& enType);
TW_API BOOL SYS_IsIPAddress(LPCSTR lpszAddress, EnIPAddressKind* penType = nullptr);

// One-shot byte helpers. On entry dwDestLen holds the destination's capacity, on success the
// bytes produced; a 0 byte follows the output when there is room (not for brotli). Results:
// 0 success, -5 destination missing or too small (dwDestLen then gives the size needed where it
// can be known), -3 invalid input, other negative values are zlib's own.
TW_API int SYS_Compress(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& dwDestLen);
TW_API int SYS_CompressEx(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& dwDestLen, int iLevel = -1,
                          int iMethod = 8, int iWindowBits = 15, int iMemLevel = 8, int iStrategy = 0);
TW_API int SYS_Uncompress(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& dwDestLen);
TW_API int SYS_UncompressEx(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& dwDestLen,
                            int iWindowBits = 15);
TW_API DWORD SYS_GuessCompressBound(DWORD dwSrcLen, BOOL bGZip = FALSE);
TW_API int SYS_GZipCompress(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& dwDestLen);
// Accepts gzip- and zlib-wrapped data.
TW_API int SYS_GZipUncompress(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& dwDestLen);
// The size field of the gzip trailer (uncompressed size modulo 2^32), or 0 for data that is not gzip.
TW_API DWORD SYS_GZipGuessUncompressBound(const BYTE* lpszSrc, DWORD dwSrcLen);
// Brotli compression reports any failure, a destination too small included, as -3.
TW_API int SYS_BrotliCompress(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& dwDestLen);
TW_API int SYS_BrotliCompressEx(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& dwDestLen, int iQuality,
                                int iWindow, int iMode);
TW_API int SYS_BrotliUncompress(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& dwDestLen);
TW_API DWORD SYS_BrotliGuessCompressBound(DWORD dwSrcLen);

// Base64 (standard alphabet, no line breaks). The decoder accepts missing trailing '=', skips CR,
// LF and space, and rejects other bytes, misplaced '=' and a last group of one character (-3).
TW_API int SYS_Base64Encode(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& dwDestLen);
TW_API int SYS_Base64Decode(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& dwDestLen);
// The exact encoded length, or 0 when it does not fit in 32 bits.
TW_API DWORD SYS_GuessBase64EncodeBound(DWORD dwSrcLen);
TW_API DWORD SYS_GuessBase64DecodeBound(const BYTE* lpszSrc, DWORD dwSrcLen);

// URL form encoding: letters, digits and . - _ * stay, a space becomes '+', other bytes %XX.
TW_API int SYS_UrlEncode(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& dwDestLen);
TW_API int SYS_UrlDecode(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& dwDestLen);
TW_API DWORD SYS_GuessUrlEncodeBound(const BYTE* lpszSrc, DWORD dwSrcLen);
TW_API DWORD SYS_GuessUrlDecodeBound(const BYTE* lpszSrc, DWORD dwSrcLen);

// Text conversions. The Ex forms take the source length in characters (-1: up to and including
// the terminating 0); the others pass -1. iDestLength holds the capacity in characters on entry.
// TRUE: iDestLength is the count written; FALSE: the count needed (0 when the source cannot be
// converted). Gbk means code page 936; the ANSI code page (CP_ACP, 0) is UTF-8 on this platform.
TW_API BOOL SYS_CodePageToUnicode(UINT iCodePage, const char szSrc[], WCHAR szDest[], int& iDestLength);
TW_API BOOL SYS_CodePageToUnicodeEx(UINT iCodePage, const char szSrc[], int iSrcLength, WCHAR szDest[],
                                    int& iDestLength);
TW_API BOOL SYS_UnicodeToCodePage(UINT iCodePage, const WCHAR szSrc[], char szDest[], int& iDestLength);
TW_API BOOL SYS_UnicodeToCodePageEx(UINT iCodePage, const WCHAR szSrc[], int iSrcLength, char szDest[],
                                    int& iDestLength);
TW_API BOOL SYS_GbkToUnicode(const char szSrc[], WCHAR szDest[], int& iDestLength);
TW_API BOOL SYS_GbkToUnicodeEx(const char szSrc[], int iSrcLength, WCHAR szDest[], int& iDestLength);
TW_API BOOL SYS_UnicodeToGbk(const WCHAR szSrc[], char szDest[], int& iDestLength);
TW_API BOOL SYS_UnicodeToGbkEx(const WCHAR szSrc[], int iSrcLength, char szDest[], int& iDestLength);
TW_API BOOL SYS_Utf8ToUnicode(const char szSrc[], WCHAR szDest[], int& iDestLength);
TW_API BOOL SYS_Utf8ToUnicodeEx(const char szSrc[], int iSrcLength, WCHAR szDest[], int& iDestLength);
TW_API BOOL SYS_UnicodeToUtf8(const WCHAR szSrc[], char szDest[], int& iDestLength);
TW_API BOOL SYS_UnicodeToUtf8Ex(const WCHAR szSrc[], int iSrcLength, char szDest[], int& iDestLength);
TW_API BOOL SYS_GbkToUtf8(const char szSrc[], char szDest[], int& iDestLength);
TW_API BOOL SYS_GbkToUtf8Ex(const char szSrc[], int iSrcLength, char szDest[], int& iDestLength);
TW_API BOOL SYS_Utf8ToGbk(const char szSrc[], char szDest[], int& iDestLength);
TW_API BOOL SYS_Utf8ToGbkEx(const char szSrc[], int iSrcLength, char szDest[], int& iDestLength);

/*****************************************************************************************************/
/* HTTP: shared types and the HTTP listener                                                         */
/*****************************************************************************************************/

// What the HTTP components do by design:
// - A URL's port is kept in 16 bits (a larger number wraps).
// - A response with an empty body carries "Content-Length: 0", a 101 or 204 response too.
// - An upgrade to anything but WebSocket (h2c, ...) cannot be declined by answering in HTTP/1.1: a
//   refusing OnUpgrade closes the connection.
// - Bodies are never compressed or decompressed on their own: applications use the codec exports.
// - Request lines never carry the URL's fragment. Header names must be tokens, and header values,
//   reason phrases, methods, paths and cookies may not hold CR, LF or NUL: a send given such text fails
//   with ERROR_INVALID_PARAMETER.
// - Agents and clients mask each WebSocket frame with a fresh key from the system's random source when
//   the caller gives none; a key the caller gives must be just as unpredictable (RFC 6455 section 5.3).

// HTTP version word: major version in the low byte, minor version in the high byte.
enum EnHttpVersion : int32_t {
  HV_1_1 = 0x0101,  // the default of every HTTP component
  HV_1_0 = 0x0001,
};

// What a parsed message upgraded the connection to.
enum EnUpgradeKind : int32_t {
  UPG_UNKNOWN = -1,  // an Upgrade to anything but WebSocket (h2c, ...); such an upgrade cannot be declined
  UPG_NONE = 0,
  UPG_WEBSOCKET = 1,
  UPG_TUNNEL = 2,  // a CONNECT request (servers only)
};

// Fields of a request target; bit n of a URL field set is field n.
enum EnUrlField : int32_t {
  HUF_SCHEMA = 0,
  HUF_HOST = 1,
  HUF_PORT = 2,
  HUF_PATH = 3,
  HUF_QUERY = 4,
  HUF_FRAGMENT = 5,
  HUF_USERINFO = 6,
  HUF_MAX = 7,
};

// Result of the HTTP parse events, handed back to the parser.
enum EnHttpParseResult : int32_t {
  PARSE_ERROR = -1,     // stop: the parse fails, OnParseError follows and the connection closes
  PARSE_OK = 0,         // go on
  PARSE_SKIP_BODY = 1,  // from OnHeadersComplete only: the message has no body
  PARSE_UPGRADE = 2,    // from OnHeadersComplete only: the rest of the stream is upgraded
};

// One header or one cookie.
struct THttpNameValue {
  LPCSTR name;
  LPCSTR value;
};
typedef THttpNameValue* LPTHttpNameValue;

// The HTTP events of a connection, one at a time in the order of the message: OnMessageBegin, then
// OnRequestLine (requests) or OnStatusLine (responses), one OnHeader per header line, OnHeadersComplete,
// then OnBody pieces or, per chunk, OnChunkHeader, OnBody pieces and OnChunkComplete, then
// OnMessageComplete; a message that upgrades the connection (IsUpgrade is TRUE from its
// OnHeadersComplete on) then raises OnUpgrade, where it is answered. T is the sender type of the
// component.
// - Any result other than PARSE_OK ends the parse with an error (OnParseError follows, the connection
//   closes), except from OnHeadersComplete, where PARSE_SKIP_BODY and PARSE_UPGRADE have their meaning.
// - The result of OnParseError is not used. From OnUpgrade anything but PARSE_OK closes the connection.
// - The WebSocket events return EnHandleResult: HR_ERROR stops the frame parse and closes the connection.
// Texts and data handed to an event are valid only during the event. A received message is refused with
// a parse error when one of its tokens (target, reason phrase, header name or value) passes 64 KiB, its
// header block 256 KiB or 1,000 lines, or its request target 65,535 bytes.
template <class T>
class IHttpListenerT {
 public:
  virtual EnHttpParseResult OnMessageBegin(T* pSender, CONNID dwConnID) = 0;
  virtual EnHttpParseResult OnRequestLine(T* pSender, CONNID dwConnID, LPCSTR lpszMethod, LPCSTR lpszUrl) = 0;
  virtual EnHttpParseResult OnStatusLine(T* pSender, CONNID dwConnID, USHORT usStatusCode, LPCSTR lpszDesc) = 0;
  virtual EnHttpParseResult OnHeader(T* pSender, CONNID dwConnID, LPCSTR lpszName, LPCSTR lpszValue) = 0;
  virtual EnHttpParseResult OnHeadersComplete(T* pSender, CONNID dwConnID) = 0;
  virtual EnHttpParseResult OnBody(T* pSender, CONNID dwConnID, const BYTE* pData, int iLength) = 0;
  virtual EnHttpParseResult OnChunkHeader(T* pSender, CONNID dwConnID, int iLength) = 0;
  virtual EnHttpParseResult OnChunkComplete(T* pSender, CONNID dwConnID) = 0;
  virtual EnHttpParseResult OnMessageComplete(T* pSender, CONNID dwConnID) = 0;
  virtual EnHttpParseResult OnUpgrade(T* pSender, CONNID dwConnID, EnUpgradeKind enUpgradeType) = 0;
  // Never a null description: the parser's reason, or the error's name.
  virtual EnHttpParseResult OnParseError(T* pSender, CONNID dwConnID, int iErrorCode, LPCSTR lpszErrorDesc) = 0;
  // The mask is null when the frame is not masked.
  virtual EnHandleResult OnWSMessageHeader(T* pSender, CONNID dwConnID, BOOL bFinal, BYTE iReserved,
                                           BYTE iOperationCode, const BYTE lpszMask[4], ULONGLONG ullBodyLen) = 0;
  // A piece of the payload, already unmasked.
  virtual EnHandleResult OnWSMessageBody(T* pSender, CONNID dwConnID, const BYTE* pData, int iLength) = 0;
  virtual EnHandleResult OnWSMessageComplete(T* pSender, CONNID dwConnID) = 0;

  virtual ~IHttpListenerT() = default;
};

/*****************************************************************************************************/
/* HTTP: component interfaces, listeners and exports                                                */
/*****************************************************************************************************/
//
// The HTTP server, agent (many outgoing connections), asynchronous client and blocking client, over
// TCP and over TLS. Each component is its HTTP interface (at the object's address) joined with its
// transport interface (ITcpServer, ITcpAgent or ITcpClient, the next pointer): the sender types below
// are those pairs, and the factories return them. The transport operations (Start, Stop, Send,
// Disconnect, the socket and TLS settings) work as on the TCP and TLS components.
//
// What all of them do:
// - HTTP auto-start (the default) attaches an HTTP message object to every connection at accept or
//   connect, before OnAccept or OnConnect; with it off, every byte arrives in the transport OnReceive
//   until StartHttp, which then raises OnHandshake (plain) or starts the TLS handshake. An HTTPS
//   server with TLS auto-handshake on calls StartHttp from OnAccept: the client's first TLS bytes
//   come at once, and a connection that receives them before its TLS has started is closed (with
//   auto-handshake off they reach OnReceive as they are, and BeginHandshake starts TLS after
//   StartHttp). After an upgrade that is not WebSocket (a CONNECT tunnel, h2c, ...) the bytes again
//   go to OnReceive.
// - Queries on a connection without an HTTP object return 0, null or FALSE; an unknown connection also
//   leaves ERROR_OBJECT_NOT_FOUND. Their texts point into the connection's message object: read them
//   inside that connection's events (or after the response completed, on clients) and copy what you
//   keep.
// - Over TLS nothing may be sent before OnHandshake: a send from OnAccept or OnConnect, or while the
//   handshake runs, fails with ERROR_INVALID_STATE. Send the first request from OnHandshake.
// - A received message is refused with a parse error (OnParseError, then the connection closes) when
//   it passes the parse limits given with IHttpListenerT, or when its head (start line and headers)
//   has not completed 60 seconds after its first byte. A response sent from OnParseError (a 400 or
//   431) is written out before the connection closes.
// - Agents and clients keep one request outstanding per connection: a request sent before the
//   response to the previous one has completed fails with ERROR_INVALID_STATE (a request whose
//   response never comes keeps the connection until it is closed).
// - Cookies: agents and clients share the process-wide cookie store (the TW_HttpCookie_MGR_ exports)
//   by default, so a cookie one of them receives is sent by every agent and client of the process to
//   that site. SetUseCookie(FALSE) takes a component out of it: it then neither sends nor stores
//   cookies.
// - No URL is ever mapped to a file by the library. SendLocalFile opens the path it is given, and
//   GetUrlField(HUF_PATH) is the request target as received (with "..", "%2e%2e", "//" and the like):
//   a file path built from a request must be decoded, canonicalised and confined to the served folder
//   by the application before it is opened.

// Connection-addressed HTTP operations of servers and agents.
class IComplexHttp {
 public:
  // Attaches HTTP to a connection accepted or connected with auto-start off. FALSE with
  // ERROR_INVALID_OPERATION (auto-start on), ERROR_OBJECT_NOT_FOUND (no such live connection),
  // ERROR_INVALID_STATE (not connected) or ERROR_ALREADY_INITIALIZED.
  virtual BOOL StartHttp(CONNID dwConnID) = 0;
  // One chunk of a chunked body (the caller sent "Transfer-Encoding: chunked"); a length of 0 sends
  // the last chunk. Extensions, when given, follow the size (";name=value").
  virtual BOOL SendChunk(CONNID dwConnID, const BYTE* pData = nullptr, int iLength = 0,
                         LPCSTR lpszExtensions = nullptr) = 0;
  // The version written into the lines this component builds: HV_1_1 (default) or HV_1_0; any other
  // value fails the next Start with SEC_INVALID_PARAM.
  virtual void SetLocalVersion(EnHttpVersion enLocalVersion) = 0;
  virtual EnHttpVersion GetLocalVersion() = 0;

  // The current (or last) message of the connection.
  virtual BOOL IsUpgrade(CONNID dwConnID) = 0;
  virtual BOOL IsKeepAlive(CONNID dwConnID) = 0;
  virtual USHORT GetVersion(CONNID dwConnID) = 0;
  virtual ULONGLONG GetContentLength(CONNID dwConnID) = 0;
  virtual LPCSTR GetContentType(CONNID dwConnID) = 0;
  virtual LPCSTR GetContentEncoding(CONNID dwConnID) = 0;
  virtual LPCSTR GetTransferEncoding(CONNID dwConnID) = 0;
  virtual EnUpgradeKind GetUpgradeType(CONNID dwConnID) = 0;
  // The parser's error number and its text (never null).
  virtual USHORT GetParseErrorCode(CONNID dwConnID, LPCSTR* lpszErrorDesc = nullptr) = 0;
  // Header names compare without case. The array forms set dwCount to the number of items and give
  // TRUE only when there is at least one and all fitted (a null array asks for the count).
  virtual BOOL GetHeader(CONNID dwConnID, LPCSTR lpszName, LPCSTR* lpszValue) = 0;
  virtual BOOL GetHeaders(CONNID dwConnID, LPCSTR lpszName, LPCSTR lpszValue[], DWORD& dwCount) = 0;
  virtual BOOL GetAllHeaders(CONNID dwConnID, THttpNameValue lpHeaders[], DWORD& dwCount) = 0;
  virtual BOOL GetAllHeaderNames(CONNID dwConnID, LPCSTR lpszName[], DWORD& dwCount) = 0;
  virtual BOOL GetCookie(CONNID dwConnID, LPCSTR lpszName, LPCSTR* lpszValue) = 0;
  virtual BOOL GetAllCookies(CONNID dwConnID, THttpNameValue lpCookies[], DWORD& dwCount) = 0;
  // The WebSocket frame being received; FALSE when the connection has not upgraded to WebSocket.
  // Every out pointer may be null.
  virtual BOOL GetWSMessageState(CONNID dwConnID, BOOL* lpbFinal, BYTE* lpiReserved, BYTE* lpiOperationCode,
                                 const BYTE** lpszMask, ULONGLONG* lpullBodyLen, ULONGLONG* lpullBodyRemain) = 0;

  virtual void SetHttpAutoStart(BOOL bAutoStart) = 0;
  virtual BOOL IsHttpAutoStart() = 0;

  virtual ~IComplexHttp() = default;
};

// The HTTP server's operations.
class IComplexHttpResponder : public IComplexHttp {
 public:
  // One unmasked WebSocket frame announcing ullBodyLen payload bytes (0: iLength), of which this call
  // sends iLength; FALSE with ERROR_INVALID_PARAMETER when ullBodyLen is below iLength.
  virtual BOOL SendWSMessage(CONNID dwConnID, BOOL bFinal, BYTE iReserved, BYTE iOperationCode,
                             const BYTE* pData = nullptr, int iLength = 0, ULONGLONG ullBodyLen = 0) = 0;
  // Status line (a null reason is the code's standard text), the caller's headers, then unless the
  // caller gave them: Content-Length (also 0 for an empty body) and Connection (keep-alive or close,
  // as the request being answered asked), then the body.
  virtual BOOL SendResponse(CONNID dwConnID, USHORT usStatusCode, LPCSTR lpszDesc = nullptr,
                            const THttpNameValue* lpHeaders = nullptr, int iHeaderCount = 0,
                            const BYTE* pData = nullptr, int iLength = 0) = 0;
  // A response whose body is the file (1 to 4,194,303 bytes): FALSE with ERROR_FILE_INVALID for an
  // empty file, ERROR_FILE_TOO_LARGE for a larger one, or the error of the open. The path is opened as
  // given: confine any path built from a request first (see above).
  virtual BOOL SendLocalFile(CONNID dwConnID, LPCSTR lpszFileName, USHORT usStatusCode = 200, LPCSTR lpszDesc = nullptr,
                             const THttpNameValue* lpHeaders = nullptr, int iHeaderCount = 0) = 0;
  // Closes the connection once the release delay has passed and nothing is left to send; bytes that
  // arrive on it meanwhile close it at once. FALSE when the server is not started, the connection has
  // no HTTP object or was released already.
  virtual BOOL ReleaseConnection(CONNID dwConnID) = 0;
  // The request's "Host" header.
  virtual LPCSTR GetHost(CONNID dwConnID) = 0;
  // 100 to 60000 ms (3000 by default); another value fails the next Start.
  virtual void SetReleaseDelay(DWORD dwReleaseDelay) = 0;
  virtual DWORD GetReleaseDelay() = 0;
  // Bit n set: EnUrlField n is present in the request target.
  virtual USHORT GetUrlFieldSet(CONNID dwConnID) = 0;
  // A field of the request target as received, not decoded or checked (see above for HUF_PATH).
  virtual LPCSTR GetUrlField(CONNID dwConnID, EnUrlField enField) = 0;
  virtual LPCSTR GetMethod(CONNID dwConnID) = 0;
};

// The HTTP agent's operations.
class IComplexHttpRequester : public IComplexHttp {
 public:
  // One masked WebSocket frame; the caller's payload is not changed. A null mask takes a fresh random
  // one (a mask the caller gives must be as unpredictable).
  virtual BOOL SendWSMessage(CONNID dwConnID, BOOL bFinal, BYTE iReserved, BYTE iOperationCode,
                             const BYTE lpszMask[4] = nullptr, const BYTE* pData = nullptr, int iLength = 0,
                             ULONGLONG ullBodyLen = 0) = 0;
  // Request line, the caller's headers, then unless the caller gave them: Content-Length (for a body
  // of 1 byte or more), Host (from the connection's host name and, unless it is the scheme's default,
  // its port; an IPv6 literal in brackets; none for CONNECT) and Cookie (the stored cookies of the
  // host and path), then the body. A path without a leading "/" gets one.
  virtual BOOL SendRequest(CONNID dwConnID, LPCSTR lpszMethod, LPCSTR lpszPath,
                           const THttpNameValue* lpHeaders = nullptr, int iHeaderCount = 0, const BYTE* pBody = nullptr,
                           int iLength = 0) = 0;
  // A request whose body is the file (limits as for the server's SendLocalFile).
  virtual BOOL SendLocalFile(CONNID dwConnID, LPCSTR lpszFileName, LPCSTR lpszMethod, LPCSTR lpszPath,
                             const THttpNameValue* lpHeaders = nullptr, int iHeaderCount = 0) = 0;
  virtual BOOL SendPost(CONNID dwConnID, LPCSTR lpszPath, const THttpNameValue* lpHeaders, int iHeaderCount,
                        const BYTE* pBody, int iLength) = 0;
  virtual BOOL SendPut(CONNID dwConnID, LPCSTR lpszPath, const THttpNameValue* lpHeaders, int iHeaderCount,
                       const BYTE* pBody, int iLength) = 0;
  virtual BOOL SendPatch(CONNID dwConnID, LPCSTR lpszPath, const THttpNameValue* lpHeaders, int iHeaderCount,
                         const BYTE* pBody, int iLength) = 0;
  virtual BOOL SendGet(CONNID dwConnID, LPCSTR lpszPath, const THttpNameValue* lpHeaders = nullptr,
                       int iHeaderCount = 0) = 0;
  virtual BOOL SendDelete(CONNID dwConnID, LPCSTR lpszPath, const THttpNameValue* lpHeaders = nullptr,
                          int iHeaderCount = 0) = 0;
  virtual BOOL SendHead(CONNID dwConnID, LPCSTR lpszPath, const THttpNameValue* lpHeaders = nullptr,
                        int iHeaderCount = 0) = 0;
  virtual BOOL SendTrace(CONNID dwConnID, LPCSTR lpszPath, const THttpNameValue* lpHeaders = nullptr,
                         int iHeaderCount = 0) = 0;
  virtual BOOL SendOptions(CONNID dwConnID, LPCSTR lpszPath, const THttpNameValue* lpHeaders = nullptr,
                           int iHeaderCount = 0) = 0;
  // "CONNECT host:port": the target as the request target, no Host header. A listener that accepts
  // the tunnel returns PARSE_UPGRADE from OnHeadersComplete of the 2xx response; later bytes arrive in
  // the transport OnReceive.
  virtual BOOL SendConnect(CONNID dwConnID, LPCSTR lpszHost, const THttpNameValue* lpHeaders = nullptr,
                           int iHeaderCount = 0) = 0;
  virtual USHORT GetStatusCode(CONNID dwConnID) = 0;
  // TRUE (default): the process-wide cookie store; FALSE: no cookies are sent or stored.
  virtual void SetUseCookie(BOOL bUseCookie) = 0;
  virtual BOOL IsUseCookie() = 0;
};

// The HTTP operations of a client (one connection).
class IHttp {
 public:
  // One masked WebSocket frame (a null mask takes a fresh random one); the payload is not changed.
  virtual BOOL SendWSMessage(BOOL bFinal, BYTE iReserved, BYTE iOperationCode, const BYTE lpszMask[4] = nullptr,
                             const BYTE* pData = nullptr, int iLength = 0, ULONGLONG ullBodyLen = 0) = 0;
  // As IComplexHttp::StartHttp; ERROR_INVALID_STATE before the connection is up.
  virtual BOOL StartHttp() = 0;
  virtual BOOL SendChunk(const BYTE* pData = nullptr, int iLength = 0, LPCSTR lpszExtensions = nullptr) = 0;
  virtual void SetLocalVersion(EnHttpVersion enLocalVersion) = 0;
  virtual EnHttpVersion GetLocalVersion() = 0;

  // The response being received, or the last one.
  virtual BOOL IsUpgrade() = 0;
  virtual BOOL IsKeepAlive() = 0;
  virtual USHORT GetVersion() = 0;
  virtual ULONGLONG GetContentLength() = 0;
  virtual LPCSTR GetContentType() = 0;
  virtual LPCSTR GetContentEncoding() = 0;
  virtual LPCSTR GetTransferEncoding() = 0;
  virtual EnUpgradeKind GetUpgradeType() = 0;
  virtual USHORT GetParseErrorCode(LPCSTR* lpszErrorDesc = nullptr) = 0;
  virtual USHORT GetStatusCode() = 0;
  virtual BOOL GetHeader(LPCSTR lpszName, LPCSTR* lpszValue) = 0;
  virtual BOOL GetHeaders(LPCSTR lpszName, LPCSTR lpszValue[], DWORD& dwCount) = 0;
  virtual BOOL GetAllHeaders(THttpNameValue lpHeaders[], DWORD& dwCount) = 0;
  virtual BOOL GetAllHeaderNames(LPCSTR lpszName[], DWORD& dwCount) = 0;
  virtual BOOL GetCookie(LPCSTR lpszName, LPCSTR* lpszValue) = 0;
  virtual BOOL GetAllCookies(THttpNameValue lpCookies[], DWORD& dwCount) = 0;
  virtual BOOL GetWSMessageState(BOOL* lpbFinal, BYTE* lpiReserved, BYTE* lpiOperationCode, const BYTE** lpszMask,
                                 ULONGLONG* lpullBodyLen, ULONGLONG* lpullBodyRemain) = 0;

  virtual void SetHttpAutoStart(BOOL bAutoStart) = 0;
  virtual BOOL IsHttpAutoStart() = 0;

  virtual ~IHttp() = default;
};

// The request operations of a client; each means what its IComplexHttpRequester namesake means.
class IHttpRequester : public IHttp {
 public:
  virtual BOOL SendRequest(LPCSTR lpszMethod, LPCSTR lpszPath, const THttpNameValue* lpHeaders = nullptr,
                           int iHeaderCount = 0, const BYTE* pBody = nullptr, int iLength = 0) = 0;
  virtual BOOL SendLocalFile(LPCSTR lpszFileName, LPCSTR lpszMethod, LPCSTR lpszPath,
                             const THttpNameValue* lpHeaders = nullptr, int iHeaderCount = 0) = 0;
  virtual BOOL SendPost(LPCSTR lpszPath, const THttpNameValue* lpHeaders, int iHeaderCount, const BYTE* pBody,
                        int iLength) = 0;
  virtual BOOL SendPut(LPCSTR lpszPath, const THttpNameValue* lpHeaders, int iHeaderCount, const BYTE* pBody,
                       int iLength) = 0;
  virtual BOOL SendPatch(LPCSTR lpszPath, const THttpNameValue* lpHeaders, int iHeaderCount, const BYTE* pBody,
                         int iLength) = 0;
  virtual BOOL SendGet(LPCSTR lpszPath, const THttpNameValue* lpHeaders = nullptr, int iHeaderCount = 0) = 0;
  virtual BOOL SendDelete(LPCSTR lpszPath, const THttpNameValue* lpHeaders = nullptr, int iHeaderCount = 0) = 0;
  virtual BOOL SendHead(LPCSTR lpszPath, const THttpNameValue* lpHeaders = nullptr, int iHeaderCount = 0) = 0;
  virtual BOOL SendTrace(LPCSTR lpszPath, const THttpNameValue* lpHeaders = nullptr, int iHeaderCount = 0) = 0;
  virtual BOOL SendOptions(LPCSTR lpszPath, const THttpNameValue* lpHeaders = nullptr, int iHeaderCount = 0) = 0;
  virtual BOOL SendConnect(LPCSTR lpszHost, const THttpNameValue* lpHeaders = nullptr, int iHeaderCount = 0) = 0;
  virtual void SetUseCookie(BOOL bUseCookie) = 0;
  virtual BOOL IsUseCookie() = 0;
};

// The blocking client. Start returns once the connection is ready for HTTP (OnHandshake), and the
// request operations (the verb shortcuts and SendLocalFile too) and SendWSMessage return once the
// response (after a WebSocket upgrade: the next frame from the peer) has arrived, failed or timed out:
// - time-out: FALSE with WSAETIMEDOUT, and the client is stopped;
// - the connection closed first: WSAECONNABORTED (Start: WSAECONNREFUSED);
// - a parse error or an upgrade other than WebSocket: ERROR_INVALID_DATA.
// The response getters then read a copy of the response taken at that moment. Blocking calls made from
// inside the client's own events cannot complete (they end by their time-out). One call at a time.
class IHttpSyncRequester : public IHttpRequester {
 public:
  // Opens an absolute "http://" (plain client) or "https://" (TLS client) URL: connects, or keeps the
  // connection when host (without case) and port are those of the running one and bForceReconnect is
  // FALSE, then sends the request and waits. A negative iLength with non-empty text in pBody sends the
  // file of that name as the body. FALSE with WSAEADDRNOTAVAIL (no such URL), WSAEPROTOTYPE (the other
  // scheme) or ERROR_NOT_SUPPORTED (auto-start off).
  virtual BOOL OpenUrl(LPCSTR lpszMethod, LPCSTR lpszUrl, const THttpNameValue* lpHeaders = nullptr,
                       int iHeaderCount = 0, const BYTE* pBody = nullptr, int iLength = 0,
                       BOOL bForceReconnect = FALSE) = 0;
  // Drops the last result, its copy and its body.
  virtual BOOL ResetRequestResult() = 0;
  // Milliseconds; 0 waits without limit. Defaults: 5000 (connect) and 10000 (request).
  virtual void SetConnectTimeout(DWORD dwConnectTimeout) = 0;
  virtual void SetRequestTimeout(DWORD dwRequestTimeout) = 0;
  virtual DWORD GetConnectTimeout() = 0;
  virtual DWORD GetRequestTimeout() = 0;
  // The body of the last response (for WebSocket: the payload of the frame that completed the call),
  // valid until the next call or reset.
  virtual BOOL GetResponseBody(const BYTE** lpszBody, int* iLength) = 0;
};

// Sender types: what the factories return and what every HTTP event names as its sender. An object
// converts to its transport interface (the second base) as it is.
using IHttpServer = DualInterface<IComplexHttpResponder, ITcpServer>;
using IHttpAgent = DualInterface<IComplexHttpRequester, ITcpAgent>;
using IHttpClient = DualInterface<IHttpRequester, ITcpClient>;
using IHttpSyncClient = DualInterface<IHttpSyncRequester, ITcpClient>;

// Listeners: the HTTP events (with the component as sender) and the transport events (with the
// transport interface as sender) of one component.
class IHttpServerListener : public IHttpListenerT<IHttpServer>, public ITcpServerListener {};
class IHttpAgentListener : public IHttpListenerT<IHttpAgent>, public ITcpAgentListener {};
// Also the listener of the blocking clients, whose events name the client as IHttpClient.
class IHttpClientListener : public IHttpListenerT<IHttpClient>, public ITcpClientListener {};

// A client listener that accepts everything but the five events a client must handle.
class CHttpClientListener : public IHttpClientListener {
 public:
  EnHttpParseResult OnMessageBegin(IHttpClient*, CONNID) override { return PARSE_OK; }
  EnHttpParseResult OnRequestLine(IHttpClient*, CONNID, LPCSTR, LPCSTR) override { return PARSE_OK; }
  EnHttpParseResult OnStatusLine(IHttpClient*, CONNID, USHORT, LPCSTR) override { return PARSE_OK; }
  EnHttpParseResult OnHeader(IHttpClient*, CONNID, LPCSTR, LPCSTR) override { return PARSE_OK; }
  EnHttpParseResult OnChunkHeader(IHttpClient*, CONNID, int) override { return PARSE_OK; }
  EnHttpParseResult OnChunkComplete(IHttpClient*, CONNID) override { return PARSE_OK; }
  EnHttpParseResult OnUpgrade(IHttpClient*, CONNID, EnUpgradeKind) override { return PARSE_OK; }
  EnHandleResult OnWSMessageHeader(IHttpClient*, CONNID, BOOL, BYTE, BYTE, const BYTE[4], ULONGLONG) override {
    return HR_IGNORE;
  }
  EnHandleResult OnWSMessageBody(IHttpClient*, CONNID, const BYTE*, int) override { return HR_IGNORE; }
  EnHandleResult OnWSMessageComplete(IHttpClient*, CONNID) override { return HR_IGNORE; }

  EnHandleResult OnHandshake(ITcpClient*, CONNID) override { return HR_IGNORE; }
  EnHandleResult OnSend(ITcpClient*, CONNID, const BYTE*, int) override { return HR_IGNORE; }
  EnHandleResult OnReceive(ITcpClient*, CONNID, int) override { return HR_IGNORE; }
  EnHandleResult OnReceive(ITcpClient*, CONNID, const BYTE*, int) override { return HR_IGNORE; }
  EnHandleResult OnPrepareConnect(ITcpClient*, CONNID, SOCKET) override { return HR_IGNORE; }
  EnHandleResult OnConnect(ITcpClient*, CONNID) override { return HR_IGNORE; }
};

// Factories: the listener is borrowed and must outlive the component (the blocking clients accept
// none). Destroy deletes a non-null component, stopping it first when it still runs. The Https forms
// run over TLS: initialise their TLS context (InitSSLContext on the transport interface) before
// Start, which fails otherwise.
TW_API IHttpServer* TW_Create_HttpServer(IHttpServerListener* pListener);
TW_API void TW_Destroy_HttpServer(IHttpServer* pServer);
TW_API IHttpServer* TW_Create_HttpsServer(IHttpServerListener* pListener);
TW_API void TW_Destroy_HttpsServer(IHttpServer* pServer);
TW_API IHttpAgent* TW_Create_HttpAgent(IHttpAgentListener* pListener);
TW_API void TW_Destroy_HttpAgent(IHttpAgent* pAgent);
TW_API IHttpAgent* TW_Create_HttpsAgent(IHttpAgentListener* pListener);
TW_API void TW_Destroy_HttpsAgent(IHttpAgent* pAgent);
TW_API IHttpClient* TW_Create_HttpClient(IHttpClientListener* pListener);
TW_API void TW_Destroy_HttpClient(IHttpClient* pClient);
TW_API IHttpClient* TW_Create_HttpsClient(IHttpClientListener* pListener);
TW_API void TW_Destroy_HttpsClient(IHttpClient* pClient);
TW_API IHttpSyncClient* TW_Create_HttpSyncClient(IHttpClientListener* pListener = nullptr);
TW_API void TW_Destroy_HttpSyncClient(IHttpSyncClient* pClient);
TW_API IHttpSyncClient* TW_Create_HttpsSyncClient(IHttpClientListener* pListener = nullptr);
TW_API void TW_Destroy_HttpsSyncClient(IHttpSyncClient* pClient);

/*****************************************************************************************************/
/* TCP server and agent exports                                                                     */
/*****************************************************************************************************/

// Create a TCP server or agent reporting to the listener (borrowed, never deleted by the library).
// Destroy deletes a non-null component, stopping it first when it still runs.
TW_API ITcpServer* TW_Create_TcpServer(ITcpServerListener* pListener);
TW_API void TW_Destroy_TcpServer(ITcpServer* pServer);
TW_API ITcpAgent* TW_Create_TcpAgent(ITcpAgentListener* pListener);
TW_API void TW_Destroy_TcpAgent(ITcpAgent* pAgent);

/*****************************************************************************************************/
/* TCP client, pull and pack exports                                                                */
/*****************************************************************************************************/

// Create a TCP client (plain, pull or pack) reporting to the listener (borrowed, never deleted by
// the library). The pull and pack factories return the mix-in interface; the object converts to its
// transport interface (ITcpClient) as well. Destroy deletes a non-null component through the
// pointer it was created as, stopping it first when it still runs.
TW_API ITcpClient* TW_Create_TcpClient(ITcpClientListener* pListener);
TW_API void TW_Destroy_TcpClient(ITcpClient* pClient);
TW_API IPullClient* TW_Create_TcpPullClient(ITcpClientListener* pListener);
TW_API void TW_Destroy_TcpPullClient(IPullClient* pClient);
TW_API IPackClient* TW_Create_TcpPackClient(ITcpClientListener* pListener);
TW_API void TW_Destroy_TcpPackClient(IPackClient* pClient);
// Pull and pack servers and agents: the factories return the mix-in interface; the object
// converts to ITcpServer or ITcpAgent as well.
TW_API IPullSocket* TW_Create_TcpPullServer(ITcpServerListener* pListener);
TW_API void TW_Destroy_TcpPullServer(IPullSocket* pServer);
TW_API IPullSocket* TW_Create_TcpPullAgent(ITcpAgentListener* pListener);
TW_API void TW_Destroy_TcpPullAgent(IPullSocket* pAgent);
TW_API IPackSocket* TW_Create_TcpPackServer(ITcpServerListener* pListener);
TW_API void TW_Destroy_TcpPackServer(IPackSocket* pServer);
TW_API IPackSocket* TW_Create_TcpPackAgent(ITcpAgentListener* pListener);
TW_API void TW_Destroy_TcpPackAgent(IPackSocket* pAgent);

/*****************************************************************************************************/
/* UDP exports                                                                                      */
/*****************************************************************************************************/

// Create a UDP server, client, cast endpoint or node reporting to the listener (borrowed, never
// deleted by the library). Destroy deletes a non-null component, stopping it first when it still
// runs.
TW_API IUdpServer* TW_Create_UdpServer(IUdpServerListener* pListener);
TW_API void TW_Destroy_UdpServer(IUdpServer* pServer);
TW_API IUdpClient* TW_Create_UdpClient(IUdpClientListener* pListener);
TW_API void TW_Destroy_UdpClient(IUdpClient* pClient);
TW_API IUdpCast* TW_Create_UdpCast(IUdpCastListener* pListener);
TW_API void TW_Destroy_UdpCast(IUdpCast* pCast);
TW_API IUdpNode* TW_Create_UdpNode(IUdpNodeListener* pListener);
TW_API void TW_Destroy_UdpNode(IUdpNode* pNode);

/*****************************************************************************************************/
/* Reliable-UDP (ARQ) exports                                                                       */
/*****************************************************************************************************/
//
// The reliable-UDP server and client carry ordered, unduplicated messages of up to
// GetMaxMessageSize() bytes over UDP. The factories return the ARQ settings interface; the object
// is a DualInterface<IArqSocket, IUdpServer> (or <IArqClient, IUdpClient>) and converts to the UDP
// interface as well. The listener is the UDP server's (client's): OnAccept (OnConnect) fires at the
// peer's first datagram (when the socket is connected), OnHandshake once the ARQ handshake has paired
// the two conversation ids (Send fails with ERROR_INVALID_STATE before it), OnReceive once per whole
// message, OnSend once per datagram written (segments and handshakes, not messages). A message handed
// to OnReceive is valid only during that call. HR_ERROR from OnHandshake closes the connection with
// OnClose (SOP_RECEIVE), as from OnReceive. A handshake that is not confirmed within
// GetHandshakeTimeout() of the connection's start closes it: the server's connection with OnClose
// (SOP_CLOSE, 0), the client with OnClose (SOP_CLOSE, ERROR_TIMEOUT).
//
// The server answers the first datagram of any source address with a connection and handshakes, as
// the protocol requires, before that source has proved anything. What this costs is bounded by
// SetMaxConnectionCount (sources beyond it get the close marker and nothing else) and by the
// handshake time-out (a source that never completes the handshake is dropped after it): keep both
// as low as the application allows where unknown sources can reach the server. Datagrams whose
// conversation id is not the one the handshake agreed are dropped.
//
// The server refuses the OnSend lock policy OSSP_CLOSE at Start (SEC_INVALID_PARAM,
// ERROR_INVALID_PARAMETER); with OSSP_NONE, OnSend may send. Both raise their socket's receive
// buffer to hold a receive window of datagrams before OnPrepareListen (OnPrepareConnect), which may
// set another size.
TW_API IArqSocket* TW_Create_UdpArqServer(IUdpServerListener* pListener);
TW_API void TW_Destroy_UdpArqServer(IArqSocket* pServer);
TW_API IArqClient* TW_Create_UdpArqClient(IUdpClientListener* pListener);
TW_API void TW_Destroy_UdpArqClient(IArqClient* pClient);

/*****************************************************************************************************/
/* HTTP cookie exports                                                                              */
/*****************************************************************************************************/
//
// The process-wide cookie store that HTTP agents and clients use (unless cookies are switched off for
// them), kept in memory; nothing is read or written unless the application loads or saves a file.
// A cookie is kept per domain (lower case, no leading ".") and path (the directory part, beginning and
// ending with "/"). Cookies taken from responses follow RFC 6265: a Domain attribute is accepted only
// when the request host is that domain or below it and the domain is not a public suffix, an IP-literal
// host gets only cookies for itself, and a Secure cookie is accepted only over TLS. With third-party
// cookies disabled (they are enabled at load) a cookie must also be of the request host's own domain.
// Names that are not RFC 9110 tokens, values holding TAB, ";", CR, LF or NUL, and names or values longer
// than 4096 bytes are refused (ERROR_INVALID_PARAMETER).
// Times are signed 64-bit seconds since 1970 UTC; an expiry of -1 is a session cookie (never saved),
// a Max-Age below 0 makes a session cookie, 0 an expired one. SameSite: 0 unset, 1 Strict, 2 Lax.

// Reads the cookie file; without bKeepExists the store is emptied first, with it cookies already in
// the store win over the file's. Lines that cannot be read are skipped. FALSE with the Windows error
// (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_OPEN_FAILED, ERROR_READ_FAULT) when the file cannot
// be read; the store is then unchanged.
TW_API BOOL TW_HttpCookie_MGR_LoadFromFile(LPCSTR lpszFile, BOOL bKeepExists = TRUE);
// Writes every live persistent cookie. With bKeepExists the file's cookies are first taken into the
// store (the store's win). The file is written beside the old one under a temporary name, readable
// only by its owner, and renamed over it, so a failed save leaves the old file whole.
TW_API BOOL TW_HttpCookie_MGR_SaveToFile(LPCSTR lpszFile, BOOL bKeepExists = TRUE);
// Removes the cookies of a domain, of a path (in every domain), of both, or all (both null).
TW_API BOOL TW_HttpCookie_MGR_ClearCookies(LPCSTR lpszDomain = nullptr, LPCSTR lpszPath = nullptr);
TW_API BOOL TW_HttpCookie_MGR_RemoveExpiredCookies(LPCSTR lpszDomain = nullptr, LPCSTR lpszPath = nullptr);
// Stores a cookie (an expired one deletes the stored cookie of that domain, path and name). With
// bOnlyUpdateValueIfExists a session cookie over a live stored one changes only its value.
TW_API BOOL TW_HttpCookie_MGR_SetCookie(LPCSTR lpszName, LPCSTR lpszValue, LPCSTR lpszDomain, LPCSTR lpszPath,
                                        int iMaxAge = -1, BOOL bHttpOnly = FALSE, BOOL bSecure = FALSE,
                                        int enSameSite = 0, BOOL bOnlyUpdateValueIfExists = TRUE);
TW_API BOOL TW_HttpCookie_MGR_DeleteCookie(LPCSTR lpszDomain, LPCSTR lpszPath, LPCSTR lpszName);
TW_API void TW_HttpCookie_MGR_SetEnableThirdPartyCookie(BOOL bEnableThirdPartyCookie = TRUE);
TW_API BOOL TW_HttpCookie_MGR_IsEnableThirdPartyCookie();

// The Expires text of a time ("Thu, 01-Jan-1970 00:00:01 GMT"; times below 1 count as 1, times after
// the year 9999 as its end). iLength: the buffer's size in, the size needed (with the zero) out; TRUE
// only when the text was copied.
TW_API BOOL TW_HttpCookie_HLP_MakeExpiresStr(char lpszBuff[], int& iBuffLen, LONGLONG tmExpires);
// Set-Cookie text of a cookie, with the same buffer rule.
TW_API BOOL TW_HttpCookie_HLP_ToString(char lpszBuff[], int& iBuffLen, LPCSTR lpszName, LPCSTR lpszValue,
                                       LPCSTR lpszDomain, LPCSTR lpszPath, int iMaxAge = -1, BOOL bHttpOnly = FALSE,
                                       BOOL bSecure = FALSE, int enSameSite = 0);
// Reads an Expires text (weekday, day, month, two- or four-digit year, time and zone).
TW_API BOOL TW_HttpCookie_HLP_ParseExpires(LPCSTR lpszExpires, LONGLONG& tmExpires);
TW_API LONGLONG TW_HttpCookie_HLP_CurrentUTCTime();
TW_API LONGLONG TW_HttpCookie_HLP_MaxAgeToExpires(int iMaxAge);
// The seconds left until the expiry, at most INT32_MAX; 0 when past, -1 for a session cookie.
TW_API int TW_HttpCookie_HLP_ExpiresToMaxAge(LONGLONG tmExpires);

/*****************************************************************************************************/
/* TLS server, agent and client exports                                                             */
/*****************************************************************************************************/
//
// The TCP components over TLS, in the plain, pull and pack models; they are created, used and
// destroyed like their TCP forms, and the pull and pack factories return the mix-in interface as
// theirs do. Before Start the TLS context must be initialised (InitSSLContext or the memory form;
// otherwise Start fails with SEC_SSL_ENV_NOT_READY and ERROR_NOT_READY); SetCipherList applies to
// the contexts initialised after it. The context stays over Stop and the next Start;
// ReleaseSSLContext discards it, only while the component is stopped (otherwise it changes nothing
// and leaves ERROR_INVALID_STATE as the thread's last error).
//
// With auto-handshake on (the default) the TLS handshake starts as soon as a connection is
// accepted or connected; OnHandshake fires once, when it has completed, and before the first
// OnReceive, which carries plaintext. Sends before then fail with ERROR_INVALID_STATE, as do sends
// from inside OnAccept or OnConnect. With auto-handshake off a connection carries plain bytes both
// ways until BeginHandshake starts TLS on it (ERROR_INVALID_OPERATION with auto-handshake on,
// ERROR_ALREADY_INITIALIZED the second time); BeginHandshake waits for a receive event of that
// connection in progress on another thread.
//
// A connection the TLS layer ends reports OnClose with SOP_RECEIVE and ERROR_INVALID_DATA (a bad
// record, a failed handshake, a server name the callback rejects); the alert that tells the peer
// why is sent before the connection closes. The peer's close_notify closes the connection as the
// peer's close does in TCP (SOP_CLOSE, 0). The components never send close_notify themselves.
// Servers and agents refuse OSSP_CLOSE at Start (SEC_INVALID_PARAM, ERROR_INVALID_PARAMETER): it
// would run OnSend under the send lock that a TLS send takes after the session's lock; OSSP_RECEIVE
// also keeps OnSend apart from OnClose.
TW_API ITcpServer* TW_Create_SSLServer(ITcpServerListener* pListener);
TW_API void TW_Destroy_SSLServer(ITcpServer* pServer);
TW_API ITcpAgent* TW_Create_SSLAgent(ITcpAgentListener* pListener);
TW_API void TW_Destroy_SSLAgent(ITcpAgent* pAgent);
TW_API ITcpClient* TW_Create_SSLClient(ITcpClientListener* pListener);
TW_API void TW_Destroy_SSLClient(ITcpClient* pClient);
TW_API IPullSocket* TW_Create_SSLPullServer(ITcpServerListener* pListener);
TW_API void TW_Destroy_SSLPullServer(IPullSocket* pServer);
TW_API IPullSocket* TW_Create_SSLPullAgent(ITcpAgentListener* pListener);
TW_API void TW_Destroy_SSLPullAgent(IPullSocket* pAgent);
TW_API IPullClient* TW_Create_SSLPullClient(ITcpClientListener* pListener);
TW_API void TW_Destroy_SSLPullClient(IPullClient* pClient);
TW_API IPackSocket* TW_Create_SSLPackServer(ITcpServerListener* pListener);
TW_API void TW_Destroy_SSLPackServer(IPackSocket* pServer);
TW_API IPackSocket* TW_Create_SSLPackAgent(ITcpAgentListener* pListener);
TW_API void TW_Destroy_SSLPackAgent(IPackSocket* pAgent);
TW_API IPackClient* TW_Create_SSLPackClient(ITcpClientListener* pListener);
TW_API void TW_Destroy_SSLPackClient(IPackClient* pClient);

/*****************************************************************************************************/
/* TLS exports                                                                                      */
/*****************************************************************************************************/

// The library's own server-name callback, the one a TLS server uses when it is given none. With the
// context pointer a server-name callback receives, it returns the index of the server-name context
// mapped (MapSNIServerName) to the name or else to the nearest of its parent domains that still
// holds a dot ("x.y.z", then "y.z"; never "z"), else 0 (the default context); a null context
// pointer gives 0. An application's own callback may call it for the names it does not handle
// itself.
TW_API int __stdcall TW_SSL_DefaultServerNameCallback(LPCSTR lpszServerName, PVOID pContext);
// Releases the TLS library's per-thread state of the calling thread (only the calling thread's state
// can be released; the id is not used). Application threads that used TLS components may call it
// before they end.
TW_API void TW_SSL_RemoveThreadLocalState(DWORD dwThreadID);
