// The millisecond ticks and the multimedia timer calls.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/Platform.h"

namespace {

TEST(Ticks, TimeGetTimeWrapsAndSignedDifferencesStayRight) {
  tw::platform::SetTickBaseForTesting(0xFFFFFFFFu - 20);
  const DWORD before = timeGetTime();
  EXPECT_GE(before, 0xFFFFFFFFu - 25);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  const DWORD after = timeGetTime();
  EXPECT_LT(after, before);  // the counter went past 2^32
  // The unsigned difference and the signed "is it later" test both survive the wrap.
  EXPECT_GE(after - before, 59u);
  EXPECT_LT(after - before, 5000u);
  EXPECT_GT(static_cast<LONG>(after - before), 0);
  EXPECT_LT(static_cast<LONG>(before - after), 0);
  EXPECT_EQ(GetTickCount() - after, GetTickCount() - after);  // same counter, same base
  EXPECT_LT(GetTickCount() - after, 1000u);
  tw::platform::SetTickBaseForTesting(1000);
  EXPECT_LT(timeGetTime() - 1000u, 1000u);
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
