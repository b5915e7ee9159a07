#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "common/Event.h"
#include "common/SysHelper.h"
#include "common/WaitFor.h"
#include "platform/LastError.h"
#include "support/common_fixtures.h"

using namespace tw;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ElapsedMillis, WrapArithmetic) {
  struct Case {
    DWORD start, end, elapsed;
  };
  for (Case c : {Case{0xFFFFFFF0u, 0x10, 0x20}, Case{100, 250, 150}, Case{0xFFFFFFFFu, 0xFFFFFFFFu, 0},
                 Case{1, 0xFFFFFFFFu, 0xFFFFFFFEu}}) {
    EXPECT_EQ(ElapsedMillis32(c.start, c.end), c.elapsed) << c.start << " -> " << c.end;
  }
  EXPECT_EQ(ElapsedMillis64(0xFFFFFFF0ull, 0x1'0000'0010ull), 0x20ull);

  // With no end the current tick is used, across the wrap of the tick.
  SetClock(0xFFFFFFF0u);
  DWORD start = CurrentMillis32();
  SetClock(0x10);
  EXPECT_GE(ElapsedMillis32(start), 0x20u);
  EXPECT_LT(ElapsedMillis32(start), 0x20u + 1000);
}

TEST(Pauses, ZeroYieldsAndOthersLastTheirFullTime) {
  // A loaded machine may hold up any one try; a pause of zero that waited would be slow in each.
  auto fastest = Clock::duration::max();
  for (int attempt = 0; attempt < 20 && fastest >= 50ms; ++attempt) {
    const auto t0 = Clock::now();
    EXPECT_TRUE(PauseMillis(0));
    EXPECT_TRUE(PauseMillisPumping(0));
    fastest = std::min(fastest, Clock::now() - t0);
  }
  EXPECT_LT(fastest, 50ms);
  auto t0 = Clock::now();
  EXPECT_TRUE(PauseMillis(30));
  EXPECT_GE(Clock::now() - t0, 29ms);
  t0 = Clock::now();
  EXPECT_TRUE(PauseMillisPumping(30));
  EXPECT_GE(Clock::now() - t0, 29ms);
}

