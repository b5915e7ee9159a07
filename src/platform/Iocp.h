// I/O completion ports over epoll.
//
// A socket associated with a port is registered once, edge-triggered; the worker thread that
// wakes for a ready socket performs its pending operations itself (receive into the posted
// buffers, write the queued sends, accept into the pre-created socket) and returns their
// completions, so no operation passes through another thread. Every overlapped operation gets
// exactly one completion packet, also when it finishes inside the posting call; closing a socket
// completes its pending operations with ERROR_OPERATION_ABORTED (995).
//
// A failed operation's Winsock code is kept in OVERLAPPED::Internal (InternalHigh holds the byte
// count); GetQueuedCompletionStatus reports it as the matching Win32 code and
// WSAGetOverlappedResult as the Winsock code. The overlapped calls themselves are declared in
// Winsock.h.
#pragma once

#include "platform/WinTypes.h"
#include "platform/WinError.h"
#include "platform/Winsock.h"

// A new port (FileHandle INVALID_HANDLE_VALUE), or the association of a socket (a SOCKET passed
// as the handle) with a port and a key. NumberOfConcurrentThreads is not used.
HANDLE CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort, ULONG_PTR CompletionKey,
                              DWORD NumberOfConcurrentThreads);
// TRUE for a posted packet or a successful operation; FALSE with *lpOverlapped set for a failed
// operation (GetLastError: its Win32 code); FALSE with a null *lpOverlapped and WAIT_TIMEOUT on
// time-out, or ERROR_ABANDONED_WAIT_0 when the port is closed while the thread waits.
BOOL GetQueuedCompletionStatus(HANDLE CompletionPort, LPDWORD lpNumberOfBytesTransferred, PULONG_PTR lpCompletionKey,
                               LPOVERLAPPED* lpOverlapped, DWORD dwMilliseconds);
BOOL GetQueuedCompletionStatusEx(HANDLE CompletionPort, LPOVERLAPPED_ENTRY lpCompletionPortEntries, ULONG ulCount,
                                 PULONG ulNumEntriesRemoved, DWORD dwMilliseconds, BOOL fAlertable);
// Any byte count and key; the overlapped pointer may be null.
BOOL PostQueuedCompletionStatus(HANDLE CompletionPort, DWORD dwNumberOfBytesTransferred, ULONG_PTR dwCompletionKey,
                                LPOVERLAPPED lpOverlapped);

namespace tw::platform {
// The Win32 code that GetQueuedCompletionStatus reports for an operation's Winsock code.
DWORD Win32ErrorFromWinsock(DWORD wsaCode);

// An immediate receive into one buffer, as WSARecv without an overlapped structure, except that a
// stream socket on a completion port whose last read took everything there was (no readiness edge
// since) answers WSAEWOULDBLOCK at once instead of asking the socket: an overlapped receive posted
// next is completed by the next edge. 0 with *bytes set, or the Winsock code.
int ReceiveIfReadable(SOCKET s, LPWSABUF buffer, LPDWORD bytes);

// For tests: the next iCount wake-ups of idle workers, of any port, are lost.
void DropPortWakesForTest(int iCount);
}  // namespace tw::platform
