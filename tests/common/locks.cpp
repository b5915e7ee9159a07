/*
 * Checks exclusion, recursion and wake-up order of the spin lock, critical section, condition
 * variable and reader/writer locks with real threads. Threads report through atomics that they are
 * inside a lock, and some then spin on a flag until the test lets them go. States that must come
 * about are polled with Eventually. That a thread stays blocked is mostly checked after a short
 * sleep, so a slow machine cannot make a correct lock fail there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/CriticalSection.h"
#include "common/RWLock.h"
#include "platform/Kernel.h"
#include "platform/LastError.h"

using namespace tw;

namespace {

using namespace std::chrono_literals;

// Waits up to two seconds for a condition that another thread makes true.
template <class F>
bool Eventually(F f) {
  // Each sleep lasts at least 1 ms, so 2000 rounds give the condition two seconds or more; a true
  // result returns at once.
  for (int i = 0; i < 2000; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return f();
}

TEST(CSpinLock, SecondLockerWaitsForTheUnlock) {
  CSpinLock lock;
  lock.Lock();
  std::atomic<bool> got{false};
  std::thread t([&] {
    CSpinLockGuard g(lock);
    got = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(got.load());
  // This thread is the holder and is still refused: the spin lock is not recursive.
  EXPECT_FALSE(lock.TryLock());
  lock.Unlock();
  t.join();
  EXPECT_TRUE(got.load());
  EXPECT_TRUE(lock.TryLock());
  lock.Unlock();
}

TEST(CSpinLock, GuardedCounterStaysExact) {
  CSpinLock lock;
  // A plain long, so the lock alone keeps the increments apart. A lost update would leave less
  // than 4 x 20000 = 80000.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; i++) {
        CSpinLockGuard g(lock);
        counter++;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 80000);
}

TEST(CCriticalSectionObj, TryGuardReleasesOnlyWhatItTook) {
  CCriticalSectionObj cs;
  std::atomic<int> stage{0};
  // The lock has to be held by another thread: a critical section is recursive, so a try from its
  // own holder would succeed.
  std::thread owner([&] {
    cs.Lock();
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
    cs.Unlock();
  });
  while (stage.load() != 1) std::this_thread::yield();
  {
    // This guard's destructor runs while the owner thread still holds the lock, so it must not
    // unlock after a failed try.
    CCriSecTryLock guard(cs);
    EXPECT_FALSE(guard.IsLocked());
  }
  stage = 2;
  owner.join();
  {
    CCriSecTryLock guard(cs);
    EXPECT_TRUE(guard.IsLocked());
    CCriSecLock again(cs);  // recursive for the owner
  }
  EXPECT_TRUE(cs.TryLock());
  cs.Unlock();
}

TEST(CCriticalSectionObj, GuardOverARawCriticalSection) {
  CRITICAL_SECTION raw;
  InitializeCriticalSectionAndSpinCount(&raw, 0);
  std::atomic<bool> got{false};
  {
    CScopedLockT<CRITICAL_SECTION> guard(raw);
    // Tried on a second thread because the owning thread would be let in again.
    std::thread t([&] { got = TryEnterCriticalSection(&raw) != FALSE; });
    t.join();
    EXPECT_FALSE(got.load());
  }
  std::thread t([&] {
    got = TryEnterCriticalSection(&raw) != FALSE;
    if (got) LeaveCriticalSection(&raw);
  });
  t.join();
  EXPECT_TRUE(got.load());
  DeleteCriticalSection(&raw);
}

TEST(CConditionVariableObj, TimedWaitReturnsWithTheLockHeld) {
  CCriticalSectionObj cs;
  CConditionVariableObj cv;
  CCriSecLock guard(cs);
  auto t0 = std::chrono::steady_clock::now();
  // Cleared first, so that the ERROR_TIMEOUT read below must come from the wait.
  SetLastError(0);
  EXPECT_FALSE(cv.Wait(cs, 10));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
  // One millisecond less than the timeout leaves room for rounding between the two clocks.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 9ms);
  std::atomic<bool> other{false};
  std::thread t([&] { other = cs.TryLock() != FALSE; });
  t.join();
  EXPECT_FALSE(other.load()) << "the critical section is held again";
}

TEST(CSrwLock, SharedHoldersExcludeAWriter) {
  CSrwLock lock;
  std::atomic<int> readers{0};
  std::atomic<bool> release{false}, writerIn{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; i++)
    threads.emplace_back([&] {
      CReadLock g(lock);
      // Counted before the spin and held until release, so a count of 3 means three holders at the
      // same moment.
      readers++;
      while (!release.load()) std::this_thread::yield();
    });
  ASSERT_TRUE(Eventually([&] { return readers.load() == 3; })) << "shared holders at once";
  std::thread writer([&] {
    CWriteLock g(lock);
    writerIn = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(writerIn.load());
  release = true;
  for (auto& th : threads) th.join();
  writer.join();
  EXPECT_TRUE(writerIn.load());
}

TEST(CSemaphoreRWLock, WriterNestsWritesAndReadsWithoutTouchingSemaphores) {
  CSemaphoreRWLock lock;
  for (int i = 0; i < 3; i++) lock.LockWrite();
  lock.LockRead();
  lock.LockRead();
  // The count is negative under a writer and grows by nested writes alone: three writes give -3,
  // and the two reads by the same thread leave it there.
  EXPECT_EQ(lock.ActiveCount(), -3);
  EXPECT_TRUE(lock.IsOwner());
  lock.UnlockRead();
  lock.UnlockRead();
  for (int i = 0; i < 3; i++) lock.UnlockWrite();
  EXPECT_EQ(lock.ActiveCount(), 0);
  EXPECT_EQ(lock.WriterTID(), 0u);
  EXPECT_FALSE(lock.IsOwner());
}

TEST(CSemaphoreRWLock, NewReaderJoinsWhileAWriterWaitsAndTheWriterGoesNext) {
  CSemaphoreRWLock lock;
  lock.LockRead();
  lock.LockRead();  // two readers (this thread stands for both)
  std::atomic<bool> writerIn{false}, writerGo{false}, lateIn{false};
  std::thread writer([&] {
    lock.LockWrite();
    writerIn = true;
    while (!writerGo.load()) std::this_thread::yield();
    lock.UnlockWrite();
  });
  ASSERT_TRUE(Eventually([&] { return lock.WaitingWriters() == 1; }));
  std::thread third([&] {
    lock.LockRead();  // joins the readers at once although a writer waits
    // The two holds taken by the test thread plus this one.
    EXPECT_EQ(lock.ActiveCount(), 3);
    lock.UnlockRead();
  });
  // Joined before the test thread gives up its holds, so the third reader got in while the writer
  // was still waiting.
  third.join();
  lock.UnlockRead();
  lock.UnlockRead();
  ASSERT_TRUE(Eventually([&] { return writerIn.load(); })) << "the freed lock goes to the waiting writer";
  std::thread late([&] {
    lock.LockRead();
    lateIn = true;
    lock.UnlockRead();
  });
  ASSERT_TRUE(Eventually([&] { return lock.WaitingReaders() == 1; }));
  // Needs no sleep: the reader is already counted as waiting, and the writer stays inside until
  // writerGo is set.
  EXPECT_FALSE(lateIn.load());
  writerGo = true;
  writer.join();
  late.join();
  EXPECT_TRUE(lateIn.load());
  EXPECT_EQ(lock.ActiveCount(), 0);
}

TEST(CSemaphoreRWLock, FreedLockGoesToOneWriterAtATimeThenToAllReaders) {
  CSemaphoreRWLock lock;
  // Held by the test thread so that two writers and then five readers queue up behind it, and one
  // unlock decides who goes first.
  lock.LockWrite();
  std::atomic<int> writersIn{0};
  std::atomic<int> readersIn{0};
  std::atomic<bool> writersGo{false};
  std::atomic<bool> readersGo{false};
  std::vector<std::thread> writers, readers;
  for (int i = 0; i < 2; i++)
    writers.emplace_back([&] {
      lock.LockWrite();
      writersIn++;
      while (!writersGo.load()) std::this_thread::yield();
      lock.UnlockWrite();
    });
  ASSERT_TRUE(Eventually([&] { return lock.WaitingWriters() == 2; }));
  for (int i = 0; i < 5; i++)
    readers.emplace_back([&] {
      lock.LockRead();
      readersIn++;
      while (!readersGo.load()) std::this_thread::yield();
      lock.UnlockRead();
    });
  ASSERT_TRUE(Eventually([&] { return lock.WaitingReaders() == 5; }));

  lock.UnlockWrite();
  ASSERT_TRUE(Eventually([&] { return writersIn.load() == 1; }));
  // Gives a wrongly woken second writer or reader time to show up in the counters.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(writersIn.load(), 1) << "exactly one writer wakes";
  EXPECT_EQ(readersIn.load(), 0);
  writersGo = true;  // the first leaves, the second follows, then the readers all at once
  for (auto& th : writers) th.join();
  // Every reader is inside and none leaves before readersGo, so all five are counted at once.
  ASSERT_TRUE(Eventually([&] { return readersIn.load() == 5; }));
  EXPECT_EQ(lock.ActiveCount(), 5);
  EXPECT_EQ(lock.WaitingReaders(), 0);
  readersGo = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(lock.ActiveCount(), 0);
}

TEST(CPlainRWLock, ReadersShareAndAWriterExcludes) {
  CPlainRWLock lock;
  lock.LockRead();
  lock.LockRead();
  EXPECT_EQ(lock.ActiveCount(), 2);
  std::atomic<bool> writerIn{false};
  std::thread writer([&] {
    lock.LockWrite();
    writerIn = true;
    // The same Unlock ends shared and exclusive holds, so the lock itself has to know which kind
    // is being released.
    lock.Unlock();
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(writerIn.load());
  lock.Unlock();
  lock.Unlock();
  writer.join();
  EXPECT_TRUE(writerIn.load());
  EXPECT_EQ(lock.ActiveCount(), 0);
}

TEST(CRecursiveSrwLock, NestedWriterAndReadersInTurn) {
  CRecursiveSrwLock lock;
  lock.LockWrite();
  lock.LockWrite();
  lock.LockRead();
  EXPECT_EQ(lock.ActiveCount(), -2);
  lock.UnlockRead();
  lock.UnlockWrite();
  lock.UnlockWrite();
  EXPECT_EQ(lock.ActiveCount(), 0);

  // Joined before r2 starts, so each reader is both the first to enter and the last to leave, on a
  // thread of its own.
  std::thread r1([&] {
    lock.LockRead();
    lock.UnlockRead();
  });
  r1.join();
  std::thread r2([&] {
    lock.LockRead();
    lock.UnlockRead();
  });
  r2.join();
  std::atomic<bool> writerIn{false};
  std::thread w([&] {
    lock.LockWrite();
    writerIn = true;
    lock.UnlockWrite();
  });
  // A shared hold left behind would keep the writer blocked, and the test would hang here instead
  // of reaching the expectation.
  w.join();
  EXPECT_TRUE(writerIn.load()) << "the SRW lock was left free by the readers";
}

}  // namespace
