// One-way transfer as the ARQ cell measures it, for senders and receivers of any transport.
//
// The sender stamps every message with StampOneWay: bytes 0..7 its sequence number (0, 1, 2, ...),
// bytes 8..15 the CLOCK_MONOTONIC time of the send in nanoseconds (both in host byte order: sender
// and receiver run on one machine), the rest filler. The receiver hands every message to
// COneWayMeter::Take and, on its main thread, calls COneWayMeter::Run, which waits for the first
// message, lets the warm-up pass, measures for the given seconds and prints one line:
//   messages/s=N MB/s=N p50_us=N p90_us=N p99_us=N p999_us=N received=N gaps=N reordered=N
// Latency is from the send stamp to Take. gaps counts messages whose sequence number was skipped
// (lost), reordered those that came at or below the highest one seen (late or duplicated); both
// over the whole run, so a reliable transport must show 0 and 0.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "LoadReport.h"

namespace tw::bench {

constexpr size_t kOneWayHeader = 16;

inline uint64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Writes the sequence number and the send time into the first 16 bytes (len must be at least 16).
inline void StampOneWay(void* message, uint64_t seq) {
  uint64_t now = MonotonicNs();
  std::memcpy(message, &seq, sizeof seq);
  std::memcpy(static_cast<char*>(message) + sizeof seq, &now, sizeof now);
}

// Thread-safe: Take may be called from any number of threads while Run waits on another.
class COneWayMeter {
 public:
  COneWayMeter(double warmup, double seconds) : m_warmup(warmup), m_seconds(seconds) { m_latency.Reserve(1 << 22); }

  // One received message; messages shorter than the stamp are counted as gaps of nothing.
  void Take(const void* data, size_t len) {
    uint64_t now = MonotonicNs();
    uint64_t seq = 0, sent = 0;
    if (len >= kOneWayHeader) {
      std::memcpy(&seq, data, sizeof seq);
      std::memcpy(&sent, static_cast<const char*>(data) + sizeof seq, sizeof sent);
    }
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_received == 0) {
      m_gaps += seq;
      m_highest = seq;
    } else if (seq <= m_highest) {
      m_reordered++;
    } else {
      m_gaps += seq - m_highest - 1;
      m_highest = seq;
    }
    m_received++;
    m_started.store(true, std::memory_order_relaxed);
    if (m_phase.load(std::memory_order_relaxed) != 1) return;
    m_measured++;
    m_bytes = len;
    m_latency.Add(sent != 0 && now > sent ? static_cast<uint32_t>((now - sent) / 1000) : 0);
  }

  // Waits (at most maxWait seconds) for the first message, then the warm-up, then measures and
  // prints the line; false (with a line saying so) when nothing arrived.
  bool Run(double maxWait) {
    using namespace std::chrono;
    auto deadline = steady_clock::now() + duration<double>(maxWait);
    while (!m_started.load(std::memory_order_relaxed)) {
      if (steady_clock::now() >= deadline) {
        std::printf("messages/s=0 (nothing received in %.0f s)\n", maxWait);
        std::fflush(stdout);
        return false;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    std::this_thread::sleep_for(duration<double>(m_warmup));
    auto t0 = steady_clock::now();
    m_phase = 1;
    std::this_thread::sleep_for(duration<double>(m_seconds));
    m_phase = 2;
    double elapsed = duration<double>(steady_clock::now() - t0).count();
    std::lock_guard<std::mutex> lock(m_lock);
    PrintRate("messages", static_cast<double>(m_measured), elapsed, m_bytes, m_latency, 0, -1);
    std::printf(" received=%llu gaps=%llu reordered=%llu\n", static_cast<unsigned long long>(m_received),
                static_cast<unsigned long long>(m_gaps), static_cast<unsigned long long>(m_reordered));
    std::fflush(stdout);
    return true;
  }

 private:
  const double m_warmup, m_seconds;
  std::atomic<bool> m_started{false};
  std::atomic<int> m_phase{0};  // 0 before the measured interval, 1 in it, 2 after it
  std::mutex m_lock;
  uint64_t m_received = 0;   // guarded by m_lock
  uint64_t m_highest = 0;    // guarded by m_lock: the highest sequence number seen
  uint64_t m_gaps = 0;       // guarded by m_lock
  uint64_t m_reordered = 0;  // guarded by m_lock
  uint64_t m_measured = 0;   // guarded by m_lock
  size_t m_bytes = 0;        // guarded by m_lock: the size of the messages
  CLatencies m_latency;      // guarded by m_lock
};

}  // namespace tw::bench
