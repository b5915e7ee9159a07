#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "common/RingPool.h"
#include "support/common_fixtures.h"

using namespace tw;

namespace {

using CPool = CLockFreeRingPool<TTestObj>;

struct LockFreeRingPool : ::testing::Test {
  std::atomic<int> destroyed{0};
  std::vector<TTestObj*> objs;
  TTestObj* Make(int v) {
    objs.push_back(new TTestObj(v, &destroyed));
    return objs.back();
  }
  void TearDown() override {
    for (TTestObj* p : objs) delete p;
  }
  TTestObj* Forget(TTestObj* p) {
    std::erase(objs, p);
    return p;
  }
};

TEST_F(LockFreeRingPool, WithoutStorageEveryOperationFails) {
  CPool never;
  CPool emptied(4);
  emptied.DeleteAll();
  for (CPool* pool : {&never, &emptied}) {
    TTestObj* out = nullptr;
    DWORD idx = 0;
    EXPECT_FALSE(pool->IsValid());
    EXPECT_FALSE(pool->Offer(Make(1)));
    EXPECT_FALSE(pool->Poll(&out));
    EXPECT_FALSE(pool->Claim(&out, idx));
    EXPECT_FALSE(pool->Restore(nullptr, 0));
    EXPECT_EQ(out, nullptr);
  }
}

TEST_F(LockFreeRingPool, FullRingRefusesAndPollReturnsInOrder) {
  CPool pool(3);
  TTestObj* a = Make(1);
  TTestObj* b = Make(2);
  TTestObj* c = Make(3);
  EXPECT_TRUE(pool.Offer(a));
  EXPECT_TRUE(pool.Offer(b));
  EXPECT_TRUE(pool.Offer(c));
  EXPECT_FALSE(pool.Offer(Make(4)));

  TTestObj* out = nullptr;
  ASSERT_TRUE(pool.Poll(&out));
  EXPECT_EQ(out, a);
  ASSERT_TRUE(pool.Poll(&out));
  EXPECT_EQ(out, b);
  ASSERT_TRUE(pool.Poll(&out));
  EXPECT_EQ(out, c);
  out = nullptr;
  EXPECT_FALSE(pool.Poll(&out));
  EXPECT_EQ(out, nullptr) << "the output is written only on success";
}

TEST_F(LockFreeRingPool, ClaimAndRestore) {
  CPool pool(3);
  TTestObj* a = Make(1);
  TTestObj* b = Make(2);
  ASSERT_TRUE(pool.Offer(a));
  ASSERT_TRUE(pool.Offer(b));

  // Restoring the element keeps it in the ring, but behind the get counter: the next poll finds b.
  TTestObj* out = nullptr;
  DWORD idx = 99;
  ASSERT_TRUE(pool.Claim(&out, idx));
  EXPECT_EQ(out, a);
  EXPECT_EQ(idx, 0u);
  EXPECT_TRUE(pool.Restore(a, idx));
  ASSERT_TRUE(pool.Poll(&out));
  EXPECT_EQ(out, b);
  EXPECT_FALSE(pool.Poll(&out));

  // a is found again only once the put counter has passed its slot once more.
  TTestObj* c = Make(3);
  TTestObj* d = Make(4);
  EXPECT_TRUE(pool.Offer(c));  // slot 2
  EXPECT_TRUE(pool.Offer(d));  // slot 0 is taken by a: skipped, d goes to slot 1
  ASSERT_TRUE(pool.Poll(&out));
  EXPECT_EQ(out, c);
  ASSERT_TRUE(pool.Poll(&out));
  EXPECT_EQ(out, a);
  ASSERT_TRUE(pool.Poll(&out));
  EXPECT_EQ(out, d);

  // Restoring null empties the slot; the element now belongs to the caller.
  ASSERT_TRUE(pool.Offer(b));
  ASSERT_TRUE(pool.Claim(&out, idx));
  EXPECT_EQ(out, b);
  EXPECT_TRUE(pool.Restore(nullptr, idx));
  EXPECT_FALSE(pool.Poll(&out));
  pool.DeleteAll();
  EXPECT_EQ(destroyed.load(), 0);
}

TEST_F(LockFreeRingPool, OfferSkipsAClaimedSlot) {
  CPool pool(2);
  TTestObj* a = Make(1);
  TTestObj* out = nullptr;
  DWORD idx = 0;
  ASSERT_TRUE(pool.Offer(a));
  ASSERT_TRUE(pool.Claim(&out, idx));  // slot 0 locked, get counter 1, put counter 1
  TTestObj* b = Make(2);
  TTestObj* c = Make(3);
  EXPECT_TRUE(pool.Offer(b));   // slot 1
  EXPECT_FALSE(pool.Offer(c));  // position 2 falls on the claimed slot 0: skipped, and then the ring is full
  EXPECT_TRUE(pool.Restore(a, idx));
  ASSERT_TRUE(pool.Poll(&out));
  EXPECT_EQ(out, b);
  EXPECT_TRUE(pool.Offer(c));  // the skipped position has been passed; slot 1 is free again
}

TEST_F(LockFreeRingPool, RestoreOfAnUnclaimedSlotIsABrokenInvariant) {
  CPool pool(2);
  ASSERT_TRUE(pool.Offer(Make(1)));
  EXPECT_INVARIANT_FAILURE(pool.Restore(nullptr, 0));
  EXPECT_INVARIANT_FAILURE(pool.Restore(nullptr, 1));
}

// An element is in the ring at most once: it counts as in the ring in its slot, also when restored
// behind the get counter, and not while polled or claimed. Debug builds stop a second offer of it.
TEST_F(LockFreeRingPool, AnElementIsInTheRingAtMostOnce) {
  CPool pool(4);
  TTestObj* a = Make(1);
  TTestObj* b = Make(2);
  ASSERT_TRUE(pool.Offer(a));
  EXPECT_TRUE(pool.Holds(a));
  EXPECT_FALSE(pool.Holds(b));
  TTestObj* out = nullptr;
  DWORD idx = 0;
  ASSERT_TRUE(pool.Claim(&out, idx));
  EXPECT_FALSE(pool.Holds(a)) << "a claimed element belongs to the claimer";
  ASSERT_TRUE(pool.Restore(a, idx));
  EXPECT_TRUE(pool.Holds(a)) << "restored behind the get counter, it is still in the ring";
#if defined(TW_DEBUG_CHECKS)
  EXPECT_DEATH(pool.Offer(a), "Holds");
#endif
  ASSERT_TRUE(pool.Offer(b));
  ASSERT_TRUE(pool.Poll(&out));
  EXPECT_EQ(out, b);
  EXPECT_FALSE(pool.Holds(b));
  EXPECT_TRUE(pool.Offer(b)) << "once polled, it may be offered again";
}

TEST_F(LockFreeRingPool, DeleteAllDestroysOnlyTheElementsInSlots) {
  CPool pool(4);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(pool.Offer(Forget(Make(i))));
  TTestObj* claimed = nullptr;
  DWORD idx = 0;
  ASSERT_TRUE(pool.Claim(&claimed, idx));
  objs.push_back(claimed);  // the claimed element stays with the caller
  pool.DeleteAll();
  EXPECT_EQ(destroyed.load(), 2);
  EXPECT_FALSE(pool.IsValid());
}

// The reuse rule of every pool: the first element in line is handed out only once it has rested
// for the lock time (measured across the tick's wrap) and nobody holds it; otherwise it stays in
// the ring and the taker gets null.
TEST_F(LockFreeRingPool, TakeRestedNeedsTheLockTimeAndNoHolder) {
  struct Case {
    const char* name;
    DWORD freeTime;
    DWORD now;
    int holders;
    DWORD lockTime;
    bool taken;
  };
  const Case cases[] = {
      {"rested, free", 1000, 9000, 0, 5000, true},
      {"exactly the lock time", 1000, 6000, 0, 5000, true},
      {"one ms short", 1000, 5999, 0, 5000, false},
      {"rested but held", 1000, 60000, 1, 5000, false},
      {"lock time 0 but held", 1000, 1000, 2, 0, false},
      {"lock time 0, free", 1000, 1000, 0, 0, true},
      {"rested across the wrap", 0xFFFFFF00u, 0x100, 0, 500, true},
      {"short across the wrap", 0xFFFFFF00u, 0x100, 0, 600, false},
  };
  CFrozenClock clock(0);  // the cases stand one millisecond from the lock time
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> gone{0};
    CPool pool(2);
    auto* obj = new TTestObj(1, &gone);
    obj->freeTime = c.freeTime;
    obj->refs = c.holders;
    ASSERT_TRUE(pool.Offer(obj));
    clock.Set(c.now);
    TTestObj* got = pool.TakeRested(c.lockTime);
    if (c.taken) {
      EXPECT_EQ(got, obj);
      pool.DeleteAll();
      EXPECT_EQ(gone.load(), 0) << "taken out of the ring";
      delete obj;
    } else {
      EXPECT_EQ(got, nullptr);
      pool.DeleteAll();
      EXPECT_EQ(gone.load(), 1) << "left in the ring";
    }
  }
  CPool empty(2);
  EXPECT_EQ(empty.TakeRested(0), nullptr);
  CPool none;
  EXPECT_EQ(none.TakeRested(0), nullptr);
}