TEST(PumpingWaits, ResultsAndTimeOutCodes) {
  CEventObj ev(TRUE, FALSE);
  // A 0 ms time-out returns at once with ERROR_TIMEOUT, whatever the state of the handle.
  for (BOOL set : {FALSE, TRUE}) {
    if (set) ev.Set();
    SetLastError(0);
    EXPECT_FALSE(WaitHandlePumping(ev.Handle(), 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
  }
  EXPECT_TRUE(WaitHandlePumping(ev.Handle(), 100));
  ev.Reset();
  auto t0 = Clock::now();
  EXPECT_FALSE(WaitHandlePumping(ev.Handle(), 40, FALSE, QS_ALLINPUT));
  EXPECT_GE(Clock::now() - t0, 39ms);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));

  // The plain wait of the event reports a time-out with the other code.
  SetLastError(0);
  EXPECT_FALSE(ev.Wait(10));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(PumpingWaits, LongTimeOutsAreNotTakenAsExpired) {
  // 2^31 ms and more must not look negative: the wait goes on until the handle is set.
  CEventObj ev(TRUE, FALSE);
  for (DWORD ms : {0x80000000u, 0xFFFFFFF0u}) {
    auto t0 = Clock::now();  // before the setter starts, so its 30 ms all lie inside the measure
    std::thread setter([&] {
      std::this_thread::sleep_for(30ms);
      ev.Set();
    });
    EXPECT_TRUE(WaitHandlePumping(ev.Handle(), ms)) << ms;
    EXPECT_GE(Clock::now() - t0, 25ms);
    setter.join();
    ev.Reset();
  }
  // Across the wrap of the tick a short time-out still lasts its time.
  SetClock(0xFFFFFFF0u);
  auto t0 = Clock::now();
  EXPECT_FALSE(WaitHandlePumping(ev.Handle(), 60));
  EXPECT_GE(Clock::now() - t0, 59ms);
  EXPECT_LT(Clock::now() - t0, 2000ms);
}

TEST(PumpingWaits, WaitCounterDown) {
  volatile LONG counter = 3;
  std::thread t([&] {
    for (int i = 0; i < 3; i++) {
      std::this_thread::sleep_for(5ms);
      InterlockedDecrement(&counter);
    }
  });
  WaitCounterDownTo(&counter, 1, 2);
  EXPECT_LE(AtomicLoad(&counter), 1);
  WaitCounterDownPumping(&counter, 2);
  EXPECT_EQ(AtomicLoad(&counter), 0);
  t.join();
}

TEST(WaitableTimer, PeriodWithoutDueTimeFiresAfterOnePeriodAndThenEveryPeriod) {
  CWaitableTimerObj timer(FALSE);
  auto t0 = Clock::now();
  ASSERT_TRUE(timer.Set(50));
  ASSERT_EQ(WaitForSingleObject(timer.Handle(), 2000), static_cast<DWORD>(WAIT_OBJECT_0));
  auto first = Clock::now() - t0;
  EXPECT_GE(first, 45ms);
  ASSERT_EQ(WaitForSingleObject(timer.Handle(), 2000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_GE(Clock::now() - t0, 95ms);
  EXPECT_TRUE(timer.Cancel());
}

TEST(WaitableTimer, LongPeriodWithoutDueTimeLiesAFullPeriodAhead) {
  // 300000 ms is 3 x 10^9 units of 100 ns: beyond 32 bits, the due time would turn positive (an
  // absolute time long past) and fire at once.
  CWaitableTimerObj timer(FALSE);
  ASSERT_TRUE(timer.Set(300000));
  EXPECT_EQ(WaitForSingleObject(timer.Handle(), 50), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(timer.Cancel());
}

TEST(TimerQueue, DueTimeOfAllOnesMeansOnePeriod) {
  CTimerQueueObj queue;
  struct State {
    std::atomic<int> fired{0};
    Clock::time_point first;
  } state;
  auto t0 = Clock::now();
  HANDLE timer = queue.CreateTimer(
      [](PVOID p, BOOLEAN) {
        auto* s = static_cast<State*>(p);
        if (s->fired.fetch_add(1) == 0) s->first = Clock::now();
      },
      &state, 200, 0xFFFFFFFF);
  ASSERT_NE(timer, nullptr);
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(state.fired.load(), 0);
  for (int i = 0; i < 200 && state.fired.load() == 0; i++) std::this_thread::sleep_for(5ms);
  ASSERT_GE(state.fired.load(), 1);
  EXPECT_GE(state.first - t0, 190ms);
  EXPECT_TRUE(queue.DeleteTimer(timer, INVALID_HANDLE_VALUE));
  EXPECT_TRUE(queue.Recreate());
  queue.Delete();
  EXPECT_FALSE(queue.IsValid());
}

TEST(TimerResolution, RequestIsClampedToTheDeviceRange) {
  TIMECAPS tc;
  ASSERT_EQ(timeGetDevCaps(&tc, sizeof(tc)), static_cast<MMRESULT>(TIMERR_NOERROR));
  struct Case {
    UINT request, period;
  };
  for (Case c : {Case{0, tc.wPeriodMin}, Case{tc.wPeriodMax + 5, tc.wPeriodMax}, Case{tc.wPeriodMin, tc.wPeriodMin}}) {
    CTimerResolution res(c.request);
    EXPECT_TRUE(res.IsValid());
    EXPECT_EQ(res.Period(), c.period) << "request " << c.request;
  }
}

TEST(SystemHelpers, WorkerThreadCount) {
  struct Case {
    DWORD cpus, workers;
  };
  for (Case c : {Case{1, 4}, Case{8, 18}, Case{254, 510}, Case{255, 512}, Case{1000, 512}})
    EXPECT_EQ(WorkerThreadCountFor(c.cpus), c.workers) << c.cpus;
  EXPECT_EQ(DefaultWorkerThreadCount(), WorkerThreadCountFor(GetProcessorCount()));
  EXPECT_GT(DefaultPageSize(), 0u);
  EXPECT_EQ(DefaultPageSize(), GetSystemPageSize());
}

}  // namespace
