// The ARQ session: one UDP connection turned into a reliable, ordered message channel. It runs
// the handshake that pairs two conversation ids, owns one segment engine for the data, serialises
// every use of that engine with two locks, hands each whole message to the owner, and is driven by
// a periodic tick that resends handshakes, enforces the handshake deadline and updates the engine.
//
// CArqSessionT<T, S> is the session of owner component T over connection S. The owner provides:
//   DWORD GetHandshakeTimeout();                   read at every use
//   EnHandleResult NotifyArqHandshake(S* pConn);   fires the listener's OnHandshake
//   EnHandleResult NotifyArqReceive(S* pConn, const BYTE* pData, int iLength);  fires OnReceive
//   BOOL SendArqHandshake(S* pConn, const BYTE* pData, int iLength);
//       sends one datagram to the connection's peer; FALSE with the thread's last error set
//   static int OutputProc(const char* pData, int iLength, TArqSegEngine* pEngine, void* pUser);
//       the engine's output: one datagram to the peer of connection (S*) pUser
// The client embeds one CArqSessionT and ticks it itself. The server takes CArqSessionExT from a
// CArqSessionPoolT; each ticks on a timer of the pool's timer queue, and S must then also have a
// static S::IsValid(const S*) and a member m_connID, and T a Disconnect(CONNID, BOOL).
//
// Locks: m_csRecv (handshakes, engine input, message delivery) is always taken before m_csSend
// (engine send, waiting count). OnHandshake and OnReceive run under m_csRecv, so an application
// may send from inside OnReceive. Engine updates from the tick and the flushes right after a
// send or a receive only try both locks and skip their work when either is busy.
#pragma once

#include "Tarnwell.h"
#include "arq/ArqHelper.h"
#include "arq/SegEngine.h"
#include "common/CriticalSection.h"
#include "common/DeferredRelease.h"
#include "common/Event.h"
#include "common/RingPool.h"
#include "common/SpinQueue.h"
#include "frame/SocketObject.h"
#include "platform/LastError.h"
#include "platform/Time.h"
#include "platform/WinError.h"

namespace tw {

enum EnArqSessionStatus {
  ARQS_NONE = 0,
  ARQS_HANDSHAKING = 1,
  ARQS_ESTABLISHED = 2,
};

template <class T, class S>
class CArqSessionT {
 public:
  CArqSessionT()
      : m_pOwner(nullptr),
        m_pSocketObj(nullptr),
        m_bPeerConfirmed(FALSE),
        m_bFlushDue(FALSE),
        m_dwNextHandshakeTime(0),
        m_dwHandshakeRetries(0),
        m_dwStartTime(0),
        m_dwSelfConv(0),
        m_dwPeerConv(0),
        m_enStatus(ARQS_NONE),
        m_pEngine(nullptr) {}
  virtual ~CArqSessionT() { Reset(); }

  // The tick of a session: nothing for a session its owner ticks itself.
  virtual BOOL StartTimer(const TArqSettings& attr) {
    (void)attr;
    return TRUE;
  }
  virtual void StopTimer() {}

  // Starts the handshake with a new conversation id and a new engine, and sends the first
  // handshake at once. Null, with ERROR_NOT_ENOUGH_MEMORY, when the engine or the tick cannot be
  // made (the session stays inactive).
  CArqSessionT* Start(T* pOwner, S* pSocketObj, const TArqSettings& attr, DWORD dwPeerConv = 0) {
    ATLASSERT(attr.IsValid());
    {
      CCriSecLock recv(m_csRecv);
      CCriSecLock send(m_csSend);
      if (m_pEngine != nullptr) segeng_release(m_pEngine);
      m_pOwner = pOwner;
      m_pSocketObj = pSocketObj;
      m_dwSelfConv = GenerateConvID();
      m_dwPeerConv = dwPeerConv;
      m_pEngine = CreateArqSegEngine(m_dwSelfConv, m_pSocketObj, attr, &T::OutputProc);
      if (m_pEngine == nullptr) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
      }
      DWORD now = ::timeGetTime();
      m_dwStartTime = now;
      m_dwNextHandshakeTime = now;
      m_dwHandshakeRetries = 0;
      SetPeerConfirmed(FALSE);
      SetFlushDue(FALSE);
      SetStatus(ARQS_HANDSHAKING);
    }
    if (!StartTimer(attr)) {
      Reset();
      ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    Check();
    return this;
  }

