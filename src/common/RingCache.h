// The connection-id caches of live objects: one hands out the ids itself, one takes them from the
// caller.
#pragma once

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "common/CriticalSection.h"
#include "common/RingTraits.h"
#include "platform/Atl.h"
#include "platform/Interlocked.h"
#include "platform/Kernel.h"

namespace tw {

// The threads that use a table's elements against the table's release. A caller holds the table
// from before its lookup until it is done with what it found (and with whatever else of the owner
// that release frees, such as its completion port); Close turns new holders away and waits for
// the last one to leave, so the owner then frees the storage and the elements with nobody inside.
// Holders count on stripes of a cache line each, picked per thread, so threads working on
// different connections do not all write one counter.
class CRingCacheGate {
 public:
  CRingCacheGate() = default;
  CRingCacheGate(const CRingCacheGate&) = delete;
  CRingCacheGate& operator=(const CRingCacheGate&) = delete;

  // TRUE with the caller holding the table (on the stripe returned); FALSE, holding nothing, while
  // it is closed.
  BOOL Enter(int& iStripe) {
    iStripe = ThreadStripe();
    m_stripes[iStripe].n.fetch_add(1, std::memory_order_seq_cst);
    if (!m_bClosed.load(std::memory_order_seq_cst)) return TRUE;
    Leave(iStripe);
    return FALSE;
  }
  void Leave(int iStripe) { m_stripes[iStripe].n.fetch_sub(1, std::memory_order_acq_rel); }

  // Lets holders in; the caller has set the storage up.
  void Open() { m_bClosed.store(false, std::memory_order_seq_cst); }
  // Turns new holders away and returns once none is left. Never called by a thread that holds
  // the table itself.
  void Close() {
    m_bClosed.store(true, std::memory_order_seq_cst);
    for (int iRound = 0; HolderCount() != 0; ++iRound) {
      if (iRound < 64)
        ::SwitchToThread();
      else
        ::Sleep(1);
    }
  }
  BOOL IsOpen() const { return !m_bClosed.load(std::memory_order_acquire); }

 private:
  // Each counter on a 64-byte block of its own, padded rather than aligned: the tables sit inside
  // components whose transport interface must follow the first one directly, which an over-aligned
  // member would move.
  static constexpr int kStripes = 16;
  struct TStripe {
    std::atomic<long> n{0};
    char pad[64 - sizeof(std::atomic<long>)];
  };

  static int ThreadStripe() {
    static std::atomic<unsigned> s_uNext{0};
    thread_local const int t_iStripe = static_cast<int>(s_uNext.fetch_add(1, std::memory_order_relaxed) % kStripes);
    return t_iStripe;
  }
  // A holder counted before the close is seen here until it leaves; one that came after it only
  // passes through, so the sum never misses a holder.
  long HolderCount() const {
    long n = 0;
    for (const TStripe& s : m_stripes) n += s.n.load(std::memory_order_seq_cst);
    return n;
  }

  TStripe m_stripes[kStripes];
  std::atomic<bool> m_bClosed{true};
};

// An element looked up in a table, with the caller's hold on the table: the element's memory and
// the table's stay in place until the reference goes out of scope. It is empty (null) when the id
// named no element, and holds nothing when the table was closed. Only a named reference gives the
// element pointer out, so a hold cannot end in the middle of the statement that uses the element.
template <class T>
class CRingCacheRef {
 public:
  CRingCacheRef() = default;
  CRingCacheRef(CRingCacheGate* pGate, int iStripe, T* pElement)
      : m_pGate(pGate), m_iStripe(iStripe), m_pElement(pElement) {}
  CRingCacheRef(CRingCacheRef&& other) noexcept
      : m_pGate(other.m_pGate), m_iStripe(other.m_iStripe), m_pElement(other.m_pElement) {
    other.m_pGate = nullptr;
    other.m_pElement = nullptr;
  }
  CRingCacheRef& operator=(CRingCacheRef&&) = delete;
  CRingCacheRef(const CRingCacheRef&) = delete;
  CRingCacheRef& operator=(const CRingCacheRef&) = delete;
  ~CRingCacheRef() {
    if (m_pGate != nullptr) m_pGate->Leave(m_iStripe);
  }

