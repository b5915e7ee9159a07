// The library's global objects, in the order in which they are constructed while the library
// loads; they are destroyed in reverse order when it unloads. Objects of later subsystems take
// their row here when their classes exist.
#include "common/Event.h"
#include "common/WaitFor.h"
#include "common/debug/win32_crtdbg.h"

namespace tw {

// 1. The pause event of the waits: auto-reset, not set, never set.
CEventObj g_evWaitFor(FALSE, FALSE, nullptr, nullptr);

// 2. The default item capacity (4096) of the buffer-object pools of the TCP and UDP components.
//    (row of the socket buffer objects)

// 3. The global cookie manager, third-party cookies enabled: g_HttpCookieMgr in http/HttpCookie.cpp
//    (a layer above this one; it uses no other global).

// 4. The TLS library initialiser.
//    (row of the TLS layer)

// 5. The Winsock guards of the TCP agent, client and server.
//    (rows of the TCP transports)

// 6. The system timer resolution, raised to the device minimum for the library's lifetime.
CTimerResolution g_trTimerResolution(0);

// 7. The Winsock guards of the UDP cast, client, node and server.
//    (rows of the UDP transports)

// 8. The heap statistics, constructed after every other global and destroyed before them, so
//    what the globals hold for the library's whole life is in both checkpoints.
#if defined(TW_DEBUG_CHECKS)
CDebugHeapStats g_dhsEntryStats;
CDebugHeapStats g_dhsLibraryStats;
#endif

}  // namespace tw
