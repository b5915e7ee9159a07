/*
 * Implements Win32 handles, events, semaphores, waitable timers, threads and waits on top of
 * pthreads and the C++ library. Create calls register a shared object under a numeric key in one
 * process-wide table; later calls look the key up and hold their own reference while they work.
 * Signalling changes an object's state under its m_lock and wakes registered WaitBlocks, but hands
 * nothing over: a woken waiter looks again and takes the signal itself. Locks nest in one order,
 * an object's m_lock before a WaitBlock's m, and the table lock is released before either is
 * taken.
 */
#include "platform/Kernel.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <shared_mutex>
#include <thread>
#include <unistd.h>
#include <unordered_map>

#include "platform/KernelObject.h"
#include "platform/LastError.h"

namespace tw::platform {

// ---------------------------------------------------------------------------------------------
// Waiters and objects

struct WaitBlock {
  // Taken by Wake while the signaller holds an object's m_lock, so the waiter must not lock an
  // object while holding it.
  std::mutex m;
  std::condition_variable cv;
  // Cleared by the waiter before each look at its objects and set by Wake, so a signal that lands
  // between the look and the sleep is still seen.
  bool woken = false;
  bool waitAll = false;

  // False when the waiter had been woken already and not looked again since.
  bool Wake() {
    {
      std::lock_guard<std::mutex> g(m);
      if (woken) return false;
      woken = true;
    }
    // Notifying after the unlock is sound although the block lives on the waiter's stack: the
    // caller holds the object's m_lock, which the waiter needs to unregister before it can return.
    cv.notify_one();
    return true;
  }
};

KernelObject::~KernelObject() = default;

bool KernelObject::IsSignalledLocked(WaitClock::time_point) { return false; }

void KernelObject::WakeWaitersLocked() {
  for (WaitBlock* w : m_waiters) w->Wake();
}

// Wakes up to `count` wait-any waiters. A wait-all waiter is woken without using up the count,
// since it may be unable to take the signal; one already woken does not count either. With count 1
// and waiters {wait-all, woken wait-any, sleeping wait-any}, the first and the third are woken.
void KernelObject::WakeSomeWaitersLocked(LONG count) {
  for (WaitBlock* w : m_waiters) {
    if (w->waitAll)
      w->Wake();
    else if (count > 0 && w->Wake())
      --count;
  }
}

namespace {

// Cannot collide with a table key: keys are multiples of 4 and -2 is not.
const HANDLE kCurrentThreadPseudoHandle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

// Handles are table keys, multiples of 4 as on Windows, never reused.
struct HandleTable {
  // Shared for lookups, exclusive for adding and removing entries.
  std::shared_mutex mu;
  std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> objects;
  // Starting above zero keeps the null handle from ever being a key.
  uintptr_t next = 0x1000;
};

// The table is never destroyed, so detached threads still running while static destructors execute
// can go on using handles.
HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // lives until the process ends
  return *table;
}

bool HasName(LPCSTR name) { return name != nullptr && name[0] != '\0'; }
bool HasName(LPCWSTR name) { return name != nullptr && name[0] != u'\0'; }

// ---------------------------------------------------------------------------------------------
// Events, semaphores, waitable timers

class EventObject final : public KernelObject {
 public:
  EventObject(bool manualReset, bool initialState) : m_manualReset(manualReset), m_signalled(initialState) {}
  bool IsWaitable() const override { return true; }
  bool IsSignalledLocked(WaitClock::time_point) override { return m_signalled; }
  // The wait that takes an auto-reset event resets it in the same locked step, so one Set
  // satisfies one wait; a manual-reset event stays signalled until Reset.
  void ConsumeLocked() override {
    if (!m_manualReset) m_signalled = false;
  }
  void Set() {
    std::lock_guard<std::mutex> g(m_lock);
    // Sets do not add up: a second Set before any wait has taken the first leaves a single signal.
    if (m_signalled) return;
    m_signalled = true;
    if (m_manualReset)
      WakeWaitersLocked();
    else
      WakeSomeWaitersLocked(1);
  }
  void Reset() {
    std::lock_guard<std::mutex> g(m_lock);
    m_signalled = false;
  }

