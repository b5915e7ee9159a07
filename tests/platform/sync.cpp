// Critical sections, SRW locks and condition variables.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/Platform.h"

namespace {

using Ms = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// The hold count climbs to 3 with the two enters and the try, and the first two leaves bring it
// back to 1. The tries that must fail run on another thread, because on the owner's thread they
// would succeed.
TEST(CriticalSections, RecursiveForTheOwnerAndExclusiveForOthers) {
  CRITICAL_SECTION cs;
  ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&cs, 0));
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));  // the owner may always enter again
  std::thread([&] { EXPECT_FALSE(TryEnterCriticalSection(&cs)); }).join();
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  // Still held once: another thread must wait until the last leave.
  std::atomic<bool> entered{false};
  std::thread other([&] {
    EnterCriticalSection(&cs);
    entered = true;
    LeaveCriticalSection(&cs);
  });
  // The pause gives the other thread time to reach its enter. If one remaining hold did not keep
  // it out, entered would be set by now.
  std::this_thread::sleep_for(Ms(40));
  EXPECT_FALSE(entered.load());
  LeaveCriticalSection(&cs);
  other.join();
  EXPECT_TRUE(entered.load());
  // The first thread can take the section again once the other has left. The try is paired with a
  // leave so that nobody owns the section when it is deleted.
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  LeaveCriticalSection(&cs);
  DeleteCriticalSection(&cs);
}

TEST(CriticalSections, ProtectsACounterUnderContention) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  // A plain long on purpose: the section alone has to prevent lost updates, which would leave the
  // sum below 4 * 20000 = 80000.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        EnterCriticalSection(&cs);
        ++counter;
        LeaveCriticalSection(&cs);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
  DeleteCriticalSection(&cs);
}

// The main thread takes two shared holds, so the waiting writer gets in only after two releases.
TEST(SrwLocks, SharedHoldersTogetherExclusiveAlone) {
  SRWLOCK lock = SRWLOCK_INIT;
  AcquireSRWLockShared(&lock);
  EXPECT_TRUE(TryAcquireSRWLockShared(&lock));  // a second shared hold is granted at once
  // The try fails even though the same thread holds the lock: an SRW lock does not turn a shared
  // hold into an exclusive one.
  EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock));
  std::atomic<bool> writer{false};
  std::thread w([&] {
    AcquireSRWLockExclusive(&lock);
    writer = true;
    ReleaseSRWLockExclusive(&lock);
  });
  std::this_thread::sleep_for(Ms(40));
  EXPECT_FALSE(writer.load());
  ReleaseSRWLockShared(&lock);
  std::this_thread::sleep_for(Ms(20));
  EXPECT_FALSE(writer.load());  // one shared hold is left
  ReleaseSRWLockShared(&lock);
  w.join();
  EXPECT_TRUE(writer.load());
  // The writer has released by now, so the lock is free. The exclusive hold then refuses a shared
  // try by its own thread and an exclusive one by another, since SRW locks are not recursive.
  ASSERT_TRUE(TryAcquireSRWLockExclusive(&lock));
  EXPECT_FALSE(TryAcquireSRWLockShared(&lock));
  std::thread([&] { EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock)); }).join();
  ReleaseSRWLockExclusive(&lock);
}

TEST(SrwLocks, WaitingWriterGoesBeforeNewReaders) {
  SRWLOCK lock;
  InitializeSRWLock(&lock);
  AcquireSRWLockShared(&lock);
  // Each thread takes its number from this counter while it holds the lock, so the numbers show
  // the order in which the lock was granted.
  std::atomic<int> order{0};
  std::atomic<int> writerAt{0}, readerAt{0};
  std::thread w([&] {
    AcquireSRWLockExclusive(&lock);
    writerAt = ++order;
    ReleaseSRWLockExclusive(&lock);
  });
  // Once the writer waits, even a try for a shared hold fails.
  while (TryAcquireSRWLockShared(&lock)) {
    // A granted try adds a second shared hold. It has to be given back, or the single release
    // further down would not let the writer in.
    ReleaseSRWLockShared(&lock);
    std::this_thread::sleep_for(Ms(1));
  }
  std::thread r([&] {
    AcquireSRWLockShared(&lock);
    readerAt = ++order;
    ReleaseSRWLockShared(&lock);
  });
  std::this_thread::sleep_for(Ms(40));
  // Both threads are still waiting: the writer for the main thread's shared hold, and the reader
  // behind the writer although the lock is only held shared.
  EXPECT_EQ(order.load(), 0);
  ReleaseSRWLockShared(&lock);
  w.join();
  r.join();
  EXPECT_EQ(writerAt.load(), 1);
  EXPECT_EQ(readerAt.load(), 2);
}

