// Completion-port commands and overlapped operations shared by the server, agent and node
// components: the command codes posted to a component's own port, the posting helpers of every
// overlapped operation with their result conventions and use-count rules, the immediate
// (non-overlapped) receives, and the lookup of the socket extension functions.
#pragma once

#include <functional>
#include <vector>

#include "Tarnwell.h"
#include "frame/Component.h"
#include "frame/SocketObject.h"
#include "platform/Platform.h"

namespace tw {

// Commands ride in the byte count of a completion packet with no OVERLAPPED; the key carries the
// connection id. Every command but exit is negative, so a (positive) error code posted as the byte
// count reads as "close that connection with this error".
enum EnIocpCommand : int32_t {
  IOCP_CMD_EXIT = 0,
  IOCP_CMD_ACCEPT = -15,
  IOCP_CMD_DISCONNECT = -14,
  IOCP_CMD_SEND = -13,
  IOCP_CMD_UNPAUSE = -12,
  IOCP_CMD_TIMEOUT = -11,
};

BOOL PostIocpCommand(HANDLE hCompletePort, EnIocpCommand enCmd, ULONG_PTR ulParam);
BOOL PostIocpExit(HANDLE hCompletePort);
BOOL PostIocpAccept(HANDLE hCompletePort);
BOOL PostIocpDisconnect(HANDLE hCompletePort, CONNID dwConnID);
BOOL PostIocpSend(HANDLE hCompletePort, CONNID dwConnID);
BOOL PostIocpUnpause(HANDLE hCompletePort, CONNID dwConnID);
BOOL PostIocpTimeout(HANDLE hCompletePort, CONNID dwConnID);
// Posts a close of the connection with the error code. Code 0 would read as the exit command and
// stop a worker: it is refused with ERROR_INVALID_PARAMETER and nothing is posted.
BOOL PostIocpClose(HANDLE hCompletePort, CONNID dwConnID, int iErrorCode);

// The worker threads of a completion-port component: dwCount threads, each running fnLoop with
// the component as owner. FALSE with the thread's last error at the first thread that cannot be
// made; the threads already started stay in the vector, for the stop that follows to end.
BOOL StartIocpWorkers(const CComponentCore& owner, DWORD dwCount, const std::function<void()>& fnLoop,
                      std::vector<CComponentThread>& vtThreads);
// Posts one exit command per thread, joins them all and empties the vector.
void StopIocpWorkers(HANDLE hCompletePort, std::vector<CComponentThread>& vtThreads);

// The loop every worker thread of a completion-port component runs, until the exit command. The
// engine gives the dispatch; the loop adds no call of its own per completion, and whether the
// engine's hooks are virtual is the engine's choice. An engine whose dispatch is not public names
// this class a friend. What the loop asks of TEngine, all on the worker thread:
//   void OnWorkerThreadStart(DWORD dwThreadID), OnWorkerThreadEnd(DWORD dwThreadID): before the
//     first wait and after the loop;
//   BOOL DispatchCommand(int iCode, ULONG_PTR ulKey): a packet with no OVERLAPPED (a command);
//     FALSE ends the loop;
//   void DispatchCompletion(ULONG_PTR ulKey, TBufferObjT* pBufferObj, DWORD dwBytes, int iErrorCode):
//     a finished operation, the error code 0 on success;
//   BOOL HasStarted();
//   SOCKET CompletionSocket(ULONG_PTR ulKey, TBufferObjT* pBufferObj): the socket the operation ran on;
//   void TraceCompletionError(ULONG_PTR ulKey, TBufferObjT* pBufferObj, DWORD dwSysCode, int iErrorCode,
//     DWORD dwFlags).
// A failed operation carries the port's error; while the component runs, the socket's own Winsock
// error for the operation replaces it and is traced. Once the component stops, the operations its
// stop ends complete with the port's error and no trace.
class CIocpWorkerLoop {
 public:
  template <class TBufferObjT, class TEngine>
  static void Run(TEngine& engine, HANDLE hPort) {
    DWORD dwThreadID = ::GetCurrentThreadId();
    engine.OnWorkerThreadStart(dwThreadID);
    for (;;) {
      DWORD dwBytes = 0;
      ULONG_PTR ulKey = 0;
      LPOVERLAPPED pOverlapped = nullptr;
      BOOL bOk = ::GetQueuedCompletionStatus(hPort, &dwBytes, &ulKey, &pOverlapped, INFINITE);
      if (pOverlapped == nullptr) {
        if (!engine.DispatchCommand(static_cast<int>(dwBytes), ulKey)) break;
        continue;
      }
      TBufferObjT* pBufferObj = reinterpret_cast<TBufferObjT*>(pOverlapped);
      int iErrorCode = 0;
      if (!bOk) {
        DWORD dwSysCode = ::GetLastError();
        iErrorCode = static_cast<int>(dwSysCode);
        if (engine.HasStarted()) {
          DWORD dwTrans = 0, dwFlags = 0;
          if (!::WSAGetOverlappedResult(engine.CompletionSocket(ulKey, pBufferObj), pOverlapped, &dwTrans, FALSE,
                                        &dwFlags)) {
            iErrorCode = ::WSAGetLastError();
            engine.TraceCompletionError(ulKey, pBufferObj, dwSysCode, iErrorCode, dwFlags);
          }
        }
      }
      engine.DispatchCompletion(ulKey, pBufferObj, dwBytes, iErrorCode);
    }
    engine.OnWorkerThreadEnd(dwThreadID);
  }
};

// Forms ending in Now return NO_ERROR when the call completed at once, else the Winsock error
// (ERROR_IO_PENDING while the operation is under way). The short forms turn ERROR_IO_PENDING
// into 0, so 0 means started or done.
int PostAccept(LPFN_ACCEPTEX pfnAcceptEx, SOCKET soListen, SOCKET soClient, TBufferObj* pBufferObj,
               ADDRESS_FAMILY usFamily);
int PostAcceptNow(LPFN_ACCEPTEX pfnAcceptEx, SOCKET soListen, SOCKET soClient, TBufferObj* pBufferObj,
                  ADDRESS_FAMILY usFamily);
int PostConnect(LPFN_CONNECTEX pfnConnectEx, SOCKET soClient, const TSocketAddress& sockAddr, TBufferObj* pBufferObj);
int PostConnectNow(LPFN_CONNECTEX pfnConnectEx, SOCKET soClient, const TSocketAddress& sockAddr,
                   TBufferObj* pBufferObj);
// Receive and send posts raise the socket object's use count; a failed post lowers it again.
int PostReceive(TSocketObj* pSocketObj, TBufferObj* pBufferObj);
int PostReceiveNow(TSocketObj* pSocketObj, TBufferObj* pBufferObj);
// Sets the buffer's send release count to 2 first; the caller then drops one reference.
int PostSend(TSocketObj* pSocketObj, TBufferObj* pBufferObj);
int PostSendNow(TSocketObj* pSocketObj, TBufferObj* pBufferObj);
// One write of the given buffers (those of several buffer objects) on the first object's record.
int PostSendNow(TSocketObj* pSocketObj, TBufferObj* pBufferObj, WSABUF pBuffers[], int iCount);
// ICMP-caused resets of an earlier datagram (WSAENETRESET, WSAECONNRESET) are retried.
int PostReceiveFrom(SOCKET sock, TUdpBufferObj* pBufferObj);
int PostReceiveFromNow(SOCKET sock, TUdpBufferObj* pBufferObj);
int PostSendTo(SOCKET sock, TUdpBufferObj* pBufferObj);
int PostSendToNow(SOCKET sock, TUdpBufferObj* pBufferObj);

// Non-overlapped receives on a non-blocking socket into the buffer (the caller sets the wanted
// length first): 0 with the count stored as the length, WSAEDISCON when the peer closed, or the
// Winsock error (WSAEWOULDBLOCK when nothing waits). The short forms turn WSAEWOULDBLOCK into 0.
int ReceiveNow(TBufferObj* pBufferObj);
int ReceiveAvailable(TBufferObj* pBufferObj);
int ReceiveFromNow(SOCKET sock, TUdpBufferObj* pBufferObj);
int ReceiveFromAvailable(SOCKET sock, TUdpBufferObj* pBufferObj);

// Extension functions, looked up through the socket; null when the lookup fails.
PVOID GetExtensionFuncPtr(SOCKET sock, GUID guid);
LPFN_ACCEPTEX GetAcceptExPtr(SOCKET sock);
LPFN_CONNECTEX GetConnectExPtr(SOCKET sock);
LPFN_DISCONNECTEX GetDisconnectExPtr(SOCKET sock);
LPFN_GETACCEPTEXSOCKADDRS GetAcceptExSockaddrsPtr(SOCKET sock);
LPFN_TRANSMITFILE GetTransmitFilePtr(SOCKET sock);

}  // namespace tw
