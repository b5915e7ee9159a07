// Tarnwell demo: exercises the platform layer (threads, events, a timer queue, a waitable timer
// and a private heap) and prints what it did. Replaced by a TCP echo demo once the transports land.
#include <atomic>
#include <cstdio>

#include "platform/Platform.h"

namespace {

struct Work {
  HANDLE ready;   // auto-reset: one worker per set
  HANDLE stop;    // manual-reset: every worker sees it
  std::atomic<int> jobs{0};
};

unsigned Worker(void* p) {
  auto* w = static_cast<Work*>(p);
  HANDLE events[] = {w->stop, w->ready};
  unsigned done = 0;
  for (;;) {
    DWORD r = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0) break;  // stop has the lower index, so it wins
    w->jobs.fetch_add(1);
    ++done;
  }
  return done;
}

std::atomic<int> g_ticks{0};
void OnTick(PVOID p, BOOLEAN) {
  if (g_ticks.fetch_add(1) + 1 == 5) SetEvent(static_cast<HANDLE>(p));
}

}  // namespace

int main() {
  std::printf("Tarnwell demo: platform layer\n");

  Work work;
  work.ready = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  work.stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE threads[3];
  for (HANDLE& t : threads) t = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Worker, &work, 0, nullptr));
  for (int i = 0; i < 10; ++i) {
    SetEvent(work.ready);
    while (work.jobs.load() <= i) Sleep(1);
  }
  SetEvent(work.stop);
  WaitForMultipleObjects(3, threads, TRUE, INFINITE);
  unsigned total = 0;
  for (int i = 0; i < 3; ++i) {
    DWORD code = 0;
    GetExitCodeThread(threads[i], &code);
    std::printf("  worker %d handled %u jobs\n", i, code);
    total += code;
    CloseHandle(threads[i]);
  }
  std::printf("threads: 3 workers handled %u jobs woken by an auto-reset event\n", total);

  HANDLE fifth = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE queue = CreateTimerQueue();
  HANDLE timer = nullptr;
  DWORD start = timeGetTime();
  CreateTimerQueueTimer(&timer, queue, OnTick, fifth, 20, 20, WT_EXECUTEDEFAULT);
  WaitForSingleObject(fifth, 5000);
  DeleteTimerQueueTimer(queue, timer, INVALID_HANDLE_VALUE);
  DeleteTimerQueueEx(queue, INVALID_HANDLE_VALUE);
  std::printf("timer queue: %d ticks of a 20 ms timer in %u ms\n", g_ticks.load(), timeGetTime() - start);

  HANDLE waitable = CreateWaitableTimerA(nullptr, FALSE, nullptr);
  LARGE_INTEGER due;
  due.QuadPart = -30 * 10000LL;  // 30 ms from now
  start = timeGetTime();
  SetWaitableTimer(waitable, &due, 0, nullptr, nullptr, FALSE);
  DWORD r = WaitForSingleObject(waitable, 1000);
  std::printf("waitable timer: %s after %u ms\n", r == WAIT_OBJECT_0 ? "signalled" : "timed out", timeGetTime() - start);

  HANDLE heap = HeapCreate(HEAP_GENERATE_EXCEPTIONS, 0, 0);
  for (int i = 0; i < 100; ++i) HeapAlloc(heap, HEAP_ZERO_MEMORY, 256);
  std::printf("heap: 100 blocks allocated, %s by destroying the heap\n", HeapDestroy(heap) ? "all freed" : "NOT freed");

  CloseHandle(waitable);
  CloseHandle(fifth);
  CloseHandle(work.ready);
  CloseHandle(work.stop);
  return 0;
}
