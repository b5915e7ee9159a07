// The spin-locked queue of element pointers.
#pragma once

#include "common/CriticalSection.h"
#include "common/RingTraits.h"
#include "common/WaitFor.h"
#include "platform/Atl.h"
#include "platform/Interlocked.h"

namespace tw {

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

}  // namespace tw
