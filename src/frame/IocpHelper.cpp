/*
 * Wraps completion-port and Winsock calls for worker threads and overlapped I/O. Control commands
 * enter the same port queue as I/O completions, so a worker loop receives both from one wait. The
 * overlapped posts come in pairs: the Now form returns the raw result, including ERROR_IO_PENDING,
 * and its partner turns pending into NO_ERROR. Each post fills in the buffer object's operation
 * before the system call, because another thread may handle the completion before that call
 * returns. Results are returned as error codes rather than left for the caller to fetch.
 */
#include "frame/IocpHelper.h"

namespace tw {

// The command travels in the byte-count field and its parameter in the completion key. The null
// overlapped pointer marks the packet as a command, since a real I/O completion carries the
// address of its m_ov.
BOOL PostIocpCommand(HANDLE hCompletePort, EnIocpCommand enCmd, ULONG_PTR ulParam) {
  return ::PostQueuedCompletionStatus(hCompletePort, static_cast<DWORD>(enCmd), ulParam, nullptr);
}

BOOL PostIocpExit(HANDLE hCompletePort) { return PostIocpCommand(hCompletePort, IOCP_CMD_EXIT, 0); }
BOOL PostIocpAccept(HANDLE hCompletePort) { return PostIocpCommand(hCompletePort, IOCP_CMD_ACCEPT, 0); }
BOOL PostIocpDisconnect(HANDLE hCompletePort, CONNID dwConnID) {
  return PostIocpCommand(hCompletePort, IOCP_CMD_DISCONNECT, dwConnID);
}
BOOL PostIocpSend(HANDLE hCompletePort, CONNID dwConnID) {
  return PostIocpCommand(hCompletePort, IOCP_CMD_SEND, dwConnID);
}
BOOL PostIocpUnpause(HANDLE hCompletePort, CONNID dwConnID) {
  return PostIocpCommand(hCompletePort, IOCP_CMD_UNPAUSE, dwConnID);
}
BOOL PostIocpTimeout(HANDLE hCompletePort, CONNID dwConnID) {
  return PostIocpCommand(hCompletePort, IOCP_CMD_TIMEOUT, dwConnID);
}

// The error code takes the command's place in the byte-count field, so the receiver has only the
// number to tell it from an IOCP_CMD value. Zero would carry no error and is refused before
// anything is posted.
BOOL PostIocpClose(HANDLE hCompletePort, CONNID dwConnID, int iErrorCode) {
  if (iErrorCode == 0) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return PostIocpCommand(hCompletePort, static_cast<EnIocpCommand>(iErrorCode), dwConnID);
}

// Appends to vtThreads and stops at the first failed start. If the third of four fails, the two
// already running stay in the vector, and StopIocpWorkers can still end them.
BOOL StartIocpWorkers(const CComponentCore& owner, DWORD dwCount, const std::function<void()>& fnLoop,
                      std::vector<CComponentThread>& vtThreads) {
  // Reserving first means push_back cannot reallocate, and so cannot throw, while a started thread
  // is held only by the local variable.
  vtThreads.reserve(vtThreads.size() + dwCount);
  for (DWORD i = 0; i < dwCount; ++i) {
    CComponentThread thread;
    if (!thread.Start(owner, fnLoop)) return FALSE;
    vtThreads.push_back(std::move(thread));
  }
  return TRUE;
}

void StopIocpWorkers(HANDLE hCompletePort, std::vector<CComponentThread>& vtThreads) {
  // Any worker may take any packet, so all exits are queued before the first join. Posting and
  // joining one at a time could hang: the second thread might take the exit while the first is
  // being waited for. This relies on each worker leaving its loop after one exit.
  for (size_t i = 0; i < vtThreads.size(); ++i) PostIocpExit(hCompletePort);
  for (auto& thread : vtThreads) thread.Join(INFINITE);
  vtThreads.clear();
}

// --- overlapped posts ---------------------------------------------------------------------------

static int PendingAsSuccess(int rs) { return rs == ERROR_IO_PENDING ? NO_ERROR : rs; }

int PostAccept(LPFN_ACCEPTEX pfnAcceptEx, SOCKET soListen, SOCKET soClient, TBufferObj* pBufferObj,
               ADDRESS_FAMILY usFamily) {
  return PendingAsSuccess(PostAcceptNow(pfnAcceptEx, soListen, soClient, pBufferObj, usFamily));
}

int PostAcceptNow(LPFN_ACCEPTEX pfnAcceptEx, SOCKET soListen, SOCKET soClient, TBufferObj* pBufferObj,
                  ADDRESS_FAMILY usFamily) {
  pBufferObj->m_socket = soClient;
  pBufferObj->m_enOperation = SOP_ACCEPT;
  // AcceptEx needs 16 bytes beyond the address size for each of the two addresses it writes. With
  // a 16-byte IPv4 address that is 32 bytes each, so the buffer must hold 64. The receive length
  // of 0 lets the accept complete on connection, without waiting for first data.
  DWORD dwAddrLen = static_cast<DWORD>(TSocketAddress::AddrSize(usFamily)) + 16;
  if (pfnAcceptEx(soListen, soClient, pBufferObj->m_buff.buf, 0, dwAddrLen, dwAddrLen, nullptr, &pBufferObj->m_ov))
    return NO_ERROR;
  return ::WSAGetLastError();
}

int PostConnect(LPFN_CONNECTEX pfnConnectEx, SOCKET soClient, const TSocketAddress& sockAddr, TBufferObj* pBufferObj) {
  return PendingAsSuccess(PostConnectNow(pfnConnectEx, soClient, sockAddr, pBufferObj));
}

// ConnectEx requires soClient to be bound already. No data is sent with the connect.
int PostConnectNow(LPFN_CONNECTEX pfnConnectEx, SOCKET soClient, const TSocketAddress& sockAddr,
                   TBufferObj* pBufferObj) {
  pBufferObj->m_socket = soClient;
  pBufferObj->m_enOperation = SOP_CONNECT;
  if (pfnConnectEx(soClient, sockAddr.SockAddr(), sockAddr.AddrSize(), nullptr, 0, nullptr, &pBufferObj->m_ov))
    return NO_ERROR;
  return ::WSAGetLastError();
}

int PostReceive(TSocketObj* pSocketObj, TBufferObj* pBufferObj) {
  return PendingAsSuccess(PostReceiveNow(pSocketObj, pBufferObj));
}

int PostReceiveNow(TSocketObj* pSocketObj, TBufferObj* pBufferObj) {
  pBufferObj->m_socket = pSocketObj->GetSocket();
  pBufferObj->m_enOperation = SOP_RECEIVE;
  // The count is raised before the post because the completion may run on another thread before
  // WSARecv returns. It is dropped here only on outright failure, when no completion will follow;
  // on success or pending it stays held for the operation.
  pSocketObj->Increment();
  DWORD dwBytes = 0, dwFlags = 0;
  int rs = NO_ERROR;
  if (::WSARecv(pBufferObj->m_socket, &pBufferObj->m_buff, 1, &dwBytes, &dwFlags, &pBufferObj->m_ov, nullptr) ==
      SOCKET_ERROR) {
    rs = ::WSAGetLastError();
    if (rs != ERROR_IO_PENDING) pSocketObj->Decrement();
  }
  return rs;
}

int PostSend(TSocketObj* pSocketObj, TBufferObj* pBufferObj) {
  return PendingAsSuccess(PostSendNow(pSocketObj, pBufferObj));
}

int PostSendNow(TSocketObj* pSocketObj, TBufferObj* pBufferObj) {
  return PostSendNow(pSocketObj, pBufferObj, &pBufferObj->m_buff, 1);
}

// Winsock copies the WSABUF array during the call, so the array may be temporary, but the memory
// it points to must last until the send completes. Counting follows PostReceiveNow.
int PostSendNow(TSocketObj* pSocketObj, TBufferObj* pBufferObj, WSABUF pBuffers[], int iCount) {
  pBufferObj->m_socket = pSocketObj->GetSocket();
  pBufferObj->m_enOperation = SOP_SEND;
  pBufferObj->PrepareSend();
  pSocketObj->Increment();
  DWORD dwBytes = 0;
  int rs = NO_ERROR;
  if (::WSASend(pBufferObj->m_socket, pBuffers, static_cast<DWORD>(iCount), &dwBytes, 0, &pBufferObj->m_ov, nullptr) ==
      SOCKET_ERROR) {
    rs = ::WSAGetLastError();
    if (rs != ERROR_IO_PENDING) pSocketObj->Decrement();
  }
  return rs;
}

// On a UDP socket these codes report that an earlier datagram could not be delivered. The socket
// itself still works, so the receives try again.
static BOOL IsDatagramReset(int rs) { return rs == WSAENETRESET || rs == WSAECONNRESET; }

int PostReceiveFrom(SOCKET sock, TUdpBufferObj* pBufferObj) {
  return PendingAsSuccess(PostReceiveFromNow(sock, pBufferObj));
}

int PostReceiveFromNow(SOCKET sock, TUdpBufferObj* pBufferObj) {
  pBufferObj->m_enOperation = SOP_RECEIVE;
  // WSARecvFrom writes the address length when the receive completes, so it lives in the buffer
  // object and not on the stack.
  pBufferObj->m_iAddrLen = pBufferObj->m_remoteAddr.AddrSize();
  int rs;
  do {
    DWORD dwBytes = 0, dwFlags = 0;
    rs = NO_ERROR;
    if (::WSARecvFrom(sock, &pBufferObj->m_buff, 1, &dwBytes, &dwFlags, pBufferObj->m_remoteAddr.SockAddr(),
                      &pBufferObj->m_iAddrLen, &pBufferObj->m_ov, nullptr) == SOCKET_ERROR) {
      rs = ::WSAGetLastError();
      // The failed attempt may have left state in the overlapped structure, so it is reset before
      // being posted again.
      if (IsDatagramReset(rs)) pBufferObj->ResetOverlapped();
    }
  } while (IsDatagramReset(rs));
  return rs;
}

int PostSendTo(SOCKET sock, TUdpBufferObj* pBufferObj) { return PendingAsSuccess(PostSendToNow(sock, pBufferObj)); }

int PostSendToNow(SOCKET sock, TUdpBufferObj* pBufferObj) {
  pBufferObj->m_enOperation = SOP_SEND;
  pBufferObj->m_iAddrLen = pBufferObj->m_remoteAddr.AddrSize();
  pBufferObj->PrepareSend();
  DWORD dwBytes = 0;
  if (::WSASendTo(sock, &pBufferObj->m_buff, 1, &dwBytes, 0, pBufferObj->m_remoteAddr.SockAddr(),
                  pBufferObj->m_iAddrLen, &pBufferObj->m_ov, nullptr) == SOCKET_ERROR)
    return ::WSAGetLastError();
  return NO_ERROR;
}

// --- immediate receives -------------------------------------------------------------------------

int ReceiveNow(TBufferObj* pBufferObj) {
  DWORD dwBytes = 0;
  // A socket the completion port knows to be empty answers would-block without a system call.
  if (int rs = tw::platform::ReceiveIfReadable(pBufferObj->m_socket, &pBufferObj->m_buff, &dwBytes)) return rs;
  // Zero bytes without an error means the peer closed its sending side.
  if (dwBytes == 0) return WSAEDISCON;
  // The length changes from capacity to bytes received: 100 bytes into a 4096-byte buffer leaves
  // 100. The capacity must be restored before the buffer is reused for a full-size receive.
  pBufferObj->m_buff.len = dwBytes;
  return NO_ERROR;
}

// NO_ERROR here also covers an empty socket, in which case m_buff.len keeps its value from entry.
int ReceiveAvailable(TBufferObj* pBufferObj) {
  int rs = ReceiveNow(pBufferObj);
  return rs == WSAEWOULDBLOCK ? NO_ERROR : rs;
}

int ReceiveFromNow(SOCKET sock, TUdpBufferObj* pBufferObj) {
  pBufferObj->m_iAddrLen = pBufferObj->m_remoteAddr.AddrSize();
  int rs;
  DWORD dwBytes;
  do {
    dwBytes = 0;
    DWORD dwFlags = 0;
    rs = NO_ERROR;
    // With no overlapped structure the receive finishes within the call, and nothing is queued to
    // the port.
    if (::WSARecvFrom(sock, &pBufferObj->m_buff, 1, &dwBytes, &dwFlags, pBufferObj->m_remoteAddr.SockAddr(),
                      &pBufferObj->m_iAddrLen, nullptr, nullptr) == SOCKET_ERROR)
      rs = ::WSAGetLastError();
  } while (IsDatagramReset(rs));
  if (rs != NO_ERROR) return rs;
  if (dwBytes == 0) return WSAEDISCON;
  pBufferObj->m_buff.len = dwBytes;
  return NO_ERROR;
}

int ReceiveFromAvailable(SOCKET sock, TUdpBufferObj* pBufferObj) {
  int rs = ReceiveFromNow(sock, pBufferObj);
  return rs == WSAEWOULDBLOCK ? NO_ERROR : rs;
}

// --- extension functions ------------------------------------------------------------------------

PVOID GetExtensionFuncPtr(SOCKET sock, GUID guid) {
  // The WSAIoctl result is not examined; starting from null is what lets a failed lookup come back
  // as null.
  PVOID pfn = nullptr;
  DWORD dwBytes = 0;
  ::WSAIoctl(sock, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof(guid), &pfn, sizeof(pfn), &dwBytes, nullptr,
             nullptr);
  return pfn;
}

// In each of these wrappers the GUID and the pointer type must name the same function, because the
// cast checks nothing. A null result passes through to the caller.
LPFN_ACCEPTEX GetAcceptExPtr(SOCKET sock) {
  return reinterpret_cast<LPFN_ACCEPTEX>(GetExtensionFuncPtr(sock, WSAID_ACCEPTEX));
}
LPFN_CONNECTEX GetConnectExPtr(SOCKET sock) {
  return reinterpret_cast<LPFN_CONNECTEX>(GetExtensionFuncPtr(sock, WSAID_CONNECTEX));
}
LPFN_DISCONNECTEX GetDisconnectExPtr(SOCKET sock) {
  return reinterpret_cast<LPFN_DISCONNECTEX>(GetExtensionFuncPtr(sock, WSAID_DISCONNECTEX));
}
LPFN_GETACCEPTEXSOCKADDRS GetAcceptExSockaddrsPtr(SOCKET sock) {
  return reinterpret_cast<LPFN_GETACCEPTEXSOCKADDRS>(GetExtensionFuncPtr(sock, WSAID_GETACCEPTEXSOCKADDRS));
}
LPFN_TRANSMITFILE GetTransmitFilePtr(SOCKET sock) {
  return reinterpret_cast<LPFN_TRANSMITFILE>(GetExtensionFuncPtr(sock, WSAID_TRANSMITFILE));
}

}  // namespace tw
