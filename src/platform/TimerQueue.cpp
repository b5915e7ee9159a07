#include "platform/TimerQueue.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/Kernel.h"
#include "platform/LastError.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Timer {
  WAITORTIMERCALLBACK callback = nullptr;
  PVOID parameter = nullptr;
  ULONG flags = 0;
  // Guarded by the scheduler's lock.
  Clock::time_point due{};
  std::chrono::milliseconds period{0};
  uint64_t generation = 0;
  bool armed = false;
  // Callbacks handed out and not yet returned (queued ones included).
  std::atomic<int> running{0};
  std::atomic<bool> deleted{false};
  std::atomic<HANDLE> completionEvent{nullptr};
  std::mutex doneMu;
  std::condition_variable doneCv;
  std::shared_ptr<struct DeletionGroup> group;  // guarded by doneMu

  void CallbackDone() {
    if (running.fetch_sub(1, std::memory_order_seq_cst) != 1) return;
    if (!deleted.load(std::memory_order_seq_cst)) return;
    SignalDeleted();
  }
  // After the deletion mark: wakes blocked deleters and sets the completion event once.
  void SignalDeleted();
  // Joins the group of a deleted queue: the group hears when no callback of this timer runs.
  void JoinGroup(const std::shared_ptr<DeletionGroup>& g);
  void WaitIdle() {
    std::unique_lock<std::mutex> g(doneMu);
    doneCv.wait(g, [&] { return running.load(std::memory_order_seq_cst) == 0; });
  }
};

// The timers of a queue deleted with a completion event: the event is set when the last of them
// has no callback running.
struct DeletionGroup {
  std::atomic<int> left;
  HANDLE event;
  DeletionGroup(int n, HANDLE e) : left(n), event(e) {}
  void Done() {
    if (left.fetch_sub(1) == 1) SetEvent(event);
  }
};

void Timer::SignalDeleted() {
  std::shared_ptr<DeletionGroup> g;
  {
    std::lock_guard<std::mutex> lk(doneMu);
    g = std::move(group);
  }
  doneCv.notify_all();
  HANDLE e = completionEvent.exchange(nullptr);
  if (e != nullptr) SetEvent(e);
  if (g) g->Done();
}

void Timer::JoinGroup(const std::shared_ptr<DeletionGroup>& g) {
  {
    std::lock_guard<std::mutex> lk(doneMu);
    // A callback that ends after this sees the group in SignalDeleted.
    if (running.load(std::memory_order_seq_cst) != 0) {
      group = g;
      return;
    }
  }
  g->Done();
}

thread_local Timer* t_runningTimer = nullptr;

void RunCallback(const std::shared_ptr<Timer>& t) {
  if (!t->deleted.load(std::memory_order_acquire)) {
    Timer* outer = t_runningTimer;
    t_runningTimer = t.get();
    t->callback(t->parameter, TRUE);
    t_runningTimer = outer;
  }
  t->CallbackDone();
}

// Pool threads for callbacks. A few threads are kept; more are added while queued callbacks
// find no free thread (a blocking callback then holds up only its own thread), and the extra
// threads leave after a while without work.
class CallbackPool {
 public:
  CallbackPool() {
    unsigned n = std::thread::hardware_concurrency();
    m_baseThreads = static_cast<int>(std::clamp(n, 2u, 8u));
  }

  void Submit(std::vector<std::shared_ptr<Timer>>& batch) {
    std::lock_guard<std::mutex> g(m_mu);
    const auto now = Clock::now();
    bool longFunction = false;
    for (auto& t : batch) {
      longFunction |= (t->flags & WT_EXECUTELONGFUNCTION) != 0;
      m_tasks.push_back(Task{std::move(t), now});
    }
    int wake = std::min<int>(m_idle, static_cast<int>(batch.size()));
    for (int i = 0; i < wake; ++i) m_cv.notify_one();
    if (m_threads < m_baseThreads || (longFunction && m_idle <= 0))
      SpawnLocked();
    else
      GrowIfStalledLocked(now);
    batch.clear();
  }

  // Adds a thread when the oldest queued callback has waited too long for one. True while
  // callbacks are queued.
  bool GrowIfStalled() {
    std::lock_guard<std::mutex> g(m_mu);
    return GrowIfStalledLocked(Clock::now());
  }

