// Timer queues: schedules, overlap, and deletion while callbacks run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/Platform.h"

namespace {

using Ms = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// What a callback sees and does; tests point a timer's parameter at one.
struct Probe {
  std::atomic<int> calls{0};
  std::atomic<int> running{0};
  std::atomic<int> maxRunning{0};
  std::atomic<bool> returned{false};
  int sleepMs = 0;
  HANDLE gate = nullptr;  // when set, the callback waits for it before it returns
  HANDLE queue = nullptr;
  HANDLE timer = nullptr;
  std::atomic<BOOL> deleteResult{-1};
  std::atomic<DWORD> deleteError{0};
  HANDLE started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ~Probe() { CloseHandle(started); }
};

void Count(PVOID p, BOOLEAN fired) {
  auto* probe = static_cast<Probe*>(p);
  EXPECT_TRUE(fired);
  int now = probe->running.fetch_add(1) + 1;
  int seen = probe->maxRunning.load();
  while (now > seen && !probe->maxRunning.compare_exchange_weak(seen, now)) {
  }
  probe->calls.fetch_add(1);
  SetEvent(probe->started);
  if (probe->sleepMs > 0) std::this_thread::sleep_for(Ms(probe->sleepMs));
  if (probe->gate != nullptr) WaitForSingleObject(probe->gate, INFINITE);
  probe->running.fetch_sub(1);
  probe->returned = true;
}

// Waits up to `seconds` for `done` to hold, looking every few milliseconds.
template <typename Pred>
bool Eventually(Pred done, int seconds = 10) {
  const auto until = SteadyClock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (SteadyClock::now() > until) return false;
    std::this_thread::sleep_for(Ms(2));
  }
  return true;
}

// The first call deletes its own timer; a later call that starts after that delete returned is
// counted in `running` (as "late"): none may come.
void DeleteSelf(PVOID p, BOOLEAN) {
  auto* probe = static_cast<Probe*>(p);
  if (probe->returned.load()) probe->running.fetch_add(1);
  if (probe->calls.fetch_add(1) != 0) return;  // an overlapping call from before the delete
  BOOL r = DeleteTimerQueueTimer(probe->queue, probe->timer, INVALID_HANDLE_VALUE);
  probe->deleteError = GetLastError();
  probe->deleteResult = r;
  probe->returned = true;
  SetEvent(probe->started);
}

