/*
 * Checks the buffer layers from the bottom up: single items, lists of items, the pool that
 * recycles items, and the keyed pool whose buffers each hold such a list. Bytes appended to a list
 * are split over items taken from the item pool, and drained items return to its free ring. The
 * keyed pool registers a buffer under an id on acquire; recycling ends that registration and lets
 * the buffer rest before reuse. Ownership is checked by counting live heap blocks, so a leak or a
 * lost item shows up as a wrong number. A pool must be set up before its ring keeps anything, and
 * a purge invalidates pointers to what it handed out.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include "common/BufferPool.h"
#include "platform/Heap.h"
#include "support/common_fixtures.h"

using namespace tw;

namespace {

// Consecutive values make a shifted or lost byte visible in a comparison; they wrap at 256 through
// the cast. Bytes(27, 7) yields 7 to 33.
std::vector<BYTE> Bytes(int n, int seed = 0) {
  std::vector<BYTE> v(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) v[static_cast<size_t>(i)] = static_cast<BYTE>(seed + i);
  return v;
}

SIZE_T Blocks(CDedicatedHeap& heap) { return tw::platform::HeapBlockCountForTesting(heap.Handle()); }

TEST(BufferItem, PositionsAndClamping) {
  CDedicatedHeap heap;
  TBufferItem* item = TBufferItem::Construct(heap, 30);
  auto data = Bytes(25);
  EXPECT_EQ(item->AppendData(data.data(), 20), 20);
  EXPECT_EQ(item->SpaceSize(), 10);
  EXPECT_EQ(item->AppendData(data.data(), 25), 10) << "only the free bytes are filled";
  EXPECT_TRUE(item->IsFull());
  // The item now covers positions 5 to 30 of its 30 bytes. The end position stays at the capacity,
  // so there are 25 bytes to read and no room behind them.
  EXPECT_EQ(item->ConsumeData(5), 5);
  EXPECT_EQ(item->SpaceSize(), 0) << "consumed bytes at the front are not reused";

  BYTE out[64];
  EXPECT_EQ(item->PeekData(out, 64), 25);
  EXPECT_EQ(item->DataLength(), 25);
  EXPECT_EQ(out[0], 5);
  // Negative arguments leave both positions as they were, so the 25 bytes stay readable.
  item->Reset(-1, -1);
  EXPECT_EQ(item->DataLength(), 25);
  item->Reset(0, 0);
  EXPECT_TRUE(item->IsEmpty());
  EXPECT_EQ(item->SpaceSize(), 30);
  // The conditional yields 30, the capacity. Positions 2 and 30 give a length of 28, and with the
  // end at the capacity the following commit has nothing left to claim.
  item->Reset(2, 40 > item->Capacity() ? item->Capacity() : 40);
  EXPECT_EQ(item->DataLength(), 28);
  EXPECT_EQ(item->CommitData(5), 0);

  // Initial data is cut to the capacity: 8 of the 12 bytes are kept. Two live items then account
  // for exactly two heap blocks.
  TBufferItem* init = TBufferItem::Construct(heap, 8, data.data(), 12);
  EXPECT_EQ(init->DataLength(), 8);
  EXPECT_EQ(Blocks(heap), 2u);
  TBufferItem::Destroy(item);
  TBufferItem::Destroy(init);
  EXPECT_EQ(Blocks(heap), 0u);
}

// Items of 8 bytes let short inputs cross item boundaries. Setup runs before each test because the
// ring refuses returned items without it, and the free counts checked below would stay at zero.
struct ItemListFixture : ::testing::Test {
  static constexpr int kCap = 8;
  CItemPool pool{16, 16, kCap};
  void SetUp() override { pool.Setup(); }
};

TEST_F(ItemListFixture, AppendFillsItemsAtTheBackOnly) {
  struct Case {
    int length;
    int items;
    int lastItemBytes;
  };
  // The lengths sit on the boundaries: 8 bytes fill one item without opening a second, 9 spill one
  // byte into a second, and 25 make three full items and a fourth with one byte.
  for (Case c : {Case{0, 0, 0}, Case{1, 1, 1}, Case{kCap, 1, kCap}, Case{kCap + 1, 2, 1}, Case{3 * kCap + 1, 4, 1}}) {
    TItemList list(pool);
    auto data = Bytes(c.length);
    EXPECT_EQ(list.AppendData(data.data(), c.length), c.length);
    EXPECT_EQ(list.Size(), c.items) << "length " << c.length;
    if (c.items > 0) {
      EXPECT_EQ(list.Back()->DataLength(), c.lastItemBytes);
    }
    // One byte more than was stored is requested, which shows that taking stops at the end of the
    // data. The extra byte also keeps the vector from being empty in the zero-length case.
    std::vector<BYTE> out(static_cast<size_t>(c.length) + 1);
    EXPECT_EQ(list.TakeData(out.data(), c.length + 1), c.length);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
    EXPECT_TRUE(list.IsEmpty());
  }
}

TEST_F(ItemListFixture, AFullItemIsNotReusedAfterConsumption) {
  TItemList list(pool);
  auto data = Bytes(kCap);
  list.AppendData(data.data(), kCap);
  EXPECT_EQ(list.ConsumeData(3), 3);
  EXPECT_EQ(list.Size(), 1);
  // The item still holds 5 bytes with 3 consumed in front, but its end is at the capacity, so even
  // a single byte needs a second item.
  list.AppendData(data.data(), 1);
  EXPECT_EQ(list.Size(), 2);
}

TEST_F(ItemListFixture, TakePeekAndConsumeAcrossItemBoundaries) {
  TItemList list(pool);
  // 27 bytes fill items of 8, 8, 8 and 3. Taking 18 drains two items and 2 bytes of the third,
  // which leaves 6 and 3 bytes in two items.
  auto data = Bytes(3 * kCap + 3, 7);
  list.AppendData(data.data(), static_cast<int>(data.size()));
  const DWORD freeBefore = pool.FreeCount();

  BYTE peeked[64], taken[64];
  EXPECT_EQ(list.PeekData(peeked, 2 * kCap + 2), 2 * kCap + 2);
  EXPECT_EQ(list.Size(), 4) << "peeking moves nothing";
  EXPECT_EQ(list.TakeData(taken, 2 * kCap + 2), 2 * kCap + 2);
  EXPECT_EQ(0, std::memcmp(peeked, taken, 2 * kCap + 2));
  EXPECT_EQ(0, std::memcmp(taken, data.data(), 2 * kCap + 2));
  EXPECT_EQ(list.Size(), 2);
  EXPECT_EQ(pool.FreeCount(), freeBefore + 2) << "drained items go back to the pool";

  EXPECT_EQ(list.ConsumeData(kCap - 3), kCap - 3);
  EXPECT_EQ(list.Size(), 2) << "the front item keeps one byte";
  EXPECT_EQ(list.ConsumeData(1), 1);
  EXPECT_EQ(list.Size(), 1) << "its last byte returns it to the pool";
  EXPECT_EQ(list.TakeData(taken, 64), 3);
  EXPECT_EQ(0, std::memcmp(taken, data.data() + 3 * kCap, 3));
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(pool.FreeCount(), freeBefore + 4);
}

TEST_F(ItemListFixture, CountedListKeepsItsLength) {
  TItemListEx list(pool);
  auto data = Bytes(20);
  list.AppendData(data.data(), 20);
  EXPECT_EQ(list.Length(), 20);
  BYTE out[32];
  EXPECT_EQ(list.PeekData(out, 5), 5);
  EXPECT_EQ(list.Length(), 20);
  EXPECT_EQ(list.TakeData(out, 32), 20);
  EXPECT_EQ(list.Length(), 0);
  // The 9 bytes span two items, so clearing has to drop more than the front item and bring the
  // count back to zero.
  list.AppendData(data.data(), 9);
  list.Clear();
  EXPECT_EQ(list.Length(), 0);
  EXPECT_TRUE(list.IsEmpty());
}

TEST_F(ItemListFixture, LinksAndOwnership) {
  const SIZE_T base = Blocks(pool.Heap());
  {
    TItemList list(pool);
    TBufferItem* a = pool.TakeItem();
    EXPECT_EQ(list.PushFront(a), a);
    EXPECT_EQ(list.Front(), a);
    EXPECT_EQ(list.Back(), a);
    TBufferItem* b = list.PushFront(pool.TakeItem());
    TBufferItem* c = list.PushBack(pool.TakeItem());
    EXPECT_EQ(list.Front(), b);
    EXPECT_EQ(list.Back(), c);
    // The order here is b, a, c. Popping cuts the links on both sides and hands b to the caller,
    // who has to return it to the pool; the list no longer destroys it.
    EXPECT_EQ(list.PopFront(), b);
    EXPECT_EQ(b->m_pNext, nullptr);
    EXPECT_EQ(list.Front()->m_pPrev, nullptr);
    pool.ReturnItem(b);
    EXPECT_EQ(Blocks(pool.Heap()), base + 3);
  }
  // The list destroyed what it still held; only the returned item is left, in the free ring.
  EXPECT_EQ(Blocks(pool.Heap()), base + 1);
  EXPECT_EQ(pool.FreeCount(), 1u);

  TItemList list(pool);
  list.PushBack(pool.TakeItem());
  list.PushBack(pool.TakeItem());
  // One of these two items is b, taken from the ring again, and the other is new. That is why two
  // are free afterwards and not three.
  list.ReturnAll();
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(pool.FreeCount(), 2u);
}

TEST_F(ItemListFixture, HolderGivesItsItemBack) {
  {
    TItemPtr holder(pool, pool.TakeItem());
    EXPECT_TRUE(holder.IsValid());
  }
  EXPECT_EQ(pool.FreeCount(), 1u);
  TBufferItem* kept;
  {
    TItemPtr holder(pool, pool.TakeItem());
    // Detaching passes ownership to the caller, so the holder's destructor returns nothing and the
    // free count stays at zero until the explicit return.
    kept = holder.Detach();
    EXPECT_FALSE(holder.IsValid());
  }
  EXPECT_EQ(pool.FreeCount(), 0u);
  pool.ReturnItem(kept);
  EXPECT_EQ(pool.FreeCount(), 1u);
}

TEST(BlockPool, RingRulesAndCapacity) {
  // Without setup the ring refuses everything: a returned item is destroyed.
  CItemPool pool(2, 2, 64);
  TBufferItem* item = pool.TakeItem();
  EXPECT_EQ(item->Capacity(), 64);
  EXPECT_EQ(Blocks(pool.Heap()), 1u);
  pool.ReturnItem(item);
  EXPECT_EQ(Blocks(pool.Heap()), 0u);

  pool.Setup();
  TBufferItem* a = pool.TakeItem();
  TBufferItem* b = pool.TakeItem();
  TBufferItem* c = pool.TakeItem();
  a->AppendData(Bytes(10).data(), 10);
  pool.ReturnItem(a);
  pool.ReturnItem(b);
  pool.ReturnItem(c);  // ring of 2 is full
  EXPECT_EQ(Blocks(pool.Heap()), 2u);
  EXPECT_TRUE(pool.TakeItem()->IsEmpty()) << "items are handed out empty";

  pool.SetItemCapacity(8192);
  // The purge also frees the item taken just above and never returned, so no earlier item pointer
  // may be used from here on. With the 64-byte items gone, the next one taken is made at the new
  // capacity.
  pool.Purge();
  EXPECT_EQ(Blocks(pool.Heap()), 0u) << "purge frees the items still out as well";
  pool.Setup();
  TItemPtr big(pool, pool.TakeItem());
  EXPECT_EQ(big->Capacity(), 8192);
}

// Items with no room would make every append take new items forever; the pools refuse such a
// capacity, and one their item counts cannot hold.
TEST(BlockPool, RefusesItemCapacitiesOutsideOneToIntMax) {
  CItemPool pool(4, 4, 64);
  pool.Setup();
  // The bad values are zero and two above INT_MAX, which would turn negative when held as an int.
  // The constructor has no result to report a refusal with, so it throws.
  for (DWORD bad : {0u, static_cast<DWORD>(INT_MAX) + 1u, 0xFFFFFFFFu}) {
    SetLastError(0);
    EXPECT_FALSE(pool.SetItemCapacity(bad)) << bad;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << bad;
    EXPECT_EQ(pool.GetItemCapacity(), 64u) << "a refused capacity leaves the old one";
    EXPECT_THROW(CItemPool(4, 4, bad), CAtlException) << bad;
  }
  EXPECT_TRUE(pool.SetItemCapacity(1));
  EXPECT_EQ(pool.GetItemCapacity(), 1u);

  CKeyedBufferPool keyed(2, 2, 0, 4);
  EXPECT_FALSE(keyed.SetItemCapacity(0));
  keyed.Setup();
  TKeyedBuffer* buf = keyed.AcquireBuffer(1);
  // 5000 bytes split into 4096 and 904, hence two items. Had the refused zero been stored, the
  // append could make no progress.
  const auto data = Bytes(5000);
  EXPECT_EQ(buf->AppendData(data.data(), 5000), 5000);
  EXPECT_EQ(buf->items.Size(), 2) << "still the default 4096-byte items";
  keyed.RecycleBuffer(buf);
}

// The clock starts 256 ms before the 32-bit tick wraps, so the 3000 ms delay runs across the wrap.
// The table has 8 slots, and 16-byte items make short streams span several items.
struct KeyedPoolFixture : ::testing::Test {
  static constexpr DWORD kDelay = 3000;
  static constexpr DWORD kBase = 0xFFFFFF00u;
  CKeyedBufferPool pool{2, 2, kDelay, 8};
  void SetUp() override {
    SetClock(kBase);
    pool.SetItemCapacity(16);
    pool.Setup();
  }
};

// The clock runs on in real time between the test's steps, hence the 100 ms margins.
TEST_F(KeyedPoolFixture, RecycledBufferRestsForTheDelay) {
  TKeyedBuffer* a = pool.AcquireBuffer(1);
  a->AppendData(Bytes(40).data(), 40);
  EXPECT_EQ(a->Length(), 40);
  pool.RecycleBuffer(a);  // free ring: a in slot 0
  EXPECT_EQ(pool.LookupBuffer(1), nullptr);

  // Too fresh: a is put back into its slot and a new buffer is made.
  TKeyedBuffer* b = pool.AcquireBuffer(2);
  EXPECT_NE(b, a);
  pool.RecycleBuffer(b);  // slot 1

  // The sum wraps to 2844, numerically below the time of the recycle. Only an unsigned difference,
  // 3100 here, shows that the delay has passed.
  SetClock(kBase + kDelay + 100);
  EXPECT_EQ(pool.AcquireBuffer(3), b) << "rested across the tick wrap";
  // a lies behind the get position until the put position has passed its slot again.
  TKeyedBuffer* c = pool.AcquireBuffer(4);
  EXPECT_NE(c, a);
  pool.RecycleBuffer(c);  // skips a's slot, lands in slot 1
  TKeyedBuffer* d = pool.AcquireBuffer(5);
  EXPECT_EQ(d, a);
  EXPECT_EQ(d->ID(), 5u);
  EXPECT_EQ(d->Length(), 0) << "a reused buffer starts empty";
  EXPECT_TRUE(d->items.IsEmpty());
  EXPECT_EQ(pool.LookupBuffer(5), d);
}

TEST_F(KeyedPoolFixture, ZeroDelayReusesAtOnceAndRecycleHappensOnce) {
  pool.SetRecycleDelay(0);
  TKeyedBuffer* a = pool.AcquireBuffer(5);
  pool.RecycleBuffer(a);
  // If this put the buffer into the ring a second time, ids 6 and 7 below would both be given the
  // same buffer.
  pool.RecycleBuffer(a);  // already free: nothing changes
  EXPECT_EQ(pool.AcquireBuffer(6), a);
  EXPECT_EQ(pool.AcquireBuffer(7) == a, false) << "it was in the ring once only";
}

TEST_F(KeyedPoolFixture, LookupNeedsTheBuffersOwnId) {
  TKeyedBuffer* a = pool.AcquireBuffer(3);
  EXPECT_EQ(pool.LookupBuffer(3), a);
  // Ids 3 and 11 both fall on slot 3 of the 8-slot table, so the lookup must compare the id stored
  // in the buffer as well as find the slot.
  EXPECT_EQ(pool.LookupBuffer(3 + 8), nullptr) << "a stale id sharing the slot reaches nothing";
  pool.ReleaseBuffer(3 + 8);
  EXPECT_EQ(pool.LookupBuffer(3), a) << "nor can it release the live buffer";
  // Recycling an unregistered buffer whose id shares the slot leaves the registration alone.
  TKeyedBuffer* loose = pool.TakeIdleBuffer(3 + 8);
  // This buffer carries id 11 but was taken without being registered. Recycling it must clear the
  // slot only if the slot refers to this very buffer, or id 3 would lose its connection.
  pool.RecycleBuffer(loose);
  EXPECT_EQ(pool.LookupBuffer(3), a);
  pool.ReleaseBuffer(3);
  EXPECT_EQ(pool.LookupBuffer(3), nullptr);
}

TEST_F(KeyedPoolFixture, FullRingDefersDestruction) {
  TKeyedBuffer* bufs[3];
  for (int i = 0; i < 3; i++) bufs[i] = pool.AcquireBuffer(static_cast<ULONG_PTR>(i + 1));
  for (TKeyedBuffer* b : bufs) pool.RecycleBuffer(b);  // ring of 2: the third is queued
  EXPECT_TRUE(pool.HasDeferredBuffers());
  const SIZE_T before = Blocks(pool.Heap());

  // A later recycle, once the queued one is old enough, destroys it.
  SetClock(kBase + kDelay + 100);
  // The clock has to move first: a buffer in the ring is then rested and is taken instead of a new
  // one being made. Recycling it refills the free place, so the only change in the block count is
  // the deferred buffer's destruction.
  TKeyedBuffer* e = pool.TakeIdleBuffer(9);
  pool.RecycleBuffer(e);
  EXPECT_FALSE(pool.HasDeferredBuffers());
  EXPECT_EQ(Blocks(pool.Heap()), before - 1) << "one destroyed, none created (taken from the ring)";
}

TEST_F(KeyedPoolFixture, PurgeDestroysEverythingAndSetupStartsClean) {
  // The 50 bytes occupy four 16-byte items. Buffers and items live on separate heaps, so both are
  // counted after the purge, with two buffers still in use and one free.
  pool.AcquireBuffer(1)->AppendData(Bytes(50).data(), 50);
  pool.AcquireBuffer(2);
  TKeyedBuffer* r = pool.AcquireBuffer(3);
  pool.RecycleBuffer(r);
  pool.Purge();
  EXPECT_EQ(Blocks(pool.Heap()), 0u);
  EXPECT_EQ(Blocks(pool.ItemPool().Heap()), 0u);
  // Stopped: every lookup fails instead of dividing by the empty table's size.
  EXPECT_EQ(pool.LookupBuffer(1), nullptr);
  pool.ReleaseBuffer(2);
  pool.Setup();
  // Ids 1 to 8 touch each of the 8 slots once, id 8 landing on slot 0, so a registration surviving
  // from before the purge would be found.
  for (ULONG_PTR id = 1; id <= 8; id++) EXPECT_EQ(pool.LookupBuffer(id), nullptr);
}

TEST_F(KeyedPoolFixture, BufferStreamKeepsItsLength) {
  TKeyedBuffer* b = pool.AcquireBuffer(1);
  auto data = Bytes(40, 3);
  EXPECT_EQ(b->AppendData(data.data(), 40), 40);
  BYTE out[64];
  EXPECT_EQ(b->PeekData(out, 10), 10);
  EXPECT_EQ(b->Length(), 40);
  EXPECT_EQ(b->TakeData(out, 15), 15);
  EXPECT_EQ(b->Length(), 25);
  EXPECT_EQ(b->ConsumeData(5), 5);
  EXPECT_EQ(b->Length(), 20);
  EXPECT_EQ(b->TakeData(out, 64), 20);
  // 15 bytes taken and 5 consumed put the stream at offset 20, where the final take starts.
  EXPECT_EQ(0, std::memcmp(out, data.data() + 20, 20));

  TItemList other(pool.ItemPool());
  other.AppendData(data.data(), 20);
  EXPECT_EQ(b->AppendList(other), 20);
  EXPECT_EQ(other.Size(), 2) << "the other list is only read";
}

// Connections open and close on several threads at once, with a free ring too small for them so
// that buffers also pass through the deferred queue: a buffer serves one connection at a time and
// always carries exactly the bytes of its own connection.
TEST(KeyedPoolStress, BuffersServeOneConnectionAtATime) {
  // With no delay a recycled buffer can go to another thread at once, which gives a mix-up the
  // best chance to show.
  CKeyedBufferPool pool(2, 2, 0, 64);
  pool.SetItemCapacity(16);
  pool.Setup();
  constexpr int kThreads = 4;
  constexpr int kRounds = 3000;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      BYTE out[64];
      for (int i = 0; i < kRounds; i++) {
        // Thread 0 uses ids 1 to 16 and thread 3 uses 49 to 64; with 64 slots each id has its own.
        // The null lookup after a recycle relies on this, since no other thread can register in
        // that slot meanwhile.
        const ULONG_PTR id = static_cast<ULONG_PTR>(t * 16 + i % 16 + 1);  // no two threads share a slot
        // Lengths run from 20 to 49, two to four items, and fit the 64-byte output. Seeding with
        // the id makes bytes from another connection differ.
        const auto data = Bytes(20 + i % 30, static_cast<int>(id));
        TKeyedBuffer* b = pool.AcquireBuffer(id);
        if (b->Length() != 0) wrong.fetch_add(1);
        b->AppendData(data.data(), static_cast<int>(data.size()));
        if (pool.LookupBuffer(id) != b || b->ID() != id) wrong.fetch_add(1);
        if (b->TakeData(out, sizeof(out)) != static_cast<int>(data.size()) ||
            std::memcmp(out, data.data(), data.size()) != 0)
          wrong.fetch_add(1);
        // If a recycle kept these 5 bytes, the length check at the top of a later round would
        // count it as wrong.
        if (i % 3 == 0) b->AppendData(data.data(), 5);  // left behind for the recycle to drop
        pool.RecycleBuffer(b);
        if (pool.LookupBuffer(id) != nullptr) wrong.fetch_add(1);
      }
    });
  }
  // The threads must be finished before the purge, which destroys buffers even while they are in
  // use.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  pool.Purge();
  EXPECT_EQ(Blocks(pool.Heap()), 0u);
}

}  // namespace
