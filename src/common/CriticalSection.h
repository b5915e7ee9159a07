// Lock wrappers and scope guards: critical section, slim reader-writer lock, spin lock,
// condition variable, and the guards that hold one of them for the lifetime of a block.
#pragma once

#include <type_traits>

#include "platform/Atl.h"
#include "platform/Interlocked.h"
#include "platform/Sync.h"
#include "platform/WinTypes.h"

namespace tw {

// The wait step between failed tries of a spin lock: a pause every 64 tries and the rest of the
// time slice every 4096 tries; it never sleeps.
inline void SpinBackoff(UINT i) {
  if ((i & 0xFFF) == 0xFFF)
    ::SwitchToThread();
  else if ((i & 0x3F) == 0x3F)
    ::YieldProcessor();
}

class CCriticalSectionObj {
 public:
  explicit CCriticalSectionObj(DWORD dwSpinCount = 0) {
    if (!::InitializeCriticalSectionAndSpinCount(&m_crisec, dwSpinCount)) {
      ATLASSERT(!"InitializeCriticalSectionAndSpinCount");
      AtlThrow(E_FAIL);
    }
  }
  ~CCriticalSectionObj() { ::DeleteCriticalSection(&m_crisec); }

  void Lock() { ::EnterCriticalSection(&m_crisec); }
  void Unlock() { ::LeaveCriticalSection(&m_crisec); }
  BOOL TryLock() { return ::TryEnterCriticalSection(&m_crisec); }
  CRITICAL_SECTION* NativeHandle() { return &m_crisec; }

  CCriticalSectionObj(const CCriticalSectionObj&) = delete;
  CCriticalSectionObj& operator=(const CCriticalSectionObj&) = delete;

 private:
  CRITICAL_SECTION m_crisec;
};

class CSrwLock {
 public:
  CSrwLock() { ::InitializeSRWLock(&m_lock); }

  void LockWrite() { ::AcquireSRWLockExclusive(&m_lock); }
  void UnlockWrite() { ::ReleaseSRWLockExclusive(&m_lock); }
  void LockRead() { ::AcquireSRWLockShared(&m_lock); }
  void UnlockRead() { ::ReleaseSRWLockShared(&m_lock); }
  BOOL TryLockWrite() { return ::TryAcquireSRWLockExclusive(&m_lock) ? TRUE : FALSE; }
  BOOL TryLockRead() { return ::TryAcquireSRWLockShared(&m_lock) ? TRUE : FALSE; }
  SRWLOCK* NativeHandle() { return &m_lock; }

  CSrwLock(const CSrwLock&) = delete;
  CSrwLock& operator=(const CSrwLock&) = delete;

 private:
  SRWLOCK m_lock;
};

// A flag taken by compare-and-swap; not recursive. Held only for a few steps at a time.
class CSpinLock {
 public:
  CSpinLock() : m_lFlag(0) {}
  ~CSpinLock() { ATLASSERT(AtomicLoad(&m_lFlag) == 0); }

  BOOL TryLock() { return ::InterlockedCompareExchange(&m_lFlag, 1, 0) == 0 ? TRUE : FALSE; }
  // Waiters read the flag until it looks free and only then try to take it, so a crowd of them
  // does not keep the line (or, under a race detector, the flag's own lock) away from the holder's
  // release.
  void Lock() {
    if (TryLock()) return;
    for (UINT i = 0;; ++i) {
      if (AtomicLoad(&m_lFlag) == 0 && TryLock()) return;
      SpinBackoff(i);
    }
  }
  void Unlock() {
    ATLASSERT(AtomicLoad(&m_lFlag) == 1);
    AtomicStore(&m_lFlag, static_cast<LONG>(0));
  }
  BOOL IsLocked() const { return AtomicLoad(&m_lFlag) != 0; }

  CSpinLock(const CSpinLock&) = delete;
  CSpinLock& operator=(const CSpinLock&) = delete;

 private:
  volatile LONG m_lFlag;
};

class CConditionVariableObj {
 public:
  CConditionVariableObj() { ::InitializeConditionVariable(&m_cv); }

