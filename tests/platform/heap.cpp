// Private heaps.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/Platform.h"

namespace {

using tw::platform::HeapBlockCountForTesting;

// The sanitizer builds would report every block that destroying the heap failed to free.
TEST(Heaps, DestroyFreesEveryBlock) {
  HANDLE heap = HeapCreate(HEAP_GENERATE_EXCEPTIONS, 0, 0);
  ASSERT_NE(heap, nullptr);
  // The sizes run from 16 to 1015 bytes and the pointers are dropped at once, so only HeapDestroy
  // can release these blocks.
  for (int i = 0; i < 1000; ++i) ASSERT_NE(HeapAlloc(heap, 0, 16 + i), nullptr);
  // The inner call makes block 1001. Growing it replaces that block and adds none, hence 1000 + 1
  // below.
  void* grown = HeapReAlloc(heap, 0, HeapAlloc(heap, 0, 8), 100000);
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(HeapBlockCountForTesting(heap), 1001u);
  EXPECT_TRUE(HeapValidate(heap, 0, nullptr));
  EXPECT_TRUE(HeapDestroy(heap));
}

TEST(Heaps, AllocZeroSizeReAllocAndFree) {
  HANDLE heap = HeapCreate(0, 0, 0);
  auto* p = static_cast<BYTE*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 64));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0) << i;
  EXPECT_EQ(HeapSize(heap, 0, p), 64u);
  // A non-zero fill lets the checks after the reallocation tell kept bytes (up to index 63) from
  // newly zeroed ones (from 64).
  std::memset(p, 0xAB, 64);
  p = static_cast<BYTE*>(HeapReAlloc(heap, HEAP_ZERO_MEMORY, p, 128));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(HeapSize(heap, 0, p), 128u);
  EXPECT_EQ(p[63], 0xAB);  // kept
  EXPECT_EQ(p[64], 0);     // new bytes zeroed
  EXPECT_EQ(p[127], 0);
  // In place: shrinking works, growing does not.
  EXPECT_EQ(HeapReAlloc(heap, HEAP_REALLOC_IN_PLACE_ONLY, p, 32), p);
  // A refused growth leaves the block valid at its shrunken size, so p is still used and freed
  // below.
  EXPECT_EQ(HeapReAlloc(heap, HEAP_REALLOC_IN_PLACE_ONLY, p, 4096), nullptr);
  EXPECT_EQ(HeapSize(heap, 0, p), 32u);
  EXPECT_TRUE(HeapFree(heap, 0, p));
  EXPECT_TRUE(HeapFree(heap, 0, nullptr));
  EXPECT_EQ(HeapBlockCountForTesting(heap), 0u);
  HeapDestroy(heap);
}

TEST(Heaps, BlocksOfAnotherHeapAreRefused) {
  HANDLE a = HeapCreate(0, 0, 0);
  HANDLE b = HeapCreate(0, 0, 0);
  void* p = HeapAlloc(a, 0, 10);
  EXPECT_FALSE(HeapFree(b, 0, p));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(HeapValidate(b, 0, p));
  EXPECT_TRUE(HeapValidate(a, 0, p));
  // HeapSize has no error return of its own: the largest SIZE_T value stands for failure.
  EXPECT_EQ(HeapSize(b, 0, p), static_cast<SIZE_T>(-1));
  EXPECT_EQ(HeapBlockCountForTesting(a), 1u);
  HeapDestroy(a);
  HeapDestroy(b);
  // The process heap refuses to be destroyed and must still serve allocations afterwards.
  EXPECT_FALSE(HeapDestroy(GetProcessHeap()));
  void* q = HeapAlloc(GetProcessHeap(), 0, 32);
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, q));
}

TEST(Heaps, FailureThrowsWithGenerateExceptionsElseReturnsNull) {
  HANDLE limited = HeapCreate(0, 0, 4096);
  EXPECT_NE(HeapAlloc(limited, 0, 1000), nullptr);
  // 8192 is more than the heap's whole maximum of 4096, so this fails however much the first block
  // took.
  EXPECT_EQ(HeapAlloc(limited, 0, 8192), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  try {
    // The flag on a single call is enough to make it throw, although the heap was created without
    // it.
    HeapAlloc(limited, HEAP_GENERATE_EXCEPTIONS, 8192);
    ADD_FAILURE() << "no exception";
  } catch (const CAtlException& e) {
    EXPECT_EQ(static_cast<HRESULT>(e), E_OUTOFMEMORY);
  }
  HeapDestroy(limited);
  HANDLE throwing = HeapCreate(HEAP_GENERATE_EXCEPTIONS, 0, 0);
  // A size this close to SIZE_MAX would wrap to a small number if more than 8 bytes were added to
  // it. It has to fail instead of yielding a tiny block.
  EXPECT_THROW(HeapAlloc(throwing, 0, SIZE_MAX - 8), CAtlException);
  HeapDestroy(throwing);
}

TEST(Heaps, ConcurrentAllocAndFree) {
  HANDLE heap = HeapCreate(0, 0, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([heap] {
      std::vector<void*> blocks;
      for (int i = 0; i < 2000; ++i) {
        blocks.push_back(HeapAlloc(heap, 0, 32));
        // True for i = 0, 3, ..., 1998, which is 667 times, so each thread leaves 2000 - 667 =
        // 1333 blocks and the four leave 5332.
        if (i % 3 == 0) {
          HeapFree(heap, 0, blocks.back());
          blocks.pop_back();
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(HeapBlockCountForTesting(heap), 4u * (2000 - 667));
  EXPECT_TRUE(HeapValidate(heap, 0, nullptr));
  HeapDestroy(heap);
}

}  // namespace
