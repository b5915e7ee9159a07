// What the load generators and the one-way receivers of bench/ measure and print, stated once: the
// process's CPU time, latency percentiles, and the result line the compare scripts read
// ("<what>/s=N MB/s=N p50_us=N p90_us=N p99_us=N p999_us=N load_cpu=N%").
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace tw::bench {

// User plus system CPU seconds of the whole process so far.
inline double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Latency samples in microseconds; sorted once, then read by percentile.
class CLatencies {
 public:
  void Reserve(size_t n) { m_us.reserve(n); }
  void Add(uint32_t us) { m_us.push_back(us); }
  void Add(uint32_t us, size_t times) { m_us.insert(m_us.end(), times, us); }
  void Merge(const CLatencies& other) { m_us.insert(m_us.end(), other.m_us.begin(), other.m_us.end()); }
  void Sort() { std::sort(m_us.begin(), m_us.end()); }
  // The sample below which the given percent of the samples lie (0 when there are none); Sort first.
  unsigned Percentile(double percent) const {
    if (m_us.empty()) return 0;
    size_t i = std::min(m_us.size() - 1, static_cast<size_t>(percent / 100.0 * static_cast<double>(m_us.size())));
    return m_us[i];
  }

 private:
  std::vector<uint32_t> m_us;
};

// The result line: what (messages, handshakes, ...) per second, MB/s of payload (units times
// bytes each), the latency percentiles and the CPU used over the interval as a share of the given
// threads' capacity (a negative thread count leaves load_cpu out). The caller adds any further
// fields and the line's end.
inline void PrintRate(const char* what, double units, double elapsed, size_t bytesEach, CLatencies& lat, double cpu,
                      int threads) {
  lat.Sort();
  double rate = elapsed > 0 ? units / elapsed : 0;
  std::printf("%s/s=%.0f MB/s=%.1f p50_us=%u p90_us=%u p99_us=%u p999_us=%u", what, rate,
              rate * static_cast<double>(bytesEach) / 1e6, lat.Percentile(50), lat.Percentile(90), lat.Percentile(99),
              lat.Percentile(99.9));
  if (threads > 0) std::printf(" load_cpu=%.0f%%", elapsed > 0 ? 100.0 * cpu / elapsed / threads : 0.0);
}

}  // namespace tw::bench
