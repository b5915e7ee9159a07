// The pool of HTTP message objects: rest before reuse, renewal, overflow into the deferred queue,
// clearing, and concurrent picks and puts.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "http/HttpObjPool.h"
#include "support/http_fixture.h"

using tw::http::CHttpObjPool;
using tw::http::TDyingConnection;
using tw::test::FakeConnection;
using tw::test::FakeHttpObj;
using tw::test::FakeHttpOwner;

namespace {

// Follows one returned object through both sides of the rest time. With a lock time of 30000 an
// object put back a moment ago must not be handed out, and once the lock time drops to 0 it must
// be.
TEST(HttpObjPool, ObjectsRestBeforeTheyAreRenewed) {
  FakeHttpOwner owner1, owner2, owner3;
  FakeConnection conn;
  CHttpObjPool<FakeHttpObj> pool(TRUE, 4, 4, 30000);
  pool.Prepare();
  FakeHttpObj* a = pool.PickFreeHttpObj(&owner1, &conn);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->IsRequest());
  a->MarkReleased();
  pool.PutFreeHttpObj(a);
  // Too young: a new object, and the returned one stays in the ring.
  FakeHttpObj* b = pool.PickFreeHttpObj(&owner2, &conn);
  EXPECT_NE(b, a);
  b->MarkReleased();
  pool.PutFreeHttpObj(b);

  // Rested: a returned object, renewed for the new connection and owner.
  pool.SetHttpObjLockTime(0);
  // Both a and b are in the pool by now and either may come back, so the test does not fix the
  // reuse order.
  FakeHttpObj* c = pool.PickFreeHttpObj(&owner3, &conn);
  EXPECT_TRUE(c == a || c == b);
  EXPECT_TRUE(c->IsValid());
  EXPECT_FALSE(c->IsReleased());
  ASSERT_EQ(tw::test::Feed(*c, "GET / HTTP/1.1\r\n\r\n"), HR_OK);
  // Events from the parse must reach owner3 alone. Had renewal kept the earlier owner, "begin"
  // would show up in the recorder of owner1 or owner2.
  EXPECT_EQ(owner3.recorder.events.front(), "begin");
  EXPECT_TRUE(owner1.recorder.events.empty());
  EXPECT_TRUE(owner2.recorder.events.empty());
  pool.PutFreeHttpObj(c);
  pool.Clear();
  EXPECT_EQ(pool.GetFreeCount(), 0u);
  EXPECT_EQ(pool.GetDeferredCount(), 0);
}

// All four objects are picked before the first is put back, so none can be reused. Three fill the
// ring and the fourth goes to the deferred queue.
TEST(HttpObjPool, ObjectsBeyondTheRingWaitInTheDeferredQueue) {
  FakeHttpOwner owner;
  FakeConnection conn;
  CHttpObjPool<FakeHttpObj> pool(FALSE, 3, 3, 30000);
  pool.Prepare();
  std::vector<FakeHttpObj*> objs;
  for (int i = 0; i < 4; i++) objs.push_back(pool.PickFreeHttpObj(&owner, &conn));
  EXPECT_FALSE(objs[0]->IsRequest());
  for (FakeHttpObj* p : objs) pool.PutFreeHttpObj(p);
  EXPECT_EQ(pool.GetFreeCount(), 3u);
  EXPECT_EQ(pool.GetDeferredCount(), 1);
  pool.Clear();
  EXPECT_EQ(pool.GetDeferredCount(), 0);
  // A ring of no slots sends every object to the queue.
  CHttpObjPool<FakeHttpObj> none(TRUE, 0, 0, 30000);
  none.Prepare();
  none.PutFreeHttpObj(none.PickFreeHttpObj(&owner, &conn));
  EXPECT_EQ(none.GetDeferredCount(), 1);
}

TEST(HttpObjPool, ConcurrentPicksAndPuts) {
  FakeHttpOwner owner;
  // A lock time of 0 makes a returned object available at once, so the threads compete for the
  // same few objects over 4 x 500 = 2000 picks.
  CHttpObjPool<FakeHttpObj> pool(TRUE, 16, 16, 0);
  pool.Prepare();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      FakeConnection conn;
      for (int i = 0; i < 500; i++) {
        FakeHttpObj* p = pool.PickFreeHttpObj(&owner, &conn);
        // The threads only count failures in an atomic, and the count is checked after every
        // thread has been joined.
        if (p == nullptr || !p->IsRequest()) failures++;
        if (p) pool.PutFreeHttpObj(p);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  pool.Clear();
}

TEST(DyingConnection, ReleaseTick) {
  const DWORD before = tw::CurrentMillis32();
  TDyingConnection* now = TDyingConnection::Construct(7);
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->idConnection, 7u);
  // The unsigned difference read as signed survives a wrap of the 32-bit tick: from 0xFFFFFFFE to
  // 1 it gives 3, where a plain comparison would fail.
  EXPECT_GE(static_cast<int>(now->dwReleaseTick - before), 0);
  TDyingConnection given(8, 1234);
  EXPECT_EQ(given.dwReleaseTick, 1234u);
  TDyingConnection::Destruct(now);
}

}  // namespace