  // Ends the session and releases its engine, then stops its tick; FALSE when it was not active.
  BOOL Reset() {
    if (!IsActive()) return FALSE;
    {
      CCriSecLock recv(m_csRecv);
      CCriSecLock send(m_csSend);
      if (!IsActive()) return FALSE;
      SetStatus(ARQS_NONE);
      segeng_release(m_pEngine);
      m_pEngine = nullptr;
    }
    StopTimer();
    return TRUE;
  }

  // The periodic tick: handshakes until the peer confirmed, then engine updates. FALSE (with the
  // last error: ERROR_TIMEOUT after a missed handshake deadline) ends the connection.
  BOOL Check() {
    switch (GetStatus()) {
      case ARQS_ESTABLISHED:
        if (IsPeerConfirmed() || SendHandshake()) return Update(FALSE);
        return FALSE;
      case ARQS_HANDSHAKING:
        return SendHandshake();
      default:
        ::SetLastError(ERROR_INVALID_STATE);
        return FALSE;
    }
  }

  // Sends the own handshake when one is due. Handshakes are paced at growing gaps of the
  // engine's interval (2, 4, 6, ... intervals) up to 2000 ms, and none goes out once the
  // handshake time-out has passed since the start.
  BOOL SendHandshake() {
    if (!IsActive()) {
      ::SetLastError(ERROR_INVALID_STATE);
      return FALSE;
    }
    BYTE datagram[ARQ_HANDSHAKE_SIZE];
    {
      CCriSecLock recv(m_csRecv);
      if (!IsActive()) {
        ::SetLastError(ERROR_INVALID_STATE);
        return FALSE;
      }
      DWORD now = ::timeGetTime();
      if (now - m_dwStartTime > m_pOwner->GetHandshakeTimeout()) {
        ::SetLastError(ERROR_TIMEOUT);
        return FALSE;
      }
      if (static_cast<int>(now - m_dwNextHandshakeTime) < 0) return TRUE;
      DWORD dwInterval = m_pEngine->interval;
      DWORD dwDelay;
      if (dwInterval * ++m_dwHandshakeRetries >= 2000) {
        dwDelay = 2000;
      } else {
        dwDelay = dwInterval * ++m_dwHandshakeRetries;
      }
      m_dwNextHandshakeTime = now + dwDelay;
      TArqHandshake(ARQ_HANDSHAKE_CMD, IsEstablished() ? 1 : 0, m_dwSelfConv, m_dwPeerConv).Encode(datagram);
    }
    return m_pOwner->SendArqHandshake(m_pSocketObj, datagram, ARQ_HANDSHAKE_SIZE);
  }

  // Drives the engine (a flush, or an update with the time now) when both locks are free at once,
  // without ever waiting for them. A flush that finds a lock busy is left to the holder: it is
  // marked due, and every thread that leaves the locks flushes what is due (here, after Send and
  // after the waiting count), so acknowledgements and new data never wait for the next tick
  // because two threads met. TRUE also when the locks were busy.
  BOOL Update(BOOL bFlush) {
    if (!IsEstablished()) {
      ::SetLastError(ERROR_INVALID_STATE);
      return FALSE;
    }
    if (bFlush) SetFlushDue(TRUE);
    for (;;) {
      {
        CCriSecTryLock recv(m_csRecv);
        if (!recv.IsLocked()) return TRUE;
        CCriSecTryLock send(m_csSend);
        if (!send.IsLocked()) return TRUE;
        if (!IsEstablished()) {
          ::SetLastError(ERROR_INVALID_STATE);
          return FALSE;
        }
        BOOL bDue = __atomic_exchange_n(&m_bFlushDue, FALSE, __ATOMIC_ACQ_REL);
        DWORD dwNow = ::timeGetTime();
        if (bFlush || bDue)
          FlushAt(dwNow);
        else
          segeng_update(m_pEngine, dwNow);
      }
      // A flush asked for while this thread held the locks was skipped by the thread that asked.
      if (!IsFlushDue()) return TRUE;
      bFlush = TRUE;
    }
  }

  // One received datagram: a handshake (12 bytes), segment data (more than 23 bytes), or an error
  // (anything else: ERROR_INVALID_DATA). Each whole message goes into pBuffer and to the owner.
  EnHandleResult Process(const BYTE* pData, int iLength, BYTE* pBuffer, int iBufferSize) {
    switch (ClassifyArqDatagram(iLength)) {
      case ARQ_DGRAM_SEGMENTS:
        return ProcessData(pData, iLength, pBuffer, iBufferSize);
      case ARQ_DGRAM_HANDSHAKE:
        return ProcessHandshake(pData);
      default:
        ::SetLastError(ERROR_INVALID_DATA);
        return HR_ERROR;
    }
  }

