// Timer queues: timers whose callbacks run on pool threads (or on the timer thread).
//
// Periodic timers keep their schedule (each expiry is due one period after the previous due
// time, not after the callback ran), and callbacks of one periodic timer may overlap when a
// callback runs longer than the period, as on Windows. A blocking callback holds only its own
// pool thread: the pool grows when queued callbacks wait for a free thread.
#pragma once

#include "platform/WinTypes.h"
#include "platform/WinError.h"

using WAITORTIMERCALLBACK = void (*)(PVOID lpParameter, BOOLEAN TimerOrWaitFired);
using WAITORTIMERCALLBACKFUNC = WAITORTIMERCALLBACK;

#define WT_EXECUTEDEFAULT 0x00000000
#define WT_EXECUTEINIOTHREAD 0x00000001
#define WT_EXECUTEINUITHREAD 0x00000002
#define WT_EXECUTEINWAITTHREAD 0x00000004
#define WT_EXECUTEONLYONCE 0x00000008
#define WT_EXECUTEINTIMERTHREAD 0x00000020
#define WT_EXECUTELONGFUNCTION 0x00000010
#define WT_EXECUTEINPERSISTENTIOTHREAD 0x00000040
#define WT_EXECUTEINPERSISTENTTHREAD 0x00000080
#define WT_TRANSFER_IMPERSONATION 0x00000100

HANDLE CreateTimerQueue();
// Queue null means the process's default queue. DueTime and Period in ms (Period 0: once).
BOOL CreateTimerQueueTimer(PHANDLE phNewTimer, HANDLE TimerQueue, WAITORTIMERCALLBACK Callback, PVOID Parameter,
                           DWORD DueTime, DWORD Period, ULONG Flags);
BOOL ChangeTimerQueueTimer(HANDLE TimerQueue, HANDLE Timer, ULONG DueTime, ULONG Period);
// CompletionEvent: INVALID_HANDLE_VALUE waits until a running callback of the timer has returned;
// an event handle is set once no callback runs any more; null waits for nothing. When a callback
// is still running on return, the result is FALSE with ERROR_IO_PENDING (the timer is deleted
// all the same). Called from the timer's own callback it never waits for that callback.
BOOL DeleteTimerQueueTimer(HANDLE TimerQueue, HANDLE Timer, HANDLE CompletionEvent);
// Deletes every timer of the queue, then the queue; the completion event works as above.
BOOL DeleteTimerQueueEx(HANDLE TimerQueue, HANDLE CompletionEvent);
BOOL DeleteTimerQueue(HANDLE TimerQueue);
