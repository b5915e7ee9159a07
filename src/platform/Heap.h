// Private heaps. Each heap keeps track of its blocks, so destroying a heap frees every block in it.
#pragma once

#include "platform/WinTypes.h"
#include "platform/WinError.h"

#define HEAP_NO_SERIALIZE 0x00000001
#define HEAP_GROWABLE 0x00000002
#define HEAP_GENERATE_EXCEPTIONS 0x00000004
#define HEAP_ZERO_MEMORY 0x00000008
#define HEAP_REALLOC_IN_PLACE_ONLY 0x00000010
#define HEAP_CREATE_ENABLE_EXECUTE 0x00040000

// A heap created (or an allocation made) with HEAP_GENERATE_EXCEPTIONS reports an allocation
// failure by throwing CAtlException(E_OUTOFMEMORY) instead of returning null.
// dwMaximumSize 0 lets the heap grow without limit; otherwise the blocks together stay within it.
HANDLE HeapCreate(DWORD flOptions, SIZE_T dwInitialSize, SIZE_T dwMaximumSize);
BOOL HeapDestroy(HANDLE hHeap);
LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);
LPVOID HeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem, SIZE_T dwBytes);
BOOL HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);
// The size asked for when the block was allocated; (SIZE_T)-1 on failure.
SIZE_T HeapSize(HANDLE hHeap, DWORD dwFlags, LPCVOID lpMem);
// TRUE when the block (or, with lpMem null, the heap) is intact and belongs to the heap.
BOOL HeapValidate(HANDLE hHeap, DWORD dwFlags, LPCVOID lpMem);
SIZE_T HeapCompact(HANDLE hHeap, DWORD dwFlags);
// The process heap; it cannot be destroyed.
HANDLE GetProcessHeap();

namespace tw::platform {

// Number of live blocks in a heap (for tests and statistics).
SIZE_T HeapBlockCountForTesting(HANDLE hHeap);

}  // namespace tw::platform
