// The session pool: a released session rests for the lock time and is not handed out while a
// thread still holds it; sessions that find no free slot wait in the deferred queue.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "frame/SocketObject.h"
#include "support/common_fixtures.h"
#include "support/tls_fixture.h"
#include "tls/SSLSession.h"

using namespace tw;
using namespace tw::test;

namespace {

struct TlsPool : ::testing::Test {
  CSSLContext context;
  void SetUp() override {
    SetClock(1000000);
    ASSERT_TRUE(InitServerContext(context));
  }
};

}  // namespace

// The clock is set just before each release and each acquire, so the time the test machine spends
// elsewhere (making credentials, opening sessions under load) does not count as rest, and every
// check stands at least a quarter of the lock time away from its threshold.
TEST_F(TlsPool, ReleasedSessionRestsForTheLockTime) {
  constexpr DWORD kLockTime = 60000;
  constexpr DWORD kStart = 1000000;
  CSSLSessionPool pool(context, 8, kLockTime);
  pool.Prepare();
  CSSLSession* first = pool.AcquireSession();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->IsHandshaking());
  SetClock(kStart);
  pool.ReleaseSession(first);
  EXPECT_FALSE(first->IsValid());
  EXPECT_EQ(pool.GetFreeSessionCount(), 1u);

  // Rested for more than the lock time: reused, and open again.
  SetClock(kStart + 90000);
  ASSERT_EQ(pool.AcquireSession(), first);
  EXPECT_TRUE(first->IsHandshaking());
  SetClock(kStart + 90000);
  pool.ReleaseSession(first);

  // Rested for half the lock time: a new session.
  SetClock(kStart + 120000);
  CSSLSession* second = pool.AcquireSession();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  SetClock(kStart + 120000);
  pool.ReleaseSession(second);

  // The first has rested again (75 s), the second not (45 s); only one candidate (the second) is
  // looked at, so a new session although an older free one sits in the ring.
  SetClock(kStart + 165000);
  CSSLSession* third = pool.AcquireSession();
  EXPECT_NE(third, first);
  EXPECT_NE(third, second);
  pool.ReleaseSession(third);
  pool.Clear();
}

// A session that some thread still holds (a send or a session-info call of the connection it
// served) is not handed to a new connection, however long it rested.
TEST_F(TlsPool, HeldSessionIsNotHandedOut) {
  CSSLSessionPool pool(context, 1, 1000);
  pool.Prepare();
  CSSLSession* session = pool.AcquireSession();
  ASSERT_NE(session, nullptr);
  {
    CSocketObjRefGuard holder(session);
    pool.ReleaseSession(session);
    SetClock(1000000 + 10000);
    CSSLSession* other = pool.AcquireSession();
    EXPECT_NE(other, session);
    pool.ReleaseSession(other);
    EXPECT_EQ(session->Get(), 1) << "opening must not reset the holder's count";
  }
  EXPECT_EQ(pool.AcquireSession(), session);
  pool.ReleaseSession(session);
  pool.Clear();
}

TEST_F(TlsPool, PoolOfSizeZeroDefersEveryRelease) {
  CSSLSessionPool pool(context, 0, 3000);
  pool.Prepare();
  std::vector<CSSLSession*> sessions;
  for (int i = 0; i < 3; ++i) sessions.push_back(pool.AcquireSession());
  SetClock(1000000);
  for (CSSLSession* s : sessions) pool.ReleaseSession(s);
  EXPECT_EQ(pool.GetFreeSessionCount(), 0u);
  EXPECT_EQ(pool.GetDeferredSessionCount(), 3);
  // Releasing a closed session again changes nothing.
  pool.ReleaseSession(sessions[0]);
  EXPECT_EQ(pool.GetDeferredSessionCount(), 3);
  // Not before the lock time; then the sweep deletes them (asan checks that nothing leaks).
  pool.PurgeDeferred();
  EXPECT_EQ(pool.GetDeferredSessionCount(), 3);
  SetClock(1000000 + 10000);
  pool.PurgeDeferred();
  EXPECT_EQ(pool.GetDeferredSessionCount(), 0);
  pool.Clear();
}

TEST_F(TlsPool, SessionsOfAReleasedContextFailToOpen) {
  CSSLSessionPool pool(context, 4, 1000);
  pool.Prepare();
  CSSLSession* open = pool.AcquireSession();
  ASSERT_NE(open, nullptr);
  context.Cleanup();
  ::SetLastError(0);
  EXPECT_EQ(pool.AcquireSession(), nullptr);
  EXPECT_EQ(::GetLastError(), ERROR_INVALID_STATE);
  // The session opened before the release is released as usual; Clear deletes everything.
  pool.ReleaseSession(open);
  pool.Clear();
  // Prepared again for the next start, with a context again.
  ASSERT_TRUE(InitServerContext(context));
  pool.Prepare();
  CSSLSession* again = pool.AcquireSession();
  ASSERT_NE(again, nullptr);
  pool.ReleaseSession(again);
  pool.Clear();
}

TEST_F(TlsPool, PrepareForTakesTheEndpointSettings) {
  struct {
    DWORD GetSocketBufferSize() { return 8192; }
    DWORD GetFreeBufferRingSize() { return 16; }
    DWORD GetFreeBufferReserve() { return 8; }
    DWORD GetSocketObjRecycleDelay() { return 2000; }
    DWORD GetFreeSocketRingSize() { return 3; }
  } endpoint;
  CSSLSessionPool pool(context);
  EXPECT_EQ(pool.GetSessionPoolSize(), 600u);
  EXPECT_EQ(pool.GetSessionLockTime(), 30000u);
  pool.PrepareFor(endpoint);
  EXPECT_EQ(pool.GetItemCapacity(), 8192u);
  EXPECT_EQ(pool.GetItemPoolSize(), 16u);
  EXPECT_EQ(pool.GetItemPoolHold(), 8u);
  EXPECT_EQ(pool.GetSessionLockTime(), 2000u);
  EXPECT_EQ(pool.GetSessionPoolSize(), 3u);
  pool.Clear();
}

// Acquire and release from many threads at once (run under tsan).
TEST_F(TlsPool, AcquireAndReleaseFromManyThreads) {
  CSSLSessionPool pool(context, 16, 0);
  pool.Prepare();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        CSSLSession* s = pool.AcquireSession();
        if (s == nullptr || !s->IsHandshaking()) {
          ++failures;
          continue;
        }
        pool.ReleaseSession(s);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  pool.Clear();
}
