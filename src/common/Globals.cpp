// The rows of the load table (common/Globals.h) that live in the common layer; the rows of the
// layers above are defined in their own sources with TW_GLOBAL_ROW.
#include "common/Globals.h"

#include "common/Event.h"
#include "common/WaitFor.h"
#include "common/debug/win32_crtdbg.h"

namespace tw {

// 1. The pause event of the waits: auto-reset, not set, never set.
TW_GLOBAL_ROW(1) CEventObj g_evWaitFor(FALSE, FALSE, nullptr, nullptr);

// 2. The default item capacity (4096) of the buffer-object pools: CBlockPoolT::DEFAULT_ITEM_CAPACITY,
//    constant-initialised. Rows 3 to 5 live in the layers above (common/Globals.h says where).

// 6. The system timer resolution, raised to the device minimum for the library's lifetime.
TW_GLOBAL_ROW(6) CTimerResolution g_trTimerResolution(0);

// 7. The Winsock guards of the UDP transports, in their own sources (udp/).

// 8. The heap statistics, constructed after every other row and destroyed before them, so what
//    the globals hold for the library's whole life is in both checkpoints.
#if defined(TW_DEBUG_CHECKS)
TW_GLOBAL_ROW(8) CDebugHeapStats g_dhsEntryStats;
TW_GLOBAL_ROW(8) CDebugHeapStats g_dhsLibraryStats;
#endif

}  // namespace tw