// Positions map to slots alike for putters and takers, also across the 2^32 wrap with a size
// that does not divide 2^32.
TEST_F(LockFreeRingPool, CountersWrapWithoutLosingElements) {
  struct Case {
    DWORD size;
    DWORD start;
  };
  for (Case c : {Case{3, 0xFFFFFFF0u}, Case{5, 0xFFFFFFFFu}, Case{7, 0xFFFFFF00u}, Case{1, 0xFFFFFFFEu}}) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " start " << c.start);
    CPool pool(c.size);
    pool.StartCountersAt(c.start);
    // More elements than slots: each fill offers distinct ones until the ring refuses (across the
    // wrap a size that does not divide 2^32 maps two positions to one slot, so fewer may fit).
    std::vector<TTestObj> items(2 * c.size);
    for (int round = 0; round < 200; round++) {
      // Fill completely, then drain half, so the positions keep moving past the wrap.
      size_t offered = 0;
      while (offered < items.size() && pool.Offer(&items[offered])) offered++;
      EXPECT_LE(offered, c.size);
      EXPECT_EQ(pool.Count(), c.size);
      std::set<TTestObj*> seen;
      for (DWORD k = 0; k < (c.size + 1) / 2; k++) {
        TTestObj* out = nullptr;
        ASSERT_TRUE(pool.Poll(&out));
        seen.insert(out);
      }
      EXPECT_EQ(seen.size(), (c.size + 1) / 2);
      for (TTestObj* p : seen) {
        ASSERT_TRUE(pool.Offer(p));
        TTestObj* out = nullptr;
        ASSERT_TRUE(pool.Poll(&out));
      }
      TTestObj* out = nullptr;
      while (pool.Poll(&out)) {
      }
      EXPECT_EQ(pool.Count(), 0u);
    }
  }
}

// Many threads offer and poll at once: every element comes out exactly once.
TEST(RingPoolStress, ConcurrentOfferAndPollLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  CPool pool(64);
  pool.StartCountersAt(0xFFFFF000u);
  std::vector<TTestObj> items(kThreads * kPerThread);
  std::vector<std::atomic<int>> taken(items.size());
  std::atomic<int> polled{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) {
        TTestObj* p = &items[t * kPerThread + i];
        while (!pool.Offer(p)) {
          TTestObj* out = nullptr;
          if (pool.Poll(&out)) {
            taken[out - items.data()].fetch_add(1);
            polled.fetch_add(1);
          }
        }
        TTestObj* out = nullptr;
        DWORD idx = 0;
        if ((i & 1) && pool.Claim(&out, idx)) {
          pool.Restore(nullptr, idx);
          taken[out - items.data()].fetch_add(1);
          polled.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  TTestObj* out = nullptr;
  while (pool.Poll(&out)) {
    taken[out - items.data()].fetch_add(1);
    polled.fetch_add(1);
  }
  EXPECT_EQ(polled.load(), kThreads * kPerThread);
  for (size_t i = 0; i < taken.size(); i++) ASSERT_EQ(taken[i].load(), 1) << "element " << i;
}

}  // namespace
