// Reader-writer locks over semaphores and a spin lock. CSemaphoreRWLock lets the writer take the
// lock again and read inside it, and hands a freed lock to one waiting writer before the readers.
#pragma once

#include "common/CriticalSection.h"
#include "common/Semaphore.h"
#include "platform/Interlocked.h"
#include "platform/Kernel.h"
#include "platform/WinTypes.h"

namespace tw {

class CSemaphoreRWLock {
 public:
  CSemaphoreRWLock();
  ~CSemaphoreRWLock();

  void LockRead();
  void UnlockRead();
  void LockWrite();
  void UnlockWrite();
  BOOL IsOwner() const { return AtomicLoad(&m_dwWriterTID) == ::GetCurrentThreadId(); }

  // Snapshots of the counters (for diagnostics and tests).
  int ActiveCount() {
    CSpinLockGuard l(m_lkCounters);
    return m_nActive;
  }
  int WaitingReaders() {
    CSpinLockGuard l(m_lkCounters);
    return m_nWaitingReaders;
  }
  int WaitingWriters() {
    CSpinLockGuard l(m_lkCounters);
    return m_nWaitingWriters;
  }
  DWORD WriterTID() const { return AtomicLoad(&m_dwWriterTID); }

  CSemaphoreRWLock(const CSemaphoreRWLock&) = delete;
  CSemaphoreRWLock& operator=(const CSemaphoreRWLock&) = delete;

 private:
  // Called with the counters locked when the lock has just become free; returns the semaphore to
  // release (and how many units) once the counters are unlocked.
  CSemaphoreObj* HandOn(LONG& lCount);

  int m_nWaitingReaders;
  int m_nWaitingWriters;
  int m_nActive;
  volatile DWORD m_dwWriterTID;
  CSpinLock m_lkCounters;
  CSemaphoreObj m_smRead;
  CSemaphoreObj m_smWrite;
};

// Non-recursive reader-writer lock with one unlock operation for both sides.
class CPlainRWLock {
 public:
  CPlainRWLock();
  ~CPlainRWLock();

  void LockRead();
  void LockWrite();
  void Unlock();
  void UnlockRead() { Unlock(); }
  void UnlockWrite() { Unlock(); }

  int ActiveCount() {
    CSpinLockGuard l(m_lkCounters);
    return m_nActive;
  }

  CPlainRWLock(const CPlainRWLock&) = delete;
  CPlainRWLock& operator=(const CPlainRWLock&) = delete;

 private:
  int m_nWaitingReaders;
  int m_nWaitingWriters;
  int m_nActive;
  CSpinLock m_lkCounters;
  CSemaphoreObj m_smRead;
  CSemaphoreObj m_smWrite;
};

// Recursive writer semantics (nested writes, reads inside the write) on top of an SRW lock.
class CRecursiveSrwLock {
 public:
  CRecursiveSrwLock() : m_nActive(0), m_dwWriterTID(0) {}
  ~CRecursiveSrwLock() {
    ATLASSERT(m_nActive == 0);
    ATLASSERT(m_dwWriterTID == 0);
  }

  void LockRead();
  void UnlockRead();
  void LockWrite();
  void UnlockWrite();
  BOOL IsOwner() const { return AtomicLoad(&m_dwWriterTID) == ::GetCurrentThreadId(); }
  int ActiveCount() {
    CSpinLockGuard l(m_lkCounters);
    return m_nActive;
  }

  CRecursiveSrwLock(const CRecursiveSrwLock&) = delete;
  CRecursiveSrwLock& operator=(const CRecursiveSrwLock&) = delete;

 private:
  int m_nActive;
  volatile DWORD m_dwWriterTID;
  CSpinLock m_lkCounters;
  CSrwLock m_srw;
};

using CMutexRWLock = CSemaphoreRWLock;

}  // namespace tw