 private:
  struct Task {
    std::shared_ptr<Timer> timer;
    Clock::time_point queued;
  };
  static constexpr auto kStallTime = std::chrono::milliseconds(10);
  static constexpr auto kIdleExit = std::chrono::seconds(20);
  static constexpr int kMaxThreads = 512;

  bool GrowIfStalledLocked(Clock::time_point now) {
    if (m_tasks.empty()) return false;
    if (m_idle == 0 && now - m_tasks.front().queued > kStallTime) SpawnLocked();
    return true;
  }

  // A thread that cannot start is not counted; the callbacks wait in the queue, and the next
  // submission or stall check tries again.
  void SpawnLocked() {
    if (m_threads >= kMaxThreads) return;
    ++m_threads;
    if (tw::platform::StartDetachedThread([this] { Work(); }) != 0) --m_threads;
  }

  void Work() {
    std::unique_lock<std::mutex> g(m_mu);
    for (;;) {
      while (m_tasks.empty()) {
        ++m_idle;
        bool timedOut = m_cv.wait_for(g, kIdleExit) == std::cv_status::timeout;
        --m_idle;
        if (timedOut && m_tasks.empty() && m_threads > m_baseThreads) {
          --m_threads;
          return;
        }
      }
      Task task = std::move(m_tasks.front());
      m_tasks.pop_front();
      g.unlock();
      RunCallback(task.timer);
      task.timer.reset();
      g.lock();
    }
  }

  std::mutex m_mu;
  std::condition_variable m_cv;
  std::deque<Task> m_tasks;
  int m_threads = 0;
  int m_idle = 0;
  int m_baseThreads = 2;
};

// The timer thread: one heap of due times for every queue of the process.
class Scheduler {
 public:
  // Starts the timer thread on first use; FALSE with the Win32 code as the last error when it
  // cannot start (a later call tries again).
  BOOL EnsureRunning() {
    std::lock_guard<std::mutex> g(m_mu);
    if (m_running) return TRUE;
    DWORD rc = tw::platform::StartDetachedThread([this] { Run(); });
    if (rc != 0) {
      SetLastError(rc);
      return FALSE;
    }
    m_running = true;
    return TRUE;
  }

  void Arm(const std::shared_ptr<Timer>& t, Clock::time_point due) {
    std::lock_guard<std::mutex> g(m_mu);
    ArmLocked(t, due);
  }

  // Stops further expiries; afterwards no new callback is handed out.
  void Disarm(Timer* t) {
    std::lock_guard<std::mutex> g(m_mu);
    if (t->armed) ++m_stale;
    ++t->generation;
    t->armed = false;
    t->deleted.store(true, std::memory_order_seq_cst);
  }

