// Throughput of the foundation's lock-free containers and pools: the ring pool (offer + poll pairs
// from several threads), the connection-id table (reserve, commit, look up, remove), the
// spin-locked queue (many producers, one consumer) and a keyed buffer (append and take of
// receive-sized blocks). Reports millions of operations per second.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "BenchLimit.h"
#include "common/BufferPool.h"
#include "common/DeferredRelease.h"
#include "common/RingCache.h"
#include "common/RingPool.h"

using namespace tw;

namespace {

using Clock = std::chrono::steady_clock;

struct TElem {
  static void Destroy(TElem*) {}
};

template <class F>
double Run(int threads, int perThread, F f) {
  std::vector<std::thread> ts;
  auto t0 = Clock::now();
  for (int t = 0; t < threads; t++) ts.emplace_back([&, t] { f(t, perThread); });
  for (auto& th : ts) th.join();
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return threads * static_cast<double>(perThread) / s / 1e6;
}

}  // namespace

int main() {
  tw::bench::LimitRunTime("bench_common_pools", 120);
  const int kThreads = 4;
  const int kOps = 500000;

  // Each thread keeps the elements it holds on a stack of its own: it offers the top one and polls
  // one, once each per step. An element is in the ring at most once, as the ring requires, and no
  // thread waits for a poll to succeed: an offer can land behind the get counter, where polls miss
  // it until the put counter passes its slot again.
  CLockFreeRingPool<TElem> ring(1024);
  constexpr int kElemsPerThread = 16;
  std::vector<TElem> elems(kThreads * kElemsPerThread);
  std::atomic<long long> ringMisses{0};
  double ringRate = Run(kThreads, kOps, [&](int t, int n) {
    std::vector<TElem*> held;
    held.reserve(elems.size());
    for (int k = 0; k < kElemsPerThread; k++) held.push_back(&elems[t * kElemsPerThread + k]);
    long long misses = 0;
    for (int i = 0; i < n; i++) {
      if (!held.empty() && ring.Offer(held.back())) held.pop_back();
      TElem* out = nullptr;
      if (ring.Poll(&out))
        held.push_back(out);
      else
        misses++;
    }
    ringMisses += misses;
  });
  std::printf("ring pool offer+poll:        %7.2f M pairs/s (%d threads; %.2f%% of polls found nothing)\n", ringRate,
              kThreads, 100.0 * static_cast<double>(ringMisses.load()) / (kThreads * static_cast<double>(kOps)));

  CAllocatingRingCache<TElem> table(100000);
  double tableRate = Run(kThreads, kOps, [&](int t, int n) {
    for (int i = 0; i < n; i++) {
      CONNID id = 0;
      if (!table.ReserveId(id)) continue;
      table.CommitReserved(id, &elems[t]);
      TElem* out = nullptr;
      table.Lookup(id, &out);
      table.Remove(id);
    }
  });
  std::printf("id table reserve..remove:    %7.2f M cycles/s (%d threads)\n", tableRate, kThreads);

  CSpinLockQueue<TElem> queue;
  std::atomic<int> consumed{0};
  std::thread consumer([&] {
    TElem* out = nullptr;
    while (consumed.load(std::memory_order_relaxed) < (kThreads - 1) * kOps)
      if (queue.Dequeue(&out)) consumed.fetch_add(1, std::memory_order_relaxed);
  });
  double queueRate = Run(kThreads - 1, kOps, [&](int t, int n) {
    for (int i = 0; i < n; i++) queue.Enqueue(&elems[t]);
  });
  consumer.join();
  std::printf("queue enqueue (1 consumer):  %7.2f M values/s (%d producers)\n", queueRate, kThreads - 1);

  CKeyedBufferPool pool(600, 600, 0, 16);
  pool.Setup();
  TKeyedBuffer* buf = pool.AcquireBuffer(1);
  std::vector<BYTE> block(4096, 0x5A), out(4096);
  auto t0 = Clock::now();
  const int kBlocks = 200000;
  for (int i = 0; i < kBlocks; i++) {
    buf->AppendData(block.data(), 1500);
    if (buf->Length() >= 4096) buf->TakeData(out.data(), 4096);
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("keyed buffer append 1500 B:  %7.1f MB/s\n", kBlocks * 1500.0 / s / 1e6);
  pool.RecycleBuffer(buf);
  return 0;
}