TEST(SrwLocks, ReadersAndWritersKeepDataConsistent) {
  SRWLOCK lock = SRWLOCK_INIT;
  // Writers change both values under one exclusive hold, so a and b are equal whenever the lock is
  // free. A reader that sees them differ has overlapped a writer.
  long a = 0, b = 0;
  // Atomic because several readers may set it at once under their shared holds.
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        AcquireSRWLockExclusive(&lock);
        ++a;
        ++b;
        ReleaseSRWLockExclusive(&lock);
      }
    });
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        AcquireSRWLockShared(&lock);
        if (a != b) torn = true;
        ReleaseSRWLockShared(&lock);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(a, 20000);
}

TEST(ConditionVariables, TimeOutGivesFalseWithErrorTimeoutAndTheLockHeldAgain) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
  EnterCriticalSection(&cs);
  // Clearing the last error first means that ERROR_TIMEOUT can only come from the sleep.
  SetLastError(0);
  auto start = SteadyClock::now();
  EXPECT_FALSE(SleepConditionVariableCS(&cv, &cs, 30));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
  // duration_cast cuts off fractions, so a wait measured as 29.8 ms counts as 29 and still passes.
  EXPECT_GE(std::chrono::duration_cast<Ms>(SteadyClock::now() - start).count(), 29);
  // Asking from another thread shows that the sleep took the section back; a try by the owner
  // would succeed in any case.
  std::thread([&] { EXPECT_FALSE(TryEnterCriticalSection(&cs)); }).join();
  LeaveCriticalSection(&cs);
  DeleteCriticalSection(&cs);

  SRWLOCK lock = SRWLOCK_INIT;
  // Mode 0 stands for an exclusive hold. The mode given to the sleep must match the way the lock
  // was acquired, because the sleep releases and retakes it that way.
  for (ULONG mode : {0u, static_cast<ULONG>(CONDITION_VARIABLE_LOCKMODE_SHARED)}) {
    mode ? AcquireSRWLockShared(&lock) : AcquireSRWLockExclusive(&lock);
    SetLastError(0);
    EXPECT_FALSE(SleepConditionVariableSRW(&cv, &lock, 10, mode));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock)) << mode;
    mode ? ReleaseSRWLockShared(&lock) : ReleaseSRWLockExclusive(&lock);
  }
}

TEST(ConditionVariables, WakeReachesAWaiterThatChecksItsPredicate) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  CONDITION_VARIABLE cv;
  InitializeConditionVariable(&cv);
  // Both counts are read and changed inside the section only, until the consumers have been
  // joined.
  int items = 0, consumed = 0;
  std::vector<std::thread> consumers;
  for (int t = 0; t < 3; ++t)
    consumers.emplace_back([&] {
      for (;;) {
        EnterCriticalSection(&cs);
        while (items == 0 && consumed < 300) SleepConditionVariableCS(&cv, &cs, INFINITE);
        // The wait ends with an item to take or with all 300 consumed. The finish is tested first,
        // so that a thread woken for it does not take items below zero.
        if (consumed >= 300) {
          LeaveCriticalSection(&cs);
          return;
        }
        --items;
        // The other consumers may be asleep with no more items to come, so whoever takes the last
        // one must wake them all or the joins would hang.
        if (++consumed == 300) WakeAllConditionVariable(&cv);
        LeaveCriticalSection(&cs);
      }
    });
  for (int i = 0; i < 300; ++i) {
    EnterCriticalSection(&cs);
    ++items;
    LeaveCriticalSection(&cs);
    // Waking after the leave loses nothing: a consumer either sees the new count before it sleeps
    // or is already asleep and can be woken.
    WakeConditionVariable(&cv);
  }
  for (auto& t : consumers) t.join();
  EXPECT_EQ(consumed, 300);
  DeleteCriticalSection(&cs);
}

}  // namespace

namespace {

// A section entered twice is left entirely for the sleep (another thread gets in and wakes the
// sleeper) and held twice again afterwards.
TEST(ConditionVariables, SleepReleasesARecursivelyEnteredSectionAndRestoresTheDepth) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
  bool ready = false;
  EnterCriticalSection(&cs);
  // Both enters come before the thread starts, so ready can only be set during the sleep, and only
  // if the sleep gives up both holds.
  EnterCriticalSection(&cs);
  std::thread other([&] {
    EnterCriticalSection(&cs);  // possible only while the owner sleeps
    ready = true;
    LeaveCriticalSection(&cs);
    WakeConditionVariable(&cv);
  });
  while (!ready) ASSERT_TRUE(SleepConditionVariableCS(&cv, &cs, 10000) || ready);
  other.join();
  LeaveCriticalSection(&cs);
  // Still held once: another thread cannot enter.
  std::thread([&] { EXPECT_FALSE(TryEnterCriticalSection(&cs)); }).join();
  LeaveCriticalSection(&cs);
  // The second leave frees the section. The thread that enters must also leave it, as ownership
  // belongs to the thread.
  std::thread([&] {
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    LeaveCriticalSection(&cs);
  }).join();
  DeleteCriticalSection(&cs);
}

}  // namespace