  BOOL Change(const std::shared_ptr<Timer>& t, ULONG dueMs, ULONG periodMs) {
    std::lock_guard<std::mutex> g(m_mu);
    if (t->deleted.load()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    t->period = std::chrono::milliseconds(periodMs);
    ArmLocked(t, Clock::now() + std::chrono::milliseconds(dueMs));
    return TRUE;
  }

  CallbackPool& Pool() { return m_pool; }

 private:
  struct Entry {
    Clock::time_point due;
    uint64_t generation;
    std::shared_ptr<Timer> timer;
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const { return a.due > b.due; }
  };

  void ArmLocked(const std::shared_ptr<Timer>& t, Clock::time_point due) {
    if (t->armed) ++m_stale;
    ++t->generation;
    t->due = due;
    t->armed = true;
    const bool earliest = m_heap.empty() || due < m_heap.top().due;
    m_heap.push(Entry{due, t->generation, t});
    if (earliest) m_cv.notify_one();
  }

  void Run() {
    std::vector<std::shared_ptr<Timer>> pooled;
    std::vector<std::shared_ptr<Timer>> inThread;
    std::unique_lock<std::mutex> g(m_mu);
    for (;;) {
      const auto now = Clock::now();
      while (!m_heap.empty() && m_heap.top().due <= now) {
        Entry e = m_heap.top();
        m_heap.pop();
        Timer* t = e.timer.get();
        if (e.generation != t->generation || t->deleted.load(std::memory_order_relaxed)) {
          --m_stale;
          continue;
        }
        if (t->period.count() > 0 && (t->flags & WT_EXECUTEONLYONCE) == 0) {
          // Keep the schedule: the next expiry is one period after this due time; expiries
          // already missed are skipped rather than fired in a burst.
          auto next = e.due + t->period;
          if (next <= now) next += t->period * ((now - next) / t->period + 1);
          t->due = next;
          m_heap.push(Entry{next, t->generation, e.timer});
        } else {
          t->armed = false;
        }
        if ((t->flags & WT_EXECUTEINTIMERTHREAD) != 0) {
          // Counted as running only when it starts (below), so that a callback of this batch
          // that deletes a later timer of the batch does not wait for this very thread.
          inThread.push_back(std::move(e.timer));
        } else {
          t->running.fetch_add(1, std::memory_order_seq_cst);
          pooled.push_back(std::move(e.timer));
        }
      }
      if (!pooled.empty() || !inThread.empty()) {
        g.unlock();
        if (!pooled.empty()) m_pool.Submit(pooled);
        for (auto& t : inThread) {
          {
            std::lock_guard<std::mutex> start(m_mu);
            if (t->deleted.load(std::memory_order_relaxed)) continue;
            t->running.fetch_add(1, std::memory_order_seq_cst);
          }
          RunCallback(t);
        }
        inThread.clear();
        g.lock();
        continue;
      }
      DropStaleEntriesLocked();
      // While callbacks wait for a pool thread, look again soon to grow the pool.
      g.unlock();
      const bool backlog = m_pool.GrowIfStalled();
      g.lock();
      auto wakeAt = m_heap.empty() ? Clock::time_point::max() : m_heap.top().due;
      if (backlog) wakeAt = std::min(wakeAt, Clock::now() + std::chrono::milliseconds(5));
      if (wakeAt == Clock::time_point::max())
        m_cv.wait(g);
      else
        m_cv.wait_until(g, wakeAt);
    }
  }

  // Entries of deleted or re-armed timers wait in the heap until their due time; when they make
  // up most of a large heap, the heap is rebuilt without them.
  void DropStaleEntriesLocked() {
    if (m_stale < 1024 || m_stale * 2 < m_heap.size()) return;
    std::vector<Entry> live;
    live.reserve(m_heap.size() - m_stale);
    while (!m_heap.empty()) {
      const Entry& e = m_heap.top();
      if (e.generation == e.timer->generation && !e.timer->deleted.load(std::memory_order_relaxed)) live.push_back(e);
      m_heap.pop();
    }
    m_heap = std::priority_queue<Entry, std::vector<Entry>, Later>(Later{}, std::move(live));
    m_stale = 0;
  }

  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_running = false;  // guarded by m_mu
  std::priority_queue<Entry, std::vector<Entry>, Later> m_heap;
  size_t m_stale = 0;
  CallbackPool m_pool;
};

Scheduler& Sched() {
  static Scheduler* s = new Scheduler;  // its thread runs until the process ends
  return *s;
}

struct Queue {
  std::mutex mu;
  std::unordered_map<HANDLE, std::shared_ptr<Timer>> timers;
  bool closed = false;  // deleted: takes no more timers
};

// Queues are shared: a call that found a queue keeps it alive while a delete of the queue on
// another thread (a callback's call racing the owner's DeleteTimerQueueEx) goes ahead.
struct QueueRegistry {
  std::mutex mu;
  std::unordered_map<Queue*, std::shared_ptr<Queue>> live;
  std::shared_ptr<Queue> defaultQueue = std::make_shared<Queue>();
};

QueueRegistry& Registry() {
  static QueueRegistry* r = new QueueRegistry;
  return *r;
}

// The queue behind a handle (null: the default queue); null when it is not a live queue.
std::shared_ptr<Queue> FindQueue(HANDLE h) {
  QueueRegistry& r = Registry();
  if (h == nullptr) return r.defaultQueue;
  std::lock_guard<std::mutex> g(r.mu);
  auto it = r.live.find(static_cast<Queue*>(h));
  return it != r.live.end() ? it->second : nullptr;
}

std::shared_ptr<Timer> FindTimer(const std::shared_ptr<Queue>& q, HANDLE timer) {
  std::lock_guard<std::mutex> g(q->mu);
  auto it = q->timers.find(timer);
  return it == q->timers.end() ? nullptr : it->second;
}

// Marks the timer deleted and applies the completion-event rule. TRUE when no callback of it
// is left running on return.
bool DeleteTimer(const std::shared_ptr<Timer>& t, HANDLE completionEvent) {
  Sched().Disarm(t.get());
  const bool own = t_runningTimer == t.get();
  if (completionEvent == INVALID_HANDLE_VALUE) {
    // Never wait for the callback this thread is running itself.
    if (!own) t->WaitIdle();
    return t->running.load() == 0;
  }
  if (completionEvent != nullptr) {
    t->completionEvent.store(completionEvent);
    if (t->running.load(std::memory_order_seq_cst) == 0) {
      HANDLE e = t->completionEvent.exchange(nullptr);
      if (e != nullptr) SetEvent(e);
    }
  }
  return t->running.load() == 0;
}

}  // namespace