  // One message into the engine: 0, ERROR_INVALID_STATE (not established) or ERROR_INCORRECT_SIZE
  // (refused by the engine). The thread's last error is left alone.
  DWORD Send(const BYTE* pData, int iLength) {
    if (!IsEstablished()) return ERROR_INVALID_STATE;
    int rc;
    {
      CCriSecLock send(m_csSend);
      if (!IsEstablished()) return ERROR_INVALID_STATE;
      rc = segeng_send(m_pEngine, reinterpret_cast<const char*>(pData), iLength);
    }
    if (rc != 0) {
      FlushIfDue();
      return ERROR_INCORRECT_SIZE;
    }
    Update(TRUE);
    return 0;
  }

  // Segments (not messages) still waiting in the engine: in flight plus not yet sent; -1 with
  // ERROR_INVALID_STATE when the session is not active.
  int GetWaitingSendMessageCount() {
    if (!IsActive()) {
      ::SetLastError(ERROR_INVALID_STATE);
      return -1;
    }
    int iCount;
    {
      CCriSecLock send(m_csSend);
      if (!IsActive()) {
        ::SetLastError(ERROR_INVALID_STATE);
        return -1;
      }
      iCount = segeng_waitsnd(m_pEngine);
    }
    FlushIfDue();
    return iCount;
  }

  EnArqSessionStatus GetStatus() const { return __atomic_load_n(&m_enStatus, __ATOMIC_ACQUIRE); }
  BOOL IsActive() const { return GetStatus() != ARQS_NONE; }
  BOOL IsHandshaking() const { return GetStatus() == ARQS_HANDSHAKING; }
  BOOL IsEstablished() const { return GetStatus() == ARQS_ESTABLISHED; }
  DWORD GetSelfConv() const { return m_dwSelfConv; }
  S* GetSocketObj() const { return m_pSocketObj; }

  CArqSessionT(const CArqSessionT&) = delete;
  CArqSessionT& operator=(const CArqSessionT&) = delete;

 protected:
  EnHandleResult ProcessHandshake(const BYTE* pData) {
    TArqHandshake hs = TArqHandshake::Decode(pData);
    // Conversation ids are never 0: a handshake naming 0 as its sender is not one of this protocol.
    if (!hs.IsValid() || hs.selfConv == 0) {
      ::SetLastError(ERROR_INVALID_DATA);
      return HR_ERROR;
    }

    m_csRecv.Lock();
    if (!IsActive()) {
      m_csRecv.Unlock();
      ::SetLastError(ERROR_INVALID_STATE);
      return HR_ERROR;
    }
    if (IsEstablished()) {
      DWORD dwSinceStart = ::timeGetTime() - m_dwStartTime;
      BOOL bRefused =
          hs.selfConv != m_dwPeerConv ||
          (hs.peerConv != m_dwSelfConv && (hs.peerConv != 0 || dwSinceStart > 2ULL * m_pOwner->GetHandshakeTimeout()));
      m_csRecv.Unlock();
      if (bRefused) {
        ::SetLastError(WSAECONNRESET);
        return HR_ERROR;
      }
      if (hs.flag == 1) SetPeerConfirmed(TRUE);
      SendHandshake();
      FlushIfDue();
      return HR_OK;
    }

    if (m_dwPeerConv == 0) {
      m_dwPeerConv = hs.selfConv;
      m_dwNextHandshakeTime = ::timeGetTime();  // the answer goes out at once
      m_dwHandshakeRetries = 0;
    } else if (hs.selfConv != m_dwPeerConv) {
      m_csRecv.Unlock();
      ::SetLastError(WSAECONNRESET);
      return HR_ERROR;
    }
    if (hs.peerConv == m_dwSelfConv) {
      SetStatus(ARQS_ESTABLISHED);
      EnHandleResult rs = m_pOwner->NotifyArqHandshake(m_pSocketObj);
      m_csRecv.Unlock();
      return rs;
    }
    if (hs.peerConv != 0) {
      m_csRecv.Unlock();
      ::SetLastError(WSAECONNRESET);
      return HR_ERROR;
    }
    m_csRecv.Unlock();
    if (hs.flag == 1) SetPeerConfirmed(TRUE);
    SendHandshake();
    return HR_OK;
  }

