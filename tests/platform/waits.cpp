// Events, semaphores, waitable timers and the wait functions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/Platform.h"

namespace {

using Ms = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Closes a handle at the end of a scope.
struct Handle {
  HANDLE h;
  explicit Handle(HANDLE v) : h(v) {}
  ~Handle() {
    if (h != nullptr) CloseHandle(h);
  }
  operator HANDLE() const { return h; }
};

long ElapsedMs(SteadyClock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<Ms>(SteadyClock::now() - since).count());
}

TEST(Events, SetBeforeWaitIsRememberedByBothKinds) {
  for (BOOL manual : {FALSE, TRUE}) {
    Handle e(CreateEventA(nullptr, manual, FALSE, nullptr));
    ASSERT_NE(e.h, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(SetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    // An auto-reset event is consumed by the wait; a manual-reset one stays set.
    EXPECT_EQ(WaitForSingleObject(e, 0), manual ? static_cast<DWORD>(WAIT_OBJECT_0) : static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(ResetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  }
}

// Several threads wait on one event; each set releases as many as the event kind allows.
TEST(Events, AutoResetReleasesExactlyOneWaiterManualReleasesAll) {
  for (BOOL manual : {FALSE, TRUE}) {
    Handle e(CreateEventA(nullptr, manual, FALSE, nullptr));
    constexpr int kWaiters = 4;
    std::atomic<int> released{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i)
      threads.emplace_back([&] {
        if (WaitForSingleObject(e, 30000) == WAIT_OBJECT_0) released.fetch_add(1);
      });
    std::this_thread::sleep_for(Ms(50));
    SetEvent(e);
    const int expected = manual ? kWaiters : 1;
    for (int i = 0; i < 500 && released.load() < expected; ++i) std::this_thread::sleep_for(Ms(10));
    std::this_thread::sleep_for(Ms(100));  // room for a wrong second release
    EXPECT_EQ(released.load(), expected) << "manual=" << manual;
    // Release the rest so the threads end: one set at a time, each once the last one was taken
    // (a set on an auto-reset event that is still set adds nothing).
    for (int i = released.load(); i < kWaiters; ++i) {
      SetEvent(e);
      for (int k = 0; k < 2000 && released.load() <= i; ++k) std::this_thread::sleep_for(Ms(2));
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(released.load(), kWaiters);
  }
}

TEST(Waits, WaitAnyReturnsLowestSignalledIndexAndConsumesOnlyIt) {
  Handle a(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  Handle b(CreateEventA(nullptr, FALSE, TRUE, nullptr));
  Handle c(CreateEventA(nullptr, FALSE, TRUE, nullptr));
  HANDLE set[] = {a, b, c};
  EXPECT_EQ(WaitForMultipleObjects(3, set, FALSE, 0), static_cast<DWORD>(WAIT_OBJECT_0 + 1));
  // c was not consumed by the first wait.
  EXPECT_EQ(WaitForMultipleObjects(3, set, FALSE, 0), static_cast<DWORD>(WAIT_OBJECT_0 + 2));
  EXPECT_EQ(WaitForMultipleObjects(3, set, FALSE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(Waits, TimeOutWaitsAboutTheTimeGiven) {
  Handle e(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  auto start = SteadyClock::now();
  EXPECT_EQ(WaitForSingleObject(e, 60), static_cast<DWORD>(WAIT_TIMEOUT));
  long ms = ElapsedMs(start);
  EXPECT_GE(ms, 59);
  EXPECT_LT(ms, 2000);
}

}  // namespace

namespace {

TEST(Waits, WaitAllTakesEveryObjectAtOnceOrNone) {
  Handle a(CreateEventA(nullptr, FALSE, TRUE, nullptr));
  Handle s(CreateSemaphoreA(nullptr, 0, 5, nullptr));
  HANDLE set[] = {a, s};
  // The semaphore is at 0, so the wait fails and the auto-reset event keeps its signal.
  EXPECT_EQ(WaitForMultipleObjects(2, set, TRUE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(a, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  SetEvent(a);
  std::thread releaser([&] {
    std::this_thread::sleep_for(Ms(30));
    ReleaseSemaphore(s, 1, nullptr);
  });
  EXPECT_EQ(WaitForMultipleObjects(2, set, TRUE, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  releaser.join();
  // Both were consumed.
  EXPECT_EQ(WaitForSingleObject(a, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(s, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(Waits, SixtyFourHandlesAndTheLastOneWakesTheWait) {
  std::vector<HANDLE> events;
  for (int i = 0; i < MAXIMUM_WAIT_OBJECTS; ++i) events.push_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  std::thread setter([&] {
    std::this_thread::sleep_for(Ms(30));
    SetEvent(events.back());
  });
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, events.data(), FALSE, 5000),
            static_cast<DWORD>(WAIT_OBJECT_0 + MAXIMUM_WAIT_OBJECTS - 1));
  setter.join();
  events.push_back(CreateEventA(nullptr, TRUE, TRUE, nullptr));
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, events.data(), FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  for (HANDLE h : events) CloseHandle(h);
}

TEST(Waits, BadHandlesAndArgumentsFail) {
  Handle e(CreateEventA(nullptr, TRUE, TRUE, nullptr));
  HANDLE stale = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  ASSERT_TRUE(CloseHandle(stale));
  struct Case {
    const char* what;
    DWORD count;
    std::vector<HANDLE> handles;
    BOOL waitAll;
    DWORD error;
  } cases[] = {
      {"closed handle", 1, {stale}, FALSE, ERROR_INVALID_HANDLE},
      {"null handle", 1, {nullptr}, FALSE, ERROR_INVALID_HANDLE},
      {"no handles", 0, {e.h}, FALSE, ERROR_INVALID_PARAMETER},
      {"duplicate in wait-all", 2, {e.h, e.h}, TRUE, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles.data(), c.waitAll, 0), WAIT_FAILED) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  EXPECT_FALSE(CloseHandle(stale));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(SetEvent(stale));
}

TEST(Waits, ClosingTheLastHandleDuringAWaitDoesNotEndIt) {
  // A waiter that got to its wait only after the close sees a bad handle; then try again.
  DWORD result = WAIT_FAILED;
  for (int attempt = 0; attempt < 5 && result == WAIT_FAILED; ++attempt) {
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread waiter([&] {
      SetEvent(ready);
      result = WaitForSingleObject(e, 300);
    });
    WaitForSingleObject(ready, INFINITE);
    std::this_thread::sleep_for(Ms(50));
    EXPECT_TRUE(CloseHandle(e));
    waiter.join();
    CloseHandle(ready);
  }
  EXPECT_EQ(result, static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(Waits, NamedObjectsAreRefused) {
  SetLastError(0);
  EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "Global\\tw-event"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  SetLastError(0);
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"tw-event"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  SetLastError(0);
  EXPECT_EQ(CreateSemaphoreA(nullptr, 0, 1, "tw-sem"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  SetLastError(0);
  EXPECT_EQ(CreateWaitableTimerA(nullptr, FALSE, "tw-timer"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST(Waits, MessageWaitsArePlainWaits) {
  Handle e(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  HANDLE set[] = {e};
  EXPECT_EQ(MsgWaitForMultipleObjects(1, set, FALSE, 20, QS_ALLINPUT), static_cast<DWORD>(WAIT_TIMEOUT));
  SetEvent(e);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, set, FALSE, 1000, QS_ALLINPUT), static_cast<DWORD>(WAIT_OBJECT_0));
  // No handles at all: only the time-out can end it, whether the wait is for any or for all.
  for (DWORD flags : {0u, static_cast<DWORD>(MWMO_WAITALL)})
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 10, QS_ALLINPUT, flags), static_cast<DWORD>(WAIT_TIMEOUT))
        << flags;
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, TRUE, 10, QS_ALLINPUT), static_cast<DWORD>(WAIT_TIMEOUT));
  MSG msg{};
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
}

TEST(Semaphores, CountAndMaximumAreHonoured) {
  Handle s(CreateSemaphoreA(nullptr, 1, 3, nullptr));
  LONG previous = -1;
  ASSERT_TRUE(ReleaseSemaphore(s, 2, &previous));
  EXPECT_EQ(previous, 1);
  // At the maximum: nothing is released and the count stays 3.
  SetLastError(0);
  EXPECT_FALSE(ReleaseSemaphore(s, 1, &previous));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(s, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << i;
  EXPECT_EQ(WaitForSingleObject(s, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_FALSE(ReleaseSemaphore(s, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // A count beyond the maximum releases nothing either.
  EXPECT_FALSE(ReleaseSemaphore(s, 4, nullptr));
  EXPECT_EQ(WaitForSingleObject(s, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  struct Bad {
    LONG initial, maximum;
  } bad[] = {{0, 0}, {-1, 1}, {2, 1}};
  for (const Bad& b : bad) {
    EXPECT_EQ(CreateSemaphoreA(nullptr, b.initial, b.maximum, nullptr), nullptr) << b.initial << "/" << b.maximum;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
}

TEST(Semaphores, ReleaseOfTwoWakesTwoWaiters) {
  Handle s(CreateSemaphoreA(nullptr, 0, 10, nullptr));
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      if (WaitForSingleObject(s, 1000) == WAIT_OBJECT_0) passed.fetch_add(1);
    });
  std::this_thread::sleep_for(Ms(30));
  ReleaseSemaphore(s, 2, nullptr);
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 2);
}

LARGE_INTEGER RelativeDue(LONGLONG ms) {
  LARGE_INTEGER due;
  due.QuadPart = -ms * 10000;  // 100-ns units, negative = relative
  return due;
}

TEST(WaitableTimers, RelativeDueTimeSignalsAfterIt) {
  Handle t(CreateWaitableTimerA(nullptr, TRUE, nullptr));
  LARGE_INTEGER due = RelativeDue(250);
  auto start = SteadyClock::now();
  ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
  // Not signalled before the due time (a test thread held up past it may see it signalled).
  DWORD early = WaitForSingleObject(t, 20);
  if (early == WAIT_OBJECT_0)
    EXPECT_GE(ElapsedMs(start), 249);
  else
    EXPECT_EQ(early, static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(t, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_GE(ElapsedMs(start), 249);
  // A notification timer stays signalled.
  EXPECT_EQ(WaitForSingleObject(t, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  // Setting it again makes it non-signalled until the new due time.
  const auto again = SteadyClock::now();
  ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
  if (WaitForSingleObject(t, 0) == WAIT_OBJECT_0) {
    EXPECT_GE(ElapsedMs(again), 249);
  }
}

TEST(WaitableTimers, LongRelativeDueTimeIsComputedIn64Bits) {
  // 10 minutes in 100-ns units does not fit 32 bits; the timer must not fire early.
  Handle t(CreateWaitableTimerA(nullptr, FALSE, nullptr));
  LARGE_INTEGER due = RelativeDue(10 * 60 * 1000);
  ASSERT_LT(due.QuadPart, INT32_MIN);
  ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(t, 30), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(WaitableTimers, PeriodicSynchronisationTimerReleasesOneWaitPerPeriod) {
  Handle t(CreateWaitableTimerA(nullptr, FALSE, nullptr));
  LARGE_INTEGER due = RelativeDue(30);
  auto start = SteadyClock::now();
  ASSERT_TRUE(SetWaitableTimer(t, &due, 30, nullptr, nullptr, FALSE));
  for (int i = 1; i <= 5; ++i) {
    ASSERT_EQ(WaitForSingleObject(t, 5000), static_cast<DWORD>(WAIT_OBJECT_0)) << i;
    // Each wait consumes one expiry, so the next one comes a period later.
    EXPECT_GE(ElapsedMs(start), 30 * i - 1) << i;
  }
  EXPECT_LT(ElapsedMs(start), 3000);
  ASSERT_TRUE(CancelWaitableTimer(t));
  EXPECT_EQ(WaitForSingleObject(t, 80), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(WaitableTimers, TimerAmongOtherHandlesWakesAWaitAny) {
  Handle e(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  Handle t(CreateWaitableTimerA(nullptr, FALSE, nullptr));
  HANDLE set[] = {e, t};
  LARGE_INTEGER due = RelativeDue(40);
  ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForMultipleObjects(2, set, FALSE, 5000), static_cast<DWORD>(WAIT_OBJECT_0 + 1));
  // A timer set while the wait is already sleeping is seen too.
  std::thread setter([&] {
    std::this_thread::sleep_for(Ms(20));
    LARGE_INTEGER soon = RelativeDue(10);
    SetWaitableTimer(t, &soon, 0, nullptr, nullptr, FALSE);
  });
  EXPECT_EQ(WaitForMultipleObjects(2, set, FALSE, 5000), static_cast<DWORD>(WAIT_OBJECT_0 + 1));
  setter.join();
}

TEST(WaitableTimers, CompletionRoutinesAreRefused) {
  Handle t(CreateWaitableTimerA(nullptr, FALSE, nullptr));
  LARGE_INTEGER due = RelativeDue(10);
  PTIMERAPCROUTINE routine = [](LPVOID, DWORD, DWORD) {};
  EXPECT_FALSE(SetWaitableTimer(t, &due, 0, routine, nullptr, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_FALSE(SetWaitableTimer(t, &due, -1, nullptr, nullptr, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace

namespace {

// Many waiters, some waiting on the semaphore alone and some on it among other handles: every
// unit released must reach a waiter, however the wake-ups interleave.
TEST(Semaphores, NoReleaseIsLostAmongManyWaiters) {
  constexpr int kConsumers = 8;
  constexpr int kTakesEach = 300;
  Handle s(CreateSemaphoreA(nullptr, 0, kConsumers * kTakesEach, nullptr));
  Handle never(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  std::atomic<int> taken{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c)
    consumers.emplace_back([&, c] {
      for (int i = 0; i < kTakesEach; ++i) {
        DWORD r;
        if (c % 2 == 0) {
          r = WaitForSingleObject(s, 10000);
        } else {
          HANDLE set[] = {never, s};
          r = WaitForMultipleObjects(2, set, FALSE, 10000) == WAIT_OBJECT_0 + 1 ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
        }
        if (r != WAIT_OBJECT_0) return;
        taken.fetch_add(1);
      }
    });
  int released = 0;
  for (int chunk = 1; released < kConsumers * kTakesEach; chunk = chunk % 7 + 1) {
    int n = std::min(chunk, kConsumers * kTakesEach - released);
    ASSERT_TRUE(ReleaseSemaphore(s, n, nullptr));
    released += n;
    if (chunk == 7) std::this_thread::yield();
  }
  for (auto& t : consumers) t.join();
  EXPECT_EQ(taken.load(), kConsumers * kTakesEach);
}

// A waiter woken for the event but satisfied by a lower index passes the event on.
TEST(Events, SignalNotTakenByItsWakerGoesToTheNextWaiter) {
  Handle low(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  Handle shared(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  std::atomic<DWORD> first{0xFFFF}, second{0xFFFF};
  std::thread a([&] {
    HANDLE set[] = {low, shared};
    first = WaitForMultipleObjects(2, set, FALSE, 5000);
  });
  std::this_thread::sleep_for(Ms(30));  // a registers first, so it is woken first
  std::atomic<long> secondMs{0};
  std::thread b([&] {
    auto start = SteadyClock::now();
    second = WaitForSingleObject(shared, 5000);
    secondMs = ElapsedMs(start);
  });
  std::this_thread::sleep_for(Ms(30));
  // Setting `shared` wakes a (the oldest waiter); by the time a looks, `low` is set too, and a
  // takes the lower index, leaving `shared` set for b.
  SetEvent(shared);
  SetEvent(low);
  a.join();
  b.join();
  ASSERT_TRUE(first.load() == WAIT_OBJECT_0 || first.load() == WAIT_OBJECT_0 + 1);
  if (first.load() == WAIT_OBJECT_0) {
    EXPECT_EQ(second.load(), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_LT(secondMs.load(), 2000);  // handed on at once, not found at the time-out
  }
}

}  // namespace

namespace {

// Two threads hand a turn back and forth through two auto-reset events, each set racing the
// other side's next wait registration; a lost set would show as a time-out. The second thread
// waits for its event alone or among others, in either wait mode.
TEST(Events, PingPongLosesNoSet) {
  enum Mode { kSingle, kAnyAmongOthers, kAllWithAManualEvent };
  for (Mode mode : {kSingle, kAnyAmongOthers, kAllWithAManualEvent}) {
    constexpr int kRounds = 3000;
    Handle ping(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    Handle pong(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    Handle never(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    Handle always(CreateEventA(nullptr, TRUE, TRUE, nullptr));
    std::atomic<int> lost{0};
    std::thread other([&] {
      for (int i = 0; i < kRounds; ++i) {
        DWORD r;
        if (mode == kSingle) {
          r = WaitForSingleObject(ping, 10000);
        } else if (mode == kAnyAmongOthers) {
          HANDLE set[] = {never, ping};
          r = WaitForMultipleObjects(2, set, FALSE, 10000) == WAIT_OBJECT_0 + 1 ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
        } else {
          HANDLE set[] = {always, ping};
          r = WaitForMultipleObjects(2, set, TRUE, 10000);
        }
        if (r != WAIT_OBJECT_0) {
          lost.fetch_add(1);
          return;
        }
        SetEvent(pong);
      }
    });
    for (int i = 0; i < kRounds && lost.load() == 0; ++i) {
      SetEvent(ping);
      if (WaitForSingleObject(pong, 10000) != WAIT_OBJECT_0) {
        lost.fetch_add(1);
        break;
      }
    }
    other.join();
    EXPECT_EQ(lost.load(), 0) << "mode " << mode;
  }
}

}  // namespace