HANDLE CreateTimerQueue() {
  auto q = std::make_shared<Queue>();
  QueueRegistry& r = Registry();
  std::lock_guard<std::mutex> g(r.mu);
  r.live.emplace(q.get(), q);
  return q.get();
}

BOOL CreateTimerQueueTimer(PHANDLE phNewTimer, HANDLE TimerQueue, WAITORTIMERCALLBACK Callback, PVOID Parameter,
                           DWORD DueTime, DWORD Period, ULONG Flags) {
  if (phNewTimer == nullptr || Callback == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::shared_ptr<Queue> q = FindQueue(TimerQueue);
  if (q == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!Sched().EnsureRunning()) return FALSE;
  auto t = std::make_shared<Timer>();
  t->callback = Callback;
  t->parameter = Parameter;
  t->flags = Flags;
  t->period = std::chrono::milliseconds((Flags & WT_EXECUTEONLYONCE) != 0 ? 0 : Period);
  HANDLE h = t.get();
  {
    std::lock_guard<std::mutex> g(q->mu);
    if (q->closed) {  // deleted since it was found
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    q->timers.emplace(h, t);
  }
  *phNewTimer = h;
  Sched().Arm(t, Clock::now() + std::chrono::milliseconds(DueTime));
  return TRUE;
}

BOOL ChangeTimerQueueTimer(HANDLE TimerQueue, HANDLE Timer, ULONG DueTime, ULONG Period) {
  std::shared_ptr<Queue> q = FindQueue(TimerQueue);
  std::shared_ptr<::Timer> t = q != nullptr ? FindTimer(q, Timer) : nullptr;
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return Sched().Change(t, DueTime, (t->flags & WT_EXECUTEONLYONCE) != 0 ? 0 : Period);
}

BOOL DeleteTimerQueueTimer(HANDLE TimerQueue, HANDLE Timer, HANDLE CompletionEvent) {
  std::shared_ptr<Queue> q = FindQueue(TimerQueue);
  if (q == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::shared_ptr<::Timer> t;
  {
    std::lock_guard<std::mutex> g(q->mu);
    auto it = q->timers.find(Timer);
    if (it == q->timers.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    t = std::move(it->second);
    q->timers.erase(it);
  }
  if (DeleteTimer(t, CompletionEvent)) return TRUE;
  SetLastError(ERROR_IO_PENDING);
  return FALSE;
}

BOOL DeleteTimerQueueEx(HANDLE TimerQueue, HANDLE CompletionEvent) {
  if (TimerQueue == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);  // the default queue is never deleted
    return FALSE;
  }
  std::shared_ptr<Queue> q;
  {
    QueueRegistry& r = Registry();
    std::lock_guard<std::mutex> g(r.mu);
    auto it = r.live.find(static_cast<Queue*>(TimerQueue));
    if (it == r.live.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    q = std::move(it->second);
    r.live.erase(it);
  }
  std::vector<std::shared_ptr<Timer>> timers;
  {
    std::lock_guard<std::mutex> g(q->mu);
    q->closed = true;
    for (auto& [h, t] : q->timers) timers.push_back(std::move(t));
    q->timers.clear();
  }
  q.reset();
  bool idle = true;
  for (auto& t : timers) idle &= DeleteTimer(t, CompletionEvent == INVALID_HANDLE_VALUE ? CompletionEvent : nullptr);
  if (CompletionEvent != nullptr && CompletionEvent != INVALID_HANDLE_VALUE) {
    // Set the event once the last callback has returned, without holding up the caller.
    auto group = std::make_shared<DeletionGroup>(static_cast<int>(timers.size()) + 1, CompletionEvent);
    for (auto& t : timers) t->JoinGroup(group);
    group->Done();
  }
  if (idle || CompletionEvent != nullptr) return TRUE;
  SetLastError(ERROR_IO_PENDING);
  return FALSE;
}

BOOL DeleteTimerQueue(HANDLE TimerQueue) { return DeleteTimerQueueEx(TimerQueue, nullptr); }
