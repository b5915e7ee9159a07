// The component core on a component with no sockets: starts and stops from several threads, a stop
// from inside the start, the component's own threads, settings outside SS_STOPPED and Wait.
#include "frame/Component.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using namespace tw;

class ITestComponent {
 public:
  virtual BOOL Stop() = 0;
  virtual BOOL Wait(DWORD dwMilliseconds = INFINITE) = 0;
  virtual BOOL HasStarted() = 0;
  virtual EnServiceState GetState() = 0;
  virtual EnSocketError GetLastError() = 0;
  virtual LPCSTR GetLastErrorDesc() = 0;
  virtual ~ITestComponent() = default;
};

// Start runs one step (the test's), then a step that needs the component still starting.
class CFakeComponent : public CComponentT<ITestComponent> {
 public:
  explicit CFakeComponent(BOOL bStopFromOwnThread) : CComponentT<ITestComponent>("CFake", bStopFromOwnThread) {}
  ~CFakeComponent() override { StopAndWait(); }

  BOOL Start() {
    if (!CheckStarting()) return FALSE;
    BOOL bOk = step ? step() : TRUE;
    if (bOk && StillStarting()) ++afterStep;
    return EndStart(bOk && StillStarting());
  }
  using CComponentT<ITestComponent>::WaitForStartSteps;
  void SetValue(DWORD v) { SetIfStopped(m_dwValue, v); }
  DWORD GetValue() const { return m_dwValue; }
  // Runs the function on a thread of the component and waits for it.
  void RunOnOwnThread(std::function<void()> fn) {
    CComponentThread thread;
    ASSERT_TRUE(thread.Start(m_core, std::move(fn)));
    ASSERT_TRUE(thread.Join());
  }

  std::function<BOOL()> step;
  std::atomic<int> afterStep{0};
  std::atomic<int> stops{0};

 protected:
  void StopComponent() override {
    ++stops;
    SetStopped();
  }

 private:
  DWORD m_dwValue = 1;
};

// A one-way gate between two threads.
class CGate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bOpen = true;
    m_cv.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return m_bOpen; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_bOpen = false;
};

// A stop on another thread while the start runs its steps waits for them, whether the start
// succeeds (then the stop stops it) or fails (then the stop finds it stopped).
TEST(ComponentCore, StopOnAnotherThreadWaitsForTheStartSteps) {
  for (BOOL bStepOk : {TRUE, FALSE}) {
    SCOPED_TRACE(bStepOk ? "start succeeds" : "start fails");
    CFakeComponent component(FALSE);
    CGate inStep, release;
    component.step = [&] {
      inStep.Open();
      release.Pass();
      if (!bStepOk) ::SetLastError(ERROR_ACCESS_DENIED);
      return bStepOk;
    };
    std::atomic<int> stopResult{-1};
    std::thread starter([&] { EXPECT_EQ(component.Start(), bStepOk); });
    inStep.Pass();
    std::thread stopper([&] { stopResult = component.Stop(); });
    // The stop may not tear the component down under the start's feet.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(stopResult.load(), -1);
    EXPECT_EQ(component.stops.load(), 0);
    release.Open();
    starter.join();
    stopper.join();
    EXPECT_EQ(stopResult.load(), bStepOk);
    EXPECT_EQ(component.stops.load(), 1);
    EXPECT_EQ(component.GetState(), SS_STOPPED);
    EXPECT_TRUE(component.Wait(0));
  }
}