 private:
  const bool m_manualReset;
  bool m_signalled;
};

class SemaphoreObject final : public KernelObject {
 public:
  SemaphoreObject(LONG initial, LONG maximum) : m_count(initial), m_maximum(maximum) {}
  bool IsWaitable() const override { return true; }
  bool IsSignalledLocked(WaitClock::time_point) override { return m_count > 0; }
  // Runs under the same m_lock as a preceding IsSignalledLocked that returned true, which is what
  // keeps the count from going below 0.
  void ConsumeLocked() override { --m_count; }
  BOOL Release(LONG count, LPLONG previous) {
    std::lock_guard<std::mutex> g(m_lock);
    // Compared by subtraction because m_count + count could overflow a LONG. With maximum 10 and
    // count 8, releasing 3 fails since 3 > 2, and neither the count nor *previous changes.
    if (count > m_maximum - m_count) {
      SetLastError(ERROR_TOO_MANY_POSTS);
      return FALSE;
    }
    if (previous != nullptr) *previous = m_count;
    m_count += count;
    WakeSomeWaitersLocked(count);
    return TRUE;
  }

 private:
  LONG m_count;
  const LONG m_maximum;
};

// No thread or system timer stands behind this object. An expiry turns into the signalled state
// when someone looks, and a sleeping waiter limits its sleep by NextSelfSignalLocked so that it
// looks in time.
class TimerObject final : public KernelObject {
 public:
  explicit TimerObject(bool manualReset) : m_manualReset(manualReset) {}
  bool IsWaitable() const override { return true; }
  bool IsSignalledLocked(WaitClock::time_point now) override {
    Advance(now);
    return m_signalled;
  }
  void ConsumeLocked() override {
    if (!m_manualReset) m_signalled = false;
  }
  // TryWait asks this after IsSignalledLocked, which has already moved m_due past `now` or, for an
  // expired one-shot timer, cleared m_active.
  WaitClock::time_point NextSelfSignalLocked() override { return m_active ? m_due : WaitClock::time_point::max(); }
  void Set(WaitClock::time_point due, LONG periodMs) {
    std::lock_guard<std::mutex> g(m_lock);
    m_signalled = false;  // setting a timer makes it non-signalled until it expires
    m_active = true;
    m_due = due;
    m_period = std::chrono::milliseconds(periodMs);
    WakeWaitersLocked();  // waiters recompute when to look again
  }
  // Leaves m_signalled as it is. Sleeping waiters need no wake-up: they wake at the old due time,
  // find the timer inactive and go back to sleep.
  void Cancel() {
    std::lock_guard<std::mutex> g(m_lock);
    m_active = false;
  }

 private:
  // Turns an expiry that has passed into the signalled state; a periodic timer moves on to the
  // next due time after `now` (expiries missed meanwhile count once, as on Windows).
  void Advance(WaitClock::time_point now) {
    if (!m_active || now < m_due) return;
    m_signalled = true;
    if (m_period.count() == 0) {
      m_active = false;
      return;
    }
    // Whole periods missed since m_due. With a 100 ms period, due at 0 and looked at at 250,
    // behind is 2 and the next due time is 300, so the phase is kept.
    auto behind = (now - m_due) / m_period;
    m_due += m_period * (behind + 1);
  }

  const bool m_manualReset;
  bool m_signalled = false;
  bool m_active = false;
  WaitClock::time_point m_due{};
  std::chrono::nanoseconds m_period{0};
};

// ---------------------------------------------------------------------------------------------
// Threads

std::atomic<uint32_t> g_nextThreadId{0};

// Yields 4, 8, 12 and so on. The product wraps to 0 after 2^30 ids; that value is skipped because
// 0 means "no id yet" in t_threadId and failure in GetThreadId.
DWORD AllocateThreadId() {
  for (;;) {
    uint32_t id = (g_nextThreadId.fetch_add(1, std::memory_order_relaxed) + 1) * 4;
    if (id != 0) return id;
  }
}

thread_local DWORD t_threadId = 0;

class ThreadObject final : public KernelObject {
 public:
  ThreadObject(DWORD id, bool adopted) : m_id(id), m_adopted(adopted) {}
  bool IsWaitable() const override { return true; }
  bool IsSignalledLocked(WaitClock::time_point) override { return m_ended; }

