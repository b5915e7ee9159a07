// The send queue of an event-select client (the TCP client, the UDP client and the UDP cast):
// copies of what the application sends, kept in pooled blocks until the client's worker thread,
// the only thread that writes to the socket, takes them. A TCP client queues a byte stream (the
// blocks fill up one after the other); the UDP client and cast queue one block per datagram.
//
// The pending count is what is queued and not yet written: bytes, where an empty datagram counts
// 1 so that it is seen as waiting. Producers append under the send lock and wake the worker when
// the queue turns from empty to non-empty.
//
// The blocks come from the client's pool, which a stop frees as a whole. A stop made by the
// worker itself, from inside one of its events, keeps the pool's memory until the worker has
// left its loop (FinishDeferredPurge), so the bytes that the event was handed stay in place until
// the event returns.
#pragma once

#include "common/BufferPool.h"
#include "common/CriticalSection.h"
#include "platform/Interlocked.h"
#include "platform/Platform.h"

namespace tw {

class CClientSendQueue {
 public:
  explicit CClientSendQueue(CItemPool& pool);
  CClientSendQueue(const CClientSendQueue&) = delete;
  CClientSendQueue& operator=(const CClientSendQueue&) = delete;

  // The send lock (recursive). Producers hold it while they check that the client may send and
  // append; a layer that transforms outgoing bytes may hold it across its transform as well.
  CCriticalSectionObj& Lock() { return m_csSend; }
  int Pending() const { return AtomicLoad(&m_iPending); }

  // --- producers: the send lock held ---------------------------------------------------------

  // Appends the buffers' bytes as a stream. TRUE when the queue was empty before (the worker is
  // to be woken).
  BOOL AppendStreamLocked(const WSABUF pBuffers[], int iCount);
  // Appends the buffers joined into one block (the block's capacity must hold iTotal bytes),
  // counted as one datagram of iTotal bytes. TRUE when the queue was empty before.
  BOOL AppendDatagramLocked(const WSABUF pBuffers[], int iCount, int iTotal);

  // --- the worker ------------------------------------------------------------------------------

  // The first block, or null when nothing is pending.
  TBufferItem* TakeFront();
  // Puts a block back at the front (the socket would block); the pending count is unchanged.
  void PutBackFront(TBufferItem* pItem);
  // Counts iLength bytes (one datagram of that length) as written.
  void MarkStreamSent(int iLength);
  void MarkDatagramSent(int iLength) { MarkStreamSent(DatagramWeight(iLength)); }
  // Gives a block that was taken back to the pool.
  void Recycle(TBufferItem* pItem) { m_lsSend.Pool().ReturnItem(pItem); }

  // --- stop --------------------------------------------------------------------------------------

  // Drops what is queued and frees the pool's memory, the send lock taken. bKeepMemory: the
  // caller is the worker, stopping its client from inside an event; the memory is then freed by
  // FinishDeferredPurge.
  void Reset(BOOL bKeepMemory);
  // On the worker after its loop: frees the memory that a stop from inside an event kept.
  void FinishDeferredPurge();

  // An empty datagram still counts as something to send.
  static int DatagramWeight(int iLength) { return iLength > 0 ? iLength : 1; }

 private:
  BOOL AddPendingLocked(int iWeight);

  CCriticalSectionObj m_csSend;
  TItemList m_lsSend;            // guarded by m_csSend
  volatile int m_iPending;       // changed under m_csSend, read atomically
  BOOL m_bPurgePending = FALSE;  // guarded by m_csSend
};

}  // namespace tw
