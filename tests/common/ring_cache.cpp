#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <atomic>
#include <thread>
#include <vector>

#include "common/RingCache.h"
#include "support/common_fixtures.h"

using namespace tw;

namespace tw {
// Reaches the cache's lookup with a step run between its generation check and its read of the slot.
template <class T>
struct TRingCacheProbe {
  template <class F>
  static int LookupInterleaved(const CAllocatingRingCache<T>& cache, CONNID id, T** ppElement, F&& fnBetween) {
    return cache.LookupSteps(id, ppElement, nullptr, fnBetween);
  }
};
}  // namespace tw

namespace {

using CCache = CAllocatingRingCache<TTestObj>;
using CIndexed = CIndexedRingCache<TTestObj>;

TEST(AllocatingRingCache, IdsComeBackOnlyAfterTheSlotMovedOn) {
  CCache cache(4);
  TTestObj objs[6];
  CONNID ids[6] = {};
  for (int i = 0; i < 4; i++) ASSERT_TRUE(cache.Put(&objs[i], ids[i]));
  EXPECT_EQ(std::vector<CONNID>(ids, ids + 4), (std::vector<CONNID>{1, 2, 3, 4}));
  EXPECT_FALSE(cache.Put(&objs[4], ids[4])) << "table full";

  ASSERT_TRUE(cache.Remove(2));
  ASSERT_TRUE(cache.Put(&objs[4], ids[4]));
  EXPECT_EQ(ids[4], 6u) << "slot 1 in generation 1";

  TTestObj* out = &objs[0];
  EXPECT_EQ(cache.Lookup(2, &out), -1) << "the old id of a reused slot";
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(cache.Lookup(6, &out), TRUE);
  EXPECT_EQ(out, &objs[4]);
  EXPECT_FALSE(cache.Remove(2)) << "a stale id does not touch the new occupant";
  EXPECT_EQ(cache.Lookup(6, &out), TRUE);
}

TEST(AllocatingRingCache, LookupRejectsIdsThatAreNotCurrent) {
  CCache cache(4);
  TTestObj obj;
  CONNID id = 0;
  ASSERT_TRUE(cache.Put(&obj, id));
  struct Case {
    CONNID id;
    int expected;
  };
  for (Case c : {Case{0, -1}, Case{1, TRUE}, Case{2, FALSE}, Case{5, -1}, Case{256 * 4, -1}, Case{256 * 4 + 1, -1},
                 Case{~static_cast<CONNID>(0), -1}}) {
    TTestObj* out = &obj;
    EXPECT_EQ(cache.Lookup(c.id, &out), c.expected) << "id " << c.id;
    if (c.expected == -1) {
      EXPECT_EQ(out, nullptr);
    }
  }
  CCache empty;
  TTestObj* out = &obj;
  EXPECT_EQ(empty.Lookup(1, &out), -1);
  EXPECT_FALSE(empty.Put(&obj, id));
}

TEST(AllocatingRingCache, GenerationWrapsAfter256Retirements) {
  CCache cache(1);
  TTestObj obj;
  CONNID id = 0;
  for (int g = 0; g < 256; g++) {
    ASSERT_TRUE(cache.Put(&obj, id));
    ASSERT_EQ(id, static_cast<CONNID>(g) + 1);
    ASSERT_TRUE(cache.Remove(id));
  }
  ASSERT_TRUE(cache.Put(&obj, id));
  EXPECT_EQ(id, 1u) << "after 256 retirements the generation-0 id is back";
}

TEST(AllocatingRingCache, LargeTablesFormIdsWithoutOverflow) {
  // 255 * 20,000,000 does not fit in 32 bits: ids are formed and mapped back in pointer width.
  CCache cache(20000000);
  TTestObj obj;
  CONNID id = 0;
  ASSERT_TRUE(cache.Put(&obj, id));
  for (int g = 0; g < 255; g++) {
    ASSERT_TRUE(cache.Remove(id));
    cache.StartPutCounterAt(0);
    ASSERT_TRUE(cache.Put(&obj, id));
  }
  EXPECT_EQ(id, 255ull * 20000000ull + 1);
  TTestObj* out = nullptr;
  EXPECT_EQ(cache.Lookup(id, &out), TRUE);
  EXPECT_EQ(out, &obj);
}

TEST(AllocatingRingCache, ReservationCountsAsUsedButIsNotListed) {
  CCache cache(3);
  TTestObj obj;
  CONNID id = 0;
  ASSERT_TRUE(cache.ReserveId(id));
  EXPECT_FALSE(cache.IsEmpty());
  EXPECT_EQ(cache.Spaces(), 2u);
  EXPECT_EQ(cache.ValidCount(), 0u);
  CONNID ids[4];
  DWORD n = 4;
  EXPECT_TRUE(cache.CollectIds(ids, n));
  EXPECT_EQ(n, 0u);
  TTestObj* out = nullptr;
  EXPECT_EQ(cache.Lookup(id, &out), FALSE);
  EXPECT_EQ(out, CCache::E_LOCKED);

  ASSERT_TRUE(cache.CommitReserved(id, &obj));
  EXPECT_EQ(cache.ValidCount(), 1u);
  n = 4;
  EXPECT_TRUE(cache.CollectIds(ids, n));
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(ids[0], id);
  EXPECT_FALSE(cache.CommitReserved(id, &obj)) << "no longer reserved";

  // Cancelling a reservation frees the slot and retires the id.
  CONNID id2 = 0;
  ASSERT_TRUE(cache.ReserveId(id2));
  ASSERT_TRUE(cache.CommitReserved(id2, nullptr));
  EXPECT_EQ(cache.Lookup(id2, &out), -1);
  EXPECT_EQ(cache.Spaces(), 2u);
  EXPECT_FALSE(cache.CommitReserved(id2, nullptr));
}

TEST(AllocatingRingCache, SetCountsAndListsByTransition) {
  CCache cache(2);
  TTestObj a, b;
  CONNID id = 0;
  ASSERT_TRUE(cache.ReserveId(id));
  TTestObj* old = nullptr;
  struct Step {
    TTestObj* value;
    BOOL result;
    TTestObj* old;
    DWORD spaces;
    size_t listed;
  };
  const Step steps[] = {
      {&a, TRUE, CCache::E_LOCKED, 1, 1},               // reserved -> element
      {&a, FALSE, &a, 1, 1},                            // same value again
      {&b, TRUE, &a, 1, 1},                             // element -> element
      {CCache::E_LOCKED, TRUE, &b, 1, 0},               // element -> reserved
      {CCache::E_EMPTY, TRUE, CCache::E_LOCKED, 2, 0},  // reserved -> empty: id retired
  };
  for (const Step& s : steps) {
    EXPECT_EQ(cache.Set(id, s.value, &old), s.result);
    EXPECT_EQ(old, s.old);
    EXPECT_EQ(cache.Spaces(), s.spaces);
    EXPECT_EQ(cache.ValidCount(), s.listed);
  }
  old = &a;
  EXPECT_FALSE(cache.Set(id, &a, &old)) << "retired id";
  EXPECT_EQ(old, &a) << "nothing written for a retired id";
}

TEST(AllocatingRingCache, CollectIdsReportsTheCountForAnEmptyRequest) {
  CCache cache(8);
  TTestObj objs[3];
  CONNID id;
  for (auto& o : objs) ASSERT_TRUE(cache.Put(&o, id));
  CONNID ids[2];
  DWORD n = 0;
  EXPECT_FALSE(cache.CollectIds(ids, n));
  EXPECT_EQ(n, 3u);
  n = 5;
  EXPECT_FALSE(cache.CollectIds(nullptr, n));
  EXPECT_EQ(n, 3u);
  n = 2;
  EXPECT_TRUE(cache.CollectIds(ids, n));
  EXPECT_EQ(n, 2u) << "a smaller array gets the first ids";
  std::unordered_set<ULONG_PTR> snap;
  EXPECT_EQ(cache.SnapshotIds(snap).size(), 3u);
}

// The put counter wraps at 2^32 with a size that does not divide it; hand-out goes on.
TEST(AllocatingRingCache, PutCounterWrap) {
  CCache cache(3);
  cache.StartPutCounterAt(0xFFFFFFFEu);  // 0xFFFFFFFE mod 3 == 2
  TTestObj objs[3];
  CONNID ids[3];
  for (int i = 0; i < 3; i++) ASSERT_TRUE(cache.Put(&objs[i], ids[i]));
  EXPECT_EQ(std::vector<CONNID>(ids, ids + 3), (std::vector<CONNID>{3, 1, 2}));
  for (CONNID id : ids) ASSERT_TRUE(cache.Remove(id));
  EXPECT_TRUE(cache.IsEmpty());
  CONNID id = 0;
  ASSERT_TRUE(cache.Put(&objs[0], id));
  EXPECT_EQ(id, 3u + 3u) << "the search goes on at slot 2, now in generation 1";
}

// The slot of an id is emptied (and perhaps reused) after the lookup has checked the id's
// generation but before it reads the slot: the old id must find nothing, never the new occupant.
TEST(AllocatingRingCache, LookupRacingARemovalFindsNothingForTheOldId) {
  TTestObj a, b;
  struct Case {
    const char* what;
    bool reuse;
  };
  for (Case c : {Case{"removed", false}, Case{"removed and reused", true}}) {
    SCOPED_TRACE(c.what);
    CCache cache(1);
    CONNID id = 0, next = 0;
    ASSERT_TRUE(cache.Put(&a, id));
    TTestObj* out = &a;
    int rs = TRingCacheProbe<TTestObj>::LookupInterleaved(cache, id, &out, [&] {
      ASSERT_TRUE(cache.Remove(id));
      if (c.reuse) {
        ASSERT_TRUE(cache.Put(&b, next));
      }
    });
    EXPECT_EQ(rs, -1);
    EXPECT_EQ(out, nullptr);
    if (c.reuse) {
      EXPECT_EQ(next, 2u);
      EXPECT_EQ(cache.Lookup(next, &out), TRUE);
      EXPECT_EQ(out, &b);
    }
  }
}

// Ids are taken and retired on many threads while another looks them up: a lookup of an id never
// returns an element committed under another id of the same slot (each element carries the id it
// was committed under). While a removal is under way the slot's next id, not yet handed out to
// anyone, may still see the leaving element; that is the only mismatch allowed. A slot's
// generation is one byte and wraps here many times, so "next" is counted modulo 256.
TEST(AllocatingRingCacheStress, LookupsNeverSeeAnotherIdsElement) {
  CCache cache(16);
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  struct Obj : TTestObj {
    CONNID id = 0;
  };
  std::vector<std::unique_ptr<Obj[]>> objs;
  for (int t = 0; t < kThreads; t++) objs.emplace_back(new Obj[kRounds]);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        CONNID id = 0;
        if (!cache.ReserveId(id)) continue;
        objs[t][i].id = id;
        ASSERT_TRUE(cache.CommitReserved(id, &objs[t][i]));
        ASSERT_TRUE(cache.Remove(id));
      }
    });
  }
  std::thread reader([&] {
    while (!stop.load()) {
      for (CONNID id = 1; id <= 16 * 256; id++) {
        TTestObj* out = nullptr;
        if (cache.Lookup(id, &out) == TRUE) {
          found.fetch_add(1);
          const CONNID dwHeld = static_cast<Obj*>(out)->id;
          // Generations of the looked-up id and of the element's own id, both in the same slot.
          const BYTE byAhead = static_cast<BYTE>((id - 1) / 16 - (dwHeld - 1) / 16);
          if (dwHeld != id && byAhead != 1) wrong.fetch_add(1);
        }
      }
    }
  });
  for (auto& th : threads) th.join();
  stop.store(true);
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(cache.IsEmpty());
  EXPECT_EQ(cache.ValidCount(), 0u);
}

