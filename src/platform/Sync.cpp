/*
 * Builds recursive critical sections, reader/writer locks and condition variables from 32-bit
 * words, with blocked threads sleeping through FutexWait and FutexWake. A critical section sleeps
 * on its lock word itself. The other two sleep on a separate sequence number, read before the last
 * check, so that a wake falling in between changes the number and the sleep does not begin.
 * SleepOn joins the parts: it gives up either kind of lock, sleeps, and takes the lock back
 * through the public functions.
 */
#include "platform/Sync.h"

#include <climits>

#include "platform/Futex.h"
#include "platform/Interlocked.h"
#include "platform/Kernel.h"
#include "platform/LastError.h"

using tw::platform::AsAtomic;
using tw::platform::FutexWait;
using tw::platform::FutexWake;

// ---------------------------------------------------------------------------------------------
// Critical sections: a three-state lock word (free, held, held with sleepers) plus the owner
// and its entry count, so the owner can enter again.

namespace {

// Tries 0 to 1 first, then spins, then sleeps. Example: A holds the word at 1; B exchanges in 2,
// gets 1 back and sleeps; A's release gets 2 back and wakes B; B exchanges in 2 again, gets 0 and
// owns the lock. B leaves the word at 2 because it cannot tell whether others still sleep, at the
// price of one possibly needless wake later.
void LockWordAcquire(std::atomic<uint32_t>* word, DWORD spin) {
  uint32_t c = 0;
  if (word->compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
  for (DWORD i = 0; i < spin; ++i) {
    YieldProcessor();
    // A failed compare-exchange overwrites c with the value it saw, so the expected 0 must be set
    // again.
    c = 0;
    // The plain load comes first so that spinning threads do not keep writing to the cache line
    // while the lock is held.
    if (word->load(std::memory_order_relaxed) == 0 && word->compare_exchange_strong(c, 1, std::memory_order_acquire))
      return;
  }
  // From here on the word says "held with sleepers" whenever this thread may sleep.
  c = word->exchange(2, std::memory_order_acquire);
  while (c != 0) {
    FutexWait(word, 2, INFINITE);
    c = word->exchange(2, std::memory_order_acquire);
  }
}

// The exchange frees the word and learns in the same step whether anyone may be asleep, so no
// sleeper can slip in between the two. One wake is enough, since the woken thread sets the word to
// 2 again.
void LockWordRelease(std::atomic<uint32_t>* word) {
  if (word->exchange(0, std::memory_order_release) == 2) FutexWake(word, 1);
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION cs) { InitializeCriticalSectionAndSpinCount(cs, 0); }

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD dwSpinCount) {
  if (cs == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // These are plain writes, so no other thread may use the section until this returns.
  cs->LockWord = 0;
  cs->OwningThread = 0;
  cs->RecursionCount = 0;
  // Only the low 24 bits count as spins: 0x80000FA0 is stored as 0xFA0, that is 4000.
  cs->SpinCount = dwSpinCount & 0x00FFFFFFu;
  return TRUE;
}

BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION cs, DWORD dwSpinCount, DWORD) {
  return InitializeCriticalSectionAndSpinCount(cs, dwSpinCount);
}

DWORD SetCriticalSectionSpinCount(LPCRITICAL_SECTION cs, DWORD dwSpinCount) {
  DWORD old = cs->SpinCount;
  cs->SpinCount = dwSpinCount & 0x00FFFFFFu;
  return old;
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
  const uint32_t self = GetCurrentThreadId();
  auto* owner = AsAtomic(&cs->OwningThread);
  // A relaxed load is enough: a thread stores only its own id here, so the comparison can succeed
  // only if this thread is the owner. That is also why the entry count needs no atomic access.
  if (owner->load(std::memory_order_relaxed) == self) {
    ++cs->RecursionCount;
    return;
  }
  LockWordAcquire(AsAtomic(&cs->LockWord), cs->SpinCount);
  owner->store(self, std::memory_order_relaxed);
  cs->RecursionCount = 1;
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
  const uint32_t self = GetCurrentThreadId();
  auto* owner = AsAtomic(&cs->OwningThread);
  if (owner->load(std::memory_order_relaxed) == self) {
    ++cs->RecursionCount;
    return TRUE;
  }
  uint32_t c = 0;
  // A single attempt without spinning; a word of 1 or 2 means that another thread holds it.
  if (!AsAtomic(&cs->LockWord)->compare_exchange_strong(c, 1, std::memory_order_acquire)) return FALSE;
  owner->store(self, std::memory_order_relaxed);
  cs->RecursionCount = 1;
  return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
  auto* owner = AsAtomic(&cs->OwningThread);
  if (owner->load(std::memory_order_relaxed) != GetCurrentThreadId()) return;  // not the owner: ignored
  if (--cs->RecursionCount > 0) return;
  // The owner must be cleared before the word is released. Afterwards another thread may already
  // have stored its id, which this write would erase.
  owner->store(0, std::memory_order_relaxed);
  LockWordRelease(AsAtomic(&cs->LockWord));
}

void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  if (cs == nullptr) return;
  cs->OwningThread = 0;
  cs->RecursionCount = 0;
}

