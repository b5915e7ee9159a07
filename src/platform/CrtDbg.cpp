/*
 * Maps the debug-heap calls onto glibc's mallinfo2 counters. A caller takes one checkpoint before
 * some work and one after it, has the two subtracted, and can dump either a checkpoint or the
 * difference to the debug output.
 */
#include "platform/CrtDbg.h"

#include <malloc.h>

#include <atomic>
#include <cstdio>

#include "platform/Atl.h"

namespace {
std::atomic<int> g_crtDbgFlag{_CRTDBG_ALLOC_MEM_DF};
}

int _CrtSetDbgFlag(int newFlag) {
  if (newFlag == _CRTDBG_REPORT_FLAG) return g_crtDbgFlag.load();
  return g_crtDbgFlag.exchange(newFlag);
}

void _CrtMemCheckpoint(_CrtMemState* state) {
  if (state == nullptr) return;
  struct mallinfo2 mi = ::mallinfo2();
  state->lTotalCount = mi.uordblks + mi.hblkhd;
  state->lBlockCount = mi.hblks;
  state->lHighWater = mi.arena + mi.hblkhd;
}

int _CrtMemDifference(_CrtMemState* stateDiff, const _CrtMemState* oldState, const _CrtMemState* newState) {
  if (stateDiff == nullptr || oldState == nullptr || newState == nullptr) return FALSE;
  // The fields are unsigned, so a fall wraps round: with 64-bit fields, 500 bytes down to 300
  // stores 2^64 - 200, which the dump's cast to long long prints as -200.
  stateDiff->lTotalCount = newState->lTotalCount - oldState->lTotalCount;
  stateDiff->lBlockCount = newState->lBlockCount - oldState->lBlockCount;
  stateDiff->lHighWater = newState->lHighWater - oldState->lHighWater;
  // A change in lHighWater alone gives FALSE, because memory obtained from the system need not be
  // in use.
  return (stateDiff->lTotalCount != 0 || stateDiff->lBlockCount != 0) ? TRUE : FALSE;
}

void _CrtMemDumpStatistics(const _CrtMemState* state) {
  if (state == nullptr) return;
  char line[160];
  std::snprintf(line, sizeof(line), "%lld bytes in %lld mapped blocks.\n", static_cast<long long>(state->lTotalCount),
                static_cast<long long>(state->lBlockCount));
  ::OutputDebugStringA(line);
  std::snprintf(line, sizeof(line), "Total allocations: %lld bytes.\n", static_cast<long long>(state->lHighWater));
  ::OutputDebugStringA(line);
}
