// Lock-free containers of element pointers: the ring pool that holds every pool's free objects,
// the connection-id caches of live objects, and the spin-locked queue of objects whose release is
// deferred until their lock time has passed.
#pragma once

#include <climits>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "common/CriticalSection.h"
#include "common/WaitFor.h"
#include "platform/Atl.h"
#include "platform/Interlocked.h"
#include "platform/WinTypes.h"

// Slot values shared by the ring containers: 0 empty, 1 claimed or reserved, up to 15 reserved
// states; anything above is an element pointer.
#define TW_RING_E_EMPTY 0x00
#define TW_RING_E_LOCKED 0x01
#define TW_RING_E_MAX_STATUS 0x0F

// How a container destroys, dates and counts the users of an element. The defaults find the
// element's own routines; a type with other names specialises this template.
//   Delete:   T::Destroy(p), else T::Destruct(p), else T::Delete(p), else delete p
//   FreeTime: p->GetFreeTime(), else p->FreeTime()
//   UseCount: p->GetRefCount(), else p->UseCount(), else p->Get(), else 0
template <class T>
struct TPoolObjectTraits {
  static void Delete(T* p) {
    if constexpr (requires { T::Destroy(p); })
      T::Destroy(p);
    else if constexpr (requires { T::Destruct(p); })
      T::Destruct(p);
    else if constexpr (requires { T::Delete(p); })
      T::Delete(p);
    else
      delete p;
  }
  static DWORD FreeTime(T* p) {
    if constexpr (requires { p->GetFreeTime(); })
      return static_cast<DWORD>(p->GetFreeTime());
    else
      return static_cast<DWORD>(p->FreeTime());
  }
  static int UseCount(T* p) {
    if constexpr (requires { p->GetRefCount(); })
      return static_cast<int>(p->GetRefCount());
    else if constexpr (requires { p->UseCount(); })
      return static_cast<int>(p->UseCount());
    else if constexpr (requires { p->Get(); })
      return static_cast<int>(p->Get());
    else
      return 0;
  }
};

