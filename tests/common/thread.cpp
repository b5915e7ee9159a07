/*
 * Starts a thread on a member function of a local object and checks what the wrapper reports while
 * it runs, after it ends and after a join. An event holds the worker until the test has made its
 * checks on a running thread. Owner and argument live on the test's stack, so each test must see
 * the work finish before returning.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/Event.h"
#include "common/Thread.h"
#include "platform/LastError.h"

using namespace tw;

namespace {

using namespace std::chrono_literals;

struct Owner {
  CEventObj go{TRUE, FALSE};
  std::atomic<int> runs{0};
  std::atomic<int> done{0};
  // The argument is read only after the wait and copied before done rises, so it must stay alive
  // until then.
  UINT Work(int* p) {
    runs++;
    go.Wait(5000);
    UINT result = static_cast<UINT>(*p);
    done++;  // nothing of the owner is touched after this
    return result;
  }
  UINT Quick(void*) { return 0; }
};

TEST(CThreadWrapper, RunsTheMemberFunctionAndReportsItsResult) {
  Owner owner;
  CThread<Owner, int> thread;
  int arg = 42;
  EXPECT_FALSE(thread.IsValid());
  ASSERT_TRUE(thread.Start(&owner, &Owner::Work, &arg));
  EXPECT_TRUE(thread.IsRunning());

  SetLastError(0);
  EXPECT_FALSE(thread.Start(&owner, &Owner::Work, &arg)) << "already running";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_STATE));

  owner.go.Set();
  // Polls for about a second instead of joining, because a join would drop the handle that
  // GetExitCode needs.
  for (int i = 0; i < 500 && thread.IsRunning(); i++) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_TRUE(thread.IsValid()) << "ended, handle still held";
  DWORD code = 0;
  ASSERT_TRUE(thread.GetExitCode(&code));
  EXPECT_EQ(code, 42u);

  // Starting again after the first thread ended (without a join) releases the old handle.
  arg = 7;
  // The event is still set from the first run, so this one does not block.
  ASSERT_TRUE(thread.Start(&owner, &Owner::Work, &arg, THREAD_PRIORITY_BELOW_NORMAL));
  EXPECT_TRUE(thread.Join(TRUE, INFINITE));
  EXPECT_FALSE(thread.IsValid());
  EXPECT_EQ(owner.runs.load(), 2);
}

TEST(CThreadWrapper, JoinTimeOutReleasesTheHandle) {
  Owner owner;
  CThread<Owner, int> thread;
  int arg = 1;
  ASSERT_TRUE(thread.Start(&owner, &Owner::Work, &arg));
  SetLastError(0);
  // The event is unset, so the worker outlasts the 20 ms.
  EXPECT_FALSE(thread.Join(TRUE, 20));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
  EXPECT_FALSE(thread.IsValid()) << "the object no longer refers to the thread";
  owner.go.Set();
  // The thread runs on by itself; give it time to finish before the owner goes away.
  for (int i = 0; i < 2500 && owner.done.load() == 0; i++) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(owner.done.load(), 1);

  CThread<Owner> plain;
  ASSERT_TRUE(plain.Start(&owner, &Owner::Quick));
  EXPECT_TRUE(plain.Join(FALSE, 2000));
}

}  // namespace
