// Interlocked operations (full barriers, as on Windows), processor hints and ordered plain accesses.
#pragma once

#include <atomic>
#include <sched.h>

#include "platform/WinTypes.h"

// The Interlocked family operates on plain variables, as on Windows; the GCC builtins give
// them sequentially consistent ordering, which is at least the full barrier Windows gives.
template <typename T>
inline T InterlockedIncrementT(volatile T* p) {
  return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}
template <typename T>
inline T InterlockedDecrementT(volatile T* p) {
  return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);
}

inline LONG InterlockedIncrement(volatile LONG* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(volatile LONG* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline ULONG InterlockedIncrement(volatile ULONG* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline ULONG InterlockedDecrement(volatile ULONG* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedIncrement64(volatile LONG64* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedDecrement64(volatile LONG64* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }

inline LONG InterlockedExchange(volatile LONG* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline ULONG InterlockedExchange(volatile ULONG* p, ULONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedExchange64(volatile LONG64* p, LONG64 v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchangeAdd(volatile LONG* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline ULONG InterlockedExchangeAdd(volatile ULONG* p, ULONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedExchangeAdd64(volatile LONG64* p, LONG64 v) {
  return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAdd(volatile LONG* p, LONG v) { return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedAdd64(volatile LONG64* p, LONG64 v) { return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedOr(volatile LONG* p, LONG v) { return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAnd(volatile LONG* p, LONG v) { return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedXor(volatile LONG* p, LONG v) { return __atomic_fetch_xor(p, v, __ATOMIC_SEQ_CST); }

// Returns the initial value; stores v only when it equals cmp.
inline LONG InterlockedCompareExchange(volatile LONG* p, LONG v, LONG cmp) {
  __atomic_compare_exchange_n(p, &cmp, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return cmp;
}
inline ULONG InterlockedCompareExchange(volatile ULONG* p, ULONG v, ULONG cmp) {
  __atomic_compare_exchange_n(p, &cmp, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return cmp;
}
inline LONG64 InterlockedCompareExchange64(volatile LONG64* p, LONG64 v, LONG64 cmp) {
  __atomic_compare_exchange_n(p, &cmp, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return cmp;
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID v, PVOID cmp) {
  __atomic_compare_exchange_n(p, &cmp, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return cmp;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
// Pointer-sized forms.
inline ULONG_PTR InterlockedCompareExchangeSizeT(volatile ULONG_PTR* p, ULONG_PTR v, ULONG_PTR cmp) {
  __atomic_compare_exchange_n(p, &cmp, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return cmp;
}
inline ULONG_PTR InterlockedIncrementSizeT(volatile ULONG_PTR* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline ULONG_PTR InterlockedDecrementSizeT(volatile ULONG_PTR* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }

inline void MemoryBarrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// Reads and writes that other threads observe in order: acquire loads and release stores
// on plain variables shared between threads.
template <typename T>
inline T AtomicLoad(const volatile T* p) {
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
template <typename T>
inline void AtomicStore(volatile T* p, T v) {
  __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

inline void YieldProcessor() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Gives up the rest of the time slice; TRUE as on Windows when another thread could run.
inline BOOL SwitchToThread() { return sched_yield() == 0 ? TRUE : FALSE; }