  EnHandleResult ProcessData(const BYTE* pData, int iLength, BYTE* pBuffer, int iBufferSize) {
    // Before the own side is established the peer's engine simply resends.
    if (!IsEstablished()) return HR_IGNORE;
    {
      CCriSecLock recv(m_csRecv);
      if (!IsEstablished()) {
        ::SetLastError(ERROR_INVALID_STATE);
        return HR_ERROR;
      }
      // Segments of any other conversation (an earlier session of the same address, or a forger)
      // are dropped without touching the engine.
      if (segeng_getconv(pData) != m_dwPeerConv) return HR_IGNORE;
      if (segeng_input(m_pEngine, reinterpret_cast<const char*>(pData), iLength) != 0) {
        ::SetLastError(ERROR_INVALID_DATA);
        return HR_ERROR;
      }
      for (;;) {
        int n = segeng_recv(m_pEngine, reinterpret_cast<char*>(pBuffer), iBufferSize);
        if (n == -3) {
          ::SetLastError(ERROR_INCORRECT_SIZE);
          return HR_ERROR;
        }
        if (n < 0) break;
        if (m_pOwner->NotifyArqReceive(m_pSocketObj, pBuffer, n) == HR_ERROR) return HR_ERROR;
        // The listener may have ended the connection (and with it the session) meanwhile.
        if (!IsEstablished()) return HR_IGNORE;
      }
    }
    Update(TRUE);
    return HR_OK;
  }

  // A flush with the engine's clock set to now (both locks held): the engine stamps what it sends
  // and times its retransmissions by that clock, which otherwise moves only at the ticks, and it
  // sends nothing before its clock was first set.
  void FlushAt(DWORD dwNow) {
    BOOL bClockSet = m_pEngine->updated != 0;
    uint32_t dwNextFlush = m_pEngine->next_flush;
    segeng_update(m_pEngine, dwNow);
    // The update flushed by itself when its interval was due (or its clock was first set).
    if (bClockSet && m_pEngine->next_flush == dwNextFlush) segeng_flush(m_pEngine);
  }

  BOOL IsFlushDue() const { return __atomic_load_n(&m_bFlushDue, __ATOMIC_ACQUIRE); }
  void SetFlushDue(BOOL bDue) { __atomic_store_n(&m_bFlushDue, bDue, __ATOMIC_RELEASE); }
  // After leaving a lock that a flush may have found busy.
  void FlushIfDue() {
    if (IsFlushDue() && IsEstablished()) Update(TRUE);
  }

  void SetStatus(EnArqSessionStatus enStatus) { __atomic_store_n(&m_enStatus, enStatus, __ATOMIC_RELEASE); }
  BOOL IsPeerConfirmed() const { return __atomic_load_n(&m_bPeerConfirmed, __ATOMIC_ACQUIRE); }
  void SetPeerConfirmed(BOOL bConfirmed) { __atomic_store_n(&m_bPeerConfirmed, bConfirmed, __ATOMIC_RELEASE); }

  T* m_pOwner;                             // set by Start
  S* m_pSocketObj;                         // set by Start; also the engine's user pointer
  volatile BOOL m_bPeerConfirmed;          // atomic: the peer sent a handshake with flag 1
  volatile BOOL m_bFlushDue;               // atomic: a flush found a lock busy and is left to its holder
  DWORD m_dwNextHandshakeTime;             // guarded by m_csRecv
  DWORD m_dwHandshakeRetries;              // guarded by m_csRecv
  DWORD m_dwStartTime;                     // set by Start
  DWORD m_dwSelfConv;                      // set by Start
  DWORD m_dwPeerConv;                      // guarded by m_csRecv; fixed once established
  volatile EnArqSessionStatus m_enStatus;  // atomic; changed under both locks
  CCriticalSectionObj m_csRecv;
  CCriticalSectionObj m_csSend;
  TArqSegEngine* m_pEngine;  // guarded by m_csRecv (receiving) and m_csSend (sending); both to replace it
};

// The server's session: a use count that keeps the deferred queue from deleting it while a thread
// is inside it, and a tick on a timer of its pool's timer queue.
template <class T, class S>
class CArqSessionExT : public CArqSessionT<T, S> {
  using Base = CArqSessionT<T, S>;

 public:
  explicit CArqSessionExT(CTimerQueueObj& tqTimer)
      : m_ccUseCount(0), m_pTimerQueue(&tqTimer), m_hTimer(nullptr), m_dwFreeTime(0) {}
  ~CArqSessionExT() override {
    Base::Reset();
    StopTimer();
  }

  BOOL StartTimer(const TArqSettings& attr) override {
    m_ccUseCount.Reset();
    m_hTimer = m_pTimerQueue->CreateTimer(&CArqSessionExT::SessionTimerProc, this, attr.dwUpdateInterval);
    return m_hTimer != nullptr;
  }
  // Deletes the timer, waiting until a running tick has returned (unless called from that tick).
  void StopTimer() override {
    if (m_hTimer != nullptr) {
      m_pTimerQueue->DeleteTimer(m_hTimer, INVALID_HANDLE_VALUE);
      m_hTimer = nullptr;
    }
    __atomic_store_n(&m_dwFreeTime, ::timeGetTime(), __ATOMIC_RELEASE);
  }

