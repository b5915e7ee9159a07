// Heap-backed byte items, lists of pooled items, the lock-free item pools and the keyed
// per-connection buffer pool.
#pragma once

#include <climits>
#include <cstring>
#include <new>

#include "common/CriticalSection.h"
#include "common/PrivateHeap.h"
#include "common/DeferredRelease.h"
#include "common/RingCache.h"
#include "common/RingPool.h"
#include "common/WaitFor.h"
#include "platform/Atl.h"
#include "platform/LastError.h"
#include "platform/WinError.h"
#include "platform/WinTypes.h"

namespace tw {

template <class T>
class CBlockPoolT;

// A block of bytes with a read and a write position; the header and its data area are one heap block.
struct TBufferItem {
  CDedicatedHeap* heap;
  TBufferItem* m_pNext;
  TBufferItem* m_pPrev;
  int capacity;
  BYTE* head;
  BYTE* begin;
  BYTE* end;

  static TBufferItem* Construct(CDedicatedHeap& heap, int capacity, const BYTE* pData = nullptr, int length = 0) {
    ATLASSERT(capacity > 0);
    void* pBlock = heap.Alloc(sizeof(TBufferItem) + static_cast<SIZE_T>(capacity));
    TBufferItem* pItem = ::new (pBlock) TBufferItem(heap, capacity);
    if (pData != nullptr && length != 0) pItem->AppendData(pData, length);
    return pItem;
  }
  static void Destroy(TBufferItem* pItem) {
    ATLASSERT(pItem != nullptr);
    CDedicatedHeap* pHeap = pItem->heap;
    pItem->~TBufferItem();
    pHeap->Free(pItem);
  }

  int AppendData(const BYTE* pData, int length) {
    ATLASSERT(pData != nullptr && length >= 0);
    int n = length < SpaceSize() ? length : SpaceSize();
    if (n > 0) {
      std::memcpy(end, pData, static_cast<size_t>(n));
      end += n;
    }
    return n;
  }
  int AppendItem(const TBufferItem& other) {
    ATLASSERT(this != &other);
    return AppendData(other.begin, other.DataLength());
  }
  int TakeData(BYTE* pData, int length) {
    ATLASSERT(pData != nullptr && length > 0);
    int n = PeekData(pData, length);
    begin += n;
    return n;
  }
  int PeekData(BYTE* pData, int length) const {
    ATLASSERT(pData != nullptr && length > 0);
    int n = length < DataLength() ? length : DataLength();
    if (n > 0) std::memcpy(pData, begin, static_cast<size_t>(n));
    return n;
  }
  int ConsumeData(int length) {
    ATLASSERT(length >= 0);
    int n = length < DataLength() ? length : DataLength();
    begin += n;
    return n;
  }
  // The caller has written the bytes at the write position itself.
  int CommitData(int length) {
    ATLASSERT(length >= 0);
    int n = length < SpaceSize() ? length : SpaceSize();
    end += n;
    return n;
  }
  // A position of 0 or more is set that many bytes into the data area (at most the capacity);
  // -1 leaves it as it is.
  void Reset(int first = 0, int last = 0) {
    ATLASSERT(first >= -1 && first <= capacity);
    ATLASSERT(last >= -1 && last <= capacity);
    if (first >= 0) begin = head + (first < capacity ? first : capacity);
    if (last >= 0) end = head + (last < capacity ? last : capacity);
  }

  int DataLength() const { return static_cast<int>(end - begin); }
  int SpaceSize() const { return capacity - static_cast<int>(end - head); }
  BOOL IsEmpty() const { return DataLength() == 0; }
  BOOL IsFull() const { return SpaceSize() == 0; }
  int Capacity() const { return capacity; }
  BYTE* ReadPtr() const { return begin; }
  BYTE* WritePtr() const { return end; }
  operator BYTE*() const { return begin; }