  const DWORD m_id;
  const bool m_adopted;  // a thread this layer did not start (main thread, foreign threads)
  unsigned (*m_start)(void*) = nullptr;
  void* m_arg = nullptr;
  // Looked at by ThreadEntry only before the start routine runs; the routine begins once the count
  // is 0.
  DWORD m_suspendCount = 0;
  // Recorded for GetThreadPriority only; it is not passed on to the system scheduler.
  int m_priority = THREAD_PRIORITY_NORMAL;
  bool m_ended = false;
  DWORD m_exitCode = STILL_ACTIVE;
  std::condition_variable m_resumed;  // used with m_lock
};

thread_local std::shared_ptr<ThreadObject> t_self;

// A thread started by _beginthreadex has t_self set in ThreadEntry. Any other thread gets its
// object here the first time it uses the pseudo-handle, and keeps the same one from then on.
std::shared_ptr<ThreadObject> CurrentThreadObject() {
  if (!t_self) t_self = std::make_shared<ThreadObject>(GetCurrentThreadId(), true);
  return t_self;
}

// Signals the thread's handle as the thread ends. It is the first thread-local object of the
// thread, so it is destroyed after every thread-local object the thread's routine created: a
// wait on the handle returns only once their destructors have run, as a wait on a thread that
// has ended does on Windows.
struct ThreadEndSignal {
  std::shared_ptr<ThreadObject> thread;
  unsigned code = 0;
  ~ThreadEndSignal() {
    // Empty until ThreadEntry has stored the routine's result, and in threads that did not come
    // through ThreadEntry.
    if (!thread) return;
    std::lock_guard<std::mutex> g(thread->m_lock);
    thread->m_exitCode = code;
    thread->m_ended = true;
    thread->WakeWaitersLocked();
  }
};

thread_local ThreadEndSignal t_endSignal;

// Start routine of threads made by _beginthreadex. It takes ownership of the heap-allocated
// shared_ptr, so the object stays alive for the thread even if its last handle is closed.
void* ThreadEntry(void* p) {
  auto* holder = static_cast<std::shared_ptr<ThreadObject>*>(p);
  std::shared_ptr<ThreadObject> self = std::move(*holder);
  delete holder;
  // Touching the thread-local here, before the user's routine, registers its destructor ahead of
  // those the routine adds; destructors run in reverse order, so this one follows them.
  ThreadEndSignal& end = t_endSignal;
  // Set before the routine runs, so that GetCurrentThreadId inside it returns the id reported to
  // the creator instead of allocating a new one.
  t_threadId = self->m_id;
  t_self = self;
  {
    std::unique_lock<std::mutex> g(self->m_lock);
    self->m_resumed.wait(g, [&] { return self->m_suspendCount == 0; });
  }
  // The code must be stored before the thread is published in end.thread: the destructor copies it
  // into m_exitCode and then wakes the waiters.
  end.code = self->m_start(self->m_arg);
  end.thread = std::move(self);
  return nullptr;
}

}  // namespace

HANDLE RegisterHandle(std::shared_ptr<KernelObject> object) {
  if (!object) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HandleTable& t = Table();
  std::unique_lock<std::shared_mutex> g(t.mu);
  uintptr_t key = t.next;
  t.next += 4;
  t.objects.emplace(key, std::move(object));
  return reinterpret_cast<HANDLE>(key);
}

// The returned reference keeps the object alive when another thread closes the handle meanwhile.
// An unknown handle gives null without setting the last error; that is left to the caller.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  if (handle == kCurrentThreadPseudoHandle) return CurrentThreadObject();
  HandleTable& t = Table();
  std::shared_lock<std::shared_mutex> g(t.mu);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  return it == t.objects.end() ? nullptr : it->second;
}