TEST(TimerQueues, OneShotPeriodicAndExecuteOnlyOnce) {
  HANDLE q = CreateTimerQueue();
  ASSERT_NE(q, nullptr);
  Probe once, periodic, onlyOnce;
  HANDLE t1, t2, t3;
  auto start = SteadyClock::now();
  ASSERT_TRUE(CreateTimerQueueTimer(&t1, q, Count, &once, 30, 0, WT_EXECUTEDEFAULT));
  ASSERT_TRUE(CreateTimerQueueTimer(&t2, q, Count, &periodic, 10, 20, WT_EXECUTEDEFAULT));
  ASSERT_TRUE(CreateTimerQueueTimer(&t3, q, Count, &onlyOnce, 10, 20, WT_EXECUTEONLYONCE));
  ASSERT_EQ(WaitForSingleObject(once.started, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_GE(std::chrono::duration_cast<Ms>(SteadyClock::now() - start).count(), 29);
  ASSERT_TRUE(Eventually([&] { return periodic.calls.load() >= 3 && onlyOnce.calls.load() >= 1; }));
  std::this_thread::sleep_for(Ms(100));  // room for a wrong second call of the single-shot timers
  EXPECT_EQ(once.calls.load(), 1);
  EXPECT_EQ(onlyOnce.calls.load(), 1);
  EXPECT_GE(periodic.calls.load(), 3);
  ASSERT_TRUE(DeleteTimerQueueTimer(q, t2, INVALID_HANDLE_VALUE));
  int after = periodic.calls.load();
  std::this_thread::sleep_for(Ms(60));
  EXPECT_EQ(periodic.calls.load(), after);  // nothing runs after a waiting delete
  ASSERT_TRUE(DeleteTimerQueueEx(q, INVALID_HANDLE_VALUE));
}

TEST(TimerQueues, DeleteWithInvalidHandleValueWaitsForTheRunningCallback) {
  HANDLE q = CreateTimerQueue();
  Probe probe;
  probe.gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE t;
  ASSERT_TRUE(CreateTimerQueueTimer(&t, q, Count, &probe, 0, 0, 0));
  ASSERT_EQ(WaitForSingleObject(probe.started, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_FALSE(probe.returned.load());
  // The callback is held until a while after the delete has begun; the delete must outlast it.
  std::thread opener([&] {
    std::this_thread::sleep_for(Ms(50));
    SetEvent(probe.gate);
  });
  EXPECT_TRUE(DeleteTimerQueueTimer(q, t, INVALID_HANDLE_VALUE));
  EXPECT_TRUE(probe.returned.load());
  opener.join();
  CloseHandle(probe.gate);
  // The timer is gone.
  EXPECT_FALSE(DeleteTimerQueueTimer(q, t, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  DeleteTimerQueueEx(q, INVALID_HANDLE_VALUE);
}

TEST(TimerQueues, DeleteWithoutWaitingReportsPendingAndSetsTheEventLater) {
  HANDLE q = CreateTimerQueue();
  Probe probe;
  probe.gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE t;
  ASSERT_TRUE(CreateTimerQueueTimer(&t, q, Count, &probe, 0, 0, 0));
  ASSERT_EQ(WaitForSingleObject(probe.started, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetLastError(0);
  EXPECT_FALSE(DeleteTimerQueueTimer(q, t, done));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_EQ(WaitForSingleObject(done, 30), static_cast<DWORD>(WAIT_TIMEOUT));  // the callback still runs
  EXPECT_FALSE(probe.returned.load());
  SetEvent(probe.gate);
  ASSERT_EQ(WaitForSingleObject(done, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_TRUE(probe.returned.load());
  CloseHandle(probe.gate);
  probe.gate = nullptr;
  // With no callback running, the event is set at once.
  Probe idle;
  ASSERT_TRUE(CreateTimerQueueTimer(&t, q, Count, &idle, 60000, 0, 0));
  ResetEvent(done);
  EXPECT_TRUE(DeleteTimerQueueTimer(q, t, done));
  EXPECT_EQ(WaitForSingleObject(done, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(done);
  DeleteTimerQueueEx(q, INVALID_HANDLE_VALUE);
}

TEST(TimerQueues, DeleteFromInsideTheOwnCallbackDoesNotDeadlock) {
  for (ULONG flags : {static_cast<ULONG>(WT_EXECUTEDEFAULT), static_cast<ULONG>(WT_EXECUTEINTIMERTHREAD)}) {
    HANDLE q = CreateTimerQueue();
    Probe probe;
    probe.queue = q;
    // The periodic timer would fire again and again if the delete did not take.
    ASSERT_TRUE(CreateTimerQueueTimer(&probe.timer, q, DeleteSelf, &probe, 0, 10, flags));
    ASSERT_EQ(WaitForSingleObject(probe.started, 5000), static_cast<DWORD>(WAIT_OBJECT_0)) << flags;
    EXPECT_FALSE(probe.deleteResult.load()) << flags;
    EXPECT_EQ(probe.deleteError.load(), static_cast<DWORD>(ERROR_IO_PENDING)) << flags;
    std::this_thread::sleep_for(Ms(80));
    EXPECT_EQ(probe.running.load(), 0) << flags << ": called again after the delete";
    EXPECT_TRUE(DeleteTimerQueueEx(q, INVALID_HANDLE_VALUE));
  }
}

TEST(TimerQueues, LongCallbacksOverlapAndDoNotHoldUpOtherTimers) {
  HANDLE q = CreateTimerQueue();
  Probe slow, fast;
  slow.sleepMs = 120;  // much longer than its period
  HANDLE ts, tf;
  ASSERT_TRUE(CreateTimerQueueTimer(&ts, q, Count, &slow, 0, 20, WT_EXECUTEDEFAULT));
  ASSERT_TRUE(CreateTimerQueueTimer(&tf, q, Count, &fast, 0, 10, WT_EXECUTEDEFAULT));
  // Callbacks of one periodic timer overlap, and the other timer keeps going meanwhile.
  EXPECT_TRUE(Eventually([&] { return slow.maxRunning.load() >= 2; }));
  const int fastBefore = fast.calls.load();
  EXPECT_TRUE(Eventually([&] { return fast.calls.load() >= fastBefore + 5; }));
  ASSERT_TRUE(DeleteTimerQueueEx(q, INVALID_HANDLE_VALUE));
  // The waiting queue delete returned only after every callback had returned.
  EXPECT_EQ(slow.running.load(), 0);
  EXPECT_EQ(fast.running.load(), 0);
}

TEST(TimerQueues, ChangeMovesTheScheduleAndDefaultQueueWorks) {
  Probe probe;
  HANDLE t;
  ASSERT_TRUE(CreateTimerQueueTimer(&t, nullptr, Count, &probe, 60000, 0, 0));
  ASSERT_TRUE(ChangeTimerQueueTimer(nullptr, t, 10, 0));
  ASSERT_EQ(WaitForSingleObject(probe.started, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_TRUE(DeleteTimerQueueTimer(nullptr, t, INVALID_HANDLE_VALUE));
  EXPECT_EQ(probe.calls.load(), 1);
  EXPECT_FALSE(ChangeTimerQueueTimer(nullptr, t, 10, 0));
  HANDLE stale = CreateTimerQueue();
  ASSERT_TRUE(DeleteTimerQueue(stale));
  EXPECT_FALSE(CreateTimerQueueTimer(&t, stale, Count, &probe, 0, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace

namespace {

struct Chain {
  HANDLE queue = nullptr;
  HANDLE victim = nullptr;
  std::atomic<int> victimRuns{0};
  std::atomic<BOOL> deleted{-1};
  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ~Chain() { CloseHandle(done); }
};

void Hold(PVOID, BOOLEAN) { std::this_thread::sleep_for(Ms(100)); }
void DeleteVictim(PVOID p, BOOLEAN) {
  auto* c = static_cast<Chain*>(p);
  c->deleted = DeleteTimerQueueTimer(c->queue, c->victim, INVALID_HANDLE_VALUE);
  SetEvent(c->done);
}
void Victim(PVOID p, BOOLEAN) { static_cast<Chain*>(p)->victimRuns.fetch_add(1); }

// Two timer-thread callbacks fall due together (the timer thread was busy); the first deletes the
// second and waits for it, which must neither dead-lock nor let the second run afterwards.
TEST(TimerQueues, TimerThreadCallbackDeletesATimerDueInTheSameRound) {
  Chain chain;
  chain.queue = CreateTimerQueue();
  HANDLE hold, deleter;
  ASSERT_TRUE(CreateTimerQueueTimer(&hold, chain.queue, Hold, nullptr, 0, 0, WT_EXECUTEINTIMERTHREAD));
  ASSERT_TRUE(CreateTimerQueueTimer(&deleter, chain.queue, DeleteVictim, &chain, 20, 0, WT_EXECUTEINTIMERTHREAD));
  ASSERT_TRUE(CreateTimerQueueTimer(&chain.victim, chain.queue, Victim, &chain, 30, 0, WT_EXECUTEINTIMERTHREAD));
  ASSERT_EQ(WaitForSingleObject(chain.done, 5000), static_cast<DWORD>(WAIT_OBJECT_0)) << "dead-locked";
  EXPECT_TRUE(chain.deleted.load());
  std::this_thread::sleep_for(Ms(50));
  EXPECT_EQ(chain.victimRuns.load(), 0);
  EXPECT_TRUE(DeleteTimerQueueEx(chain.queue, INVALID_HANDLE_VALUE));
}

// One flag per churned timer: set once its waiting delete has returned.
std::atomic<bool> g_churnDeleted[5000];
std::atomic<int> g_churnLate{0};
void ChurnCallback(PVOID p, BOOLEAN) {
  if (static_cast<std::atomic<bool>*>(p)->load()) g_churnLate.fetch_add(1);
}

// Many timers armed and deleted again (most before they fire) leave nothing behind that fires.
TEST(TimerQueues, ChurnOfTimersDeletedBeforeTheyFire) {
  HANDLE q = CreateTimerQueue();
  for (int i = 0; i < 5000; ++i) {
    HANDLE t;
    ASSERT_TRUE(CreateTimerQueueTimer(&t, q, ChurnCallback, &g_churnDeleted[i], 200 + i % 50, 0, 0));
    ASSERT_TRUE(DeleteTimerQueueTimer(q, t, INVALID_HANDLE_VALUE));
    g_churnDeleted[i] = true;
  }
  Probe probe;
  HANDLE last;
  ASSERT_TRUE(CreateTimerQueueTimer(&last, q, Count, &probe, 300, 0, 0));
  ASSERT_EQ(WaitForSingleObject(probe.started, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  std::this_thread::sleep_for(Ms(100));
  EXPECT_EQ(probe.calls.load(), 1);
  EXPECT_EQ(g_churnLate.load(), 0);
  EXPECT_TRUE(DeleteTimerQueueEx(q, INVALID_HANDLE_VALUE));
}

}  // namespace

namespace {

// Callbacks that keep adding timers to their own queue and deleting them again while the owner
// deletes the queue: once the queue is gone their calls fail, and no timer added meanwhile
// outlives the queue.
struct Race {
  HANDLE queue = nullptr;
  std::atomic<int> started{0};
  std::atomic<bool> finished{false};
  std::atomic<int> lateFires{0};
  std::atomic<int> wrongErrors{0};
};

void CountLate(PVOID p, BOOLEAN) {
  auto* race = static_cast<Race*>(p);
  if (race->finished.load()) race->lateFires.fetch_add(1);
}

void AddAndDeleteUntilTheQueueIsGone(PVOID p, BOOLEAN) {
  auto* race = static_cast<Race*>(p);
  race->started.fetch_add(1);
  for (;;) {
    HANDLE t;
    if (!CreateTimerQueueTimer(&t, race->queue, CountLate, race, 5, 0, 0)) {
      if (GetLastError() != ERROR_INVALID_HANDLE) race->wrongErrors.fetch_add(1);
      return;
    }
    DeleteTimerQueueTimer(race->queue, t, nullptr);
  }
}

TEST(TimerQueues, CallbacksUsingTheirQueueWhileItIsDeleted) {
  constexpr int kSpinners = 4;
  for (int round = 0; round < 100; ++round) {
    Race race;
    race.queue = CreateTimerQueue();
    for (int i = 0; i < kSpinners; ++i) {
      HANDLE t;
      ASSERT_TRUE(CreateTimerQueueTimer(&t, race.queue, AddAndDeleteUntilTheQueueIsGone, &race, 0, 0, 0));
    }
    while (race.started.load() < kSpinners) std::this_thread::yield();
    ASSERT_TRUE(DeleteTimerQueueEx(race.queue, INVALID_HANDLE_VALUE));
    race.finished = true;
    std::this_thread::sleep_for(Ms(15));
    ASSERT_EQ(race.lateFires.load(), 0) << "round " << round;
    ASSERT_EQ(race.wrongErrors.load(), 0) << "round " << round;
  }
}

}  // namespace

namespace {

// Deleting a queue with an event returns at once and sets the event when the last running
// callback has returned; the queue's handle is dead from then on.
TEST(TimerQueues, DeleteQueueWithAnEventSetsItWhenTheCallbacksHaveReturned) {
  HANDLE q = CreateTimerQueue();
  Probe probe, idle;
  probe.gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE running, waiting;
  ASSERT_TRUE(CreateTimerQueueTimer(&running, q, Count, &probe, 0, 0, 0));
  ASSERT_TRUE(CreateTimerQueueTimer(&waiting, q, Count, &idle, 60000, 0, 0));
  ASSERT_EQ(WaitForSingleObject(probe.started, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_TRUE(DeleteTimerQueueEx(q, done));
  EXPECT_EQ(WaitForSingleObject(done, 30), static_cast<DWORD>(WAIT_TIMEOUT));
  SetEvent(probe.gate);
  ASSERT_EQ(WaitForSingleObject(done, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_TRUE(probe.returned.load());
  EXPECT_EQ(idle.calls.load(), 0);
  HANDLE t;
  EXPECT_FALSE(CreateTimerQueueTimer(&t, q, Count, &idle, 0, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(DeleteTimerQueueEx(q, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  CloseHandle(done);
  CloseHandle(probe.gate);
  probe.gate = nullptr;
}

}  // namespace

// When no thread can be started, the timer calls fail with the Windows code instead of ending the
// process, callbacks wait in the queue, and everything recovers once threads can start again.
TEST(TimerQueues, ThreadStartFailuresFailTheCallAndRecover) {
  Probe probe;
  HANDLE timer = nullptr;
  tw::platform::FailThreadStartsForTesting(1);
  BOOL first = CreateTimerQueueTimer(&timer, nullptr, Count, &probe, 0, 0, WT_EXECUTEONLYONCE);
  const bool fresh = !first;  // the timer thread had not run in this process yet
  if (fresh) {
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  } else {
    tw::platform::FailThreadStartsForTesting(0);
    ASSERT_EQ(WaitForSingleObject(probe.started, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE));
    probe.calls = 0;
    ResetEvent(probe.started);
  }
  // The timer thread starts; the pool's callback threads cannot (in a fresh process, where the
  // pool has none yet): the callback waits until they can.
  ASSERT_TRUE(CreateTimerQueueTimer(&timer, nullptr, Count, &probe, 100, 0, WT_EXECUTEONLYONCE));
  tw::platform::FailThreadStartsForTesting(1 << 30);
  if (fresh) {
    EXPECT_EQ(WaitForSingleObject(probe.started, 400), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(probe.calls.load(), 0);
  }
  tw::platform::FailThreadStartsForTesting(0);
  ASSERT_EQ(WaitForSingleObject(probe.started, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE));
  EXPECT_EQ(probe.calls.load(), 1);

  // Threads of the application fail the same way.
  tw::platform::FailThreadStartsForTesting(1);
  unsigned id = 0;
  EXPECT_EQ(_beginthreadex(
                nullptr, 0, [](void*) -> unsigned { return 0; }, nullptr, 0, &id),
            0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
}
