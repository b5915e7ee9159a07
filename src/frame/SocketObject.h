// Per-connection socket objects and per-operation buffer objects of the asynchronous transports.
//
// A socket object holds one connection (TSocketObj for TCP, TUdpSocketObj for a UDP server peer);
// a buffer object is the overlapped record of one posted operation with its data area behind it in
// the same heap block (TBufferObj for TCP, TUdpBufferObj for UDP). Both live on a private heap of
// the component and are recycled through its pools.
#pragma once

#include <cstring>
#include <new>

#include "Tarnwell.h"
#include "common/BufferPool.h"
#include "common/CriticalSection.h"
#include "common/PrivateHeap.h"
#include "common/RWLock.h"
#include "frame/SocketAddress.h"
#include "platform/Platform.h"

namespace tw {

// A 32-bit counter used as the head of socket objects, TLS sessions and ARQ sessions: its value is
// the object's use count. Increments and decrements are atomic; Get, Set and Reset are plain.
template <class T>
class CSafeCounterT {
 public:
  explicit CSafeCounterT(T iCount = 0) : m_iCount(iCount) {}
  virtual ~CSafeCounterT() = default;

  T Increment() { return __atomic_add_fetch(&m_iCount, 1, __ATOMIC_SEQ_CST); }
  T Decrement() { return __atomic_sub_fetch(&m_iCount, 1, __ATOMIC_SEQ_CST); }
  T Get() const { return __atomic_load_n(&m_iCount, __ATOMIC_RELAXED); }
  T Set(T iCount) {
    __atomic_store_n(&m_iCount, iCount, __ATOMIC_RELAXED);
    return iCount;
  }
  T Reset() { return Set(0); }

 protected:
  volatile T m_iCount;
};

// ---------------------------------------------------------------------------------------------
// Buffer objects
// ---------------------------------------------------------------------------------------------

// A buffer object belongs to one operation at a time (its poster, then the completion's worker) or
// to one list, so its fields need no lock; only the send release count is shared.
struct TBufferObjBase {
  OVERLAPPED m_ov;  // first member: the OVERLAPPED pointer of a completion is the buffer object
  CDedicatedHeap* m_pHeap;
  EnSocketOp m_enOperation;
  WSABUF m_buff;
  int m_iCapacity;
  volatile LONG m_lSendCounter;  // atomic: the poster and the completion each drop one
  TBufferObjBase* m_pNext;       // the list that holds the object (a send queue under its send lock)
  TBufferObjBase* m_pPrev;

  int Capacity() const { return m_iCapacity; }
  int Length() const { return static_cast<int>(m_buff.len); }
  int Remain() const { return m_iCapacity - static_cast<int>(m_buff.len); }
  BOOL IsFull() const { return Remain() == 0; }
  BYTE* Data() const { return reinterpret_cast<BYTE*>(m_buff.buf); }

  void ResetOverlapped() { memset(&m_ov, 0, sizeof(m_ov)); }
  void ResetBuffer() {
    ResetOverlapped();
    m_buff.len = 0;
  }
  int AppendData(const void* pData, int length);

  // Posting a send sets the release count to 2; the poster and the completion each drop one.
  void PrepareSend() { __atomic_store_n(&m_lSendCounter, 2, __ATOMIC_SEQ_CST); }
  LONG ReleaseSendRef() { return __atomic_sub_fetch(&m_lSendCounter, 1, __ATOMIC_SEQ_CST); }
};

// Head record plus data area in one block from a dedicated heap.
template <class T>
struct TBufferObjT : public TBufferObjBase {
  T* Next() const { return static_cast<T*>(m_pNext); }

