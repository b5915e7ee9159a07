/*
 * Exercises the thread pool's life cycle, its behaviour on a full queue, changes of the thread
 * count and the ownership of socket tasks. Gate makes timing repeatable: a task blocks in Pass,
 * the test learns of it through AwaitWaiting, and Open lets it go. StartFull builds on that to get
 * one busy worker and a full queue. Results come back through atomics or under a mutex, since
 * tasks and callbacks may run on other threads. With a task at the gate, Stop(INFINITE) can return
 * only once the gate is open, so the order of those calls matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "frame/TWThreadPool.h"

using namespace tw;

using namespace tw::frame;
using Clock = std::chrono::steady_clock;

namespace {

// A latch tasks block on until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lk(m_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lk(m_);
    // Counts arrivals and is never lowered. Tasks and the test wait on the same condition
    // variable, so notify_all is needed: waking just one thread could pick the wrong one.
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
  }
  // Waits until n tasks are blocked at the gate.
  bool AwaitWaiting(int n) {
    std::unique_lock<std::mutex> lk(m_);
    // Gives up after 10 seconds and returns false, so a lost task fails the test and does not hang
    // it.
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return waiting_ >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

void PassGate(PVOID p) { static_cast<Gate*>(p)->Pass(); }

struct Ran {
  std::atomic<int> count{0};
  std::atomic<DWORD> lastThread{0};
};
void CountRun(PVOID p) {
  // The thread id is stored before the count rises, so a reader who sees the new count sees the id
  // as well.
  static_cast<Ran*>(p)->lastThread = GetCurrentThreadId();
  ++static_cast<Ran*>(p)->count;
}

// Starts a one-worker pool with a queue bound of 1 and fills both: the worker blocks at `gate`
// and `queued` waits in the queue.
::testing::AssertionResult StartFull(CTWThreadPool& pool, EnRejectPolicy policy, Gate& gate, Ran& queued) {
  if (!pool.Start(1, 1, policy, 0)) return ::testing::AssertionFailure() << "Start";
  // The wait is needed before the next submit. Until the worker has taken this task it holds the
  // only queue place, and the second submit would meet a full queue.
  if (!pool.Submit(&PassGate, &gate, INFINITE) || !gate.AwaitWaiting(1))
    return ::testing::AssertionFailure() << "blocking task";
  if (!pool.Submit(&CountRun, &queued, INFINITE)) return ::testing::AssertionFailure() << "queued task";
  return ::testing::AssertionSuccess();
}

class RecordingListener : public ITWThreadPoolListener {
 public:
  void OnStartup(ITWThreadPool*) override { startupThread = GetCurrentThreadId(); }
  void OnShutdown(ITWThreadPool* p) override {
    shutdownThread = GetCurrentThreadId();
    // Started minus ended workers; 0 shows that the worker end callbacks came before this one.
    threadCountAtShutdown = static_cast<int>(workerStarts.load() - workerEnds.load());
    (void)p;
  }
  void OnWorkerThreadStart(ITWThreadPool*, DWORD id) override {
    std::lock_guard<std::mutex> lk(m);
    ids.insert(id);
    ++workerStarts;
  }
  void OnWorkerThreadEnd(ITWThreadPool*, DWORD) override { ++workerEnds; }

  std::atomic<DWORD> startupThread{0}, shutdownThread{0};
  std::atomic<int> workerStarts{0}, workerEnds{0};
  std::atomic<int> threadCountAtShutdown{-1};
  std::mutex m;
  std::set<DWORD> ids;
};

// The thread count the pool is expected to pick when asked for 0. With 8 processors that is 18,
// and from 255 upwards it stays at 512. hardware_concurrency may return 0 when the number is
// unknown, which gives 2.
DWORD ExpectedDefaultThreads() {
  const DWORD cpus = std::thread::hardware_concurrency();
  return std::min<DWORD>(2 * cpus + 2, 512);
}

}  // namespace

TEST(ThreadPool, LifecycleEventsAndRestart) {
  RecordingListener listener;
  CTWThreadPool pool(&listener);
  EXPECT_EQ(pool.GetState(), SS_STOPPED);
  EXPECT_TRUE(pool.Wait(0));
  SetLastError(0);
  EXPECT_FALSE(pool.Stop(INFINITE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_STATE));
  Ran ran;
  EXPECT_FALSE(pool.Submit(&CountRun, &ran, INFINITE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_STATE));
  EXPECT_FALSE(pool.AdjustThreadCount(2));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_STATE));

  for (int round = 0; round < 2; ++round) {  // a stopped pool starts again
    SCOPED_TRACE(round);
    listener.workerStarts = 0;
    listener.workerEnds = 0;
    ASSERT_TRUE(pool.Start(0, 0, RJP_FAIL, 0));
    EXPECT_EQ(pool.GetState(), SS_STARTED);
    EXPECT_TRUE(pool.HasStarted());
    EXPECT_EQ(pool.GetThreadCount(), ExpectedDefaultThreads());
    // Checked with no wait: Start returns only after its workers have reported themselves.
    EXPECT_EQ(listener.workerStarts.load(), static_cast<int>(ExpectedDefaultThreads()));
    EXPECT_EQ(listener.startupThread.load(), GetCurrentThreadId());
    EXPECT_EQ(pool.GetMaxQueueSize(), 0u);
    EXPECT_FALSE(pool.Start(1, 0, RJP_FAIL, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_STATE));
    SetLastError(0);
    EXPECT_FALSE(pool.Wait(20));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(WAIT_TIMEOUT));

    // With RJP_FAIL a full queue would turn a task away, so the 200 successes rest on a maximum of
    // 0 meaning no limit.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(pool.Submit(&CountRun, &ran, INFINITE));
    ASSERT_TRUE(pool.Stop(0));  // 0: no limit; everything queued runs first
    EXPECT_EQ(ran.count.load(), 200 * (round + 1));
    EXPECT_EQ(listener.shutdownThread.load(), GetCurrentThreadId());
    EXPECT_EQ(listener.threadCountAtShutdown.load(), 0);  // the workers ended before OnShutdown
    EXPECT_EQ(listener.workerEnds.load(), listener.workerStarts.load());
    EXPECT_EQ(pool.GetState(), SS_STOPPED);
    EXPECT_EQ(pool.GetThreadCount(), 0u);
    EXPECT_TRUE(pool.Wait(0));
  }
  EXPECT_EQ(listener.ids.count(GetCurrentThreadId()), 0u);
}

TEST(ThreadPool, RejectPoliciesOnAFullQueue) {
  struct Case {
    EnRejectPolicy policy;
    DWORD wait;
    BOOL result;
    DWORD error;
    bool ranOnCaller;
  };
  // An unknown policy such as 7 is accepted by Start and by a submit that finds room; it is
  // refused only once the queue is full.
  const Case cases[] = {
      {RJP_FAIL, INFINITE, FALSE, ERROR_DESTINATION_ELEMENT_FULL, false},
      {RJP_WAIT, 100, FALSE, ERROR_TIMEOUT, false},
      {RJP_RUN_IN_CALLER, INFINITE, TRUE, 0, true},
      {static_cast<EnRejectPolicy>(7), INFINITE, FALSE, ERROR_INVALID_PARAMETER, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.policy));
    CTWThreadPool pool;
    Gate gate;
    Ran queued, extra;
    ASSERT_TRUE(StartFull(pool, c.policy, gate, queued));
    EXPECT_EQ(pool.GetRejectPolicy(), c.policy);
    EXPECT_EQ(pool.GetQueueSize(), 1u);
    // The task count covers running tasks, here the one at the gate, and leaves out the queued
    // one.
    EXPECT_EQ(pool.GetTaskCount(), 1u);

    SetLastError(0);
    const auto t0 = Clock::now();
    EXPECT_EQ(pool.Submit(&CountRun, &extra, c.wait), c.result);
    const auto took = Clock::now() - t0;
    if (c.error != 0) {
      EXPECT_EQ(GetLastError(), c.error);
    }
    if (c.policy == RJP_WAIT) {
      // The lower limit leaves 10 ms for timer inaccuracy, and the upper one catches a wait that
      // ignores its limit.
      EXPECT_GE(took, std::chrono::milliseconds(90));
      EXPECT_LT(took, std::chrono::seconds(5));
    }
    // Run-in-caller returns only after the task ran, on the caller's thread.
    EXPECT_EQ(extra.count.load(), c.ranOnCaller ? 1 : 0);
    if (c.ranOnCaller) {
      EXPECT_EQ(extra.lastThread.load(), GetCurrentThreadId());
    }
    EXPECT_EQ(pool.GetQueueSize(), 1u);  // the bound holds

    gate.Open();
    ASSERT_TRUE(pool.Stop(INFINITE));
    EXPECT_EQ(queued.count.load(), 1);
    EXPECT_EQ(extra.count.load(), c.ranOnCaller ? 1 : 0);
  }
}

TEST(ThreadPool, WaitingSubmitterGetsRoomWhenAWorkerTakesATask) {
  CTWThreadPool pool;
  Gate gate;
  Ran ran;
  ASSERT_TRUE(StartFull(pool, RJP_WAIT, gate, ran));

  std::atomic<int> submitted{0};
  std::thread waiter([&] {
    if (pool.Submit(&CountRun, &ran, 0)) ++submitted;  // 0: wait without limit
  });
  // The pause gives the waiter time to block. If it is slower than that, the check still passes,
  // so a busy machine causes no false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(submitted.load(), 0);  // still waiting for room
  gate.Open();
  // Joined before Stop, because a submit still waiting then would be refused and the second run
  // would be missing.
  waiter.join();
  EXPECT_EQ(submitted.load(), 1);
  ASSERT_TRUE(pool.Stop(INFINITE));
  EXPECT_EQ(ran.count.load(), 2);
}

TEST(ThreadPool, StopWakesEveryWaitingSubmitter) {
  // Repeated, because a submitter that slept just after the wake would hang for good.
  for (int round = 0; round < 20; ++round) {
    CTWThreadPool pool;
    Gate gate;
    Ran ran;
    ASSERT_TRUE(StartFull(pool, RJP_WAIT, gate, ran));

    constexpr int kWaiters = 4;
    std::atomic<int> failedInvalidState{0}, returned{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.emplace_back([&, i] {
        // In even rounds the first waiter comes about 1 ms late, so it can meet Stop in the middle
        // of its work.
        if (i == 0 && round % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // 60000 ms is well beyond the 10 second deadline, so a waiter that returns in time was
        // woken, not timed out. The last error belongs to the thread, so it is read here.
        if (!pool.Submit(&CountRun, &ran, i % 2 ? INFINITE : 60000) && GetLastError() == ERROR_INVALID_STATE)
          ++failedInvalidState;
        ++returned;
      });
    }
    std::thread stopper([&] { EXPECT_TRUE(pool.Stop(INFINITE)); });
    // Every waiter returns while the only worker is still blocked: Stop woke them.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (returned.load() < kWaiters && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(returned.load(), kWaiters) << "round " << round;
    // Opening earlier would free queue room and hide a missing wake.
    gate.Open();
    stopper.join();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(failedInvalidState.load(), kWaiters);
    EXPECT_EQ(ran.count.load(), 1);
  }
}

TEST(ThreadPool, AdjustThreadCountAndStopTimeOut) {
  RecordingListener listener;
  std::atomic<bool> finished{false};
  {
    CTWThreadPool pool(&listener);
    ASSERT_TRUE(pool.Start(2, 0, RJP_FAIL, 256 * 1024));
    EXPECT_EQ(pool.GetThreadCount(), 2u);
    ASSERT_TRUE(pool.AdjustThreadCount(5));
    EXPECT_EQ(pool.GetThreadCount(), 5u);
    EXPECT_EQ(listener.workerStarts.load(), 5);
    ASSERT_TRUE(pool.AdjustThreadCount(1));
    EXPECT_EQ(pool.GetThreadCount(), 1u);
    // The count drops at once, while the workers that leave may report later, hence the polling. 5
    // - 1 = 4 ends are expected.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (listener.workerEnds.load() < 4 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(listener.workerEnds.load(), 4);

    // A task that outlasts the stop's time is not killed: Stop returns, the task finishes, and
    // destroying the pool waits for it.
    static Gate* s_gate;
    // The task must convert to a plain function pointer, so its lambda cannot capture. It reaches
    // the gate and the flag through static pointers, which need no capture.
    Gate gate;
    s_gate = &gate;
    static std::atomic<bool>* s_finished;
    s_finished = &finished;
    ASSERT_TRUE(pool.Submit(
        [](PVOID) {
          s_gate->Pass();
          std::this_thread::sleep_for(std::chrono::milliseconds(1000));
          *s_finished = true;
        },
        nullptr, INFINITE));
    ASSERT_TRUE(gate.AwaitWaiting(1));
    gate.Open();
    const auto t0 = Clock::now();
    // Stop succeeds though the task is still asleep. It must be back within 900 ms, before the
    // task's 1000 ms are over.
    ASSERT_TRUE(pool.Stop(20));
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(900));
    EXPECT_FALSE(finished.load());
    EXPECT_EQ(pool.GetState(), SS_STOPPED);
  }
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(listener.workerEnds.load(), listener.workerStarts.load());
}

TEST(ThreadPool, TasksOutlivingAStopLeaveTheCountsOfTheNextRunRight) {
  Ran ran;
  {
    CTWThreadPool pool;
    Gate gate;
    ASSERT_TRUE(pool.Start(1, 0, RJP_FAIL, 0));
    ASSERT_TRUE(pool.Submit(&PassGate, &gate, INFINITE));
    ASSERT_TRUE(gate.AwaitWaiting(1));
    ASSERT_TRUE(pool.Submit(&CountRun, &ran, INFINITE));  // queued behind the blocked task
    ASSERT_TRUE(pool.Stop(20));                           // the worker misses the time
    // The timed-out Stop leaves one running task and one queued task, and the queued one is not
    // dropped.
    EXPECT_EQ(pool.GetTaskCount(), 1u);
    EXPECT_EQ(pool.GetQueueSize(), 1u);
    gate.Open();
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (ran.count.load() < 1 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(ran.count.load(), 1);
    // The count may be lowered only after the task function returns, so seeing ran rise is not
    // enough.
    while (pool.GetTaskCount() != 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The late tasks took their own counts back: nothing went below zero.
    EXPECT_EQ(pool.GetTaskCount(), 0u);
    EXPECT_EQ(pool.GetQueueSize(), 0u);

    // A new run with a bound of 1 still holds exactly one queued task.
    Gate gate2;
    Ran queued;
    // Counts left too high would refuse the queued task, and counts below zero would let a second
    // one in.
    ASSERT_TRUE(StartFull(pool, RJP_FAIL, gate2, queued));
    SetLastError(0);
    EXPECT_FALSE(pool.Submit(&CountRun, &queued, INFINITE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DESTINATION_ELEMENT_FULL));
    EXPECT_EQ(pool.GetQueueSize(), 1u);
    gate2.Open();
    ASSERT_TRUE(pool.Stop(INFINITE));
    EXPECT_EQ(queued.count.load(), 1);
  }
}

namespace {

// Two workers may record at once, so m guards both vectors and the order of their entries is not
// fixed.
struct SocketTaskSeen {
  std::mutex m;
  std::vector<std::string> data;
  std::vector<CONNID> ids;
};

void RecordSocketTask(TSocketTask* pTask) {
  auto* seen = static_cast<SocketTaskSeen*>(pTask->pSender);
  std::lock_guard<std::mutex> lk(seen->m);
  seen->data.emplace_back(reinterpret_cast<const char*>(pTask->pBuffer), static_cast<size_t>(pTask->iBuffLen));
  // Adds wParam and lParam so that one number shows all three values arrived: 1 + 10 + 100 = 111.
  seen->ids.push_back(pTask->dwConnID + static_cast<CONNID>(pTask->wParam + pTask->lParam));
}

}  // namespace

TEST(ThreadPool, SocketTasksOwnTheirBuffersByKind) {
  SocketTaskSeen seen;
  char borrowed[] = "borrowed bytes";
  char copied[] = "copied bytes";
  {
    CTWThreadPool pool;
    ASSERT_TRUE(pool.Start(2, 0, RJP_FAIL, 0));
    // Copy: the task keeps its own copy, so the caller's buffer may change at once.
    TSocketTask* copy =
        CreateSocketTaskObj(&RecordSocketTask, &seen, 1, reinterpret_cast<BYTE*>(copied), 12, TBUF_COPY, 10, 100);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->pBuffer, reinterpret_cast<BYTE*>(copied));
    std::memset(copied, 'x', 12);
    // Borrow: the caller's pointer, never freed by the task.
    TSocketTask* borrow =
        CreateSocketTaskObj(&RecordSocketTask, &seen, 2, reinterpret_cast<BYTE*>(borrowed), 14, TBUF_BORROW, 0, 0);
    ASSERT_EQ(borrow->pBuffer, reinterpret_cast<BYTE*>(borrowed));
    // Adopt: a run-time heap block the task frees (asan reports a leak or a bad free otherwise).
    BYTE* heap = static_cast<BYTE*>(std::malloc(7));
    std::memcpy(heap, "adopted", 7);
    TSocketTask* adopt = CreateSocketTaskObj(&RecordSocketTask, &seen, 3, heap, 7, TBUF_ADOPT, 0, 0);
    ASSERT_EQ(adopt->pBuffer, heap);
    // After a successful submit the pool owns the task, so the test must not destroy it.
    for (TSocketTask* t : {copy, borrow, adopt}) ASSERT_TRUE(pool.SubmitSocketTask(t, INFINITE));
    ASSERT_TRUE(pool.Stop(INFINITE));
  }
  // The workers have ended, so seen is read without the lock; sets ignore the order in which they
  // finished.
  std::set<std::string> data(seen.data.begin(), seen.data.end());
  EXPECT_EQ(data, (std::set<std::string>{"copied bytes", "borrowed bytes", "adopted"}));
  std::set<CONNID> ids(seen.ids.begin(), seen.ids.end());
  EXPECT_EQ(ids, (std::set<CONNID>{111, 2, 3}));

  // Creation rules: an empty copy of a non-null buffer, null stays null, bad arguments give null.
  TSocketTask* empty =
      CreateSocketTaskObj(&RecordSocketTask, &seen, 1, reinterpret_cast<BYTE*>(copied), 0, TBUF_COPY, 0, 0);
  // Length 0 still gets a buffer of its own, so it stays different from null.
  ASSERT_NE(empty, nullptr);
  EXPECT_NE(empty->pBuffer, nullptr);
  EXPECT_NE(empty->pBuffer, reinterpret_cast<BYTE*>(copied));
  DestroySocketTaskObj(empty);
  // For a null buffer the length of 5 has no effect, and even TBUF_COPY allocates nothing for it.
  for (EnTaskBufferType type : {TBUF_COPY, TBUF_BORROW, TBUF_ADOPT}) {
    TSocketTask* t = CreateSocketTaskObj(&RecordSocketTask, &seen, 1, nullptr, 5, type, 0, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->pBuffer, nullptr);
    DestroySocketTaskObj(t);
  }
  EXPECT_EQ(CreateSocketTaskObj(nullptr, &seen, 1, nullptr, 0, TBUF_COPY, 0, 0), nullptr);
  EXPECT_EQ(CreateSocketTaskObj(&RecordSocketTask, &seen, 1, nullptr, -1, TBUF_COPY, 0, 0), nullptr);
  DestroySocketTaskObj(nullptr);

  // A task whose submit fails stays with the caller.
  CTWThreadPool stopped;
  TSocketTask* kept =
      CreateSocketTaskObj(&RecordSocketTask, &seen, 9, reinterpret_cast<BYTE*>(copied), 3, TBUF_COPY, 0, 0);
  EXPECT_FALSE(stopped.SubmitSocketTask(kept, INFINITE));
  DestroySocketTaskObj(kept);
  EXPECT_FALSE(stopped.Submit(nullptr, nullptr, INFINITE));
}