namespace {

// One attempt to satisfy the wait; WAIT_TIMEOUT when it cannot be satisfied now.
// `next` receives the earliest time at which an object signals itself.
DWORD TryWait(DWORD count, const std::shared_ptr<KernelObject>* objects, bool waitAll, WaitClock::time_point* next) {
  const auto now = WaitClock::now();
  *next = WaitClock::time_point::max();
  // Wait-any locks one object at a time in index order. The first signalled one wins and later
  // ones are not touched, so their signals remain for other waits.
  if (!waitAll) {
    for (DWORD i = 0; i < count; ++i) {
      KernelObject* o = objects[i].get();
      std::lock_guard<std::mutex> g(o->m_lock);
      if (o->IsSignalledLocked(now)) {
        o->ConsumeLocked();
        return WAIT_OBJECT_0 + i;
      }
      *next = std::min(*next, o->NextSelfSignalLocked());
    }
    return WAIT_TIMEOUT;
  }
  // Wait-all: every object locked at once, in address order.
  KernelObject* order[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < count; ++i) order[i] = objects[i].get();
  // A common order prevents deadlock: two threads waiting for {a, b} and {b, a} would otherwise
  // each hold one lock and want the other.
  std::sort(order, order + count);
  for (DWORD i = 0; i < count; ++i) order[i]->m_lock.lock();
  bool all = true;
  // Does not stop at the first unsignalled object, because *next must cover every timer in the
  // set.
  for (DWORD i = 0; i < count; ++i) {
    if (!order[i]->IsSignalledLocked(now)) all = false;
    *next = std::min(*next, order[i]->NextSelfSignalLocked());
  }
  // Consumes everything or nothing, so a failed attempt does not take an auto-reset event or a
  // semaphore count from other waiters.
  if (all)
    for (DWORD i = 0; i < count; ++i) order[i]->ConsumeLocked();
  for (DWORD i = count; i-- > 0;) order[i]->m_lock.unlock();
  return all ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

}  // namespace

// Tries once without registering, then registers a WaitBlock with every object and alternates
// between looking and sleeping. A count of 0 is accepted here for MsgWaitForMultipleObjects; a
// wait-any over nothing simply lasts until the time-out.
DWORD WaitForObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds) {
  if (count > MAXIMUM_WAIT_OBJECTS || (count > 0 && handles == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // Holds references for the whole wait, so closing a handle meanwhile neither frees the object
  // nor ends the wait.
  std::shared_ptr<KernelObject> objects[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < count; ++i) {
    objects[i] = LookupHandle(handles[i]);
    if (!objects[i] || !objects[i]->IsWaitable()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  // Duplicates must be refused before TryWait, which would lock the same mutex twice.
  if (waitAll) {
    for (DWORD i = 0; i < count; ++i)
      for (DWORD j = i + 1; j < count; ++j)
        if (objects[i] == objects[j]) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
  }
  const bool infinite = milliseconds == INFINITE;
  const auto deadline =
      infinite ? WaitClock::time_point::max() : WaitClock::now() + std::chrono::milliseconds(milliseconds);
  WaitClock::time_point next;
  // An already signalled object or a zero time-out is settled here without touching any waiter
  // list.
  DWORD r = TryWait(count, objects, waitAll, &next);
  if (r != WAIT_TIMEOUT || milliseconds == 0) return r;

  WaitBlock block;
  block.waitAll = waitAll;
  for (DWORD i = 0; i < count; ++i) {
    std::lock_guard<std::mutex> g(objects[i]->m_lock);
    objects[i]->m_waiters.push_back(&block);
  }
  // The order is clear, look, sleep. The block is already registered, so a signal after the look
  // sets woken again and the sleep ends at once; clearing after the look would lose it.
  for (;;) {
    {
      std::lock_guard<std::mutex> g(block.m);
      block.woken = false;
    }
    r = TryWait(count, objects, waitAll, &next);
    if (r != WAIT_TIMEOUT) break;
    // Checked after the look, so a signal that is there when the time runs out still wins over the
    // time-out.
    if (!infinite && WaitClock::now() >= deadline) break;
    // With a 500 ms time-out and a timer due in 200 ms, the sleep ends after 200 ms and the next
    // TryWait finds the timer expired.
    const auto wakeAt = std::min(deadline, next);
    std::unique_lock<std::mutex> g(block.m);
    if (wakeAt == WaitClock::time_point::max())
      block.cv.wait(g, [&] { return block.woken; });
    else
      block.cv.wait_until(g, wakeAt, [&] { return block.woken; });
  }
  const auto now = WaitClock::now();
  // Every object must drop its pointer to the block before this stack frame goes away. Example of
  // the hand-on below: a waiter woken by auto-reset events A and B takes only A, so another waiter
  // of B has to be woken or it would sleep beside a signalled event.
  for (DWORD i = 0; i < count; ++i) {
    KernelObject* o = objects[i].get();
    std::lock_guard<std::mutex> g(o->m_lock);
    auto& w = o->m_waiters;
    auto it = std::find(w.begin(), w.end(), &block);
    if (it != w.end()) w.erase(it);
    // A signal this waiter may have been woken for and did not take goes to the next waiter.
    if (!w.empty() && o->IsSignalledLocked(now)) o->WakeSomeWaitersLocked(1);
  }
  return r;
}

}  // namespace tw::platform

using namespace tw::platform;

namespace {

// Sets the last error itself, so callers only have to return their own failure value.
template <typename T>
std::shared_ptr<T> ObjectOrFail(HANDLE h) {
  auto o = LookupHandleAs<T>(h);
  if (!o) SetLastError(ERROR_INVALID_HANDLE);
  return o;
}

HANDLE NewEvent(BOOL manualReset, BOOL initialState) {
  return RegisterHandle(std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE));
}

HANDLE NewSemaphore(LONG initial, LONG maximum) {
  // Establishes 0 <= count <= maximum, which SemaphoreObject relies on from then on.
  if (maximum <= 0 || initial < 0 || initial > maximum) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return RegisterHandle(std::make_shared<SemaphoreObject>(initial, maximum));
}

HANDLE Refuse(DWORD code) {
  SetLastError(code);
  return nullptr;
}

}  // namespace

BOOL CloseHandle(HANDLE hObject) {
  if (hObject == kCurrentThreadPseudoHandle) return TRUE;
  std::shared_ptr<KernelObject> object;
  {
    HandleTable& t = Table();
    std::unique_lock<std::shared_mutex> g(t.mu);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(hObject));
    if (it == t.objects.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // Moved out of the table so that OnLastHandleClosed and a possible destructor run after the
    // table lock is released; under it, a handle call made from there would deadlock.
    object = std::move(it->second);
    t.objects.erase(it);
  }
  object->OnLastHandleClosed();
  return TRUE;
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) {
  // Named objects are not shared by name here, so a named request fails as a whole instead of
  // returning a private event.
  if (HasName(lpName)) return Refuse(ERROR_NOT_SUPPORTED);
  return NewEvent(bManualReset, bInitialState);
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
  if (HasName(lpName)) return Refuse(ERROR_NOT_SUPPORTED);
  return NewEvent(bManualReset, bInitialState);
}

HANDLE CreateEventExA(LPSECURITY_ATTRIBUTES, LPCSTR lpName, DWORD dwFlags, DWORD) {
  if (HasName(lpName)) return Refuse(ERROR_NOT_SUPPORTED);
  return NewEvent((dwFlags & CREATE_EVENT_MANUAL_RESET) != 0, (dwFlags & CREATE_EVENT_INITIAL_SET) != 0);
}

BOOL SetEvent(HANDLE hEvent) {
  auto e = ObjectOrFail<EventObject>(hEvent);
  if (!e) return FALSE;
  e->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
  auto e = ObjectOrFail<EventObject>(hEvent);
  if (!e) return FALSE;
  e->Reset();
  return TRUE;
}

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount, LPCSTR lpName) {
  if (HasName(lpName)) return Refuse(ERROR_NOT_SUPPORTED);
  return NewSemaphore(lInitialCount, lMaximumCount);
}

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount, LPCWSTR lpName) {
  if (HasName(lpName)) return Refuse(ERROR_NOT_SUPPORTED);
  return NewSemaphore(lInitialCount, lMaximumCount);
}

BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount) {
  auto s = ObjectOrFail<SemaphoreObject>(hSemaphore);
  if (!s) return FALSE;
  // Release assumes a positive count: a negative one would pass its maximum check and lower the
  // semaphore.
  if (lReleaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return s->Release(lReleaseCount, lpPreviousCount);
}

HANDLE CreateWaitableTimerA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, LPCSTR lpTimerName) {
  if (HasName(lpTimerName)) return Refuse(ERROR_NOT_SUPPORTED);
  return RegisterHandle(std::make_shared<TimerObject>(bManualReset != FALSE));
}

HANDLE CreateWaitableTimerW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, LPCWSTR lpTimerName) {
  if (HasName(lpTimerName)) return Refuse(ERROR_NOT_SUPPORTED);
  return RegisterHandle(std::make_shared<TimerObject>(bManualReset != FALSE));
}

BOOL SetWaitableTimer(HANDLE hTimer, const LARGE_INTEGER* lpDueTime, LONG lPeriod,
                      PTIMERAPCROUTINE pfnCompletionRoutine, LPVOID, BOOL) {
  auto t = ObjectOrFail<TimerObject>(hTimer);
  if (!t) return FALSE;
  if (lpDueTime == nullptr || lPeriod < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // No completion routines are run by this layer, so a request for one is refused and the timer
  // keeps its previous setting.
  if (pfnCompletionRoutine != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  const auto now = WaitClock::now();
  // Due times are 100-ns units; the arithmetic stays in 64 bits and saturates.
  constexpr int64_t kMaxTicks = INT64_MAX / 100;
  WaitClock::time_point due;
  const int64_t q = lpDueTime->QuadPart;
  // Negative means relative: -10000000 is one second from now. INT64_MIN is handled apart because
  // it cannot be negated.
  if (q < 0) {
    int64_t ticks = q == INT64_MIN ? kMaxTicks : std::min<int64_t>(-q, kMaxTicks);
    due = now + std::chrono::nanoseconds(ticks * 100);
  } else {
    // Absolute: 100-ns units since 1601-01-01 UTC.
    constexpr int64_t kUnixEpochIn1601Ticks = 116444736000000000LL;
    const int64_t nowTicks =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count() /
            100 +
        kUnixEpochIn1601Ticks;
    // An absolute time is turned into a distance from now; one already past gives 0, so the timer
    // expires at the first look.
    int64_t ahead = q > nowTicks ? std::min<int64_t>(q - nowTicks, kMaxTicks) : 0;
    due = now + std::chrono::nanoseconds(ahead * 100);
  }
  t->Set(due, lPeriod);
  return TRUE;
}

BOOL CancelWaitableTimer(HANDLE hTimer) {
  auto t = ObjectOrFail<TimerObject>(hTimer);
  if (!t) return FALSE;
  t->Cancel();
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return WaitForObjects(1, &hHandle, false, dwMilliseconds);
}

DWORD WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL) {
  return WaitForObjects(1, &hHandle, false, dwMilliseconds);
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
  return WaitForMultipleObjectsEx(nCount, lpHandles, bWaitAll, dwMilliseconds, FALSE);
}

DWORD WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds, BOOL) {
  // Has to be refused here, because WaitForObjects accepts an empty set and would report a
  // wait-all over it as satisfied.
  if (nCount == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  return WaitForObjects(nCount, lpHandles, bWaitAll != FALSE, dwMilliseconds);
}

DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll, DWORD dwMilliseconds, DWORD) {
  // One handle fewer than in the plain waits, since Win32 reserves the result after the last
  // handle for input.
  if (nCount > MAXIMUM_WAIT_OBJECTS - 1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // With no handles only input could end the wait, and none ever comes: a wait for "all of no
  // handles" must not pass at once, which would report input as WAIT_OBJECT_0 + 0.
  return WaitForObjects(nCount, pHandles, fWaitAll != FALSE && nCount > 0, dwMilliseconds);
}

DWORD MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds, DWORD dwWakeMask,
                                  DWORD dwFlags) {
  return MsgWaitForMultipleObjects(nCount, pHandles, (dwFlags & MWMO_WAITALL) != 0, dwMilliseconds, dwWakeMask);
}