  // The table is held (it was open).
  BOOL IsHeld() const { return m_pGate != nullptr; }
  T* Get() const& { return m_pElement; }
  T* Get() const&& = delete;
  operator T*() const& { return m_pElement; }
  operator T*() const&& = delete;
  T* operator->() const { return m_pElement; }

 private:
  CRingCacheGate* m_pGate = nullptr;
  int m_iStripe = 0;
  T* m_pElement = nullptr;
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

  // Releasing the storage first closes the table (see Close); new storage opens it again.
  void Resize(DWORD dwSize) {
    Close();
    if (IsValid()) {
      {
        CScopedLockT<CSrwLock> lock(m_lkIds);
        m_setIds.clear();
      }
      std::free(const_cast<T**>(m_ppSlots));
      std::free(const_cast<BYTE*>(m_pbyGenerations));
      m_ppSlots = nullptr;
      m_pbyGenerations = nullptr;
      m_dwSize = 0;
      AtomicStore(&m_dwCount, static_cast<DWORD>(0));
      AtomicStore(&m_dwPutCounter, static_cast<DWORD>(0));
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
      m_gate.Open();
    }
  }

  // Turns away every later Find and Hold and waits until the threads holding the table have left
  // it; the storage stays until Resize. The owner's stop calls it (through Resize) before it frees
  // the table and the objects its connections used.
  void Close() { m_gate.Close(); }

  // The element of an id with the caller's hold on the table, for a thread that goes on to use the
  // element while the owner may be stopping: empty for an id that names no element, and for every
  // id once the table is closed.
  CRingCacheRef<T> Find(CONNID dwID) {
    int iStripe = 0;
    if (!m_gate.Enter(iStripe)) return {};
    T* pElement = nullptr;
    if (Lookup(dwID, &pElement) != TRUE) pElement = nullptr;
    return {&m_gate, iStripe, pElement};
  }
  // A hold on the table without a lookup (before a Put or ReserveId of a thread that is not the
  // owner's); IsHeld FALSE once the table is closed.
  CRingCacheRef<T> Hold() {
    int iStripe = 0;
    if (!m_gate.Enter(iStripe)) return {};
    return {&m_gate, iStripe, nullptr};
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
  CRingCacheGate m_gate;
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

  // Releasing the storage first closes the table (see Close); new storage opens it again.
  void Resize(DWORD dwSize) {
    Close();
    if (IsValid()) {
      {
        CScopedLockT<CSrwLock> lock(m_lkIds);
        m_setIds.clear();
      }
      std::free(const_cast<T**>(m_ppSlots));
      m_ppSlots = nullptr;
      m_dwSize = 0;
      AtomicStore(&m_dwCount, static_cast<DWORD>(0));
    }
    if (dwSize > 0) {
      m_ppSlots = static_cast<T* volatile*>(std::calloc(dwSize, sizeof(T*)));
      if (m_ppSlots == nullptr) AtlThrow(E_OUTOFMEMORY);
      m_dwSize = dwSize;
      m_gate.Open();
    }
  }

  // As in the allocating cache: later finds fail, and the holders have left when it returns.
  void Close() { m_gate.Close(); }

  // The element of a key with the caller's hold on the table (see CAllocatingRingCache::Find).
  CRingCacheRef<T> FindByKey(ULONG_PTR key) {
    int iStripe = 0;
    if (!m_gate.Enter(iStripe)) return {};
    T* pElement = nullptr;
    if (GetByKey(key, &pElement) != TRUE) pElement = nullptr;
    return {&m_gate, iStripe, pElement};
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
  CRingCacheGate m_gate;
};

}  // namespace tw