// ---------------------------------------------------------------------------------------------
// SRW locks. State: bits 0-19 readers holding the lock, bits 20-30 writers waiting, bit 31 a
// writer holds it. Sleepers wait on the sequence word, which every release bumps.

namespace {

// Example: a State of 0x00200003 means three readers inside and two writers waiting.
constexpr uint32_t kReaderMask = 0x000FFFFFu;
constexpr uint32_t kWaitingWriterOne = 0x00100000u;
constexpr uint32_t kWaitingWriterMask = 0x7FF00000u;
constexpr uint32_t kWriter = 0x80000000u;

// Sleeps unless State has moved on from seenState. The order matters: register as a sleeper, read
// the sequence, then check State again. A waker changes State, bumps the sequence and then reads
// Sleepers, so either this thread notices the change or the waker sees it registered. Returning
// promises nothing about the lock, so callers must loop and look again.
void SrwSleep(PSRWLOCK lock, uint32_t seenState) {
  auto* state = AsAtomic(&lock->State);
  auto* seq = AsAtomic(&lock->Sequence);
  auto* sleepers = AsAtomic(&lock->Sleepers);
  sleepers->fetch_add(1, std::memory_order_seq_cst);
  uint32_t s = seq->load(std::memory_order_seq_cst);
  if (state->load(std::memory_order_seq_cst) == seenState) FutexWait(seq, s, INFINITE);
  sleepers->fetch_sub(1, std::memory_order_relaxed);
}

void SrwWakeSleepers(PSRWLOCK lock) {
  auto* seq = AsAtomic(&lock->Sequence);
  seq->fetch_add(1, std::memory_order_seq_cst);
  // Everyone is woken because readers and writers share one sequence word. A single wake could
  // pick a reader that has to stay behind a waiting writer, while that writer slept on.
  if (AsAtomic(&lock->Sleepers)->load(std::memory_order_seq_cst) != 0) FutexWake(seq, INT_MAX);
}

}  // namespace

void InitializeSRWLock(PSRWLOCK lock) {
  lock->State = 0;
  lock->Sequence = 0;
  lock->Sleepers = 0;
}

BOOLEAN TryAcquireSRWLockExclusive(PSRWLOCK lock) {
  uint32_t s = AsAtomic(&lock->State)->load(std::memory_order_relaxed);
  // Waiting writers do not stop this attempt, and their count is carried over in s. A failed
  // exchange reloads s, so the condition is tested against the current state.
  while ((s & (kWriter | kReaderMask)) == 0) {
    if (AsAtomic(&lock->State)->compare_exchange_weak(s, s | kWriter, std::memory_order_acquire)) return TRUE;
  }
  return FALSE;
}

void AcquireSRWLockExclusive(PSRWLOCK lock) {
  auto* state = AsAtomic(&lock->State);
  bool registered = false;
  for (;;) {
    uint32_t s = state->load(std::memory_order_relaxed);
    if ((s & (kWriter | kReaderMask)) == 0) {
      // The writer bit replaces this thread's waiting entry in one step: 0x00100000 becomes
      // 0x80000000. Done separately, readers could get in between or the count could stay raised
      // and shut them out.
      uint32_t ns = (s | kWriter) - (registered ? kWaitingWriterOne : 0);
      if (state->compare_exchange_weak(s, ns, std::memory_order_acquire)) return;
      continue;
    }
    if (!registered) {
      // Registering keeps new readers out. The loop then reloads State, as s no longer matches it
      // and SrwSleep would return at once.
      if (state->compare_exchange_weak(s, s + kWaitingWriterOne, std::memory_order_relaxed)) registered = true;
      continue;
    }
    SrwSleep(lock, s);
  }
}

void ReleaseSRWLockExclusive(PSRWLOCK lock) {
  AsAtomic(&lock->State)->fetch_and(~kWriter, std::memory_order_release);
  SrwWakeSleepers(lock);
}

BOOLEAN TryAcquireSRWLockShared(PSRWLOCK lock) {
  auto* state = AsAtomic(&lock->State);
  uint32_t s = state->load(std::memory_order_relaxed);
  while ((s & (kWriter | kWaitingWriterMask)) == 0) {
    if (state->compare_exchange_weak(s, s + 1, std::memory_order_acquire)) return TRUE;
  }
  return FALSE;
}

