// Threads created with _beginthreadex: handles, exit codes, suspended starts, ids and priorities.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "platform/Platform.h"

namespace {

using Ms = std::chrono::milliseconds;

// Shared by a test and its thread, so it must outlive the thread: the destructor closes the event
// the thread waits on. The event is manual-reset, so a SetEvent that comes before the wait is not
// lost.
struct Gate {
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> ran{0};
  std::atomic<DWORD> id{0};
  ~Gate() { CloseHandle(go); }
};

// Stores the id and counts the run before it blocks, so a test can tell "never started" (ran is 0)
// from "started and held at the gate".
unsigned WaitForGateThenReturn42(void* p) {
  auto* gate = static_cast<Gate*>(p);
  gate->id = GetCurrentThreadId();
  gate->ran.fetch_add(1);
  WaitForSingleObject(gate->go, INFINITE);
  return 42;
}

TEST(Threads, ExitCodeIsStillActiveWhileRunningThenTheResult) {
  Gate gate;
  unsigned id = 0;
  auto h = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, WaitForGateThenReturn42, &gate, 0, &id));
  ASSERT_NE(h, nullptr);
  EXPECT_NE(id, 0u);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(h, &code));
  // The gate is still closed, so the thread cannot have returned, whether or not it has been
  // scheduled yet.
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(WaitForSingleObject(h, 30), static_cast<DWORD>(WAIT_TIMEOUT));
  SetEvent(gate.go);
  ASSERT_EQ(WaitForSingleObject(h, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  ASSERT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 42u);
  // The handle stays signalled, and the thread knew the id handed out at creation.
  EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  // Reading the id only after the wait guarantees that the thread has stored it.
  EXPECT_EQ(gate.id.load(), id);
  EXPECT_EQ(GetThreadId(h), id);
  EXPECT_TRUE(CloseHandle(h));
}

TEST(Threads, SuspendedThreadStartsOnlyWhenResumed) {
  Gate gate;
  // With the gate already open, only the suspension can keep ran at 0, and once resumed the thread
  // finishes without further help.
  SetEvent(gate.go);
  auto h = reinterpret_cast<HANDLE>(
      _beginthreadex(nullptr, 64 * 1024, WaitForGateThenReturn42, &gate, CREATE_SUSPENDED, nullptr));
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(SetThreadPriority(h, THREAD_PRIORITY_BELOW_NORMAL));
  EXPECT_EQ(GetThreadPriority(h), THREAD_PRIORITY_BELOW_NORMAL);
  // Gives a thread that wrongly ignored CREATE_SUSPENDED time to show itself in ran.
  std::this_thread::sleep_for(Ms(50));
  EXPECT_EQ(gate.ran.load(), 0);
  // ResumeThread returns the suspend count from before the call: 1 here means this call set the
  // thread running.
  EXPECT_EQ(ResumeThread(h), 1u);
  ASSERT_EQ(WaitForSingleObject(h, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(gate.ran.load(), 1);
  EXPECT_EQ(ResumeThread(h), 0u);  // not suspended any more
  CloseHandle(h);
}

// The number travels in the pointer value itself, so nothing has to stay alive for the thread.
unsigned ReturnArg(void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

TEST(Threads, WaitAllForManyThreadHandles) {
  // The most handles one WaitForMultipleObjects call accepts, so this tests the upper limit.
  constexpr int kThreads = MAXIMUM_WAIT_OBJECTS;
  HANDLE handles[kThreads];
  for (int i = 0; i < kThreads; ++i) {
    // The offset of 100 gives each thread a distinct non-zero exit code, which cannot be mistaken
    // for the initial 0 of code below.
    handles[i] = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, ReturnArg, reinterpret_cast<void*>(static_cast<uintptr_t>(i + 100)), 0, nullptr));
    ASSERT_NE(handles[i], nullptr);
  }
  ASSERT_EQ(WaitForMultipleObjects(kThreads, handles, TRUE, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  for (int i = 0; i < kThreads; ++i) {
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(handles[i], &code));
    EXPECT_EQ(code, static_cast<DWORD>(i + 100));
    CloseHandle(handles[i]);
  }
}

TEST(Threads, CurrentThreadIdIsNonZeroStableAndDistinct) {
  DWORD mine = GetCurrentThreadId();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(GetCurrentThreadId(), mine);
  std::set<DWORD> ids{mine};
  for (int i = 0; i < 8; ++i) {
    DWORD other = 0;
    // The join makes it safe to read other. Each thread ends before the next starts, so the set
    // also catches an id reused at once.
    std::thread([&] { other = GetCurrentThreadId(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_TRUE(ids.insert(other).second);
  }
}

TEST(Threads, PriorityOfTheCurrentThreadThroughThePseudoHandle) {
  // Runs in a thread of its own so that the raised priority does not stay with the test runner's
  // thread.
  std::thread([] {
    HANDLE self = GetCurrentThread();
    EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_NORMAL);
    EXPECT_TRUE(SetThreadPriority(self, THREAD_PRIORITY_HIGHEST));
    EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_HIGHEST);
    EXPECT_FALSE(SetThreadPriority(self, 7));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(CloseHandle(self));  // closing the pseudo handle does nothing
    DWORD code = 0;
    // The pseudo handle must still work after the close above.
    EXPECT_TRUE(GetExitCodeThread(self, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  }).join();
}

TEST(Threads, SystemInfoReportsProcessorsAndPages) {
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
  EXPECT_GE(info.dwNumberOfProcessors, 1u);
  EXPECT_GE(info.dwPageSize, 4096u);
  // Clearing the lowest set bit leaves zero only for a power of two: 4096 & 4095 is 0, but 6144 &
  // 6143 is 4096.
  EXPECT_EQ(info.dwPageSize & (info.dwPageSize - 1), 0u);
  EXPECT_EQ(info.dwAllocationGranularity % info.dwPageSize, 0u);
}

}  // namespace

namespace {

// A thread-local object whose destructor takes a while and leaves a mark.
std::atomic<bool> g_threadLocalDestroyed{false};
struct SlowToDestroy {
  int touched = 0;
  ~SlowToDestroy() {
    // The delay widens the gap between the thread function's return and the flag, so a handle
    // signalled too early would be caught with the flag still false.
    std::this_thread::sleep_for(Ms(100));
    g_threadLocalDestroyed = true;
  }
};
thread_local SlowToDestroy t_slow;

unsigned TouchThreadLocal(void*) {
  // Using the object is what ties its construction and destruction to this thread; an untouched
  // one might never be created.
  t_slow.touched = 1;
  return 7;
}

// Code that waits for a thread and then tears down what its thread-local objects refer to
// relies on the handle being signalled only after those objects are gone.
TEST(Threads, HandleIsSignalledAfterTheThreadLocalObjectsAreDestroyed) {
  auto h = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, TouchThreadLocal, nullptr, 0, nullptr));
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(WaitForSingleObject(h, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_TRUE(g_threadLocalDestroyed.load());
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(h, &code));
  // The result must survive the destructors that run after the function returned.
  EXPECT_EQ(code, 7u);
  CloseHandle(h);
}

}  // namespace