namespace tw::common_detail {

template <class T>
inline T* AtomicLoadPtr(T* const volatile* pp) {
  return __atomic_load_n(pp, __ATOMIC_ACQUIRE);
}
template <class T>
inline void AtomicStorePtr(T* volatile* pp, T* v) {
  __atomic_store_n(pp, v, __ATOMIC_RELEASE);
}
template <class T>
inline bool CasPtr(T* volatile* pp, T* expected, T* desired) {
  return __atomic_compare_exchange_n(pp, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
inline bool CasDword(volatile DWORD* p, DWORD expected, DWORD desired) {
  return __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

}  // namespace tw::common_detail

// A fixed ring of element pointers that any number of threads fill and drain without a lock.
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

// A table of live objects that hands out the ids itself: the id of slot i in generation g is
// g * size + i + 1, so an id comes back only after its slot has been emptied 256 times.
template <class T>
class CAllocatingRingCache {
 public:
  using IndexSet = std::unordered_set<ULONG_PTR>;

  inline static T* const E_EMPTY = reinterpret_cast<T*>(TW_RING_E_EMPTY);
  inline static T* const E_LOCKED = reinterpret_cast<T*>(TW_RING_E_LOCKED);
  inline static T* const E_MAX_STATUS = reinterpret_cast<T*>(TW_RING_E_MAX_STATUS);
  static constexpr DWORD MAX_SIZE = 0xFFFFFFFF;

  static bool IsValidElement(const T* p) { return reinterpret_cast<ULONG_PTR>(p) > TW_RING_E_MAX_STATUS; }

  explicit CAllocatingRingCache(DWORD dwSize = 0)
      : m_dwSize(0), m_ppSlots(nullptr), m_pbyGenerations(nullptr), m_dwPutCounter(0), m_dwCount(0) {
    Resize(dwSize);
  }
  ~CAllocatingRingCache() { Resize(0); }

  void Resize(DWORD dwSize) {
    if (IsValid()) {
      m_setIds.clear();
      std::free(const_cast<T**>(m_ppSlots));
      std::free(const_cast<BYTE*>(m_pbyGenerations));
      m_ppSlots = nullptr;
      m_pbyGenerations = nullptr;
      m_dwSize = 0;
      m_dwCount = 0;
      m_dwPutCounter = 0;
    }
    if (dwSize > 0) {
      m_ppSlots = static_cast<T* volatile*>(std::calloc(dwSize, sizeof(T*)));
      m_pbyGenerations = static_cast<volatile BYTE*>(std::calloc(dwSize, sizeof(BYTE)));
      if (m_ppSlots == nullptr || m_pbyGenerations == nullptr) {
        std::free(const_cast<T**>(m_ppSlots));
        std::free(const_cast<BYTE*>(m_pbyGenerations));
        m_ppSlots = nullptr;
        m_pbyGenerations = nullptr;
        AtlThrow(E_OUTOFMEMORY);
      }
      m_dwSize = dwSize;
    }
  }

  BOOL IsValid() const { return m_ppSlots != nullptr; }
  DWORD Size() const { return m_dwSize; }
  DWORD Spaces() const { return m_dwSize - AtomicLoad(&m_dwCount); }
  BOOL IsEmpty() const { return AtomicLoad(&m_dwCount) == 0; }
  BOOL HasSpace() const { return AtomicLoad(&m_dwCount) < m_dwSize; }

  // Stores the value (an element or E_LOCKED) in an empty slot and returns the slot's current id.
  BOOL Put(T* pElement, CONNID& dwID) {
    using namespace tw::common_detail;
    ATLASSERT(pElement != nullptr);
    if (!IsValid()) return FALSE;

    while (HasSpace()) {
      DWORD p = AtomicLoad(&m_dwPutCounter);
      DWORD i = p % m_dwSize;
      T* volatile* s = &m_ppSlots[i];

      if (AtomicLoadPtr(s) == E_EMPTY && CasPtr(s, E_EMPTY, pElement)) {
        ::InterlockedIncrement(&m_dwCount);
        CasDword(&m_dwPutCounter, p, p + 1);
        dwID = MakeId(Generation(i), i);
        if (pElement != E_LOCKED) {
          CScopedLockT<CSrwLock> lock(m_lkIds);
          m_setIds.insert(dwID);
        }
        return TRUE;
      }
      CasDword(&m_dwPutCounter, p, p + 1);
    }
    return FALSE;
  }

  BOOL ReserveId(CONNID& dwID) { return Put(E_LOCKED, dwID); }

  // Fills a reserved id with its element, or cancels the reservation (retiring the id) when the
  // element is null.
  BOOL CommitReserved(CONNID dwID, T* pElement) {
    ATLASSERT(pElement == nullptr || IsValidElement(pElement));
    T* pElement2 = nullptr;
    if (Lookup(dwID, &pElement2) < 0 || pElement2 != E_LOCKED) {
      TRACE("CAllocatingRingCache::CommitReserved: id %Iu is not reserved (pElement2 == E_LOCKED fails)\n",
            static_cast<size_t>(dwID));
      return FALSE;
    }
    return Set(dwID, pElement != nullptr ? pElement : E_EMPTY);
  }

  // -1 for an id that is not current (element null); TRUE when the slot holds an element, FALSE
  // when it holds a state. The slot is read between two checks of its generation, so an element
  // that moved into a recycled slot is never returned for an old id.
  int Lookup(CONNID dwID, T** ppElement, ULONG_PTR* pdwRealIndex = nullptr) const {
    return LookupSteps(dwID, ppElement, pdwRealIndex, [] {});
  }

 private:
  template <class>
  friend struct TRingCacheProbe;

  // Lookup with a step run between the first generation check and the read of the slot: nothing
  // in the library, and in tests a removal and reuse of the slot at that very point.
  template <class F>
  int LookupSteps(CONNID dwID, T** ppElement, ULONG_PTR* pdwRealIndex, F&& fnBetween) const {
    using namespace tw::common_detail;
    ATLASSERT(ppElement != nullptr);

    ULONG_PTR dwIndex = 0;
    BYTE byGen = 0;
    if (!MapId(dwID, dwIndex, byGen)) {
      *ppElement = nullptr;
      return -1;
    }
    fnBetween();
    T* v = AtomicLoadPtr(&m_ppSlots[dwIndex]);
    if (Generation(dwIndex) != byGen) {
      *ppElement = nullptr;
      return -1;
    }
    *ppElement = v;
    if (pdwRealIndex != nullptr) *pdwRealIndex = dwIndex;
    return IsValidElement(v) ? TRUE : FALSE;
  }

 public:
  BOOL Set(CONNID dwID, T* pElement, T** ppOldElement = nullptr, ULONG_PTR* pdwRealIndex = nullptr) {
    ATLASSERT(pElement == nullptr || pElement == E_EMPTY || pElement == E_LOCKED || IsValidElement(pElement));
    ULONG_PTR dwIndex = 0;
    if (pdwRealIndex == nullptr) pdwRealIndex = &dwIndex;

    T* pOld = nullptr;
    if (Lookup(dwID, &pOld, pdwRealIndex) < 0) return FALSE;
    return ApplySet(dwID, *pdwRealIndex, pOld, pElement, ppOldElement);
  }

  BOOL Remove(CONNID dwID, T** ppOldElement = nullptr) { return Set(dwID, E_EMPTY, ppOldElement); }

  // Copies up to dwCount current ids; a null array or a zero count only reports how many there are.
  BOOL CollectIds(CONNID ids[], DWORD& dwCount, BOOL bCopy = TRUE) {
    DWORD n = static_cast<DWORD>(ValidCount());
    if (ids == nullptr || dwCount == 0) {
      dwCount = n;
      return FALSE;
    }
    if (n == 0) {
      dwCount = 0;
      return TRUE;
    }
    IndexSet copy;
    const IndexSet* pSet = &m_setIds;
    if (bCopy) pSet = &SnapshotIds(copy);

    DWORD i = 0;
    for (auto it = pSet->begin(); it != pSet->end() && i < dwCount; ++it) ids[i++] = *it;
    dwCount = i;
    return TRUE;
  }

  IndexSet& SnapshotIds(IndexSet& ids) {
    CScopedSharedLockT<CSrwLock> lock(m_lkIds);
    ids = m_setIds;
    return ids;
  }

  size_t ValidCount() {
    CScopedSharedLockT<CSrwLock> lock(m_lkIds);
    return m_setIds.size();
  }

  // The live set itself, for an owner that has stopped every other user.
  IndexSet& ValidIdSet() { return m_setIds; }

  // The put counter starts at the given position (used to exercise the 2^32 wrap).
  void StartPutCounterAt(DWORD dwPosition) { m_dwPutCounter = dwPosition; }

  CAllocatingRingCache(const CAllocatingRingCache&) = delete;
  CAllocatingRingCache& operator=(const CAllocatingRingCache&) = delete;

 private:
  BYTE Generation(ULONG_PTR dwIndex) const { return __atomic_load_n(&m_pbyGenerations[dwIndex], __ATOMIC_ACQUIRE); }
  // Formed in pointer-sized arithmetic so that no table size can overflow it.
  CONNID MakeId(BYTE byGen, ULONG_PTR dwIndex) const {
    return static_cast<CONNID>(byGen) * static_cast<CONNID>(m_dwSize) + dwIndex + 1;
  }
  bool MapId(CONNID dwID, ULONG_PTR& dwIndex, BYTE& byGen) const {
    if (!IsValid() || dwID == 0) return false;
    ULONG_PTR x = dwID - 1;
    dwIndex = x % m_dwSize;
    ULONG_PTR g = x / m_dwSize;
    if (g > 0xFF || static_cast<BYTE>(g) != Generation(dwIndex)) return false;
    byGen = static_cast<BYTE>(g);
    return true;
  }

  BOOL ApplySet(CONNID dwID, ULONG_PTR dwIndex, T* pOld, T* pElement, T** ppOldElement) {
    using namespace tw::common_detail;
    if (pElement == nullptr) pElement = E_EMPTY;
    if (ppOldElement != nullptr) *ppOldElement = pOld;
    if (pElement == pOld) return FALSE;

    int dc = 0, dv = 0;
    Deltas(pOld, pElement, dc, dv);

    if (dc + dv >= 0) AtomicStorePtr(&m_ppSlots[dwIndex], pElement);
    if (dc > 0) ::InterlockedIncrement(&m_dwCount);
    if (dv > 0) {
      CScopedLockT<CSrwLock> lock(m_lkIds);
      m_setIds.insert(dwID);
    } else if (dv < 0) {
      CScopedLockT<CSrwLock> lock(m_lkIds);
      m_setIds.erase(dwID);
    }
    if (dc < 0) {
      ::InterlockedDecrement(&m_dwCount);
      __atomic_store_n(&m_pbyGenerations[dwIndex], static_cast<BYTE>(Generation(dwIndex) + 1), __ATOMIC_RELEASE);
    }
    if (dc + dv < 0) AtomicStorePtr(&m_ppSlots[dwIndex], pElement);

    ATLASSERT(Spaces() <= Size());
    return TRUE;
  }

  static void Deltas(T* pOld, T* pNew, int& dc, int& dv) {
    const bool oldEmpty = (pOld == E_EMPTY), oldLocked = (pOld == E_LOCKED);
    if (pNew == E_EMPTY) {
      dc = -1;
      dv = oldLocked ? 0 : -1;
    } else if (pNew == E_LOCKED) {
      dc = oldEmpty ? 1 : 0;
      dv = oldEmpty ? 0 : -1;
    } else {
      dc = oldEmpty ? 1 : 0;
      dv = IsValidElement(pOld) ? 0 : 1;
    }
  }

  DWORD m_dwSize;
  T* volatile* m_ppSlots;
  char m_pack1[64 - sizeof(T**)];
  volatile BYTE* m_pbyGenerations;
  char m_pack2[64 - sizeof(BYTE*)];
  volatile DWORD m_dwPutCounter;
  char m_pack3[64 - sizeof(DWORD)];
  volatile DWORD m_dwCount;
  char m_pack4[64 - sizeof(DWORD)];
  CSrwLock m_lkIds;
  IndexSet m_setIds;
};

// A table of live objects whose ids (1 to size) come from the caller; any key is mapped into
// that range by KeyToIndex. Keys equal modulo the size share a slot.
template <class T>
class CIndexedRingCache {
 public:
  using IndexSet = std::unordered_set<ULONG_PTR>;

  inline static T* const E_EMPTY = reinterpret_cast<T*>(TW_RING_E_EMPTY);
  inline static T* const E_LOCKED = reinterpret_cast<T*>(TW_RING_E_LOCKED);
  inline static T* const E_MAX_STATUS = reinterpret_cast<T*>(TW_RING_E_MAX_STATUS);

  static bool IsValidElement(const T* p) { return reinterpret_cast<ULONG_PTR>(p) > TW_RING_E_MAX_STATUS; }

  explicit CIndexedRingCache(DWORD dwSize = 0) : m_dwSize(0), m_ppSlots(nullptr), m_dwCount(0) { Resize(dwSize); }
  ~CIndexedRingCache() { Resize(0); }

  void Resize(DWORD dwSize) {
    if (IsValid()) {
      m_setIds.clear();
      std::free(const_cast<T**>(m_ppSlots));
      m_ppSlots = nullptr;
      m_dwSize = 0;
      m_dwCount = 0;
    }
    if (dwSize > 0) {
      m_ppSlots = static_cast<T* volatile*>(std::calloc(dwSize, sizeof(T*)));
      if (m_ppSlots == nullptr) AtlThrow(E_OUTOFMEMORY);
      m_dwSize = dwSize;
    }
  }

  BOOL IsValid() const { return m_ppSlots != nullptr; }
  DWORD Size() const { return m_dwSize; }
  DWORD Spaces() const { return m_dwSize - AtomicLoad(&m_dwCount); }

  // The index (1 to size) that a key maps to; 0, which addresses nothing, while there is no storage.
  ULONG_PTR KeyToIndex(ULONG_PTR key) const {
    if (m_dwSize == 0) return 0;
    ULONG_PTR r = key % m_dwSize;
    return r == 0 ? m_dwSize : r;
  }

  int Get(ULONG_PTR dwIndex, T** ppElement) const {
    using namespace tw::common_detail;
    ATLASSERT(ppElement != nullptr);
    if (!IsValid() || dwIndex - 1 >= m_dwSize) {
      *ppElement = nullptr;
      return -1;
    }
    T* v = AtomicLoadPtr(&m_ppSlots[dwIndex - 1]);
    *ppElement = v;
    return IsValidElement(v) ? TRUE : FALSE;
  }

  BOOL Set(ULONG_PTR dwIndex, T* pElement, T** ppOldElement = nullptr) {
    using namespace tw::common_detail;
    T* pOld = nullptr;
    if (Get(dwIndex, &pOld) < 0) return FALSE;
    if (pElement == nullptr) pElement = E_EMPTY;
    if (ppOldElement != nullptr) *ppOldElement = pOld;
    if (pElement == pOld) return FALSE;

    const bool oldEmpty = (pOld == E_EMPTY), oldLocked = (pOld == E_LOCKED);
    int dc, dv;
    if (pElement == E_EMPTY) {
      dc = -1;
      dv = oldLocked ? 0 : -1;
    } else if (pElement == E_LOCKED) {
      dc = oldEmpty ? 1 : 0;
      dv = oldEmpty ? 0 : -1;
    } else {
      dc = oldEmpty ? 1 : 0;
      dv = IsValidElement(pOld) ? 0 : 1;
    }

    if (dc + dv >= 0) AtomicStorePtr(&m_ppSlots[dwIndex - 1], pElement);
    if (dc > 0) ::InterlockedIncrement(&m_dwCount);
    if (dv > 0) {
      CScopedLockT<CSrwLock> lock(m_lkIds);
      m_setIds.insert(dwIndex);
    } else if (dv < 0) {
      CScopedLockT<CSrwLock> lock(m_lkIds);
      m_setIds.erase(dwIndex);
    }
    if (dc < 0) ::InterlockedDecrement(&m_dwCount);
    if (dc + dv < 0) AtomicStorePtr(&m_ppSlots[dwIndex - 1], pElement);

    ATLASSERT(Spaces() <= Size());
    return TRUE;
  }

  BOOL Remove(ULONG_PTR dwIndex, T** ppOldElement = nullptr) { return Set(dwIndex, E_EMPTY, ppOldElement); }

  int GetByKey(ULONG_PTR key, T** ppElement) const { return Get(KeyToIndex(key), ppElement); }
  BOOL SetByKey(ULONG_PTR key, T* pElement, T** ppOldElement = nullptr) {
    return Set(KeyToIndex(key), pElement, ppOldElement);
  }
  BOOL RemoveByKey(ULONG_PTR key, T** ppOldElement = nullptr) { return Remove(KeyToIndex(key), ppOldElement); }

  size_t ValidCount() {
    CScopedSharedLockT<CSrwLock> lock(m_lkIds);
    return m_setIds.size();
  }
  // The live set of occupied indexes itself, for an owner that has stopped every other user.
  IndexSet& ValidIdSet() { return m_setIds; }

  CIndexedRingCache(const CIndexedRingCache&) = delete;
  CIndexedRingCache& operator=(const CIndexedRingCache&) = delete;

 private:
  DWORD m_dwSize;
  T* volatile* m_ppSlots;
  char m_pack1[64 - sizeof(T**)];
  volatile DWORD m_dwCount;
  char m_pack2[64 - sizeof(DWORD)];
  CSrwLock m_lkIds;
  IndexSet m_setIds;
};

// An unbounded FIFO of element pointers: any thread appends without a lock; one consumer at a
// time reads and removes at the front, serialised by the queue's own flag where needed.
template <class T>
class CSpinLockQueue {
 public:
  struct TQueueNode {
    T* pValue;
    TQueueNode* volatile pNext;
  };

  CSpinLockQueue() : m_lLock(0), m_lSize(0), m_pHead(NewNode(nullptr)), m_pTail(m_pHead), m_dwLastReleaseTime(0) {}
  ~CSpinLockQueue() {
    ATLASSERT(AtomicLoad(&m_lLock) == 0);
    ATLASSERT(AtomicLoad(&m_lSize) == 0);
    ATLASSERT(m_pTail == m_pHead);
    ATLASSERT(m_pHead != nullptr);
    ATLASSERT(m_pHead->pNext == nullptr);
    Clear();
    std::free(m_pHead);
  }

  void Enqueue(T* pVal) {
    using namespace tw::common_detail;
    ATLASSERT(pVal != nullptr);
    TQueueNode* pNode = NewNode(pVal);
    TQueueNode* t;
    do {
      t = AtomicLoadPtr(&m_pTail);
    } while (!CasPtr(&m_pTail, t, pNode));
    AtomicStorePtr(&t->pNext, pNode);
    ::InterlockedIncrement(&m_lSize);
  }

  BOOL Front(T** ppVal) {
    using namespace tw::common_detail;
    ATLASSERT(ppVal != nullptr);
    TQueueNode* pNext = AtomicLoadPtr(&m_pHead->pNext);
    if (pNext == nullptr) return FALSE;
    *ppVal = pNext->pValue;
    return TRUE;
  }

  void PopFront() {
    using namespace tw::common_detail;
    TQueueNode* pOld = m_pHead;
    m_pHead = AtomicLoadPtr(&pOld->pNext);
    ATLASSERT(m_pHead != nullptr);
    ::InterlockedDecrement(&m_lSize);
    std::free(pOld);
  }

  BOOL Dequeue(T** ppVal) {
    if (!Front(ppVal)) return FALSE;
    PopFront();
    return TRUE;
  }

  BOOL IsEmpty() const { return AtomicLoad(&m_lSize) == 0; }
  LONG Size() const { return AtomicLoad(&m_lSize); }

  void Lock() {
    while (!TryLock()) ::YieldProcessor();
  }
  BOOL TryLock() { return ::InterlockedCompareExchange(&m_lLock, 1, 0) == 0 ? TRUE : FALSE; }
  void Unlock() { AtomicStore(&m_lLock, static_cast<LONG>(0)); }

  // Removes every value without releasing it.
  void Clear() {
    ATLASSERT(m_pHead != nullptr);
    AtomicStore(&m_dwLastReleaseTime, 0u);
    T* pVal;
    while (Dequeue(&pVal)) {
    }
  }

  void StampRelease(DWORD dwNow = 0) { AtomicStore(&m_dwLastReleaseTime, dwNow != 0 ? dwNow : ::timeGetTime()); }
  DWORD LastReleaseTime() const { return AtomicLoad(&m_dwLastReleaseTime); }

  // Milliseconds since the last release pass; a stamp more than a minute in the future (a wrap
  // of the tick) counts as long ago.
  int ElapsedSinceRelease(DWORD dwNow = 0) const {
    int e = static_cast<int>(ElapsedMillis32(AtomicLoad(&m_dwLastReleaseTime), dwNow));
    return e < -60000 ? INT_MAX : e;
  }

  CSpinLockQueue(const CSpinLockQueue&) = delete;
  CSpinLockQueue& operator=(const CSpinLockQueue&) = delete;

 private:
  static TQueueNode* NewNode(T* pVal) {
    TQueueNode* p = static_cast<TQueueNode*>(std::malloc(sizeof(TQueueNode)));
    if (p == nullptr) AtlThrow(E_OUTOFMEMORY);
    p->pValue = pVal;
    p->pNext = nullptr;
    return p;
  }

  volatile LONG m_lLock;
  volatile LONG m_lSize;
  TQueueNode* m_pHead;
  TQueueNode* volatile m_pTail;
  volatile DWORD m_dwLastReleaseTime;
};

// The interval between two release passes of a queue: a third of the lock time, 1 to 15 seconds.
inline DWORD DeferredReleaseInterval(DWORD dwLockTime) {
  DWORD dwInterval = dwLockTime / 3;
  if (dwInterval > 15000) dwInterval = 15000;
  if (dwInterval <= 1000) dwInterval = 1000;
  return dwInterval;
}

// Destroys queued objects whose lock time has passed and that nobody uses; objects still in use
// move to the back. With force every object is destroyed at once.
//
// A pass visits at most one more object than the queue held when it began, so it ends even when
// the first object it moved to the back is destroyed on its second visit while another object is
// still in use.
template <class T, class Traits = TPoolObjectTraits<T>>
void ReleaseDeferredObjects(CSpinLockQueue<T>& lsGC, DWORD dwLockTime, BOOL bForce = FALSE) {
  T* pObj = nullptr;

  if (bForce) {
    CScopedLockT<CSpinLockQueue<T>> lock(lsGC);
    while (lsGC.Front(&pObj)) {
      lsGC.PopFront();
      Traits::Delete(pObj);
    }
    return;
  }

  if (lsGC.IsEmpty()) return;
  if (lsGC.ElapsedSinceRelease(0) < static_cast<int>(DeferredReleaseInterval(dwLockTime))) return;

  T* pFirstRequeued = nullptr;
  DWORD dwNow = 0;
  bool bStamped = false;
  LONG lBudget = lsGC.Size() + 1;

  while (lBudget-- > 0) {
    if (!lsGC.TryLock()) return;
    if (!bStamped) {
      dwNow = ::timeGetTime();
      lsGC.StampRelease(dwNow);
      bStamped = true;
    }
    if (!lsGC.Front(&pObj)) {
      lsGC.Unlock();
      return;
    }
    if (static_cast<int>(dwNow - Traits::FreeTime(pObj)) < static_cast<int>(dwLockTime)) {
      lsGC.Unlock();
      return;
    }
    lsGC.PopFront();

    if (Traits::UseCount(pObj) <= 0) {
      lsGC.Unlock();
      if (pObj == pFirstRequeued) pFirstRequeued = nullptr;
      Traits::Delete(pObj);
      continue;
    }

    lsGC.Enqueue(pObj);
    if (pFirstRequeued == nullptr) {
      pFirstRequeued = pObj;
    } else if (pObj == pFirstRequeued) {
      lsGC.Unlock();
      return;
    }
    lsGC.Unlock();
  }
}