// There is no message queue: loops that drain messages end at once, and the MSG is left unwritten.
BOOL PeekMessageA(LPMSG, HWND, UINT, UINT, UINT) { return FALSE; }
BOOL PeekMessageW(LPMSG, HWND, UINT, UINT, UINT) { return FALSE; }
BOOL TranslateMessage(const MSG*) { return FALSE; }
LRESULT DispatchMessageA(const MSG*) { return 0; }
LRESULT DispatchMessageW(const MSG*) { return 0; }

uintptr_t _beginthreadex(void*, unsigned stack_size, unsigned (*start_address)(void*), void* arglist, unsigned initflag,
                         unsigned* thrdaddr) {
  if (start_address == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto thread = std::make_shared<ThreadObject>(AllocateThreadId(), false);
  thread->m_start = start_address;
  thread->m_arg = arglist;
  // Written before the thread exists, so no lock is needed and the new thread cannot slip past its
  // suspension.
  thread->m_suspendCount = (initflag & CREATE_SUSPENDED) != 0 ? 1 : 0;
  HANDLE h = RegisterHandle(thread);
  if (h == nullptr) return 0;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Nobody joins these threads; their end is announced through the handle by ThreadEndSignal.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack_size != 0) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // At least 64 KB, rounded up to whole pages: 100000 bytes with 4096-byte pages becomes 102400.
    // A stack_size of 0 keeps the pthread default.
    size_t size = std::max<size_t>(stack_size, 64 * 1024);
    size = (size + page - 1) / page * page;
    pthread_attr_setstacksize(&attr, size);
  }
  // Carries a reference through the void* argument. ThreadEntry deletes it, or the failure branch
  // below does when no thread was started.
  auto* holder = new std::shared_ptr<ThreadObject>(thread);
  pthread_t tid;
  DWORD rc = tw::platform::CreateNativeThread(&tid, &attr, ThreadEntry, holder);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete holder;
    CloseHandle(h);
    // Set after CloseHandle, so that the cleanup cannot overwrite the reason for the failure.
    SetLastError(rc);
    errno = EAGAIN;
    return 0;
  }
  if (thrdaddr != nullptr) *thrdaddr = thread->m_id;
  // The caller must close this handle. Closing it early does not stop the thread, which holds its
  // own reference.
  return reinterpret_cast<uintptr_t>(h);
}