 private:
  TBufferItem(CDedicatedHeap& h, int cap)
      : heap(&h),
        m_pNext(nullptr),
        m_pPrev(nullptr),
        capacity(cap),
        head(reinterpret_cast<BYTE*>(this + 1)),
        begin(head),
        end(head) {}
  ~TBufferItem() = default;
};

// How a block pool creates, empties and destroys its elements. Defaults:
//   Create:  T::Construct(heap, capacity), else T::Create(heap, capacity)
//   Reset:   p->ResetBuffer(), else p->Reset(0, 0)
//   Destroy: T::Destroy(p)
template <class T>
struct TBlockTraits {
  static T* Create(CDedicatedHeap& heap, DWORD dwCapacity) {
    if constexpr (requires { T::Construct(heap, static_cast<int>(dwCapacity)); })
      return T::Construct(heap, static_cast<int>(dwCapacity));
    else
      return T::Create(heap, dwCapacity);
  }
  static void Reset(T* p) {
    if constexpr (requires { p->ResetBuffer(); })
      p->ResetBuffer();
    else
      p->Reset(0, 0);
  }
  static void Destroy(T* p) { T::Destroy(p); }
};

// A doubly linked list of pooled items; it owns what it links (destroyed with it) and gives items
// back to its pool through Release.
template <class T>
class TBlockListT {
 public:
  explicit TBlockListT(CBlockPoolT<T>& pool) : size(0), front(nullptr), back(nullptr), pool(pool) {}
  ~TBlockListT() { Clear(); }

  int Size() const { return size; }
  BOOL IsEmpty() const { return size == 0; }
  T* Front() const { return front; }
  T* Back() const { return back; }
  CBlockPoolT<T>& Pool() const { return pool; }

  T* PushBack(T* pItem) {
    if (back != nullptr) {
      back->m_pNext = pItem;
      pItem->m_pPrev = back;
    } else {
      pItem->m_pPrev = nullptr;
      pItem->m_pNext = nullptr;
      front = pItem;
    }
    back = pItem;
    ++size;
    return pItem;
  }

  T* PushFront(T* pItem) {
    if (front != nullptr) {
      front->m_pPrev = pItem;
      pItem->m_pNext = front;
    } else {
      pItem->m_pPrev = nullptr;
      pItem->m_pNext = nullptr;
      back = pItem;
    }
    front = pItem;
    ++size;
    return pItem;
  }

  T* PopFront() {
    T* pItem = front;
    if (pItem == nullptr) return nullptr;
    if (front == back) {
      front = back = nullptr;
    } else {
      front = static_cast<T*>(front->m_pNext);
      front->m_pPrev = nullptr;
    }
    pItem->m_pNext = nullptr;
    pItem->m_pPrev = nullptr;
    --size;
    return pItem;
  }

  // Destroys every item (the blocks go back to their heap, not to the pool).
  void Clear() {
    while (T* pItem = PopFront()) TBlockTraits<T>::Destroy(pItem);
  }

  // Gives every item back to the pool.
  void Release() { pool.ReturnGroup(*this); }
  void ReturnAll() { Release(); }

  // Byte-stream operations (item lists).
  int AppendData(const BYTE* pData, int length) {
    int remain = length;
    while (remain > 0) {
      T* pItem = back;
      if (pItem == nullptr || pItem->IsFull()) pItem = PushBack(pool.TakeItem());
      int n = pItem->AppendData(pData, remain);
      pData += n;
      remain -= n;
    }
    return length;
  }
  int AppendItem(const T& other) { return AppendData(other.ReadPtr(), other.DataLength()); }

  int TakeData(BYTE* pData, int length) {
    int remain = length;
    while (remain > 0 && front != nullptr) {
      T* pItem = front;
      int n = pItem->TakeData(pData, remain);
      if (pItem->IsEmpty()) pool.ReturnItem(PopFront());
      pData += n;
      remain -= n;
    }
    return length - remain;
  }

  int PeekData(BYTE* pData, int length) const {
    int remain = length;
    for (T* pItem = front; remain > 0 && pItem != nullptr; pItem = static_cast<T*>(pItem->m_pNext)) {
      int n = pItem->PeekData(pData, remain);
      pData += n;
      remain -= n;
    }
    return length - remain;
  }

