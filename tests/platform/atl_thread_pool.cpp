/*
 * Drives CThreadPool with a worker that records into a Log, from start-up through ordered
 * execution to shutdown and restart, and then through a failed start. The Log's address goes to
 * the pool at Initialize and comes back as the void pointer in the worker's callbacks, so the test
 * thread can read the results there. Both tests declare the Log ahead of the pool, so it is
 * destroyed after the pool.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/Platform.h"

namespace {

struct Log {
  std::mutex m;
  std::vector<int> order;
  std::atomic<int> inits{0}, terms{0};
  bool failInit = false;
};

class LogWorker {
 public:
  using RequestType = int*;
  BOOL Initialize(void* p) {
    ++static_cast<Log*>(p)->inits;
    return static_cast<Log*>(p)->failInit ? FALSE : TRUE;
  }
  void Execute(RequestType r, void* p, OVERLAPPED*) {
    std::lock_guard<std::mutex> lk(static_cast<Log*>(p)->m);
    static_cast<Log*>(p)->order.push_back(*r);
  }
  void Terminate(void* p) { ++static_cast<Log*>(p)->terms; }
};

}  // namespace

TEST(AtlThreadPool, RunsRequestsInOrderAndDrainsOnShutdown) {
  Log log;
  CThreadPool<LogWorker> pool;
  ASSERT_EQ(pool.Initialize(&log, 1, 64 * 1024), S_OK);
  EXPECT_EQ(pool.Initialize(&log, 1), HRESULT_FROM_WIN32(ERROR_ALREADY_INITIALIZED));
  int n = 0;
  ASSERT_EQ(pool.GetSize(&n), S_OK);
  EXPECT_EQ(n, 1);
  // Sized up front because the queue is given pointers into it; growth would move the elements.
  std::vector<int> values(500);
  for (int i = 0; i < 500; ++i) {
    values[i] = i;
    ASSERT_TRUE(pool.QueueRequest(&values[i]));
  }
  pool.Shutdown(INFINITE);  // everything queued ahead of the shutdown runs first
  ASSERT_EQ(log.order.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(log.order[i], i);
  EXPECT_EQ(log.terms.load(), 1);
  SetLastError(0);
  EXPECT_FALSE(pool.QueueRequest(&values[0]));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_STATE));
  ASSERT_EQ(pool.GetSize(&n), S_OK);
  EXPECT_EQ(n, 0);
  // A shut-down pool initialises again.
  ASSERT_EQ(pool.Initialize(&log, -1), S_OK);
  ASSERT_EQ(pool.GetSize(&n), S_OK);
  // The thread count for -1 depends on the pool's own choice, so the expectation comes from the
  // same resolver.
  EXPECT_EQ(n, tw::platform::CThreadPoolBase::ResolveThreadCount(-1));
  EXPECT_GE(n, 1);
}

TEST(AtlThreadPool, WorkerInitialiseFailureFailsThePool) {
  Log log;
  log.failInit = true;
  CThreadPool<LogWorker> pool;
  EXPECT_TRUE(FAILED(pool.Initialize(&log, 3)));
  // All three workers are tried, and none of them is terminated after failing to initialise.
  EXPECT_EQ(log.inits.load(), 3);
  EXPECT_EQ(log.terms.load(), 0);
  int n = -1;
  pool.GetSize(&n);
  EXPECT_EQ(n, 0);
  int v = 0;
  EXPECT_FALSE(pool.QueueRequest(&v));
  EXPECT_EQ(pool.Initialize(&log, 1, 0, reinterpret_cast<HANDLE>(1)), E_INVALIDARG);
}
