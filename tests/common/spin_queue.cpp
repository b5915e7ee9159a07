#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/DeferredRelease.h"
#include "support/common_fixtures.h"

using namespace tw;

namespace {

using CQueue = CSpinLockQueue<TTestObj>;

TEST(SpinLockQueue, FirstInFirstOut) {
  CQueue q;
  TTestObj a(1), b(2);
  TTestObj* out = &a;
  EXPECT_FALSE(q.Front(&out));
  EXPECT_FALSE(q.Dequeue(&out));
  EXPECT_EQ(out, &a) << "untouched on an empty queue";
  q.Enqueue(&a);
  q.Enqueue(&b);
  EXPECT_FALSE(q.IsEmpty());
  ASSERT_TRUE(q.Front(&out));
  EXPECT_EQ(out, &a);
  ASSERT_TRUE(q.Dequeue(&out));
  EXPECT_EQ(out, &a);
  ASSERT_TRUE(q.Dequeue(&out));
  EXPECT_EQ(out, &b);
  EXPECT_TRUE(q.IsEmpty());
  q.Enqueue(&a);
  q.StampRelease(1234);
  q.Clear();
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(q.LastReleaseTime(), 0u);
}

TEST(SpinLockQueue, ElapsedSinceReleaseTreatsAFutureStampAsLongAgo) {
  CQueue q;
  struct Case {
    DWORD stamp, now;
    int expected;
  };
  for (Case c : {Case{1000, 1500, 500}, Case{0xFFFFFFF0u, 0x10, 32}, Case{5000, 4000, -1000},
                 Case{100000, 39999, INT_MAX}, Case{0x10, 0xFFFFFFF0u, -32}}) {
    q.StampRelease(c.stamp);
    EXPECT_EQ(q.ElapsedSinceRelease(c.now), c.expected) << c.stamp << " -> " << c.now;
  }
}

TEST(SpinLockQueue, ConsumerFlag) {
  CQueue q;
  EXPECT_TRUE(q.TryLock());
  EXPECT_FALSE(q.TryLock());
  {
    CScopedTryLockT<CQueue> guard(q);
    EXPECT_FALSE(guard.IsLocked());
  }
  q.Unlock();
  {
    CScopedLockT<CQueue> guard(q);
    EXPECT_FALSE(q.TryLock());
  }
  EXPECT_TRUE(q.TryLock());
  q.Unlock();
}

// Many producers append while one consumer drains: every value arrives once, each producer's
// values in order.
TEST(SpinLockQueueStress, ManyProducersOneConsumer) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 20000;
  CQueue q;
  std::vector<TTestObj> items(kProducers * kPerProducer);
  for (size_t i = 0; i < items.size(); i++) items[i].value = static_cast<int>(i);
  std::atomic<int> done{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; i++) q.Enqueue(&items[p * kPerProducer + i]);
      done.fetch_add(1);
    });
  }
  std::vector<int> last(kProducers, -1);
  int received = 0;
  bool ordered = true;
  while (received < kProducers * kPerProducer) {
    TTestObj* out = nullptr;
    if (!q.Dequeue(&out)) {
      std::this_thread::yield();
      continue;
    }
    int p = out->value / kPerProducer;
    int i = out->value % kPerProducer;
    if (i <= last[p]) ordered = false;
    last[p] = i;
    received++;
  }
  for (auto& th : producers) th.join();
  EXPECT_TRUE(ordered);
  EXPECT_TRUE(q.IsEmpty());
  TTestObj* out = nullptr;
  EXPECT_FALSE(q.Dequeue(&out));
}

TEST(DeferredRelease, PassIntervalIsAThirdOfTheLockTimeWithinOneToFifteenSeconds) {
  struct Case {
    DWORD lockTime, interval;
  };
  for (Case c : {Case{30000, 10000}, Case{1200, 1000}, Case{3000, 1000}, Case{3003, 1001}, Case{60000, 15000},
                 Case{0, 1000}, Case{0xFFFFFFFFu, 15000}}) {
    EXPECT_EQ(DeferredReleaseInterval(c.lockTime), c.interval) << c.lockTime;
  }
}

