// The load table of the library's global objects. Each row's object is defined with
// TW_GLOBAL_ROW(row), which gives it the row's construction priority: the rows are constructed in
// their order while the library loads, whatever the order in which their source files are linked,
// and destroyed in reverse when it unloads. Globals outside the table (the platform layer's own,
// constant-initialised values) have no priority and come after every row.
//
//   row  object                                         where
//   1    the pause event of the waits (g_evWaitFor)     common/Globals.cpp
//   2    the default item capacity of the buffer-object pools: a constant-initialised value
//        (CBlockPoolT::DEFAULT_ITEM_CAPACITY), set before any code runs, so it needs no row's priority
//   3    the cookie manager (g_HttpCookieMgr)           http/HttpCookie.cpp
//   4    the TLS library initialiser                    tls/SSLContext.cpp
//   5    the Winsock guards of the TCP transports       tcp/TcpAgent.cpp, TcpClient.cpp, TcpServer.cpp
//   6    the system timer resolution                    common/Globals.cpp
//   7    the Winsock guards of the UDP transports       udp/UdpCast.cpp, UdpClient.cpp, UdpNode.cpp, UdpServer.cpp
//   8    the heap statistics (debug checks only)        common/Globals.cpp
#pragma once

#include "common/Event.h"

// The construction priority of a row of the load table (priorities up to 100 are the C++
// run-time's own).
#define TW_GLOBAL_ROW(row) __attribute__((init_priority(1000 + (row))))

namespace tw {

// Row 6: raised to the device minimum for the library's lifetime.
extern CTimerResolution g_trTimerResolution;

}  // namespace tw
