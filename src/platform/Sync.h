// Critical sections, slim reader/writer locks and condition variables.
// All three are plain records that need no kernel object; they may live in any storage.
#pragma once

#include <cstdint>

#include "platform/WinTypes.h"
#include "platform/WinError.h"

// A recursive mutual-exclusion lock. The owner may enter it again (and TryEnter succeeds for it);
// it must leave it as many times as it entered.
struct CRITICAL_SECTION {
  uint32_t LockWord;      // 0 free, 1 held, 2 held with sleepers
  uint32_t OwningThread;  // thread id of the owner, 0 when free
  LONG RecursionCount;    // entries of the owner
  DWORD SpinCount;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
using PCRITICAL_SECTION = CRITICAL_SECTION*;

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount);
BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount, DWORD Flags);
DWORD SetCriticalSectionSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount);
void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// A slim reader/writer lock, not recursive in either mode. Writers are preferred: once a writer
// waits, new shared acquisitions wait behind it.
struct SRWLOCK {
  uint32_t State;     // readers, waiting writers and the writer bit
  uint32_t Sequence;  // bumped on every release; sleepers wait on it
  uint32_t Sleepers;  // threads asleep on Sequence
};
using PSRWLOCK = SRWLOCK*;
#define SRWLOCK_INIT \
  { 0, 0, 0 }

void InitializeSRWLock(PSRWLOCK SRWLock);
void AcquireSRWLockExclusive(PSRWLOCK SRWLock);
void ReleaseSRWLockExclusive(PSRWLOCK SRWLock);
void AcquireSRWLockShared(PSRWLOCK SRWLock);
void ReleaseSRWLockShared(PSRWLOCK SRWLock);
BOOLEAN TryAcquireSRWLockExclusive(PSRWLOCK SRWLock);
BOOLEAN TryAcquireSRWLockShared(PSRWLOCK SRWLock);

// A condition variable usable with a critical section or an SRW lock (either mode).
// Waits may wake spuriously, as on Windows.
struct CONDITION_VARIABLE {
  uint32_t Sequence;
  uint32_t Waiters;
};
using PCONDITION_VARIABLE = CONDITION_VARIABLE*;
#define CONDITION_VARIABLE_INIT \
  { 0, 0 }
#define CONDITION_VARIABLE_LOCKMODE_SHARED 0x1

void InitializeConditionVariable(PCONDITION_VARIABLE ConditionVariable);
void WakeConditionVariable(PCONDITION_VARIABLE ConditionVariable);
void WakeAllConditionVariable(PCONDITION_VARIABLE ConditionVariable);
// FALSE with ERROR_TIMEOUT when the time ran out; the lock is held again in every case.
BOOL SleepConditionVariableCS(PCONDITION_VARIABLE ConditionVariable, PCRITICAL_SECTION CriticalSection,
                              DWORD dwMilliseconds);
// Flags: 0 for an exclusive hold, CONDITION_VARIABLE_LOCKMODE_SHARED for a shared one.
BOOL SleepConditionVariableSRW(PCONDITION_VARIABLE ConditionVariable, PSRWLOCK SRWLock, DWORD dwMilliseconds,
                               ULONG Flags);