// A queue of objects freed at chosen ticks, released against a clock the test holds and moves
// (the checks stand one millisecond from their thresholds). The clock starts just below 2^32 so
// that every pass crosses the wrap of the tick.
struct DeferredReleaseFixture : ::testing::Test {
  static constexpr DWORD kLockTime = 3000;  // pass interval 1000 ms
  static constexpr DWORD kBase = 0xFFFFFF00u;
  CFrozenClock clock{kBase};
  std::atomic<int> destroyed{0};
  CQueue q;

  TTestObj* Push(DWORD freedAt, int refs = 0) {
    TTestObj* p = new TTestObj(0, &destroyed);
    p->freeTime = freedAt;
    p->refs = refs;
    q.Enqueue(p);
    return p;
  }
  void ReleaseAt(DWORD now) {
    clock.Set(now);
    ReleaseDeferredObjects(q, kLockTime, FALSE);
  }
  LONG Size() const { return q.Size(); }
  void TearDown() override { ReleaseDeferredObjects(q, kLockTime, TRUE); }
};

TEST_F(DeferredReleaseFixture, DestroysOldObjectsAndStopsAtTheFirstYoungOne) {
  Push(kBase);
  Push(kBase + 100);
  TTestObj* young = Push(kBase + 1000);
  Push(kBase);  // older, but behind a young one
  ReleaseAt(kBase + 3100);
  EXPECT_EQ(destroyed.load(), 2);
  TTestObj* front = nullptr;
  ASSERT_TRUE(q.Front(&front));
  EXPECT_EQ(front, young);
  EXPECT_EQ(q.LastReleaseTime(), kBase + 3100);

  // Within the interval nothing happens, even though the front has aged enough.
  ReleaseAt(kBase + 4050);
  EXPECT_EQ(destroyed.load(), 2);
  ReleaseAt(kBase + 4100);
  EXPECT_EQ(destroyed.load(), 4);
  EXPECT_TRUE(q.IsEmpty());
}

TEST_F(DeferredReleaseFixture, ObjectsInUseMoveToTheBackUntilTheirUseEnds) {
  TTestObj* busy = Push(kBase, 1);
  Push(kBase);
  ReleaseAt(kBase + kLockTime);
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(Size(), 1);
  TTestObj* front = nullptr;
  ASSERT_TRUE(q.Front(&front));
  EXPECT_EQ(front, busy);

  busy->refs = 0;
  ReleaseAt(kBase + kLockTime + 999);
  EXPECT_EQ(Size(), 1) << "the interval has not passed";
  ReleaseAt(kBase + kLockTime + 1000);
  EXPECT_TRUE(q.IsEmpty());
}

// An object whose use ends while the pass is under way, behind one that stays in use: the pass
// must still end.
struct TFadingObj {
  int usesLeft;
  DWORD freeTime = 0;
  std::atomic<int>* destroyed;
  static void Destroy(TFadingObj* p) {
    p->destroyed->fetch_add(1);
    delete p;
  }
  DWORD GetFreeTime() const { return freeTime; }
  int GetRefCount() { return usesLeft > 0 ? usesLeft-- : 0; }
};

TEST(DeferredRelease, APassEndsWhenItsFirstRequeuedObjectIsDestroyedOnItsSecondVisit) {
  CSpinLockQueue<TFadingObj> q;
  std::atomic<int> destroyed{0};
  SetClock(100000);
  q.Enqueue(new TFadingObj{1, 1000, &destroyed});        // in use at the first visit only
  q.Enqueue(new TFadingObj{1 << 30, 1000, &destroyed});  // in use throughout
  ReleaseDeferredObjects(q, 3000, FALSE);
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(q.Size(), 1);
  ReleaseDeferredObjects(q, 3000, TRUE);
  EXPECT_EQ(destroyed.load(), 2);
}

TEST_F(DeferredReleaseFixture, AnObjectStillInUseIsRequeuedOnceMoreAndThePassEnds) {
  TTestObj* a = Push(kBase, 1);
  TTestObj* b = Push(kBase, 1);
  ReleaseAt(kBase + kLockTime);
  EXPECT_EQ(destroyed.load(), 0);
  // a went back twice (the pass ends when it comes round again), b once: a is now behind b.
  TTestObj* front = nullptr;
  ASSERT_TRUE(q.Front(&front));
  EXPECT_EQ(front, b);
  (void)a;
}

