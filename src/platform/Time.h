// Millisecond ticks, the multimedia timer resolution calls and the performance counter.
#pragma once

#include "platform/WinTypes.h"

using MMRESULT = UINT;
#define MMSYSERR_NOERROR 0
#define TIMERR_NOERROR 0
#define TIMERR_BASE 96
#define TIMERR_NOCANDO (TIMERR_BASE + 1)
#define TIMERR_STRUCT (TIMERR_BASE + 33)

struct TIMECAPS {
  UINT wPeriodMin;
  UINT wPeriodMax;
};
using LPTIMECAPS = TIMECAPS*;
using PTIMECAPS = TIMECAPS*;

// The 32-bit millisecond tick; it wraps after about 49.7 days. GetTickCount is the same counter.
DWORD timeGetTime();
DWORD GetTickCount();
// The 64-bit millisecond tick; it never wraps and is not moved by the testing hook below.
ULONGLONG GetTickCount64();

// Resolution requests are accepted and counted; the system timer is always fine-grained here.
MMRESULT timeBeginPeriod(UINT uPeriod);
MMRESULT timeEndPeriod(UINT uPeriod);
MMRESULT timeGetDevCaps(LPTIMECAPS ptc, UINT cbtc);

BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);

namespace tw::platform {

// Moves the 32-bit tick so that timeGetTime() returns `now` at this moment and goes on from there;
// tests use it to start just below 2^32 and cross the wrap. A frozen tick runs again.
void SetTickBaseForTesting(DWORD now);

// Holds the 32-bit tick at `now` until the next call of either function, for tests that check a
// threshold to the millisecond however slowly the machine runs. GetTickCount64 is not affected.
void FreezeTickForTesting(DWORD now);

}  // namespace tw::platform
