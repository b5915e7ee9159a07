/*
 * Implements private heaps on top of malloc by putting a header in front of each block and linking
 * the headers into a list per heap. The caller's pointer is the address just past the header, and
 * resizing, freeing and size queries step back from it to check that the block is live and belongs
 * to the given heap. The list lets HeapDestroy free what the caller left behind, and a running
 * byte total enforces the maximum. The heap's mutex guards the list, the totals and the block
 * checks. No other thread may be using a heap while it is destroyed.
 */
#include "platform/Heap.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/Atl.h"
#include "platform/LastError.h"

namespace {

constexpr uint32_t kHeapMagic = 0x48454150u;   // "HEAP"
constexpr uint32_t kBlockMagic = 0x424C4B21u;  // "BLK!"
constexpr uint32_t kFreedMagic = 0x46524545u;  // "FREE"

struct Heap;

// Every block starts with this header; the caller's bytes follow it, 16-byte aligned.
struct alignas(16) BlockHeader {
  Heap* heap;
  BlockHeader* prev;
  BlockHeader* next;
  size_t size;
  uint32_t magic;
};

struct Heap {
  uint32_t magic = kHeapMagic;
  DWORD options = 0;
  size_t maximum = 0;  // 0: no limit
  // Sum of the sizes asked for by live blocks; headers do not count towards the maximum.
  size_t used = 0;
  size_t blocks = 0;
  bool process = false;
  std::mutex mu;
  BlockHeader list{};  // sentinel of the circular block list

  // An empty list points at its own sentinel, so Link and Unlink need no null tests.
  Heap() { list.prev = list.next = &list; }

  void Link(BlockHeader* b) {
    b->next = list.next;
    b->prev = &list;
    list.next->prev = b;
    list.next = b;
    ++blocks;
    used += b->size;
  }
  void Unlink(BlockHeader* b) {
    b->prev->next = b->next;
    b->next->prev = b->prev;
    --blocks;
    used -= b->size;
  }
};

Heap* AsHeap(HANDLE h) {
  auto* heap = static_cast<Heap*>(h);
  if (heap == nullptr || heap->magic != kHeapMagic) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return heap;
}

BlockHeader* HeaderOf(LPCVOID mem) { return const_cast<BlockHeader*>(static_cast<const BlockHeader*>(mem) - 1); }

// The block's header when it is a live block of this heap.
BlockHeader* BlockOf(Heap* heap, LPCVOID mem) {
  if (mem == nullptr || reinterpret_cast<uintptr_t>(mem) % alignof(BlockHeader) != 0) return nullptr;
  BlockHeader* b = HeaderOf(mem);
  if (b->magic != kBlockMagic || b->heap != heap) return nullptr;
  return b;
}

LPVOID Fail(DWORD flags, DWORD code) {
  if ((flags & HEAP_GENERATE_EXCEPTIONS) != 0) AtlThrow(E_OUTOFMEMORY);
  SetLastError(code);
  return nullptr;
}

bool FitsLimit(const Heap* heap, size_t more) {
  // Avoids used + more, which could wrap. With maximum 100 and used 70, 30 more fits (70 <= 70)
  // and 31 does not (70 exceeds 69).
  return heap->maximum == 0 || (more <= heap->maximum && heap->used <= heap->maximum - more);
}

}  // namespace

HANDLE HeapCreate(DWORD flOptions, SIZE_T dwInitialSize, SIZE_T dwMaximumSize) {
  auto* heap = new (std::nothrow) Heap;
  if (heap == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  heap->options = flOptions;
  // A nonzero maximum below the initial size is raised to it: initial 4096 with maximum 1000 gives
  // a limit of 4096. The initial size reserves nothing.
  heap->maximum = dwMaximumSize == 0 ? 0 : (dwMaximumSize < dwInitialSize ? dwInitialSize : dwMaximumSize);
  return heap;
}

BOOL HeapDestroy(HANDLE hHeap) {
  Heap* heap = AsHeap(hHeap);
  if (heap == nullptr) return FALSE;
  if (heap->process) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  {
    // The guard's scope ends before the delete, since a mutex must not be destroyed while locked.
    std::lock_guard<std::mutex> g(heap->mu);
    for (BlockHeader* b = heap->list.next; b != &heap->list;) {
      BlockHeader* next = b->next;
      b->magic = kFreedMagic;
      std::free(b);
      b = next;
    }
    heap->list.prev = heap->list.next = &heap->list;
    heap->magic = 0;
  }
  delete heap;
  return TRUE;
}

LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
  Heap* heap = AsHeap(hHeap);
  if (heap == nullptr) return nullptr;
  // Of the creation options only the exception flag carries over; zeroing must be asked for in
  // each call.
  const DWORD flags = dwFlags | (heap->options & HEAP_GENERATE_EXCEPTIONS);
  if (dwBytes > SIZE_MAX / 2 - sizeof(BlockHeader)) return Fail(flags, ERROR_NOT_ENOUGH_MEMORY);
  void* raw = (flags & HEAP_ZERO_MEMORY) != 0 ? std::calloc(1, sizeof(BlockHeader) + dwBytes)
                                              : std::malloc(sizeof(BlockHeader) + dwBytes);
  if (raw == nullptr) return Fail(flags, ERROR_NOT_ENOUGH_MEMORY);
  auto* b = static_cast<BlockHeader*>(raw);
  b->heap = heap;
  b->size = dwBytes;
  b->magic = kBlockMagic;
  {
    std::lock_guard<std::mutex> g(heap->mu);
    // Checked under the same lock as Link, so two threads cannot both claim the last free bytes. A
    // block that does not fit is handed back below.
    if (FitsLimit(heap, dwBytes)) {
      heap->Link(b);
      return b + 1;
    }
  }
  std::free(raw);
  return Fail(flags, ERROR_NOT_ENOUGH_MEMORY);
}