TEST_F(DeferredReleaseFixture, AHeldConsumerFlagSkipsThePassAndKeepsTheStamp) {
  Push(kBase);
  q.StampRelease(kBase - 5000);
  ASSERT_TRUE(q.TryLock());
  std::thread other([&] { ReleaseAt(kBase + kLockTime); });
  other.join();
  EXPECT_EQ(q.LastReleaseTime(), kBase - 5000);
  EXPECT_EQ(Size(), 1);
  q.Unlock();
  ReleaseAt(kBase + kLockTime);
  EXPECT_TRUE(q.IsEmpty());
}

TEST_F(DeferredReleaseFixture, ForceDestroysEverythingWhateverItsAgeAndUse) {
  Push(kBase, 3);
  Push(kBase + 100000);
  ReleaseDeferredObjects(q, kLockTime, TRUE);
  EXPECT_EQ(destroyed.load(), 2);
  EXPECT_TRUE(q.IsEmpty());
}

TEST_F(DeferredReleaseFixture, AStampFarInTheFutureLetsThePassRun) {
  Push(kBase);
  q.StampRelease(kBase + kLockTime + 70000);
  ReleaseAt(kBase + kLockTime);
  EXPECT_TRUE(q.IsEmpty());
}

TEST_F(DeferredReleaseFixture, WithLockTimeZeroEveryObjectFreedBeforeThePassIsOld) {
  clock.Set(kBase + 10);
  Push(kBase + 10);
  q.StampRelease(kBase - 2000);
  ReleaseDeferredObjects(q, 0, FALSE);
  EXPECT_TRUE(q.IsEmpty());
}

// Pools recycle on many threads at once: each appends to its deferred queue and runs a pass, with
// objects still in use among them, while the clock moves on so that passes keep falling due.
// Consumers exclude each other through the queue's flag; every object is destroyed exactly once,
// and never while it is in use.
struct TStressObj {
  DWORD freeTime = 0;
  std::atomic<int> refs{0};
  std::atomic<int>* destroyed = nullptr;
  std::atomic<int>* early = nullptr;
  static void Destroy(TStressObj* p) {
    if (p->refs.load() > 0) p->early->fetch_add(1);
    p->destroyed->fetch_add(1);
    delete p;
  }
  DWORD GetFreeTime() const { return freeTime; }
  int GetRefCount() const { return refs.load(); }
};

TEST(DeferredReleaseStress, ConcurrentRecyclersDestroyEachObjectOnce) {
  CSpinLockQueue<TStressObj> q;
  std::atomic<int> destroyed{0}, early{0};
  constexpr int kThreads = 4;
  constexpr int kPerThread = 4000;
  std::atomic<bool> stop{false};
  std::thread clock([&] {
    while (!stop.load()) {
      SetClock(timeGetTime() + 500);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      std::vector<TStressObj*> held;  // in use: a pass may only move these to the back
      for (int i = 0; i < kPerThread; i++) {
        auto* p = new TStressObj;
        p->destroyed = &destroyed;
        p->early = &early;
        p->freeTime = timeGetTime();
        if (i % 4 == 0) {
          p->refs = 1;
          held.push_back(p);
        }
        q.Enqueue(p);
        if (held.size() > 8) {
          held.front()->refs = 0;  // its last use ends; the pointer is not touched again
          held.erase(held.begin());
        }
        // The workers move the clock on as well, so sweeps fall due even when the clock thread
        // gets no processor time on a busy machine.
        if (i % 64 == 63) SetClock(timeGetTime() + 1500);
        ReleaseDeferredObjects(q, 0, FALSE);
      }
      for (TStressObj* p : held) p->refs = 0;
    });
  }
  for (auto& th : threads) th.join();
  stop.store(true);
  clock.join();
  EXPECT_GT(destroyed.load(), 0) << "passes ran while the queue was in use";
  ReleaseDeferredObjects(q, 0, TRUE);
  EXPECT_EQ(destroyed.load(), kThreads * kPerThread);
  EXPECT_EQ(early.load(), 0);
  EXPECT_TRUE(q.IsEmpty());
}

}  // namespace
