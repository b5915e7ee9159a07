// The millisecond ticks and the multimedia timer calls.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/Platform.h"

namespace {

TEST(Ticks, TimeGetTimeWrapsAndSignedDifferencesStayRight) {
  // Start the counter just below 2^32. A thread held up between setting the base and reading the
  // counter may already be past the wrap: set the base again then.
  DWORD before = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tw::platform::SetTickBaseForTesting(0xFFFFFFFFu - 40);
    before = timeGetTime();
    if (before >= 0xFFFFFFFFu - 40) break;
  }
  ASSERT_GE(before, 0xFFFFFFFFu - 40);
  // Wait for the wrap itself rather than for a fixed time.
  DWORD after = before;
  for (int i = 0; i < 5000 && after >= before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    after = timeGetTime();
  }
  ASSERT_LT(after, before);  // the counter went past 2^32
  // The unsigned difference and the signed "is it later" test both survive the wrap.
  EXPECT_GE(after - before, 1u);
  EXPECT_LT(after - before, 60000u);
  EXPECT_GT(static_cast<LONG>(after - before), 0);
  EXPECT_LT(static_cast<LONG>(before - after), 0);
  // GetTickCount reads the same counter with the same base.
  const DWORD tick = GetTickCount();
  EXPECT_LT(tick - after, 60000u);
  EXPECT_LT(timeGetTime() - tick, 60000u);
  tw::platform::SetTickBaseForTesting(1000);
  EXPECT_LT(timeGetTime() - 1000u, 60000u);
}

TEST(Ticks, TickCount64IsMonotonicAndUntouchedByTheTestBase) {
  ULONGLONG a = GetTickCount64();
  tw::platform::SetTickBaseForTesting(0xFFFFFFF0u);
  ULONGLONG b = GetTickCount64();
  EXPECT_GE(b, a);
  EXPECT_LT(b - a, 1000u);
  LARGE_INTEGER f, c1, c2;
  ASSERT_TRUE(QueryPerformanceFrequency(&f));
  ASSERT_TRUE(QueryPerformanceCounter(&c1));
  ASSERT_TRUE(QueryPerformanceCounter(&c2));
  EXPECT_GT(f.QuadPart, 0);
  EXPECT_GE(c2.QuadPart, c1.QuadPart);
}

// A frozen tick stands still however long the machine takes, across the wrap too, and runs on
// from the given value once a base is set again.
TEST(Ticks, AFrozenTickStandsStillUntilABaseIsSet) {
  tw::platform::FreezeTickForTesting(0xFFFFFFFFu);
  EXPECT_EQ(timeGetTime(), 0xFFFFFFFFu);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(timeGetTime(), 0xFFFFFFFFu);
  EXPECT_EQ(GetTickCount(), 0xFFFFFFFFu);
  tw::platform::FreezeTickForTesting(5);
  EXPECT_EQ(timeGetTime(), 5u);
  tw::platform::SetTickBaseForTesting(1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const DWORD later = timeGetTime();
  EXPECT_GE(later, 1000u + 19);
  EXPECT_LT(later, 1000u + 60000);
}

TEST(Ticks, DeviceCapsAndPeriodRequests) {
  TIMECAPS caps{};
  ASSERT_EQ(timeGetDevCaps(&caps, sizeof(caps)), static_cast<MMRESULT>(TIMERR_NOERROR));
  EXPECT_GE(caps.wPeriodMin, 1u);
  EXPECT_GE(caps.wPeriodMax, caps.wPeriodMin);
  EXPECT_EQ(timeGetDevCaps(&caps, 1), static_cast<MMRESULT>(TIMERR_NOCANDO));
  EXPECT_EQ(timeGetDevCaps(nullptr, sizeof(caps)), static_cast<MMRESULT>(TIMERR_NOCANDO));
  EXPECT_EQ(timeBeginPeriod(caps.wPeriodMin), static_cast<MMRESULT>(TIMERR_NOERROR));
  EXPECT_EQ(timeEndPeriod(caps.wPeriodMin), static_cast<MMRESULT>(TIMERR_NOERROR));
  EXPECT_EQ(timeBeginPeriod(0), static_cast<MMRESULT>(TIMERR_NOCANDO));
}

}  // namespace
