/*
 * Turns the Linux monotonic clock into millisecond ticks, a nanosecond performance counter and
 * period requests that are merely counted. The 32-bit tick is the clock's milliseconds plus a
 * shared offset, unless a frozen value replaces it. The 64-bit tick and the performance counter
 * read the clock directly, so the two testing hooks do not move them.
 */
#include "platform/Time.h"

#include <atomic>
#include <ctime>

namespace {

uint64_t MonotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t MonotonicMillis() { return MonotonicNanos() / 1000000ull; }

// Added to the monotonic milliseconds to form the 32-bit tick.
std::atomic<uint32_t> g_tickOffset{0};
// While set, the tick stands still at g_tickFrozenAt (tests that check a threshold to the
// millisecond hold the clock this way).
std::atomic<bool> g_tickFrozen{false};
std::atomic<uint32_t> g_tickFrozenAt{0};

// The device range reported by timeGetDevCaps.
constexpr UINT kPeriodMin = 1;
constexpr UINT kPeriodMax = 1000000;
std::atomic<int> g_periodRequests{0};

}  // namespace

DWORD timeGetTime() {
  if (g_tickFrozen.load(std::memory_order_acquire)) return g_tickFrozenAt.load(std::memory_order_relaxed);
  // The sum wraps modulo 2^32. With an offset of 0, a clock of 4294967300 ms gives tick 4.
  return static_cast<DWORD>(MonotonicMillis()) + g_tickOffset.load(std::memory_order_relaxed);
}

DWORD GetTickCount() { return timeGetTime(); }

ULONGLONG GetTickCount64() { return MonotonicMillis(); }

MMRESULT timeBeginPeriod(UINT uPeriod) {
  if (uPeriod < kPeriodMin || uPeriod > kPeriodMax) return TIMERR_NOCANDO;
  g_periodRequests.fetch_add(1, std::memory_order_relaxed);
  return TIMERR_NOERROR;
}

MMRESULT timeEndPeriod(UINT uPeriod) {
  if (uPeriod < kPeriodMin || uPeriod > kPeriodMax) return TIMERR_NOCANDO;
  g_periodRequests.fetch_sub(1, std::memory_order_relaxed);
  return TIMERR_NOERROR;
}

MMRESULT timeGetDevCaps(LPTIMECAPS ptc, UINT cbtc) {
  if (ptc == nullptr || cbtc < sizeof(TIMECAPS)) return TIMERR_NOCANDO;
  ptc->wPeriodMin = kPeriodMin;
  ptc->wPeriodMax = kPeriodMax;
  return TIMERR_NOERROR;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
  if (lpPerformanceCount == nullptr) return FALSE;
  lpPerformanceCount->QuadPart = static_cast<LONGLONG>(MonotonicNanos());
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
  if (lpFrequency == nullptr) return FALSE;
  lpFrequency->QuadPart = 1000000000LL;
  return TRUE;
}

namespace tw::platform {

void SetTickBaseForTesting(DWORD now) {
  // The unsigned difference may wrap and still work: for now = 4294967280 at clock 1000 the offset
  // is 4294966280, and 16 ms later the tick is 0.
  g_tickOffset.store(now - static_cast<DWORD>(MonotonicMillis()), std::memory_order_relaxed);
  g_tickFrozen.store(false, std::memory_order_release);
}

void FreezeTickForTesting(DWORD now) {
  // The value must be stored before the flag. The release store pairs with the acquire load in
  // timeGetTime, so a reader that sees the flag also sees this value.
  g_tickFrozenAt.store(now, std::memory_order_relaxed);
  g_tickFrozen.store(true, std::memory_order_release);
}

}  // namespace tw::platform
