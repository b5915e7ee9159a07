// What the load generators and the one-way receivers of bench/ share, stated once: their command
// line ("--name value" options and "--name" flags), the raised limit of open files, the split of
// connections over threads, the measured interval after the warm-up with the process's CPU time,
// latency percentiles, and the result line the compare scripts read
// ("<what>/s=N MB/s=N p50_us=N p90_us=N p99_us=N p999_us=N load_cpu=N%").
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace tw::bench {

// One option of a command line: a name ("--port") and where its value goes. A bool is a flag,
// which takes no value.
struct TOption {
  const char* name;
  std::variant<std::string*, int*, double*, bool*> target;
};

// Reads the command line: each flag sets its bool, each other option takes the argument after it
// (an int or a double as atoi and atof read it). A name that is not an option is passed over with
// the argument after it; a last name with no argument after it ends the reading.
inline void ParseOptions(int argc, char** argv, std::initializer_list<TOption> options) {
  for (int i = 1; i < argc; ++i) {
    const TOption* option = nullptr;
    for (const TOption& o : options)
      if (std::strcmp(argv[i], o.name) == 0) option = &o;
    if (option != nullptr && std::holds_alternative<bool*>(option->target)) {
      *std::get<bool*>(option->target) = true;
      continue;
    }
    if (i + 1 >= argc) break;
    const char* value = argv[++i];
    if (option == nullptr) continue;
    if (auto* str = std::get_if<std::string*>(&option->target))
      **str = value;
    else if (auto* num = std::get_if<int*>(&option->target))
      **num = std::atoi(value);
    else if (auto* real = std::get_if<double*>(&option->target))
      **real = std::atof(value);
  }
}

// Raises the soft limit of open files to the hard one: a run opens thousands of sockets.
inline void RaiseFileLimit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

// The share of thread t among threads when total connections (or peers) are split as evenly as
// they go, the first threads taking one more.
inline int ShareOf(int total, int threads, int t) { return total / threads + (t < total % threads ? 1 : 0); }

// User plus system CPU seconds of the whole process so far.
inline double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The measured interval of a run: the warm-up, then phase 1 (measuring) for the given seconds,
// then phase 2 (done). Gives the interval's length and the CPU seconds the process used in it.
struct TMeasured {
  double elapsed;
  double cpu;
};
inline TMeasured MeasureInterval(std::atomic<int>& phase, double warmup, double seconds) {
  using Clock = std::chrono::steady_clock;
  std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
  phase = 1;
  Clock::time_point t0 = Clock::now();
  double cpu0 = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  phase = 2;
  return {std::chrono::duration<double>(Clock::now() - t0).count(), CpuSeconds() - cpu0};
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