TEST(IndexedRingCache, KeysMapOntoSlots) {
  CIndexed cache(4);
  struct Case {
    ULONG_PTR key;
    ULONG_PTR index;
  };
  for (Case c : {Case{1, 1}, Case{4, 4}, Case{5, 1}, Case{8, 4}, Case{0, 4}, Case{3, 3}}) {
    EXPECT_EQ(cache.KeyToIndex(c.key), c.index) << "key " << c.key;
  }
  TTestObj a, b;
  ASSERT_TRUE(cache.SetByKey(7, &a));
  TTestObj* out = nullptr;
  EXPECT_EQ(cache.GetByKey(3, &out), TRUE) << "k and k + size share a slot";
  EXPECT_EQ(out, &a);
  EXPECT_EQ(cache.ValidIdSet().count(3), 1u) << "the set holds indexes, not keys";
  EXPECT_EQ(cache.Get(0, &out), -1);
  EXPECT_EQ(cache.Get(5, &out), -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(cache.RemoveByKey(3));
  EXPECT_FALSE(cache.RemoveByKey(3)) << "already empty";
  EXPECT_EQ(cache.Spaces(), 4u);
  (void)b;
}

TEST(IndexedRingCache, WithoutStorageEveryLookupFails) {
  // Before setup and after a purge the size is 0: nothing may divide by it.
  CIndexed never;
  CIndexed purged(4);
  TTestObj a;
  ASSERT_TRUE(purged.SetByKey(2, &a));
  purged.Resize(0);
  for (CIndexed* cache : {&never, &purged}) {
    TTestObj* out = &a;
    EXPECT_EQ(cache->KeyToIndex(12345), 0u);
    EXPECT_EQ(cache->GetByKey(12345, &out), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_FALSE(cache->SetByKey(2, &a));
    EXPECT_FALSE(cache->RemoveByKey(2));
  }
}

// A thread that found an element holds the table: a release on another thread (a component's
// stop) waits until it is done, and every find after the close fails without touching the
// storage; new storage lets finds in again. Both caches share the mechanism.
TEST(RingCacheGate, ReleaseWaitsForHoldersAndTurnsLaterOnesAway) {
  TTestObj obj;
  struct TCase {
    const char* name;
    std::function<bool()> put;
    std::function<CRingCacheRef<TTestObj>()> find;
    std::function<void(DWORD)> resize;
  };
  CCache allocating(4);
  CIndexed indexed(4);
  CONNID id = 0;
  const TCase cases[] = {
      {"allocating", [&] { return allocating.Put(&obj, id) == TRUE; }, [&] { return allocating.Find(id); },
       [&](DWORD n) { allocating.Resize(n); }},
      {"indexed", [&] { return indexed.SetByKey(7, &obj) == TRUE; }, [&] { return indexed.FindByKey(7); },
       [&](DWORD n) { indexed.Resize(n); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.put());
    std::atomic<bool> released{false};
    std::thread closer;
    {
      auto found = c.find();
      ASSERT_TRUE(found.IsHeld());
      ASSERT_EQ(found.Get(), &obj);
      closer = std::thread([&] {
        c.resize(0);
        released = true;
      });
      while (c.find().IsHeld()) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(released.load()) << "the storage went while a holder used it";
    }
    closer.join();
    EXPECT_TRUE(released.load());
    auto late = c.find();
    EXPECT_FALSE(late.IsHeld());
    EXPECT_EQ(late.Get(), nullptr);
    c.resize(4);
    EXPECT_TRUE(c.find().IsHeld()) << "new storage opens the table";
  }
}

}  // namespace
