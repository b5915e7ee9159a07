// The lock-free ring pool that holds every pool's free objects.
#pragma once

#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/RingTraits.h"
#include "common/WaitFor.h"
#include "platform/Atl.h"
#include "platform/Interlocked.h"

namespace tw {

// A fixed ring of element pointers that any number of threads fill and drain without a lock.
// Contract: an element is in the ring at most once. Whoever polls (or claims) an element holds it
// alone until it offers (or restores) it again; an element offered while it is still in the ring
// could be handed to two takers. Builds with debug checks assert it on every offer.
// The positions are hints, not a queue: an offer that read the put counter before takers moved the
// get counter past that position stores its element behind the get counter (as a restore does),
// where polls miss it until the put counter passes its slot again. A caller that finds the ring
// empty makes a new object; none may wait on Poll for an element it knows was offered.
template <class T, class Traits = TPoolObjectTraits<T>>
class CLockFreeRingPool {
 public:
  inline static T* const E_EMPTY = reinterpret_cast<T*>(TW_RING_E_EMPTY);
  inline static T* const E_LOCKED = reinterpret_cast<T*>(TW_RING_E_LOCKED);
  inline static T* const E_MAX_STATUS = reinterpret_cast<T*>(TW_RING_E_MAX_STATUS);

  static bool IsValidElement(const T* p) { return reinterpret_cast<ULONG_PTR>(p) > TW_RING_E_MAX_STATUS; }

  explicit CLockFreeRingPool(DWORD dwSize = 0) : m_dwSize(0), m_ppSlots(nullptr), m_dwPutCounter(0), m_dwGetCounter(0) {
    Resize(dwSize);
  }
  ~CLockFreeRingPool() { Resize(0); }

  void Resize(DWORD dwSize) {
    if (IsValid()) {
      std::free(const_cast<T**>(m_ppSlots));
      m_ppSlots = nullptr;
      m_dwSize = 0;
      m_dwPutCounter = 0;
      m_dwGetCounter = 0;
    }
    if (dwSize > 0) {
      m_dwPutCounter = 0;
      m_dwGetCounter = 0;
      m_ppSlots = static_cast<T* volatile*>(std::calloc(dwSize, sizeof(T*)));
      if (m_ppSlots == nullptr) AtlThrow(E_OUTOFMEMORY);
      m_dwSize = dwSize;
    }
  }

  BOOL IsValid() const { return m_ppSlots != nullptr; }
  DWORD Size() const { return m_dwSize; }
  // Positions in the ring (elements and claimed slots not yet passed by a taker).
  DWORD Count() const {
    return static_cast<DWORD>(static_cast<int>(AtomicLoad(&m_dwPutCounter) - AtomicLoad(&m_dwGetCounter)));
  }

  BOOL Offer(T* pElement) {
    using namespace tw::common_detail;
    ATLASSERT(pElement != nullptr);
    if (!IsValid()) return FALSE;
    ATLASSERT(!Holds(pElement));

    for (DWORD i = 0; i < m_dwSize; i++) {
      DWORD p = AtomicLoad(&m_dwPutCounter);
      if (!(static_cast<int>(p - AtomicLoad(&m_dwGetCounter)) < static_cast<int>(m_dwSize))) return FALSE;

      T* volatile* s = &m_ppSlots[p % m_dwSize];
      if (AtomicLoadPtr(s) == E_EMPTY && CasPtr(s, E_EMPTY, pElement)) {
        CasDword(&m_dwPutCounter, p, p + 1);
        return TRUE;
      }
      CasDword(&m_dwPutCounter, p, p + 1);
    }
    return FALSE;
  }

  BOOL Poll(T** ppElement) {
    using namespace tw::common_detail;
    ATLASSERT(ppElement != nullptr);
    if (!IsValid()) return FALSE;

    while (true) {
      DWORD g = AtomicLoad(&m_dwGetCounter);
      if (!(static_cast<int>(AtomicLoad(&m_dwPutCounter) - g) > 0)) return FALSE;

      T* volatile* s = &m_ppSlots[g % m_dwSize];
      T* v = AtomicLoadPtr(s);
      if (IsValidElement(v) && CasPtr(s, v, E_EMPTY)) {
        CasDword(&m_dwGetCounter, g, g + 1);
        *ppElement = v;
        return TRUE;
      }
      CasDword(&m_dwGetCounter, g, g + 1);
    }
  }

