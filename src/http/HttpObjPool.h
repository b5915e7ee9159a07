// The pool of HTTP message objects of a server or an agent, and the record of a connection the
// server closes after a delay.
#pragma once

#include "common/DeferredRelease.h"
#include "common/RingPool.h"
#include "common/SpinQueue.h"
#include "common/WaitFor.h"
#include "platform/WinTypes.h"

namespace tw::http {

// THttpObj is a THttpObjT instance; bRequest tells which side the pool's new objects parse. Pick and
// Put run on any worker at once (the free ring is lock-free, the overflow queue spin-locked); the
// setters, Prepare and Clear run while no connection uses the pool.
template <class THttpObj>
class CHttpObjPool {
 public:
  static constexpr DWORD DEFAULT_LOCK_TIME = 30000;
  static constexpr DWORD DEFAULT_POOL_SIZE = 600;
  static constexpr DWORD DEFAULT_POOL_HOLD = 600;

  CHttpObjPool(BOOL bRequest, DWORD dwPoolSize = DEFAULT_POOL_SIZE, DWORD dwPoolHold = DEFAULT_POOL_HOLD,
               DWORD dwLockTime = DEFAULT_LOCK_TIME)
      : m_bRequest(bRequest), m_dwLockTime(dwLockTime), m_dwRingSize(dwPoolSize), m_dwHoldCount(dwPoolHold) {}
  ~CHttpObjPool() { Clear(); }

  void SetHttpObjLockTime(DWORD dwLockTime) { m_dwLockTime = dwLockTime; }
  void SetHttpObjPoolSize(DWORD dwPoolSize) { m_dwRingSize = dwPoolSize; }
  void SetHttpObjPoolHold(DWORD dwPoolHold) { m_dwHoldCount = dwPoolHold; }
  DWORD GetHttpObjLockTime() const { return m_dwLockTime; }
  DWORD GetHttpObjPoolSize() const { return m_dwRingSize; }
  DWORD GetHttpObjPoolHold() const { return m_dwHoldCount; }

  void Prepare() { m_rpFreeHttpObjs.Resize(m_dwRingSize); }

  // A rested object from the ring (one is looked at per call), else a new one; null only when memory
  // runs out.
  template <class T, class S>
  THttpObj* PickFreeHttpObj(T* pContext, S* pSocket) {
    THttpObj* pHttpObj = m_rpFreeHttpObjs.TakeRested(m_dwLockTime);
    if (pHttpObj == nullptr) return THttpObj::Construct(m_bRequest, pContext, pSocket);
    pHttpObj->Renew(pContext, pSocket);
    return pHttpObj;
  }

  // Takes an object back at connection close; it keeps its state until it is renewed.
  void PutFreeHttpObj(THttpObj* pHttpObj) {
    pHttpObj->SetFreeTime();
    ReleaseGCHttpObj(FALSE);
    if (!m_rpFreeHttpObjs.Offer(pHttpObj)) m_qDeferredHttpObjs.Enqueue(pHttpObj);
  }

  void ReleaseGCHttpObj(BOOL bForce = FALSE) { ReleaseDeferredObjects(m_qDeferredHttpObjs, m_dwLockTime, bForce); }

  void Clear() {
    m_rpFreeHttpObjs.DeleteAll();
    ReleaseGCHttpObj(TRUE);
  }

  DWORD GetFreeCount() const { return m_rpFreeHttpObjs.Count(); }
  LONG GetDeferredCount() const { return m_qDeferredHttpObjs.Size(); }

  CHttpObjPool(const CHttpObjPool&) = delete;
  CHttpObjPool& operator=(const CHttpObjPool&) = delete;

 private:
  const BOOL m_bRequest;
  DWORD m_dwLockTime;
  DWORD m_dwRingSize;
  DWORD m_dwHoldCount;
  CLockFreeRingPool<THttpObj> m_rpFreeHttpObjs;
  CSpinLockQueue<THttpObj> m_qDeferredHttpObjs;
};

// A connection released by the application, disconnected once its delay has passed.
struct TDyingConnection {
  CONNID idConnection;
  DWORD dwReleaseTick;

  explicit TDyingConnection(CONNID id, DWORD dwTick = 0)
      : idConnection(id), dwReleaseTick(dwTick != 0 ? dwTick : CurrentMillis32()) {}

  static TDyingConnection* Construct(CONNID id, DWORD dwTick = 0) {
    return new (std::nothrow) TDyingConnection(id, dwTick);
  }
  static void Destruct(TDyingConnection* pObj) { delete pObj; }
};

}  // namespace tw::http
