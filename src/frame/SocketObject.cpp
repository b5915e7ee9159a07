/*
 * Carries a connection's records through their life: bytes are appended to a buffer's data area,
 * and a socket object is built in a heap block, reset for a new connection, invalidated at its
 * close, released, and in the end destroyed. The valid flag ties these steps together: a reset
 * raises it, and Invalidate drops it while holding both connection locks. A thread that finds the
 * object valid under either lock can therefore rely on that until it unlocks.
 */
#include "frame/SocketObject.h"

namespace tw {

// Copies only what fits and returns that count, so the caller keeps the rest: with a capacity of
// 4096 and 4000 bytes held, a 200-byte append copies 96. A full buffer gives 0.
int TBufferObjBase::AppendData(const void* pData, int length) {
  ATLASSERT(pData != nullptr && length >= 0);
  int copied = length < Remain() ? length : Remain();
  if (copied > 0) {
    memcpy(m_buff.buf + m_buff.len, pData, static_cast<size_t>(copied));
    m_buff.len += static_cast<ULONG>(copied);
  }
  return copied;
}

void TSocketObjBase::ResetBase(CONNID dwConnID) {
  // This is the counter's Reset, which sets the use count to 0 with a plain store, so no guard or
  // posted operation may still hold the object.
  Reset();
  m_connID = dwConnID;
  m_pExtra = nullptr;
  m_pReserved = nullptr;
  m_pReserved2 = nullptr;
  m_iPending = 0;
  m_iInFlight = 0;
  m_bConnected = FALSE;
  m_bPaused = FALSE;
  m_bReceiving = FALSE;
  m_bSendIdle = TRUE;
  m_bSendPosted = FALSE;
  __atomic_store_n(&m_bValid, TRUE, __ATOMIC_RELEASE);
}

BOOL TSocketObjBase::ClearValid() {
  if (!IsValid(this)) return FALSE;
  __atomic_store_n(&m_bValid, FALSE, __ATOMIC_RELEASE);
  return TRUE;
}

// --- TSocketObj ---------------------------------------------------------------------------------

TSocketObj* TSocketObj::Create(CDedicatedHeap& heap, CBufferObjPool& pool) {
  void* pBlock = heap.Alloc(sizeof(TSocketObj));
  ATLASSERT(pBlock);
  return new (pBlock) TSocketObj(heap, pool);
}

void TSocketObj::Destroy(TSocketObj* pSocketObj) {
  ATLASSERT(pSocketObj);
  CDedicatedHeap* pHeap = pSocketObj->m_pHeap;
  pSocketObj->~TSocketObj();
  pHeap->Free(pSocketObj);
}

void TSocketObj::Reset(CONNID dwConnID, SOCKET soClient) {
  ResetBase(dwConnID);
  m_strHost.Empty();
  m_socket = soClient;
  m_iSendBufferSize = 0;
  m_iSendError = 0;
}

void TSocketObj::Release() {
  ATLASSERT(IsExist(this));
  SetConnTime(::timeGetTime());
  m_lsSend.Release();
}

BOOL TSocketObj::Invalidate() {
  if (!IsValid(this)) return FALSE;
  SetConnected(FALSE);
  CCriSecLock recvLock(m_csRecv);
  CCriSecLock sendLock(m_csSend);
  // ClearValid tests the flag again under the locks, so of two callers that both passed the first
  // test only one gets TRUE.
  return ClearValid();
}

int TSocketObj::GetSendBufferSize() const {
  int iSize = __atomic_load_n(&m_iSendBufferSize, __ATOMIC_RELAXED);
  if (iSize > 0) return iSize;
  int iLen = sizeof(iSize);
  // A failed query or a non-positive size gives 16384 without caching it, so the next call asks
  // the socket again.
  if (::getsockopt(GetSocket(), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&iSize), &iLen) == SOCKET_ERROR ||
      iSize <= 0)
    return 16384;
  __atomic_store_n(&m_iSendBufferSize, iSize, __ATOMIC_RELAXED);
  return iSize;
}

BOOL TSocketObj::GetRemoteHost(LPCSTR* lpszHost, USHORT* pusPort) const {
  *lpszHost = m_strHost;
  if (pusPort != nullptr) *pusPort = m_remoteAddr.GetPort();
  return !m_strHost.IsEmpty();
}

// --- TUdpSocketObj ------------------------------------------------------------------------------

TUdpSocketObj* TUdpSocketObj::Create(CDedicatedHeap& heap, CUdpBufferObjPool& pool) {
  void* pBlock = heap.Alloc(sizeof(TUdpSocketObj));
  ATLASSERT(pBlock);
  return new (pBlock) TUdpSocketObj(heap, pool);
}

void TUdpSocketObj::Destroy(TUdpSocketObj* pSocketObj) {
  ATLASSERT(pSocketObj);
  CDedicatedHeap* pHeap = pSocketObj->m_pHeap;
  pSocketObj->~TUdpSocketObj();
  pHeap->Free(pSocketObj);
}

void TUdpSocketObj::Reset(CONNID dwConnID) {
  ResetBase(dwConnID);
  m_pOwner = nullptr;
  m_hTimer = nullptr;
  m_iDetectFails = 0;
}

void TUdpSocketObj::Release() {
  ATLASSERT(IsExist(this));
  SetConnTime(::timeGetTime());
  m_lsSend.Release();
}

BOOL TUdpSocketObj::Invalidate() {
  if (!IsValid(this)) return FALSE;
  SetConnected(FALSE);
  CScopedLockT<CSemaphoreRWLock> writeLock(m_rwLock);
  CCriSecLock sendLock(m_csSend);
  return ClearValid();
}

}  // namespace tw
