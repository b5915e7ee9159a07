/*
 * Puts a thread to sleep on a 32-bit word through the futex system call and wakes sleepers on it,
 * using the private operations, which work only between threads of one process.
 */
#include "platform/Futex.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tw::platform {

bool FutexWait(std::atomic<uint32_t>* word, uint32_t expected, uint32_t milliseconds) {
  timespec ts{};
  timespec* pts = nullptr;
  if (milliseconds != 0xFFFFFFFFu) {
    ts.tv_sec = milliseconds / 1000;
    // The remainder goes into nanoseconds: 2500 ms becomes 2 s and 500000000 ns.
    ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    pts = &ts;
  }
  long r = syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, pts, nullptr, 0);
  return !(r == -1 && errno == ETIMEDOUT);
}

void FutexWake(std::atomic<uint32_t>* word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

}  // namespace tw::platform