  int ConsumeData(int length) {
    int remain = length;
    while (remain > 0 && front != nullptr) {
      T* pItem = front;
      int n = pItem->ConsumeData(remain);
      if (pItem->IsEmpty()) pool.ReturnItem(PopFront());
      remain -= n;
    }
    return length - remain;
  }

  TBlockListT(const TBlockListT&) = delete;
  TBlockListT& operator=(const TBlockListT&) = delete;

 private:
  int size;
  T* front;
  T* back;
  CBlockPoolT<T>& pool;
};

// An item list with a running total of unread bytes.
template <class T>
class TCountedBlockListT : public TBlockListT<T> {
 public:
  explicit TCountedBlockListT(CBlockPoolT<T>& pool) : TBlockListT<T>(pool), length(0) {}
  ~TCountedBlockListT() { ATLASSERT(length >= 0); }

  int AppendData(const BYTE* pData, int len) {
    int n = TBlockListT<T>::AppendData(pData, len);
    length += n;
    return n;
  }
  int TakeData(BYTE* pData, int len) {
    int n = TBlockListT<T>::TakeData(pData, len);
    length -= n;
    return n;
  }
  void Clear() {
    TBlockListT<T>::Clear();
    length = 0;
  }
  int Length() const { return length; }

 private:
  int length;
};

// Holds one pooled item and gives it back to its pool at the end of the scope.
template <class T>
class TBlockHolderT {
 public:
  explicit TBlockHolderT(CBlockPoolT<T>& pool, T* pItem = nullptr) : pool(pool), item(pItem) {}
  ~TBlockHolderT() { Reset(); }

  T* Reset(T* pItem = nullptr) {
    if (item != nullptr) pool.ReturnItem(item);
    item = pItem;
    return item;
  }
  T* Get() const { return item; }
  T* operator->() const { return item; }
  T& operator*() const { return *item; }
  T* Detach() {
    T* p = item;
    item = nullptr;
    return p;
  }
  BOOL IsValid() const { return item != nullptr; }

  TBlockHolderT(const TBlockHolderT&) = delete;
  TBlockHolderT& operator=(const TBlockHolderT&) = delete;

 private:
  CBlockPoolT<T>& pool;
  T* item;
};

// Free items of one element type on a private heap, handed out and taken back without locks.
template <class T>
class CBlockPoolT {
 public:
  static constexpr DWORD DEFAULT_RING_SIZE = 1024;
  static constexpr DWORD DEFAULT_RESERVE = 1024;
  // The item capacity of pools constructed without one (4096 bytes unless the library sets it).
  inline static DWORD DEFAULT_ITEM_CAPACITY = 4096;

  // An item holds at least one byte (a list appending to items of no room would take new items
  // forever) and no more than its int lengths can count.
  static BOOL IsValidItemCapacity(DWORD dwItemCapacity) {
    return dwItemCapacity > 0 && dwItemCapacity <= static_cast<DWORD>(INT_MAX);
  }

  // A capacity outside 1..INT_MAX throws CAtlException(E_INVALIDARG).
  explicit CBlockPoolT(DWORD dwRingSize = DEFAULT_RING_SIZE, DWORD dwReserve = DEFAULT_RESERVE,
                       DWORD dwItemCapacity = DEFAULT_ITEM_CAPACITY)
      : m_heap(), m_dwItemCapacity(dwItemCapacity), m_dwRingSize(dwRingSize), m_dwReserve(dwReserve), m_rpFreeItems(0) {
    if (!IsValidItemCapacity(dwItemCapacity)) AtlThrow(E_INVALIDARG);
  }
  ~CBlockPoolT() { Purge(); }

