// The thread's last error, and the mapping from errno values to Windows and Winsock codes.
#pragma once

#include "platform/WinError.h"

DWORD GetLastError();
void SetLastError(DWORD dwErrCode);
int WSAGetLastError();
void WSASetLastError(int iError);

namespace tw::platform {

// The Win32 code for an errno value (file, memory and general failures).
DWORD Win32ErrorFromErrno(int err);
// The Winsock code for an errno value (socket failures).
int WsaErrorFromErrno(int err);
// Sets the thread's last error from errno (Win32 mapping) and returns the code set.
DWORD SetLastErrorFromErrno(int err);
// Sets the thread's last error from errno (Winsock mapping) and returns the code set.
int SetWsaErrorFromErrno(int err);

}  // namespace tw::platform
