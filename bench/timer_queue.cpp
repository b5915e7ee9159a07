// Timer queue under load: 10,000 periodic timers at 60 ms for a few seconds, plus one timer
// whose callback blocks far longer than its period. Reports how late callbacks ran
// (percentiles), whether lateness grows over the run (drift), and how many expiries ran.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "BenchLimit.h"
#include "platform/Platform.h"

namespace {

using Clock = std::chrono::steady_clock;

// Measures how punctually a timer queue runs many periodic callbacks while another callback
// blocks. main creates the timers with staggered first due times, lets them run, and deletes the
// queue before reading any result. Each OnTimer call works out its own due time from the timer's
// first due time and its run number, then adds its lateness to a shared histogram. Percentiles
// come from that histogram, while drift and run counts come from the per-timer states.
constexpr int kTimers = 10000;
constexpr DWORD kPeriodMs = 60;
constexpr int kBucketUs = 50;
constexpr int kBuckets = 40000;  // up to 2 s

// The extra last slot collects everything at or beyond 2 s.
std::atomic<uint64_t> g_histogram[kBuckets + 1];

struct TimerState {
  Clock::time_point first;  // the first due time
  std::atomic<int> fires{0};
  std::atomic<int64_t> firstLatenessUs{-1};
  std::atomic<int64_t> lastLatenessUs{0};
};

// 130 us goes to bucket 2, which covers 100 to 149 us. An early callback lands in bucket 0, and 5
// s, which would be bucket 100000, is clamped to 40000.
void Record(int64_t us) {
  int64_t b = std::clamp<int64_t>(us / kBucketUs, 0, kBuckets);
  g_histogram[b].fetch_add(1, std::memory_order_relaxed);
}

void OnTimer(PVOID p, BOOLEAN) {
  auto* s = static_cast<TimerState*>(p);
  int k = s->fires.fetch_add(1, std::memory_order_relaxed);
  // Due times are counted from the first one, so delays do not shift the schedule: a first due
  // time of 100 ms and k = 3 give 280 ms, and a run at 281.5 ms is 1500 us late. An expiry that is
  // dropped leaves k behind and shows as 60 ms of lasting lateness.
  auto due = s->first + std::chrono::milliseconds(kPeriodMs) * k;
  int64_t late = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - due).count();
  Record(late);
  if (k == 0) s->firstLatenessUs.store(late, std::memory_order_relaxed);
  s->lastLatenessUs.store(late, std::memory_order_relaxed);
}

std::atomic<int> g_blockingRuns{0};
void OnBlockingTimer(PVOID, BOOLEAN) {
  g_blockingRuns.fetch_add(1);
  // Spans more than eight periods. In a 5 s run some 83 expiries fall due, but only about 10 such
  // callbacks fit one after another, so the printed count shows whether they overlapped.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

double Percentile(uint64_t total, double q) {
  if (total == 0) return 0;
  // Zero-based rank of the wanted sample: 200 samples and q = 0.5 give 100, the 101st smallest.
  // For q = 1.0 the cap at total - 1 selects the last sample.
  uint64_t want = std::min<uint64_t>(total - 1, static_cast<uint64_t>(q * static_cast<double>(total)));
  uint64_t seen = 0;
  for (int b = 0; b <= kBuckets; ++b) {
    seen += g_histogram[b].load();
    // Returns the bucket's lower edge in ms, so bucket 3 reads 0.15; even the printed maximum is
    // rounded down this way.
    if (seen > want) return b * kBucketUs / 1000.0;
  }
  return kBuckets * kBucketUs / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  tw::bench::LimitRunTime("bench_timer_queue", seconds + 60);
  HANDLE queue = CreateTimerQueue();
  // The timers hold pointers into this array, so it must stay in place until the queue is deleted.
  auto states = std::make_unique<TimerState[]>(kTimers);
  std::vector<HANDLE> timers(kTimers);
  const auto start = Clock::now();
  for (int i = 0; i < kTimers; ++i) {
    DWORD due = kPeriodMs + static_cast<DWORD>(i % kPeriodMs);  // spread over one period
    // Taken before the create call, so time spent creating the timer counts as lateness.
    states[i].first = Clock::now() + std::chrono::milliseconds(due);
    if (!CreateTimerQueueTimer(&timers[i], queue, OnTimer, &states[i], due, kPeriodMs, WT_EXECUTEDEFAULT)) {
      std::fprintf(stderr, "CreateTimerQueueTimer failed: %u\n", GetLastError());
      return 1;
    }
  }
  HANDLE blocking;
  CreateTimerQueueTimer(&blocking, queue, OnBlockingTimer, nullptr, 0, kPeriodMs, WT_EXECUTEDEFAULT);
  const double setupMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // INVALID_HANDLE_VALUE makes the call wait for running callbacks, so the counters are final when
  // read below.
  DeleteTimerQueueEx(queue, INVALID_HANDLE_VALUE);
  const double runMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

  uint64_t total = 0;
  for (auto& b : g_histogram) total += b.load();
  int64_t worstDriftUs = 0;
  double driftSumUs = 0;
  int minFires = INT32_MAX, maxFires = 0;
  for (int i = 0; i < kTimers; ++i) {
    int fires = states[i].fires.load();
    minFires = std::min(minFires, fires);
    maxFires = std::max(maxFires, fires);
    int64_t drift = states[i].lastLatenessUs.load() - states[i].firstLatenessUs.load();
    // Starting from 0, the worst value ignores timers whose lateness shrank, while the mean
    // includes their negative drift.
    worstDriftUs = std::max(worstDriftUs, drift);
    driftSumUs += static_cast<double>(drift);
  }
  // Approximate, as first due times range from 60 to 119 ms: a run of 5060 ms gives about 83.
  const double expectedFires = (runMs - kPeriodMs) / kPeriodMs;
  std::printf("timers: %d periodic at %u ms for %d s (setup %.1f ms), plus one callback blocking 500 ms\n", kTimers,
              kPeriodMs, seconds, setupMs);
  std::printf("callbacks: %llu (%.0f/s); fires per timer %d..%d, expected about %.0f\n",
              static_cast<unsigned long long>(total), total / (runMs / 1000.0), minFires, maxFires, expectedFires);
  std::printf("lateness ms: p50 %.2f  p90 %.2f  p99 %.2f  p99.9 %.2f  max %.2f\n", Percentile(total, 0.50),
              Percentile(total, 0.90), Percentile(total, 0.99), Percentile(total, 0.999), Percentile(total, 1.0));
  std::printf("drift (last minus first lateness) ms: mean %.2f  worst %.2f\n", driftSumUs / kTimers / 1000.0,
              worstDriftUs / 1000.0);
  uint64_t over100 = 0;
  // Starts at bucket 100000 / 50 = 2000, whose lower edge is exactly 100 ms, and includes the
  // overflow slot.
  for (int b = 100000 / kBucketUs; b <= kBuckets; ++b) over100 += g_histogram[b].load();
  std::printf("callbacks more than 100 ms late: %llu\n", static_cast<unsigned long long>(over100));
  std::printf("blocking callback ran %d times\n", g_blockingRuns.load());
  return 0;
}