  // The caller holds the critical section; FALSE with ERROR_TIMEOUT when the time ran out.
  BOOL Wait(CRITICAL_SECTION* pcs, DWORD dwMilliseconds = INFINITE) {
    return ::SleepConditionVariableCS(&m_cv, pcs, dwMilliseconds);
  }
  BOOL Wait(CCriticalSectionObj& cs, DWORD dwMilliseconds = INFINITE) {
    return Wait(cs.NativeHandle(), dwMilliseconds);
  }
  void WakeOne() { ::WakeConditionVariable(&m_cv); }
  void WakeAll() { ::WakeAllConditionVariable(&m_cv); }

  CConditionVariableObj(const CConditionVariableObj&) = delete;
  CConditionVariableObj& operator=(const CConditionVariableObj&) = delete;

 private:
  CONDITION_VARIABLE m_cv;
};

// How a guard takes and releases a lock: the write side of a reader-writer lock, Lock/Unlock of
// anything else, Enter/Leave of a raw critical section.
template <class L>
struct TLockOps {
  static void Lock(L& l) {
    if constexpr (requires { l.LockWrite(); })
      l.LockWrite();
    else
      l.Lock();
  }
  static void Unlock(L& l) {
    if constexpr (requires { l.UnlockWrite(); })
      l.UnlockWrite();
    else
      l.Unlock();
  }
  static BOOL TryLock(L& l) {
    if constexpr (requires { l.TryLockWrite(); })
      return l.TryLockWrite();
    else
      return l.TryLock();
  }
};

template <>
struct TLockOps<CRITICAL_SECTION> {
  static void Lock(CRITICAL_SECTION& l) { ::EnterCriticalSection(&l); }
  static void Unlock(CRITICAL_SECTION& l) { ::LeaveCriticalSection(&l); }
  static BOOL TryLock(CRITICAL_SECTION& l) { return ::TryEnterCriticalSection(&l); }
};

template <>
struct TLockOps<SRWLOCK> {
  static void Lock(SRWLOCK& l) { ::AcquireSRWLockExclusive(&l); }
  static void Unlock(SRWLOCK& l) { ::ReleaseSRWLockExclusive(&l); }
  static BOOL TryLock(SRWLOCK& l) { return ::TryAcquireSRWLockExclusive(&l) ? TRUE : FALSE; }
};

template <class L>
class CScopedLockT {
 public:
  explicit CScopedLockT(L& lock) : m_pLock(&lock) { TLockOps<L>::Lock(*m_pLock); }
  explicit CScopedLockT(L* pLock) : CScopedLockT(*pLock) {}
  ~CScopedLockT() { TLockOps<L>::Unlock(*m_pLock); }

  CScopedLockT(const CScopedLockT&) = delete;
  CScopedLockT& operator=(const CScopedLockT&) = delete;

 private:
  L* m_pLock;
};

template <class L>
class CScopedTryLockT {
 public:
  explicit CScopedTryLockT(L& lock) : m_pLock(&lock), m_bLocked(TLockOps<L>::TryLock(lock)) {}
  explicit CScopedTryLockT(L* pLock) : CScopedTryLockT(*pLock) {}
  ~CScopedTryLockT() {
    if (m_bLocked) TLockOps<L>::Unlock(*m_pLock);
  }
  BOOL IsLocked() const { return m_bLocked; }

  CScopedTryLockT(const CScopedTryLockT&) = delete;
  CScopedTryLockT& operator=(const CScopedTryLockT&) = delete;

 private:
  L* m_pLock;
  BOOL m_bLocked;
};

template <class L>
class CScopedSharedLockT {
 public:
  explicit CScopedSharedLockT(L& lock) : m_pLock(&lock) { m_pLock->LockRead(); }
  explicit CScopedSharedLockT(L* pLock) : CScopedSharedLockT(*pLock) {}
  ~CScopedSharedLockT() { m_pLock->UnlockRead(); }

  CScopedSharedLockT(const CScopedSharedLockT&) = delete;
  CScopedSharedLockT& operator=(const CScopedSharedLockT&) = delete;

 private:
  L* m_pLock;
};

using CCriSecLock = CScopedLockT<CCriticalSectionObj>;
using CCriSecTryLock = CScopedTryLockT<CCriticalSectionObj>;
using CSpinLockGuard = CScopedLockT<CSpinLock>;
using CWriteLock = CScopedLockT<CSrwLock>;
using CReadLock = CScopedSharedLockT<CSrwLock>;

}  // namespace tw