  static T* Create(CDedicatedHeap& heap, int capacity) {
    ATLASSERT(capacity > 0);
    void* pBlock = heap.Alloc(sizeof(T) + static_cast<size_t>(capacity));
    T* pBufferObj = new (pBlock) T();
    pBufferObj->m_pHeap = &heap;
    pBufferObj->m_iCapacity = capacity;
    pBufferObj->m_buff.buf = reinterpret_cast<CHAR*>(pBufferObj) + sizeof(T);
    return pBufferObj;
  }
  static void Destroy(T* pBufferObj) {
    ATLASSERT(pBufferObj);
    CDedicatedHeap* pHeap = pBufferObj->m_pHeap;
    pBufferObj->~T();
    pHeap->Free(pBufferObj);
  }
};

// One TCP operation: the socket it runs on.
struct TBufferObj : public TBufferObjT<TBufferObj> {
  SOCKET m_socket;
};

// One UDP operation: the peer the datagram came from or goes to. A send of the UDP server also
// carries the connection it was made for, so its completion counts for that connection alone
// (and not for a later connection of the same peer address).
struct TUdpBufferObj : public TBufferObjT<TUdpBufferObj> {
  TSocketAddress m_remoteAddr;
  int m_iAddrLen;
  CONNID m_connID;  // written by the sender before the post, read by the completion
};

using CBufferObjPool = CBlockPoolT<TBufferObj>;
using CUdpBufferObjPool = CBlockPoolT<TUdpBufferObj>;
using TBufferObjList = TBlockListT<TBufferObj>;
using TUdpBufferObjList = TBlockListT<TUdpBufferObj>;

// ---------------------------------------------------------------------------------------------
// Socket objects
// ---------------------------------------------------------------------------------------------

// The use count (the CSafeCounterT value) is raised by every guard and posted operation that works
// on the object outside its locks; a released object is reused or destroyed only at 0.
struct TSocketObjBase : public CSafeCounterT<int> {
  CDedicatedHeap* m_pHeap;
  CONNID m_connID;              // set before the connection is registered, fixed while it is
  TSocketAddress m_remoteAddr;  // set before the connection is registered (under the receive lock)
  PVOID m_pExtra;               // the application's: stored and read atomically, no lock
  PVOID m_pReserved;            // the model layers' (pull and pack state), like m_pExtra
  PVOID m_pReserved2;
  DWORD m_dwConnTime;           // atomic: set at registration; the free time once released
  DWORD m_dwActiveTime;         // atomic: written by the receive path; a stale read only ages the silence period
  volatile BOOL m_bValid;       // atomic: cleared once, under both connection locks (Invalidate)
  volatile BOOL m_bSendIdle;    // atomic: the drain token (TryBeginSend / EndSend)
  volatile BOOL m_bSendPosted;  // atomic: a send command for the connection waits in the port
  volatile int m_iPending;      // atomic: queued bytes (changed under the send lock by the queue policies)
  volatile int m_iInFlight;     // atomic: bytes posted and not completed
  volatile BOOL m_bConnected;   // atomic
  volatile BOOL m_bPaused;      // guarded by m_slPause (TCP), read atomically
  volatile BOOL m_bReceiving;   // guarded by m_slPause (TCP): a receive is posted or being handled

  explicit TSocketObjBase(CDedicatedHeap& heap) : CSafeCounterT<int>(0), m_pHeap(&heap), m_remoteAddr(0, FALSE) {}

  static BOOL IsExist(const TSocketObjBase* pSocketObj) { return pSocketObj != nullptr; }
  static BOOL IsValid(const TSocketObjBase* pSocketObj) {
    return pSocketObj != nullptr && __atomic_load_n(&pSocketObj->m_bValid, __ATOMIC_ACQUIRE) == TRUE;
  }