// Returns the count before the call: 1 means the thread was held and may now run, 0 that there was
// nothing to resume.
DWORD ResumeThread(HANDLE hThread) {
  auto t = ObjectOrFail<ThreadObject>(hThread);
  if (!t) return static_cast<DWORD>(-1);
  std::lock_guard<std::mutex> g(t->m_lock);
  DWORD previous = t->m_suspendCount;
  if (previous > 0 && --t->m_suspendCount == 0) t->m_resumed.notify_all();
  return previous;
}

BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
  auto t = ObjectOrFail<ThreadObject>(hThread);
  if (!t) return FALSE;
  const bool valid = nPriority == THREAD_PRIORITY_IDLE || nPriority == THREAD_PRIORITY_TIME_CRITICAL ||
                     (nPriority >= THREAD_PRIORITY_LOWEST && nPriority <= THREAD_PRIORITY_HIGHEST);
  if (!valid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(t->m_lock);
  t->m_priority = nPriority;
  return TRUE;
}

int GetThreadPriority(HANDLE hThread) {
  auto t = ObjectOrFail<ThreadObject>(hThread);
  if (!t) return THREAD_PRIORITY_ERROR_RETURN;
  std::lock_guard<std::mutex> g(t->m_lock);
  return t->m_priority;
}

// Reports STILL_ACTIVE until ThreadEndSignal has run, which is after the thread routine has
// returned and its thread-local objects are gone.
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  auto t = ObjectOrFail<ThreadObject>(hThread);
  if (!t) return FALSE;
  if (lpExitCode == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(t->m_lock);
  *lpExitCode = t->m_ended ? t->m_exitCode : static_cast<DWORD>(STILL_ACTIVE);
  return TRUE;
}