// A call that waits for the start's steps (an agent's Connect) returns on another thread only once
// the start is over, and sees the state it left; on the starting thread itself it returns at once.
TEST(ComponentCore, WaitForStartStepsReturnsOnceTheStartIsOver) {
  for (BOOL bStepOk : {TRUE, FALSE}) {
    SCOPED_TRACE(bStepOk ? "start succeeds" : "start fails");
    CFakeComponent component(FALSE);
    CGate inStep, release;
    component.step = [&] {
      component.WaitForStartSteps();  // the starting thread does not wait for itself
      inStep.Open();
      release.Pass();
      return bStepOk;
    };
    std::atomic<int> seen{-1};
    std::thread starter([&] { EXPECT_EQ(component.Start(), bStepOk); });
    inStep.Pass();
    std::thread waiter([&] {
      component.WaitForStartSteps();
      seen = component.GetState();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(seen.load(), -1);
    release.Open();
    starter.join();
    waiter.join();
    EXPECT_EQ(seen.load(), bStepOk ? SS_STARTED : SS_STOPPED);
    component.WaitForStartSteps();  // nothing starting: at once
  }
}

// A stop asked for from inside the start (a listener event on the starting thread) is carried
// out by the start, which then fails with ERROR_CANCELLED and runs no further step.
TEST(ComponentCore, StopFromInsideTheStartIsRunByTheStart) {
  CFakeComponent component(FALSE);
  component.step = [&] {
    EXPECT_TRUE(component.Stop());
    EXPECT_EQ(component.GetState(), SS_STOPPING);
    EXPECT_EQ(component.stops.load(), 0);
    // A second one finds the stop already under way.
    EXPECT_FALSE(component.Stop());
    return TRUE;
  };
  EXPECT_FALSE(component.Start());
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_CANCELLED));
  EXPECT_EQ(component.afterStep.load(), 0);
  EXPECT_EQ(component.stops.load(), 1);
  EXPECT_EQ(component.GetState(), SS_STOPPED);
  component.step = nullptr;
  EXPECT_TRUE(component.Start());
  EXPECT_EQ(component.GetState(), SS_STARTED);
}

// From its own threads a component never starts, and stops only when it can stop there.
TEST(ComponentCore, OwnThreadsNeverStartAndStopOnlyWhereAllowed) {
  for (BOOL bStopFromOwnThread : {FALSE, TRUE}) {
    SCOPED_TRACE(bStopFromOwnThread ? "may stop from own thread" : "may not");
    CFakeComponent component(bStopFromOwnThread);
    ASSERT_TRUE(component.Start());
    BOOL bStopped = -1;
    DWORD dwError = 0;
    component.RunOnOwnThread([&] {
      bStopped = component.Stop();
      dwError = ::GetLastError();
    });
    EXPECT_EQ(bStopped, bStopFromOwnThread);
    if (!bStopFromOwnThread) {
      EXPECT_EQ(dwError, static_cast<DWORD>(ERROR_INVALID_STATE));
      EXPECT_EQ(component.GetState(), SS_STARTED);
      EXPECT_TRUE(component.Stop());
    }
    ASSERT_EQ(component.GetState(), SS_STOPPED);
    BOOL bStarted = -1;
    component.RunOnOwnThread([&] {
      bStarted = component.Start();
      dwError = ::GetLastError();
    });
    EXPECT_FALSE(bStarted);
    EXPECT_EQ(dwError, static_cast<DWORD>(ERROR_INVALID_STATE));
    EXPECT_EQ(component.GetLastError(), SEC_ILLEGAL_STATE);
    EXPECT_EQ(component.GetState(), SS_STOPPED);
  }
}

// Outside SS_STOPPED a setter changes nothing; builds with debug checks trace the setter's name.
TEST(ComponentCore, SettersChangeNothingOutsideStoppedAndTraceTheirName) {
  CFakeComponent component(FALSE);
  component.SetValue(2);
  ASSERT_TRUE(component.Start());
  testing::internal::CaptureStderr();
  component.SetValue(3);
  std::string trace = testing::internal::GetCapturedStderr();
  EXPECT_EQ(component.GetValue(), 2u);
#if defined(TW_DEBUG_CHECKS)
  EXPECT_NE(trace.find("CFake::SetValue"), std::string::npos) << trace;
#endif
  ASSERT_TRUE(component.Stop());
  component.SetValue(4);
  EXPECT_EQ(component.GetValue(), 4u);
}

TEST(ComponentCore, WaitReturnsOnceStopped) {
  CFakeComponent component(FALSE);
  EXPECT_TRUE(component.Wait(0));
  ASSERT_TRUE(component.Start());
  EXPECT_FALSE(component.Wait(10));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(WAIT_TIMEOUT));
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    component.Stop();
  });
  EXPECT_TRUE(component.Wait(INFINITE));
  stopper.join();
  EXPECT_FALSE(component.Stop());
  EXPECT_EQ(component.GetLastError(), SEC_ILLEGAL_STATE);
}

#if defined(TW_DEBUG_CHECKS)
// Deleting a component on one of its own threads would pull the object from under that thread.
TEST(ComponentCoreDeathTest, DestroyFromOwnThreadNamesTheMisuse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto* pComponent = new CFakeComponent(TRUE);
        pComponent->Start();
        pComponent->RunOnOwnThread([&] { delete pComponent; });
      },
      "destroyed from inside one of its own events");
}
#endif

}  // namespace
