// Throughput of the stream codecs (by output buffer size) and of the thread pool's submit path
// (unbounded queue, and a bounded queue under each reject policy).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchLimit.h"
#include "frame/Compressor.h"
#include "frame/TWThreadPool.h"

using namespace tw;

using Clock = std::chrono::steady_clock;
using namespace tw::frame;

namespace {

// Builds text that compresses well by joining random picks from six short words. The fixed seed
// and the plain modulo give the same bytes on every run, so results stay comparable. The last word
// is cut off where it passes size.
std::string Payload(size_t size) {
  static const char* const words[] = {"tarnwell ", "socket ", "buffer ", "stream ", "\r\n", "HTTP/1.1 200 OK "};
  std::mt19937 gen(1);
  std::string s;
  while (s.size() < size) s += words[gen() % 6];
  s.resize(size);
  return s;
}

// Decompressor output callback: pContext is the address of a size_t total. The bytes themselves
// are dropped, so storing them adds nothing to the decompression time.
BOOL CountBytes(const BYTE*, int iLength, ULONG_PTR pContext) {
  *reinterpret_cast<size_t*>(pContext) += static_cast<size_t>(iLength);
  return TRUE;
}
// Compressor output callback: ctx is the address of the std::string that collects the packed
// stream. Its growth is part of the measured compression time.
BOOL Keep(const BYTE* p, int n, ULONG_PTR ctx) {
  reinterpret_cast<std::string*>(ctx)->append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  return TRUE;
}

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Times one round trip of data through c and then d, and destroys both, so the caller must pass
// fresh objects each time.
void BenchCodec(const char* name, ITWCompressor* c, ITWDecompressor* d, const std::string& data) {
  constexpr int kChunk = 16 * 1024;
  std::string packed;
  auto t0 = Clock::now();
  for (size_t pos = 0; pos < data.size(); pos += kChunk) {
    const int n = static_cast<int>(std::min<size_t>(kChunk, data.size() - pos));
    // The third argument is true for the last chunk only: with 16 MiB of data that is chunk 1024,
    // at pos 16760832, where pos + 16384 reaches the size.
    c->Process(reinterpret_cast<const BYTE*>(data.data()) + pos, n, pos + kChunk >= data.size(),
               reinterpret_cast<ULONG_PTR>(&packed));
  }
  const double tc = Seconds(t0);
  size_t out = 0;
  t0 = Clock::now();
  for (size_t pos = 0; pos < packed.size(); pos += kChunk) {
    const int n = static_cast<int>(std::min<size_t>(kChunk, packed.size() - pos));
    d->Process(reinterpret_cast<const BYTE*>(packed.data()) + pos, n, reinterpret_cast<ULONG_PTR>(&out));
  }
  const double td = Seconds(t0);
  // Both rates are in uncompressed bytes, so they can be compared whatever the ratio.
  std::printf("%-28s ratio %5.1f%%  compress %7.1f MB/s  decompress %7.1f MB/s%s\n", name,
              100.0 * static_cast<double>(packed.size()) / static_cast<double>(data.size()),
              static_cast<double>(data.size()) / tc / 1e6, static_cast<double>(data.size()) / td / 1e6,
              out == data.size() ? "" : "  (MISMATCH)");
  DestroyCompressor(c);
  DestroyDecompressor(d);
}

std::atomic<long> g_done{0};
void Task(PVOID) { g_done.fetch_add(1, std::memory_order_relaxed); }

// Four threads make 50000 Submit calls each. The rate divides all 200000 calls, rejected ones
// included, by the time until Stop returns.
void BenchPool(const char* name, DWORD bound, EnRejectPolicy policy) {
  constexpr int kSubmitters = 4, kPerSubmitter = 50000;
  CTWThreadPool pool;
  pool.Start(4, bound, policy, 0);
  // The counter is shared by successive pools, so it is cleared before any submitter starts.
  g_done = 0;
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  std::atomic<long> rejected{0};
  for (int i = 0; i < kSubmitters; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < kPerSubmitter; ++k)
        if (!pool.Submit(&Task, nullptr, INFINITE)) ++rejected;
    });
  // Submitters are joined first, so no Submit can overlap Stop.
  for (auto& t : threads) t.join();
  pool.Stop(INFINITE);
  const double t = Seconds(t0);
  std::printf("%-28s %9.0f tasks/s  (%ld run, %ld rejected)\n", name, kSubmitters * kPerSubmitter / t, g_done.load(),
              rejected.load());
}

}  // namespace

int main() {
  tw::bench::LimitRunTime("bench_codecs_pool", 300);
  const std::string data = Payload(16 << 20);
  for (DWORD buff : {256u, 4096u, 65536u}) {
    char name[64];
    std::snprintf(name, sizeof(name), "zlib buffer %u", buff);
    BenchCodec(name, CreateZLibCompressor(&Keep, 15, 6, 8, 8, 0, buff), CreateZLibDecompressor(&CountBytes, 15, buff),
               data);
    std::snprintf(name, sizeof(name), "brotli q5 buffer %u", buff);
    BenchCodec(name, CreateBrotliCompressor(&Keep, 5, 22, 0, buff), CreateBrotliDecompressor(&CountBytes, buff), data);
  }
  BenchPool("pool unbounded", 0, RJP_FAIL);
  BenchPool("pool bound 64, fail", 64, RJP_FAIL);
  BenchPool("pool bound 64, wait", 64, RJP_WAIT);
  BenchPool("pool bound 64, caller runs", 64, RJP_RUN_IN_CALLER);
  return 0;
}
