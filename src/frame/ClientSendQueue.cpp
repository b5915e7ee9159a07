/*
 * Queues outgoing bytes or datagrams as buffer items and keeps a running weight of pending data in
 * m_iPending. m_csSend guards the list and the changes to the counter; the Locked methods do not
 * take it, so their caller must hold it. TakeFront leaves the counter alone, so an item still
 * counts as pending after it has left the list.
 */
#include "frame/ClientSendQueue.h"

namespace tw {

CClientSendQueue::CClientSendQueue(CItemPool& pool) : m_csSend(0), m_lsSend(pool), m_iPending(0) {}

// TRUE only when the counter leaves zero: 0 + 15 gives TRUE, 15 + 5 gives FALSE.
BOOL CClientSendQueue::AddPendingLocked(int iWeight) {
  int iBefore = AtomicLoad(&m_iPending);
  AtomicStore(&m_iPending, iBefore + iWeight);
  return iBefore == 0 && iWeight > 0;
}

BOOL CClientSendQueue::AppendStreamLocked(const WSABUF pBuffers[], int iCount) {
  int iAdded = 0;
  for (int i = 0; i < iCount; i++) {
    int iLength = static_cast<int>(pBuffers[i].len);
    if (iLength <= 0) continue;
    m_lsSend.AppendData(reinterpret_cast<const BYTE*>(pBuffers[i].buf), iLength);
    iAdded += iLength;
  }
  return AddPendingLocked(iAdded);
}

BOOL CClientSendQueue::AppendDatagramLocked(const WSABUF pBuffers[], int iCount, int iTotal) {
  // One item per datagram keeps its boundary, so all its buffers must fit in that item.
  TBufferItem* pItem = m_lsSend.Pool().TakeItem();
  ATLASSERT(pItem->SpaceSize() >= iTotal);
  for (int i = 0; i < iCount; i++) {
    int iLength = static_cast<int>(pBuffers[i].len);
    if (iLength > 0) pItem->AppendData(reinterpret_cast<const BYTE*>(pBuffers[i].buf), iLength);
  }
  m_lsSend.PushBack(pItem);
  return AddPendingLocked(DatagramWeight(iTotal));
}

TBufferItem* CClientSendQueue::TakeFront() {
  // A quick look without the lock; the list itself is touched only under it.
  if (AtomicLoad(&m_iPending) <= 0) return nullptr;
  CCriSecLock lock(m_csSend);
  return m_lsSend.PopFront();
}

void CClientSendQueue::PutBackFront(TBufferItem* pItem) {
  CCriSecLock lock(m_csSend);
  m_lsSend.PushFront(pItem);
}

void CClientSendQueue::MarkStreamSent(int iLength) {
  CCriSecLock lock(m_csSend);
  int iPending = AtomicLoad(&m_iPending) - iLength;
  ATLASSERT(iPending >= 0);
  AtomicStore(&m_iPending, iPending > 0 ? iPending : 0);
}

void CClientSendQueue::Reset(BOOL bKeepMemory) {
  CCriSecLock lock(m_csSend);
  CItemPool& pool = m_lsSend.Pool();
  m_lsSend.Release();
  AtomicStore(&m_iPending, 0);
  if (bKeepMemory) {
    // The pool keeps its memory until FinishDeferredPurge.
    m_bPurgePending = TRUE;
  } else {
    pool.Purge();
    m_bPurgePending = FALSE;
  }
}

void CClientSendQueue::FinishDeferredPurge() {
  CCriSecLock lock(m_csSend);
  if (!m_bPurgePending) return;
  m_lsSend.Pool().Purge();
  m_bPurgePending = FALSE;
}

}  // namespace tw