  void SetConnected(BOOL bConnected = TRUE) { __atomic_store_n(&m_bConnected, bConnected, __ATOMIC_RELEASE); }
  BOOL HasConnected() const { return __atomic_load_n(&m_bConnected, __ATOMIC_ACQUIRE); }
  BOOL IsPaused() const { return __atomic_load_n(&m_bPaused, __ATOMIC_ACQUIRE); }
  BOOL IsSendIdle() const { return __atomic_load_n(&m_bSendIdle, __ATOMIC_ACQUIRE); }
  BOOL HasPendingData() const { return GetPendingLength() > 0; }
  int GetPendingLength() const { return __atomic_load_n(&m_iPending, __ATOMIC_ACQUIRE); }
  int GetInFlight() const { return __atomic_load_n(&m_iInFlight, __ATOMIC_ACQUIRE); }
  DWORD GetFreeTime() const { return ConnTime(); }
  // Read by the application's threads while a worker sets them (registration, a receive, the
  // release), so every access is atomic.
  DWORD ConnTime() const { return __atomic_load_n(&m_dwConnTime, __ATOMIC_RELAXED); }
  void SetConnTime(DWORD dwTime) { __atomic_store_n(&m_dwConnTime, dwTime, __ATOMIC_RELAXED); }
  DWORD ActiveTime() const { return __atomic_load_n(&m_dwActiveTime, __ATOMIC_RELAXED); }
  void SetActiveTime(DWORD dwTime) { __atomic_store_n(&m_dwActiveTime, dwTime, __ATOMIC_RELAXED); }

