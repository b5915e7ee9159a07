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
        if (WaitForSingleObject(e, 5000) == WAIT_OBJECT_0) released.fetch_add(1);
      });
    std::this_thread::sleep_for(Ms(50));
    SetEvent(e);
    std::this_thread::sleep_for(Ms(200));
    EXPECT_EQ(released.load(), manual ? kWaiters : 1) << "manual=" << manual;
    // Release the rest so the threads end.
    for (int i = released.load(); i < kWaiters; ++i) {
      SetEvent(e);
      std::this_thread::sleep_for(Ms(20));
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