  // Locks a slot holding an element and hands out the element with the slot index; every
  // successful claim must be ended by exactly one Restore of that index.
  BOOL Claim(T** ppElement, DWORD& dwIndex) {
    using namespace tw::common_detail;
    ATLASSERT(ppElement != nullptr);
    if (!IsValid()) return FALSE;

    while (true) {
      DWORD g = AtomicLoad(&m_dwGetCounter);
      if (!(static_cast<int>(AtomicLoad(&m_dwPutCounter) - g) > 0)) return FALSE;

      dwIndex = g % m_dwSize;
      T* volatile* s = &m_ppSlots[dwIndex];
      T* v = AtomicLoadPtr(s);
      if (IsValidElement(v) && CasPtr(s, v, E_LOCKED)) {
        CasDword(&m_dwGetCounter, g, g + 1);
        *ppElement = v;
        return TRUE;
      }
      CasDword(&m_dwGetCounter, g, g + 1);
    }
  }

  // Ends a claim: the element goes back into its slot, or the slot becomes empty when it is null.
  BOOL Restore(T* pElement, DWORD dwIndex) {
    using namespace tw::common_detail;
    if (!IsValid()) return FALSE;
    ATLASSERT(dwIndex < m_dwSize);
    ATLASSERT(pElement == nullptr || IsValidElement(pElement));

    T* volatile* s = &m_ppSlots[dwIndex];
    if (AtomicLoadPtr(s) != E_LOCKED) {
      ATLASSERT(!"CLockFreeRingPool::Restore: slot not claimed");
      AtlThrow(E_FAIL);
    }
    AtomicStorePtr(s, pElement != nullptr ? pElement : E_EMPTY);
    return TRUE;
  }

  // The reuse rule of every pool of released objects: the element first in line is taken only
  // when it has rested for the lock time since it was freed (Traits::FreeTime) and no thread holds
  // it any more (Traits::UseCount 0). Otherwise it stays where it is and the result is null, so
  // the caller makes a new object. Only that one element is looked at: a taker never waits or
  // walks the ring, and a released object that some thread still uses (a guard, a posted
  // operation, a running timer tick) is never handed out under that thread.
  T* TakeRested(DWORD dwLockTime) {
    T* pElement = nullptr;
    DWORD dwIndex = 0;
    if (!Claim(&pElement, dwIndex)) return nullptr;
    const bool bResting = ElapsedMillis32(Traits::FreeTime(pElement)) < dwLockTime || Traits::UseCount(pElement) > 0;
    Restore(bResting ? pElement : nullptr, dwIndex);
    return bResting ? nullptr : pElement;
  }

  // Destroys every element still in a slot, then releases the storage.
  void DeleteAll() {
    using namespace tw::common_detail;
    for (DWORD i = 0; i < m_dwSize; i++) {
      T* v = AtomicLoadPtr(&m_ppSlots[i]);
      if (IsValidElement(v)) {
        Traits::Delete(v);
        AtomicStorePtr(&m_ppSlots[i], E_EMPTY);
      }
    }
    Resize(0);
  }

  // Both counters start at the given position (used to exercise the 2^32 wrap; empty ring only).
  void StartCountersAt(DWORD dwPosition) {
    ATLASSERT(Count() == 0);
    m_dwPutCounter = dwPosition;
    m_dwGetCounter = dwPosition;
  }

  // Whether the element sits in a slot (a snapshot: other threads may be offering and taking).
  // The element of a caller that holds it alone is never found, so finding it breaks the contract.
  BOOL Holds(const T* pElement) const {
    using namespace tw::common_detail;
    for (DWORD i = 0; i < m_dwSize; i++)
      if (AtomicLoadPtr(&m_ppSlots[i]) == pElement) return TRUE;
    return FALSE;
  }

  CLockFreeRingPool(const CLockFreeRingPool&) = delete;
  CLockFreeRingPool& operator=(const CLockFreeRingPool&) = delete;

 private:
  DWORD m_dwSize;
  T* volatile* m_ppSlots;
  char m_pack1[64 - sizeof(T**)];
  volatile DWORD m_dwPutCounter;
  char m_pack2[64 - sizeof(DWORD)];
  volatile DWORD m_dwGetCounter;
  char m_pack3[64 - sizeof(DWORD)];
};

}  // namespace tw