DWORD GetThreadId(HANDLE Thread) {
  auto t = ObjectOrFail<ThreadObject>(Thread);
  return t ? t->m_id : 0;
}

DWORD GetCurrentThreadId() {
  if (t_threadId == 0) t_threadId = AllocateThreadId();
  return t_threadId;
}

HANDLE GetCurrentThread() { return kCurrentThreadPseudoHandle; }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

void Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == 0) {
    sched_yield();
    return;
  }
  if (dwMilliseconds == INFINITE) {
    // INFINITE must not be taken as a number of milliseconds, which would end after about 49.7
    // days.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}

// Returns 0, the Win32 result for a full sleep, since no completion routine can cut it short.
DWORD SleepEx(DWORD dwMilliseconds, BOOL) {
  Sleep(dwMilliseconds);
  return 0;
}

void GetNativeSystemInfo(LPSYSTEM_INFO info) {
  if (info == nullptr) return;
  *info = SYSTEM_INFO{};
#if defined(__x86_64__)
  info->u.s.wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
  info->dwProcessorType = 8664;  // PROCESSOR_AMD_X8664
#elif defined(__aarch64__)
  info->u.s.wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM64;
#else
  info->u.s.wProcessorArchitecture = PROCESSOR_ARCHITECTURE_UNKNOWN;
#endif
  long page = sysconf(_SC_PAGESIZE);
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  info->dwPageSize = static_cast<DWORD>(page > 0 ? page : 4096);
  info->dwNumberOfProcessors = static_cast<DWORD>(cpus > 0 ? cpus : 1);
  // One bit per processor, so 8 processors give 0xFF. From 64 on the mask is written out, because
  // shifting a 64-bit value by 64 is undefined.
  info->dwActiveProcessorMask =
      info->dwNumberOfProcessors >= 64 ? ~DWORD_PTR{0} : (DWORD_PTR{1} << info->dwNumberOfProcessors) - 1;
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(0x7FFFFFFEFFFFull);
  // 64 KB as on Windows, or the page size where pages are larger than that.
  info->dwAllocationGranularity = std::max<DWORD>(65536, info->dwPageSize);
  info->wProcessorLevel = 6;
}

void GetSystemInfo(LPSYSTEM_INFO lpSystemInfo) { GetNativeSystemInfo(lpSystemInfo); }

namespace tw::platform {

namespace {
std::atomic<int> g_failThreadStarts{0};

void* RunFunction(void* p) {
  // Takes ownership before the call, so the function object and its captures are destroyed on this
  // thread after it has run.
  std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(p));
  (*run)();
  return nullptr;
}
}  // namespace

DWORD CreateNativeThread(pthread_t* thread, const pthread_attr_t* attr, void* (*run)(void*), void* arg) {
  // A failed exchange reloads n, so concurrent starts use up the count exactly: with 2 set and
  // three threads starting at once, two fail and one goes on to pthread_create.
  for (int n = g_failThreadStarts.load(); n > 0;)
    if (g_failThreadStarts.compare_exchange_weak(n, n - 1)) return ERROR_NOT_ENOUGH_MEMORY;
  int rc = pthread_create(thread, attr, run, arg);
  if (rc == 0) return 0;
  // pthread_create returns its error code rather than setting errno, so rc itself is translated.
  return rc == EAGAIN || rc == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : Win32ErrorFromErrno(rc);
}

DWORD StartDetachedThread(std::function<void()> run) {
  auto* fn = new (std::nothrow) std::function<void()>(std::move(run));
  if (fn == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  DWORD rc = CreateNativeThread(&tid, &attr, RunFunction, fn);
  pthread_attr_destroy(&attr);
  // RunFunction never ran, so the function object is still owned here.
  if (rc != 0) delete fn;
  return rc;
}

// Replaces the remaining count rather than adding to it; 0 turns the failures off. It affects both
// _beginthreadex and StartDetachedThread.
void FailThreadStartsForTesting(int count) { g_failThreadStarts.store(count); }

}  // namespace tw::platform