  // A capacity outside 1..INT_MAX is refused: FALSE with ERROR_INVALID_PARAMETER, the capacity unchanged.
  BOOL SetItemCapacity(DWORD dwItemCapacity) {
    if (!IsValidItemCapacity(dwItemCapacity)) {
      ::SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    m_dwItemCapacity = dwItemCapacity;
    return TRUE;
  }
  void SetRingSize(DWORD dwRingSize) { m_dwRingSize = dwRingSize; }
  void SetReserve(DWORD dwReserve) { m_dwReserve = dwReserve; }
  DWORD GetItemCapacity() const { return m_dwItemCapacity; }
  DWORD GetRingSize() const { return m_dwRingSize; }
  DWORD GetReserve() const { return m_dwReserve; }

  void Setup() { m_rpFreeItems.Resize(m_dwRingSize); }

  // A free item, emptied, or a new one; never null.
  T* TakeItem() {
    T* pItem = nullptr;
    if (!m_rpFreeItems.Poll(&pItem)) pItem = TBlockTraits<T>::Create(m_heap, m_dwItemCapacity);
    ATLASSERT(pItem);
    TBlockTraits<T>::Reset(pItem);
    return pItem;
  }

  void ReturnItem(T* pItem) {
    ATLASSERT(pItem != nullptr);
    if (!m_rpFreeItems.Offer(pItem)) TBlockTraits<T>::Destroy(pItem);
  }

  void ReturnGroup(TBlockListT<T>& lsItem) {
    while (T* pItem = lsItem.PopFront()) ReturnItem(pItem);
  }

  // Destroys the free items, releases the ring and resets the heap (every item still out is gone too).
  void Purge() {
    m_rpFreeItems.DeleteAll();
    m_heap.Reset();
  }

  CDedicatedHeap& Heap() { return m_heap; }
  DWORD FreeCount() const { return m_rpFreeItems.Count(); }

  CBlockPoolT(const CBlockPoolT&) = delete;
  CBlockPoolT& operator=(const CBlockPoolT&) = delete;

 private:
  struct TRingTraits {
    static void Delete(T* p) { TBlockTraits<T>::Destroy(p); }
  };

  CDedicatedHeap m_heap;
  DWORD m_dwItemCapacity;
  DWORD m_dwRingSize;
  DWORD m_dwReserve;
  CLockFreeRingPool<T, TRingTraits> m_rpFreeItems;
};

using CItemPool = CBlockPoolT<TBufferItem>;
using TItemList = TBlockListT<TBufferItem>;
using TItemListEx = TCountedBlockListT<TBufferItem>;
using TItemPtr = TBlockHolderT<TBufferItem>;

class CKeyedBufferPool;

// The byte stream of one connection: items with a running length and a lock that makes its
// recycle happen once.
struct TKeyedBuffer {
  CDedicatedHeap* heap;
  volatile ULONG_PTR id;
  int length;
  volatile DWORD freeTime;
  CCriticalSectionObj cs;
  TItemList items;

  static TKeyedBuffer* Construct(CKeyedBufferPool& pool, ULONG_PTR dwID);
  static void Destroy(TKeyedBuffer* pBuffer) {
    ATLASSERT(pBuffer != nullptr);
    CDedicatedHeap* pHeap = pBuffer->heap;
    pBuffer->~TKeyedBuffer();
    pHeap->Free(pBuffer);
  }

  BOOL IsValid() const { return ID() != 0; }
  ULONG_PTR ID() const { return AtomicLoad(&id); }
  int Length() const { return length; }
  DWORD FreeTime() const { return AtomicLoad(&freeTime); }
  // Nobody holds a keyed buffer by itself: its users reach it through their connection (under the
  // connection's receive lock) or by id, checked against ID() under cs.
  int UseCount() const { return 0; }

  int AppendData(const BYTE* pData, int len) {
    items.AppendData(pData, len);
    return length += len;
  }
  int AppendItem(const TBufferItem& item) {
    int n = item.DataLength();
    items.AppendItem(item);
    return length += n;
  }
  int AppendList(TItemList& other) {
    ATLASSERT(&items != &other);
    for (TBufferItem* p = other.Front(); p != nullptr; p = p->m_pNext) AppendItem(*p);
    return length;
  }
  int TakeData(BYTE* pData, int len) {
    int n = items.TakeData(pData, len);
    length -= n;
    return n;
  }
  int PeekData(BYTE* pData, int len) const { return items.PeekData(pData, len); }
  int ConsumeData(int len) {
    int n = items.ConsumeData(len);
    length -= n;
    return n;
  }
  int IncreaseLength(int n) { return length += n; }
  int ReduceLength(int n) { return length -= n; }