LPVOID HeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem, SIZE_T dwBytes) {
  Heap* heap = AsHeap(hHeap);
  if (heap == nullptr) return nullptr;
  const DWORD flags = dwFlags | (heap->options & HEAP_GENERATE_EXCEPTIONS);
  if (dwBytes > SIZE_MAX / 2 - sizeof(BlockHeader)) return Fail(flags, ERROR_NOT_ENOUGH_MEMORY);
  std::lock_guard<std::mutex> g(heap->mu);
  BlockHeader* b = BlockOf(heap, lpMem);
  if (b == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const size_t oldSize = b->size;
  if (dwBytes > oldSize && !FitsLimit(heap, dwBytes - oldSize)) return Fail(flags, ERROR_NOT_ENOUGH_MEMORY);
  if ((flags & HEAP_REALLOC_IN_PLACE_ONLY) != 0) {
    if (dwBytes > oldSize) return Fail(flags, ERROR_NOT_ENOUGH_MEMORY);
    // Shrinking in place keeps the underlying allocation and lowers only the counts: going from
    // 100 to 60 bytes takes 40 off used.
    heap->used -= oldSize - dwBytes;
    b->size = dwBytes;
    return lpMem;
  }
  // realloc may move the block, which would leave its neighbours pointing at the old address, so
  // it is off the list meanwhile. If realloc fails, the old block is still valid and goes back
  // with its old size.
  heap->Unlink(b);
  auto* nb = static_cast<BlockHeader*>(std::realloc(b, sizeof(BlockHeader) + dwBytes));
  if (nb == nullptr) {
    heap->Link(b);
    return Fail(flags, ERROR_NOT_ENOUGH_MEMORY);
  }
  nb->size = dwBytes;
  heap->Link(nb);
  // Only the growth is cleared: from 40 to 100 bytes, that is bytes 40 to 99.
  if ((flags & HEAP_ZERO_MEMORY) != 0 && dwBytes > oldSize)
    std::memset(reinterpret_cast<BYTE*>(nb + 1) + oldSize, 0, dwBytes - oldSize);
  return nb + 1;
}

BOOL HeapFree(HANDLE hHeap, DWORD, LPVOID lpMem) {
  Heap* heap = AsHeap(hHeap);
  if (heap == nullptr) return FALSE;
  if (lpMem == nullptr) return TRUE;
  BlockHeader* b;
  {
    std::lock_guard<std::mutex> g(heap->mu);
    b = BlockOf(heap, lpMem);
    if (b == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    heap->Unlink(b);
    b->magic = kFreedMagic;
  }
  // The block is off the list by now, so it can be released without holding the lock.
  std::free(b);
  return TRUE;
}

SIZE_T HeapSize(HANDLE hHeap, DWORD, LPCVOID lpMem) {
  Heap* heap = AsHeap(hHeap);
  if (heap == nullptr) return static_cast<SIZE_T>(-1);
  std::lock_guard<std::mutex> g(heap->mu);
  BlockHeader* b = BlockOf(heap, lpMem);
  if (b == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return static_cast<SIZE_T>(-1);
  }
  return b->size;
}

BOOL HeapValidate(HANDLE hHeap, DWORD, LPCVOID lpMem) {
  // The handle is checked without AsHeap, so a bad one gives FALSE and leaves the last error
  // unchanged.
  auto* heap = static_cast<Heap*>(hHeap);
  if (heap == nullptr || heap->magic != kHeapMagic) return FALSE;
  std::lock_guard<std::mutex> g(heap->mu);
  if (lpMem != nullptr) return BlockOf(heap, lpMem) != nullptr ? TRUE : FALSE;
  for (BlockHeader* b = heap->list.next; b != &heap->list; b = b->next)
    if (b->magic != kBlockMagic || b->heap != heap || b->next->prev != b) return FALSE;
  return TRUE;
}

SIZE_T HeapCompact(HANDLE hHeap, DWORD) {
  if (AsHeap(hHeap) == nullptr) return 0;
  // 0 is also the result for a bad handle; the cleared last error tells the two apart.
  SetLastError(NO_ERROR);  // blocks go straight back to the allocator: nothing to compact
  return 0;
}

HANDLE GetProcessHeap() {
  // Built once, on the first call, even when threads race to it. It is not deleted, so destructors
  // that run at exit can still use it.
  static Heap* processHeap = [] {
    auto* h = new Heap;
    h->process = true;
    return h;
  }();
  return processHeap;
}

namespace tw::platform {

SIZE_T HeapBlockCountForTesting(HANDLE hHeap) {
  Heap* heap = AsHeap(hHeap);
  if (heap == nullptr) return 0;
  std::lock_guard<std::mutex> g(heap->mu);
  return heap->blocks;
}

}  // namespace tw::platform