  // Takes the drain token: TRUE only for the caller that turned the send-idle flag from 1 to 0.
  BOOL TryBeginSend() {
    BOOL expected = TRUE;
    return __atomic_compare_exchange_n(&m_bSendIdle, &expected, FALSE, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  }
  void EndSend() { SetSendIdle(TRUE); }
  // One send command at a time waits in the port for a connection: TRUE only for the caller that
  // set the flag, which then posts the command. The worker taking the command clears it before it
  // drains, so bytes queued by a caller that found the flag set are drained by that command.
  BOOL TryMarkSendPosted() {
    BOOL expected = FALSE;
    return __atomic_compare_exchange_n(&m_bSendPosted, &expected, TRUE, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  }
  void ClearSendPosted() { __atomic_store_n(&m_bSendPosted, FALSE, __ATOMIC_SEQ_CST); }
  void SetSendIdle(BOOL bIdle) { __atomic_store_n(&m_bSendIdle, bIdle, __ATOMIC_SEQ_CST); }

  int AddPending(int iDelta) { return __atomic_add_fetch(&m_iPending, iDelta, __ATOMIC_SEQ_CST); }
  int AddInFlight(int iDelta) { return __atomic_add_fetch(&m_iInFlight, iDelta, __ATOMIC_SEQ_CST); }

 protected:
  void ResetBase(CONNID dwConnID);
  // Clears the valid flag under the locks the caller holds; TRUE for the caller that cleared it.
  BOOL ClearValid();
};

// Lock order: m_csRecv, then (a TLS connection's session lock, then) m_csSend; m_slPause is taken
// alone.
struct TSocketObj : public TSocketObjBase {
  // The receive lock: held while the connection's accept or connect, handshake, receive and close
  // events fire (and OnSend under OSSP_RECEIVE), and by each read of a receive drain.
  CCriticalSectionObj m_csRecv;
  // The send lock: the send queue, the drains and posts of sends, OnSend under OSSP_CLOSE.
  CCriticalSectionObj m_csSend;
  CSpinLock m_slPause;      // m_bPaused and m_bReceiving
  SOCKET m_socket;          // atomic: taken out once by the close path
  CStringA m_strHost;       // set before the connection is registered (agent), fixed after
  TBufferObjList m_lsSend;  // guarded by m_csSend
  // atomic: the socket's send-buffer size as first read (0 until then): read once per connection.
  mutable volatile int m_iSendBufferSize;
  // atomic: the failure of a write made at once on a sending thread, for the send command that
  // closes the connection on a worker (0: none).
  volatile int m_iSendError;

  TSocketObj(CDedicatedHeap& heap, CBufferObjPool& pool)
      : TSocketObjBase(heap),
        m_csRecv(0),
        m_csSend(0),
        m_socket(INVALID_SOCKET),
        m_lsSend(pool),
        m_iSendBufferSize(0),
        m_iSendError(0) {}

  static TSocketObj* Create(CDedicatedHeap& heap, CBufferObjPool& pool);
  static void Destroy(TSocketObj* pSocketObj);

  void Reset(CONNID dwConnID, SOCKET soClient);
  void Release();
  // Exactly-once close: TRUE only to the caller that turned the object invalid.
  BOOL Invalidate();

  // The socket is read without locks by senders and services while the close path takes it out.
  SOCKET GetSocket() const { return __atomic_load_n(&m_socket, __ATOMIC_ACQUIRE); }
  SOCKET TakeSocket() { return __atomic_exchange_n(&m_socket, INVALID_SOCKET, __ATOMIC_ACQ_REL); }

  int GetSendBufferSize() const;
  BOOL CanSend() const { return GetInFlight() <= GetSendBufferSize(); }
  void SetSendError(int iError) { __atomic_store_n(&m_iSendError, iError, __ATOMIC_RELEASE); }
  int TakeSendError() { return __atomic_exchange_n(&m_iSendError, 0, __ATOMIC_ACQ_REL); }
  // The lock OnSend fires under for a sync policy other than OSSP_NONE.
  CCriticalSectionObj& SendEventLock(EnOnSendSyncPolicy enSyncPolicy) {
    return enSyncPolicy == OSSP_CLOSE ? m_csSend : m_csRecv;
  }
  BOOL GetRemoteHost(LPCSTR* lpszHost, USHORT* pusPort = nullptr) const;
};

struct TUdpSocketObj : public TSocketObjBase {
  PVOID m_pOwner;             // set before the peer is registered
  HANDLE m_hTimer;            // set before the peer is registered, deleted by its close
  CSemaphoreRWLock m_rwLock;  // the peer's I/O lock; the invalidation takes it for writing, then m_csSend
  CCriticalSectionObj m_csSend;
  TUdpBufferObjList m_lsSend;   // guarded by m_csSend
  volatile int m_iDetectFails;  // atomic

  TUdpSocketObj(CDedicatedHeap& heap, CUdpBufferObjPool& pool)
      : TSocketObjBase(heap), m_pOwner(nullptr), m_hTimer(nullptr), m_csSend(0), m_lsSend(pool), m_iDetectFails(0) {}

  static TUdpSocketObj* Create(CDedicatedHeap& heap, CUdpBufferObjPool& pool);
  static void Destroy(TUdpSocketObj* pSocketObj);

  void Reset(CONNID dwConnID);
  void Release();
  BOOL Invalidate();

  static int GetSendBufferSize() { return 65536; }
  BOOL CanSend() const { return GetInFlight() <= GetSendBufferSize(); }
  // The lock OnSend fires under: a peer has only its send lock, so OSSP_CLOSE is the one sync
  // policy besides OSSP_NONE.
  CCriticalSectionObj& SendEventLock(EnOnSendSyncPolicy enSyncPolicy) {
    ATLASSERT(enSyncPolicy == OSSP_CLOSE);
    (void)enSyncPolicy;
    return m_csSend;
  }
};

// The pending close of a client component.
struct TCloseRequest {
  BOOL m_bFire;
  EnSocketOp m_enOperation;
  int m_iErrorCode;
  BOOL m_bNotify;

  TCloseRequest(BOOL bFire = TRUE, EnSocketOp enOperation = SOP_CLOSE, int iErrorCode = 0, BOOL bNotify = TRUE)
      : m_bFire(bFire), m_enOperation(enOperation), m_iErrorCode(iErrorCode), m_bNotify(bNotify) {}

  void Reset(BOOL bFire, EnSocketOp enOperation, int iErrorCode, BOOL bNotify) {
    m_bFire = bFire;
    m_enOperation = enOperation;
    m_iErrorCode = iErrorCode;
    m_bNotify = bNotify;
  }
};

// Keeps an object with a CSafeCounterT use count alive across a piece of work outside its locks.
class CSocketObjRefGuard {
 public:
  template <class T>
  explicit CSocketObjRefGuard(T* pObj) : m_pCounter(pObj) {
    m_pCounter->Increment();
  }
  ~CSocketObjRefGuard() { m_pCounter->Decrement(); }

  CSocketObjRefGuard(const CSocketObjRefGuard&) = delete;
  CSocketObjRefGuard& operator=(const CSocketObjRefGuard&) = delete;

 private:
  CSafeCounterT<int>* m_pCounter;
};

}  // namespace tw