  void Reset() {
    AtomicStore(&id, static_cast<ULONG_PTR>(0));
    length = 0;
    AtomicStore(&freeTime, CurrentMillis32());
  }

 private:
  friend class CKeyedBufferPool;
  TKeyedBuffer(CDedicatedHeap& h, ULONG_PTR dwID, CItemPool& itemPool)
      : heap(&h), id(dwID), length(0), freeTime(0), cs(), items(itemPool) {}
  ~TKeyedBuffer() = default;
  void SetID(ULONG_PTR dwID) { AtomicStore(&id, dwID); }
};

// One keyed buffer per connection id; a recycled buffer is reused only after its recycle delay.
class CKeyedBufferPool {
 public:
  static constexpr DWORD DEFAULT_RING_SIZE = 600;
  static constexpr DWORD DEFAULT_RESERVE = 600;
  static constexpr DWORD DEFAULT_RECYCLE_DELAY = 30000;

  explicit CKeyedBufferPool(DWORD dwRingSize = DEFAULT_RING_SIZE, DWORD dwReserve = DEFAULT_RESERVE,
                            DWORD dwRecycleDelay = DEFAULT_RECYCLE_DELAY, DWORD dwIdCapacity = 0);
  ~CKeyedBufferPool();

  void SetIdCapacity(DWORD dw) { m_dwIdCapacity = dw; }
  void SetRecycleDelay(DWORD dw) { m_dwRecycleDelay = dw; }
  void SetRingSize(DWORD dw) { m_dwRingSize = dw; }
  void SetReserve(DWORD dw) { m_dwReserve = dw; }
  BOOL SetItemCapacity(DWORD dw) { return m_bpItems.SetItemCapacity(dw); }
  void SetItemRingSize(DWORD dw) { m_bpItems.SetRingSize(dw); }
  void SetItemReserve(DWORD dw) { m_bpItems.SetReserve(dw); }
  DWORD GetIdCapacity() const { return m_dwIdCapacity; }
  DWORD GetRecycleDelay() const { return m_dwRecycleDelay; }
  DWORD GetRingSize() const { return m_dwRingSize; }
  DWORD GetReserve() const { return m_dwReserve; }

  void Setup();
  TKeyedBuffer* TakeIdleBuffer(ULONG_PTR dwID);
  TKeyedBuffer* AcquireBuffer(ULONG_PTR dwID);
  // The registered buffer of the id; null when none is registered or its slot serves another id.
  TKeyedBuffer* LookupBuffer(ULONG_PTR dwID);
  // For a thread that is not the pool's owner: the buffer registered in the id's slot, held
  // against Purge while the reference lives (see CRingCacheRef). The slot may serve another id, so
  // the caller compares the buffer's ID under its lock.
  CRingCacheRef<TKeyedBuffer> FindBuffer(ULONG_PTR dwID) { return m_tbBuffers.FindByKey(dwID); }
  void RecycleBuffer(TKeyedBuffer* pBuffer);
  void ReleaseBuffer(ULONG_PTR dwID);
  void ReleaseDeferredBuffers(BOOL bForce = FALSE);
  void Purge();

  CItemPool& ItemPool() { return m_bpItems; }
  CDedicatedHeap& Heap() { return m_heap; }
  BOOL HasDeferredBuffers() const { return !m_qDeferredBuffers.IsEmpty(); }

  CKeyedBufferPool(const CKeyedBufferPool&) = delete;
  CKeyedBufferPool& operator=(const CKeyedBufferPool&) = delete;

 private:
  DWORD m_dwIdCapacity;
  DWORD m_dwRecycleDelay;
  DWORD m_dwRingSize;
  DWORD m_dwReserve;
  CDedicatedHeap m_heap;
  CItemPool m_bpItems;
  CIndexedRingCache<TKeyedBuffer> m_tbBuffers;
  CLockFreeRingPool<TKeyedBuffer> m_rpFreeBuffers;
  CSpinLockQueue<TKeyedBuffer> m_qDeferredBuffers;
};

using CBufferPool = CKeyedBufferPool;
using TBuffer = TKeyedBuffer;

}  // namespace tw