void AcquireSRWLockShared(PSRWLOCK lock) {
  auto* state = AsAtomic(&lock->State);
  for (;;) {
    uint32_t s = state->load(std::memory_order_relaxed);
    if ((s & (kWriter | kWaitingWriterMask)) == 0) {
      if (state->compare_exchange_weak(s, s + 1, std::memory_order_acquire)) return;
      continue;
    }
    SrwSleep(lock, s);
  }
}

void ReleaseSRWLockShared(PSRWLOCK lock) {
  // fetch_sub returns the old value, hence the extra -1. From 0x00100001 the result is 0x00100000,
  // so the last reader wakes the writer; from 0x00100002 a reader remains and nobody is woken.
  uint32_t s = AsAtomic(&lock->State)->fetch_sub(1, std::memory_order_release) - 1;
  // Only a waiting writer can be blocked by readers alone.
  if ((s & kReaderMask) == 0 && (s & kWaitingWriterMask) != 0) SrwWakeSleepers(lock);
}

// ---------------------------------------------------------------------------------------------
// Condition variables: a sequence word that every wake bumps, and a count of waiters so that a
// wake without waiters costs no system call.

void InitializeConditionVariable(PCONDITION_VARIABLE cv) {
  cv->Sequence = 0;
  cv->Waiters = 0;
}

void WakeConditionVariable(PCONDITION_VARIABLE cv) {
  // The bump comes before the look at Waiters, while SleepOn counts itself before reading the
  // sequence. So either the waiter sees the new number or this call sees the waiter.
  AsAtomic(&cv->Sequence)->fetch_add(1, std::memory_order_seq_cst);
  if (AsAtomic(&cv->Waiters)->load(std::memory_order_seq_cst) != 0) FutexWake(AsAtomic(&cv->Sequence), 1);
}

void WakeAllConditionVariable(PCONDITION_VARIABLE cv) {
  AsAtomic(&cv->Sequence)->fetch_add(1, std::memory_order_seq_cst);
  if (AsAtomic(&cv->Waiters)->load(std::memory_order_seq_cst) != 0) FutexWake(AsAtomic(&cv->Sequence), INT_MAX);
}

namespace {

template <typename Unlock, typename Relock>
BOOL SleepOn(PCONDITION_VARIABLE cv, DWORD ms, Unlock unlock, Relock relock) {
  auto* seq = AsAtomic(&cv->Sequence);
  auto* waiters = AsAtomic(&cv->Waiters);
  waiters->fetch_add(1, std::memory_order_seq_cst);
  // Read while the caller's lock is still held. A thread that takes the lock after unlock(),
  // changes the condition and wakes has then changed the number, and FutexWait returns at once.
  uint32_t s = seq->load(std::memory_order_seq_cst);
  unlock();
  bool woken = FutexWait(seq, s, ms);
  waiters->fetch_sub(1, std::memory_order_relaxed);
  // Taking the lock back has no time limit, so the call can last longer than ms. The error is set
  // afterwards so that nothing in the relock can replace it.
  relock();
  if (!woken) {
    SetLastError(ERROR_TIMEOUT);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

BOOL SleepConditionVariableCS(PCONDITION_VARIABLE cv, PCRITICAL_SECTION cs, DWORD dwMilliseconds) {
  // The caller entered the section once; a deeper entry count is kept and restored all the same.
  LONG depth = cs->RecursionCount;
  return SleepOn(
      cv, dwMilliseconds,
      [&] {
        // With the count at 1, a single leave really releases the section. At depth 3 it goes to
        // 1, is released, is entered again at 1 and is put back to 3.
        cs->RecursionCount = 1;
        LeaveCriticalSection(cs);
      },
      [&] {
        EnterCriticalSection(cs);
        cs->RecursionCount = depth;
      });
}

BOOL SleepConditionVariableSRW(PCONDITION_VARIABLE cv, PSRWLOCK lock, DWORD dwMilliseconds, ULONG Flags) {
  // The flag must match how the lock is held, since a shared release subtracts 1 from State and an
  // exclusive one clears the top bit.
  const bool shared = (Flags & CONDITION_VARIABLE_LOCKMODE_SHARED) != 0;
  return SleepOn(
      cv, dwMilliseconds, [&] { shared ? ReleaseSRWLockShared(lock) : ReleaseSRWLockExclusive(lock); },
      [&] { shared ? AcquireSRWLockShared(lock) : AcquireSRWLockExclusive(lock); });
}
