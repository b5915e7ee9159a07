// The waitable-object model behind HANDLEs, for platform modules that add their own kinds of
// kernel object (completion ports, socket events, files). Code above src/platform uses the
// Win32 functions of Kernel.h instead.
//
// Every object has a lock, its own signalled state and the list of waiters registered on it, in
// the order they came. A waiter registers on all the objects it waits for, tries to consume them
// (lowest index first), and sleeps on its own wake-up flag. An object that becomes signalled wakes
// its waiters so they try again: all of them when every waiter can pass (a manual-reset event, an
// ended thread), else as many as there are signals to take, oldest first, plus every wait-all
// waiter. A waiter that leaves while an object it was registered on is still signalled passes
// the wake-up on to the next waiter of that object, so no signal is left without a taker.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/WinTypes.h"

namespace tw::platform {

using WaitClock = std::chrono::steady_clock;

struct WaitBlock;

class KernelObject {
 public:
  KernelObject() = default;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;
  virtual ~KernelObject();

  // Whether a wait function accepts this object.
  virtual bool IsWaitable() const { return false; }
  // With m_lock held: whether a wait on the object would be satisfied at `now`.
  virtual bool IsSignalledLocked(WaitClock::time_point now);
  // With m_lock held, right after IsSignalledLocked returned true: takes the signal
  // (an auto-reset event resets, a semaphore counts down); nothing for manual-reset kinds.
  virtual void ConsumeLocked() {}
  // With m_lock held: the earliest time at which the object signals itself (timers);
  // time_point::max() when it never does.
  virtual WaitClock::time_point NextSelfSignalLocked() { return WaitClock::time_point::max(); }
  // Called when the last handle to the object is closed (before the object is released).
  virtual void OnLastHandleClosed() {}

  std::mutex m_lock;

  // With m_lock held: wakes every waiter registered on the object, so it checks again.
  void WakeWaitersLocked();
  // With m_lock held: wakes the `count` oldest waiters not woken yet that wait for any of their
  // objects, and every waiter that waits for all of its objects.
  void WakeSomeWaitersLocked(LONG count);

 private:
  friend struct WaitBlock;
  friend DWORD WaitForObjects(DWORD, const HANDLE*, bool, DWORD);
  std::vector<WaitBlock*> m_waiters;
};

// Enters an object in the handle table and returns its new handle (never null or
// INVALID_HANDLE_VALUE, never reused); null with ERROR_NOT_ENOUGH_MEMORY when it cannot.
HANDLE RegisterHandle(std::shared_ptr<KernelObject> object);
// The object behind a live handle; null when the handle is not (or no longer) one.
// The pseudo handle of GetCurrentThread() resolves to the calling thread's object.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);
template <typename T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

// The shared wait: WaitForMultipleObjects without the argument checks of the public entry.
DWORD WaitForObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds);

}  // namespace tw::platform
