// Deferred release: objects whose lock time has not passed wait in a spin-locked queue, and a
// release pass destroys those that have rested long enough and that nobody uses.
#pragma once

#include "common/RingTraits.h"
#include "common/SpinQueue.h"
#include "platform/Time.h"

namespace tw {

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

}  // namespace tw
