/*
 * Implements three reader-writer locks that read m_nActive the same way: positive is the number of
 * readers, negative is a writer, zero is free. The two semaphore locks queue callers in waiting
 * counters, and the unlocking thread passes the lock straight to whoever it wakes.
 * CRecursiveSrwLock leaves the blocking to an SRW lock and keeps only the count and the writer's
 * thread id beside it. In all three a spin lock guards the counters and is dropped before a thread
 * blocks.
 */
#include "common/RWLock.h"

namespace tw {

CSemaphoreRWLock::CSemaphoreRWLock()
    : m_nWaitingReaders(0), m_nWaitingWriters(0), m_nActive(0), m_dwWriterTID(0), m_smRead(0x7FFFFFFF), m_smWrite(1) {}

CSemaphoreRWLock::~CSemaphoreRWLock() {
  ATLASSERT(m_nActive == 0);
  ATLASSERT(m_dwWriterTID == 0);
}

// Books the lock for the threads about to wake, so no newcomer can take it before they run. With
// one writer and three readers waiting, the writer goes first (m_nActive = -1, one unit); with the
// three readers alone, m_nActive becomes 3 and three units are released.
CSemaphoreObj* CSemaphoreRWLock::HandOn(LONG& lCount) {
  ATLASSERT(m_nActive == 0);
  ATLASSERT(AtomicLoad(&m_dwWriterTID) == 0);
  if (m_nWaitingWriters > 0) {
    m_nActive = -1;
    --m_nWaitingWriters;
    lCount = 1;
    return &m_smWrite;
  }
  if (m_nWaitingReaders > 0) {
    m_nActive = m_nWaitingReaders;
    lCount = m_nWaitingReaders;
    m_nWaitingReaders = 0;
    return &m_smRead;
  }
  return nullptr;
}

void CSemaphoreRWLock::LockRead() {
  bool bWait = false;
  {
    CSpinLockGuard l(m_lkCounters);
    // Joins the active readers even when a writer waits, so a thread can nest reads without
    // blocking behind that writer.
    if (m_nActive > 0) {
      ++m_nActive;
    } else if (m_nActive < 0) {
      if (IsOwner()) return;  // a read inside the owner's own write lock is not counted
      ++m_nWaitingReaders;
      bWait = true;
    } else if (m_nWaitingWriters > 0) {
      ++m_nWaitingReaders;
      bWait = true;
    } else {
      m_nActive = 1;
    }
  }
  // The thread that wakes this one has already counted it in m_nActive.
  if (bWait) m_smRead.Wait(INFINITE);
}

void CSemaphoreRWLock::UnlockRead() {
  CSemaphoreObj* pSem = nullptr;
  LONG lCount = 0;
  {
    CSpinLockGuard l(m_lkCounters);
    ATLASSERT(m_nActive != 0);
    if (m_nActive > 0) {
      if (--m_nActive == 0) pSem = HandOn(lCount);
    } else {
      ATLASSERT(IsOwner());
    }
  }
  if (pSem != nullptr) pSem->Release(lCount);
}

// Nested writes count downwards: a second one takes m_nActive from -1 to -2, and two unlocks bring
// it back to 0. A thread holding only a read must not call this, since it would wait for its own
// read to end.
void CSemaphoreRWLock::LockWrite() {
  bool bWait = false;
  {
    CSpinLockGuard l(m_lkCounters);
    if (m_nActive > 0) {
      ++m_nWaitingWriters;
      bWait = true;
    } else if (m_nActive == 0) {
      m_nActive = -1;
      AtomicStore(&m_dwWriterTID, ::GetCurrentThreadId());
    } else if (IsOwner()) {
      --m_nActive;
    } else {
      ++m_nWaitingWriters;
      bWait = true;
    }
  }
  if (bWait) {
    m_smWrite.Wait(INFINITE);
    // HandOn has already set m_nActive to -1, so only the thread id is left to record.
    CSpinLockGuard l(m_lkCounters);
    AtomicStore(&m_dwWriterTID, ::GetCurrentThreadId());
  }
}

void CSemaphoreRWLock::UnlockWrite() {
  CSemaphoreObj* pSem = nullptr;
  LONG lCount = 0;
  {
    CSpinLockGuard l(m_lkCounters);
    ATLASSERT(m_nActive < 0);
    if (++m_nActive == 0) {
      // Cleared before HandOn, because the next owner stores its own id once it wakes.
      AtomicStore(&m_dwWriterTID, 0u);
      pSem = HandOn(lCount);
    } else {
      ATLASSERT(IsOwner());
    }
  }
  if (pSem != nullptr) pSem->Release(lCount);
}

CPlainRWLock::CPlainRWLock()
    : m_nWaitingReaders(0), m_nWaitingWriters(0), m_nActive(0), m_smRead(0x7FFFFFFF), m_smWrite(1) {}

CPlainRWLock::~CPlainRWLock() {
  ATLASSERT(m_nWaitingReaders == 0);
  ATLASSERT(m_nWaitingWriters == 0);
  ATLASSERT(m_nActive == 0);
}

void CPlainRWLock::LockRead() {
  bool bWait = false;
  {
    CSpinLockGuard l(m_lkCounters);
    // Unlike CSemaphoreRWLock, new readers queue behind a waiting writer, so a nested read can
    // deadlock here.
    if (m_nWaitingWriters != 0 || m_nActive < 0) {
      ++m_nWaitingReaders;
      bWait = true;
    } else {
      ++m_nActive;
    }
  }
  if (bWait) m_smRead.Wait(INFINITE);
}

void CPlainRWLock::LockWrite() {
  bool bWait = false;
  {
    CSpinLockGuard l(m_lkCounters);
    if (m_nActive != 0) {
      ++m_nWaitingWriters;
      bWait = true;
    } else {
      m_nActive = -1;
    }
  }
  if (bWait) m_smWrite.Wait(INFINITE);
}

void CPlainRWLock::Unlock() {
  CSemaphoreObj* pSem = nullptr;
  LONG lCount = 0;
  {
    CSpinLockGuard l(m_lkCounters);
    // The sign tells which side is unlocking, so the caller must hold the lock.
    if (m_nActive > 0)
      --m_nActive;
    else
      ++m_nActive;
    if (m_nActive == 0) {
      if (m_nWaitingWriters > 0) {
        m_nActive = -1;
        --m_nWaitingWriters;
        lCount = 1;
        pSem = &m_smWrite;
      } else if (m_nWaitingReaders > 0) {
        m_nActive = m_nWaitingReaders;
        lCount = m_nWaitingReaders;
        m_nWaitingReaders = 0;
        pSem = &m_smRead;
      }
    }
  }
  if (pSem != nullptr) pSem->Release(lCount);
}

void CRecursiveSrwLock::LockRead() {
  {
    CSpinLockGuard l(m_lkCounters);
    if (m_nActive < 0 && IsOwner()) return;  // nested read of the writer
    if (m_nActive >= 0 && m_srw.TryLockRead()) {
      ++m_nActive;
      return;
    }
  }
  // Blocks without the spin lock, which the current holder needs in order to unlock.
  m_srw.LockRead();
  CSpinLockGuard l(m_lkCounters);
  ++m_nActive;
}

void CRecursiveSrwLock::UnlockRead() {
  bool bRelease = false;
  {
    CSpinLockGuard l(m_lkCounters);
    ATLASSERT(m_nActive != 0);
    if (m_nActive > 0) {
      // Counted down before the SRW lock is released, so a writer that then acquires it finds
      // m_nActive at 0.
      --m_nActive;
      bRelease = true;
    } else {
      ATLASSERT(IsOwner());
    }
  }
  if (bRelease) m_srw.UnlockRead();
}

void CRecursiveSrwLock::LockWrite() {
  {
    CSpinLockGuard l(m_lkCounters);
    if (m_nActive < 0 && IsOwner()) {
      --m_nActive;
      return;
    }
    if (m_nActive == 0 && m_srw.TryLockWrite()) {
      AtomicStore(&m_dwWriterTID, ::GetCurrentThreadId());
      m_nActive = -1;
      return;
    }
  }
  m_srw.LockWrite();
  CSpinLockGuard l(m_lkCounters);
  AtomicStore(&m_dwWriterTID, ::GetCurrentThreadId());
  --m_nActive;
}

void CRecursiveSrwLock::UnlockWrite() {
  bool bRelease = false;
  {
    CSpinLockGuard l(m_lkCounters);
    ATLASSERT(IsOwner());
    ATLASSERT(m_nActive < 0);
    if (++m_nActive == 0) {
      // Must precede the SRW release; afterwards it could wipe out the next writer's id.
      AtomicStore(&m_dwWriterTID, 0u);
      bRelease = true;
    }
  }
  if (bRelease) m_srw.UnlockWrite();
}

}  // namespace tw
