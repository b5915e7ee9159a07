// Every benchmark program ends within a time limit, whatever it waits for: past the limit a watchdog
// thread writes a line to stderr and ends the process with status 124 (as timeout(1) does).
// TW_BENCH_LIMIT (seconds) in the environment replaces the program's own limit.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tw::bench {

inline void LimitRunTime(const char* program, double seconds) {
  if (const char* env = std::getenv("TW_BENCH_LIMIT"); env != nullptr && std::atof(env) > 0) seconds = std::atof(env);
  std::thread([program, seconds] {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    std::fprintf(stderr, "%s: still running after %.0f s, stopped\n", program, seconds);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(124);
  }).detach();
}

}  // namespace tw::bench
