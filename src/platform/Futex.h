// Sleeping on a 32-bit word (internal to the platform layer).
#pragma once

#include <atomic>
#include <cstdint>

namespace tw::platform {

// Sleeps while *word equals expected, at most `milliseconds` (0xFFFFFFFF: no limit).
// Returns false only when the time ran out; a wake-up, a changed word or an interruption give true.
bool FutexWait(std::atomic<uint32_t>* word, uint32_t expected, uint32_t milliseconds);
void FutexWake(std::atomic<uint32_t>* word, int count);

// The plain word of a Win32 record viewed as an atomic (same size and representation).
inline std::atomic<uint32_t>* AsAtomic(uint32_t* p) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  return reinterpret_cast<std::atomic<uint32_t>*>(p);
}

}  // namespace tw::platform