  DWORD GetFreeTime() const { return __atomic_load_n(&m_dwFreeTime, __ATOMIC_ACQUIRE); }
  int UseCount() const { return m_ccUseCount.Get(); }
  // Held by every operation on the session from outside its own tick (CSocketObjRefGuard).
  CSafeCounterT<int>* UseCounter() { return &m_ccUseCount; }

  static void Destroy(CArqSessionExT* pSession) { delete pSession; }

 private:
  static void SessionTimerProc(PVOID pParameter, BOOLEAN) {
    auto* pSession = static_cast<CArqSessionExT*>(pParameter);
    CSocketObjRefGuard guard(pSession->UseCounter());
    if (!pSession->Check() && pSession->IsActive() && S::IsValid(pSession->m_pSocketObj))
      pSession->m_pOwner->Disconnect(pSession->m_pSocketObj->m_connID, TRUE);
  }

  CSafeCounterT<int> m_ccUseCount;
  CTimerQueueObj* m_pTimerQueue;
  HANDLE m_hTimer;              // changed only by Start and Reset of the owning connection
  volatile DWORD m_dwFreeTime;  // atomic: when the timer was last stopped
};

// Deletes a session through its virtual destructor; null is ignored.
template <class T, class S>
void DeleteArqSession(CArqSessionExT<T, S>* pSession) {
  if (pSession != nullptr) delete pSession;
}

// The server's sessions: reused only once their lock time has passed since their timer stopped,
// all ticking on one timer queue.
template <class T, class S>
class CArqSessionPoolT {
 public:
  using CSession = CArqSessionExT<T, S>;

  static constexpr DWORD DEFAULT_LOCK_TIME = 30000;
  static constexpr DWORD DEFAULT_POOL_SIZE = 600;

  CArqSessionPoolT() : m_dwLockTime(DEFAULT_LOCK_TIME), m_dwPoolSize(DEFAULT_POOL_SIZE) {}
  ~CArqSessionPoolT() { Clear(); }

  DWORD GetLockTime() const { return m_dwLockTime; }
  DWORD GetPoolSize() const { return m_dwPoolSize; }

  // At start: the server's socket-object lock time and free-ring size.
  void Prepare(DWORD dwLockTime, DWORD dwPoolSize) {
    m_dwLockTime = dwLockTime;
    m_dwPoolSize = dwPoolSize;
    m_lsFreeSession.Resize(m_dwPoolSize);
  }

  // A started session for the connection: a free one whose lock time has passed, else a new one.
  // Null (with the thread's last error) when the session cannot start.
  CSession* AcquireSession(T* pOwner, S* pSocketObj, const TArqSettings& attr) {
    CSession* pSession = m_lsFreeSession.TakeRested(m_dwLockTime);
    if (pSession == nullptr) pSession = new CSession(m_tqTimer);
    if (pSession->Start(pOwner, pSocketObj, attr) == nullptr) {
      ReleaseInactive(pSession);
      return nullptr;
    }
    return pSession;
  }

  // Ends the session and keeps it for reuse after the lock time; a session that was not active
  // is left alone.
  void ReleaseSession(CSession* pSession) {
    if (!pSession->Reset()) return;
    ReleaseDeferredObjects<CSession>(m_lsGCSession, m_dwLockTime);
    ReleaseInactive(pSession);
  }

  // Deletes every session, after the timer queue has let every running tick return.
  void Clear() {
    m_tqTimer.Recreate();
    m_lsFreeSession.DeleteAll();
    ReleaseDeferredObjects<CSession>(m_lsGCSession, m_dwLockTime, TRUE);
    if (!m_lsGCSession.IsEmpty()) {
      ATLASSERT(!"CArqSessionPool::Clear: deferred sessions left");
      AtlThrow(E_FAIL);
    }
  }

  CArqSessionPoolT(const CArqSessionPoolT&) = delete;
  CArqSessionPoolT& operator=(const CArqSessionPoolT&) = delete;

 private:
  void ReleaseInactive(CSession* pSession) {
    if (!m_lsFreeSession.Offer(pSession)) m_lsGCSession.Enqueue(pSession);
  }

  CTimerQueueObj m_tqTimer;
  DWORD m_dwLockTime;
  DWORD m_dwPoolSize;
  CLockFreeRingPool<CSession> m_lsFreeSession;
  CSpinLockQueue<CSession> m_lsGCSession;
};

}  // namespace tw
