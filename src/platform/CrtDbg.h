// Heap statistics in the shape of the C run-time's debug heap: checkpoints, differences and a
// statistics dump. What is counted is what the C library reports for the whole process (bytes
// and blocks in use); there are no per-block records.
#pragma once

#include "platform/WinTypes.h"

#define _CRTDBG_ALLOC_MEM_DF 0x01
#define _CRTDBG_DELAY_FREE_MEM_DF 0x02
#define _CRTDBG_CHECK_ALWAYS_DF 0x04
#define _CRTDBG_CHECK_CRT_DF 0x10
#define _CRTDBG_LEAK_CHECK_DF 0x20
#define _CRTDBG_REPORT_FLAG (-1)

struct _CrtMemState {
  SIZE_T lTotalCount;  // bytes in use
  SIZE_T lBlockCount;  // blocks in use (chunks the allocator reports; 0 when it cannot tell)
  SIZE_T lHighWater;   // bytes obtained from the system
};

// Sets the flags and returns the previous ones; _CRTDBG_REPORT_FLAG only reads them.
int _CrtSetDbgFlag(int newFlag);
void _CrtMemCheckpoint(_CrtMemState* state);
// TRUE when the two states differ significantly (bytes or blocks in use changed).
int _CrtMemDifference(_CrtMemState* stateDiff, const _CrtMemState* oldState, const _CrtMemState* newState);
// Writes the statistics of a state to the debug output.
void _CrtMemDumpStatistics(const _CrtMemState* state);
