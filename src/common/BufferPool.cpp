/*
 * Keeps one byte buffer per connection id, on a private heap. Setup must size the table and the
 * free ring before buffers are acquired. A recycled buffer loses its id, gives its items back and
 * waits in the ring, or in the deferred queue when the ring is full, so that late users of the old
 * id do not meet its next owner.
 */
#include "common/BufferPool.h"

namespace tw {

TKeyedBuffer* TKeyedBuffer::Construct(CKeyedBufferPool& pool, ULONG_PTR dwID) {
  ATLASSERT(dwID != 0);
  CDedicatedHeap& heap = pool.Heap();
  void* pBlock = heap.Alloc(sizeof(TKeyedBuffer));
  return ::new (pBlock) TKeyedBuffer(heap, dwID, pool.ItemPool());
}

CKeyedBufferPool::CKeyedBufferPool(DWORD dwRingSize, DWORD dwReserve, DWORD dwRecycleDelay, DWORD dwIdCapacity)
    : m_dwIdCapacity(dwIdCapacity),
      m_dwRecycleDelay(dwRecycleDelay),
      m_dwRingSize(dwRingSize),
      m_dwReserve(dwReserve),
      m_heap(),
      m_bpItems(CItemPool::DEFAULT_RING_SIZE, CItemPool::DEFAULT_RESERVE, 4096),
      m_tbBuffers(0),
      m_rpFreeBuffers(0) {}

CKeyedBufferPool::~CKeyedBufferPool() { Purge(); }

void CKeyedBufferPool::Setup() {
  ATLASSERT(m_dwIdCapacity >= 1);
  m_bpItems.Setup();
  m_tbBuffers.Resize(m_dwIdCapacity);
  m_rpFreeBuffers.Resize(m_dwRingSize);
}

TKeyedBuffer* CKeyedBufferPool::TakeIdleBuffer(ULONG_PTR dwID) {
  ATLASSERT(dwID != 0);
  TKeyedBuffer* pBuffer = m_rpFreeBuffers.TakeRested(m_dwRecycleDelay);
  if (pBuffer != nullptr)
    pBuffer->SetID(dwID);
  else
    pBuffer = TKeyedBuffer::Construct(*this, dwID);
  ATLASSERT(pBuffer);
  return pBuffer;
}

TKeyedBuffer* CKeyedBufferPool::AcquireBuffer(ULONG_PTR dwID) {
  ATLASSERT(dwID != 0);
  TKeyedBuffer* pBuffer = TakeIdleBuffer(dwID);
  m_tbBuffers.SetByKey(dwID, pBuffer);
  return pBuffer;
}

TKeyedBuffer* CKeyedBufferPool::LookupBuffer(ULONG_PTR dwID) {
  ATLASSERT(dwID != 0);
  TKeyedBuffer* pBuffer = nullptr;
  if (m_tbBuffers.GetByKey(dwID, &pBuffer) != TRUE) return nullptr;
  // Ids equal modulo the table size share a slot: a stale id must not reach the buffer of the
  // connection that now uses it.
  if (pBuffer->ID() != dwID) return nullptr;
  return pBuffer;
}

void CKeyedBufferPool::RecycleBuffer(TKeyedBuffer* pBuffer) {
  ATLASSERT(pBuffer != nullptr);
  if (!pBuffer->IsValid()) return;

  // Only the slot that holds this very buffer is emptied.
  ULONG_PTR dwID = pBuffer->ID();
  TKeyedBuffer* pRegistered = nullptr;
  if (dwID != 0 && m_tbBuffers.GetByKey(dwID, &pRegistered) == TRUE && pRegistered == pBuffer)
    m_tbBuffers.RemoveByKey(dwID);

  BOOL bFreed = FALSE;
  {
    CCriSecLock lock(pBuffer->cs);
    // Two threads can both pass the first check; the one that locks first clears the id, and the
    // other then leaves without recycling twice.
    if (pBuffer->IsValid()) {
      pBuffer->Reset();
      bFreed = TRUE;
    }
  }
  if (!bFreed) return;

  // Reset leaves the items alone; only the thread that cleared the id gets here, so they are
  // returned once.
  m_bpItems.ReturnGroup(pBuffer->items);
  ReleaseDeferredBuffers(FALSE);
  if (!m_rpFreeBuffers.Offer(pBuffer)) m_qDeferredBuffers.Enqueue(pBuffer);
}

void CKeyedBufferPool::ReleaseBuffer(ULONG_PTR dwID) {
  ATLASSERT(dwID != 0);
  if (TKeyedBuffer* pBuffer = LookupBuffer(dwID)) RecycleBuffer(pBuffer);
}

void CKeyedBufferPool::ReleaseDeferredBuffers(BOOL bForce) {
  ReleaseDeferredObjects(m_qDeferredBuffers, m_dwRecycleDelay, bForce);
}

void CKeyedBufferPool::Purge() {
  // Callers from other threads have left the table before its buffers go.
  m_tbBuffers.Close();
  for (ULONG_PTR dwIndex : m_tbBuffers.ValidIdSet()) {
    TKeyedBuffer* pBuffer = nullptr;
    // Destroying a buffer frees its remaining items to the item pool's heap, so this must come
    // before both heaps are reset below.
    if (m_tbBuffers.Get(dwIndex, &pBuffer) == TRUE) TKeyedBuffer::Destroy(pBuffer);
  }
  m_tbBuffers.Resize(0);
  m_rpFreeBuffers.DeleteAll();
  ReleaseDeferredBuffers(TRUE);

  // A buffer left in the queue would point into the heap about to be reset.
  if (!m_qDeferredBuffers.IsEmpty()) {
    ATLASSERT(!"CKeyedBufferPool::Purge: deferred queue not empty");
    AtlThrow(E_FAIL);
  }
  m_bpItems.Purge();
  m_heap.Reset();
}

}  // namespace tw
