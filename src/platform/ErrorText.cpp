/*
 * Looks up the message for a Windows or Winsock error code in a constant table. The lookup
 * compares the code with each row in turn and hands back the row's string literal, or a fixed
 * fallback when no row matches. Nothing is allocated or changed, so threads may call it at the
 * same time without a lock, and the result stays valid for the life of the process and must not be
 * freed.
 */
#include "platform/ErrorText.h"

#include "platform/WinError.h"

namespace tw::platform {

namespace {

// One row of the table. Codes are compared as whole DWORDs, so a row matches only its exact value:
// an HRESULT that wraps a Win32 code, such as 0x80070005 for access denied, does not match the row
// of the plain code 5.
struct TErrorText {
  DWORD code;
  LPCSTR text;
};

// The rows need no particular order for the lookup to work, but if two rows held the same code,
// only the first would ever be returned. Codes with similar meanings need a row each:
// ERROR_TIMEOUT, WAIT_TIMEOUT and WSAETIMEDOUT each have their own text. The texts carry no line
// ending, so a caller that writes lines adds its own. A long text is split into adjacent literals
// that the compiler joins, so the space before the closing quote of a piece must stay or two words
// would run together.
const TErrorText kErrorTexts[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_MORE_DATA, "More data is available."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_INVALID_ADDRESS, "Attempt to access invalid address."},
    {ERROR_OPERATION_ABORTED,
     "The I/O operation has been aborted because of either a thread exit or an application request."},
    {ERROR_IO_INCOMPLETE, "Overlapped I/O event is not in a signaled state."},
    {ERROR_IO_PENDING, "Overlapped I/O operation is in progress."},
    {ERROR_NOT_FOUND, "Element not found."},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
    {ERROR_CANCELLED, "The operation was canceled by the user."},
    {ERROR_CONNECTION_REFUSED, "The remote computer refused the network connection."},
    {ERROR_GRACEFUL_DISCONNECT, "The network connection was gracefully closed."},
    {ERROR_CONNECTION_INVALID, "An operation was attempted on a nonexistent network connection."},
    {ERROR_CONNECTION_ABORTED, "The network connection was aborted by the local system."},
    {ERROR_CONNECTION_COUNT_LIMIT,
     "A connection to the server could not be made because the limit on the number of concurrent connections for this "
     "account has been reached."},
    {ERROR_INVALID_OPERATION, "The operation identifier is not valid."},
    {ERROR_OBJECT_NOT_FOUND, "The object was not found."},
    {ERROR_INVALID_STATE, "The group or resource is not in the correct state to perform the requested operation."},
    {ERROR_CREATE_FAILED, "The process creation has been blocked."},
    {WAIT_TIMEOUT, "The wait operation timed out."},
    {WSAEINTR, "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {WSAEBADF, "The file handle supplied is not valid."},
    {WSAEACCES, "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {WSAEFAULT, "The system detected an invalid pointer address in attempting to use a pointer argument in a call."},
    {WSAEINVAL, "An invalid argument was supplied."},
    {WSAEMFILE, "Too many open sockets."},
    {WSAEWOULDBLOCK, "A non-blocking socket operation could not be completed immediately."},
    {WSAEINPROGRESS, "A blocking operation is currently executing."},
    {WSAENOTSOCK, "An operation was attempted on something that is not a socket."},
    {WSAEMSGSIZE,
     "A message sent on a datagram socket was larger than the internal message buffer or some other network limit, or "
     "the buffer used to receive a datagram into was smaller than the datagram itself."},
    {WSAEADDRINUSE, "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {WSAEADDRNOTAVAIL, "The requested address is not valid in its context."},
    {WSAENETDOWN, "A socket operation encountered a dead network."},
    {WSAENETUNREACH, "A socket operation was attempted to an unreachable network."},
    {WSAECONNABORTED, "An established connection was aborted by the software in your host machine."},
    {WSAECONNRESET, "An existing connection was forcibly closed by the remote host."},
    {WSAENOBUFS,
     "An operation on a socket could not be performed because the system lacked sufficient buffer space or because a "
     "queue was full."},
    {WSAENOTCONN, "A request to send or receive data was disallowed because the socket is not connected."},
    {WSAETIMEDOUT,
     "A connection attempt failed because the connected party did not properly respond after a period of time, or "
     "established connection failed because connected host has failed to respond."},
    {WSAECONNREFUSED, "No connection could be made because the target machine actively refused it."},
    {WSAEHOSTUNREACH, "A socket operation was attempted to an unreachable host."},
};

}  // namespace

// Gives a result that is never null, so it can go straight into a format call. Zero is an ordinary
// code here: ERROR_SUCCESS has its own row and does not reach the fallback.
LPCSTR SystemErrorText(DWORD dwCode) {
  // A linear scan that stops at the first match; a code without a row costs one pass over the
  // whole table.
  for (const TErrorText& e : kErrorTexts)
    if (e.code == dwCode) return e.text;
  // The fallback does not contain the number, so a caller that must tell two unlisted codes apart
  // has to print dwCode as well.
  return "Unknown error";
}

}  // namespace tw::platform
