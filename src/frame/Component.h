// The life cycle every component shares: settings that change only while stopped, the service
// state machine, the last socket error, the stopped signal that Wait waits on, the component's own
// threads, and the rules that keep Start and Stop apart.
//
// CComponentCore holds the mechanism once; CComponentT<TInterface> puts it behind the interface
// operations that servers, agents and clients all declare (Stop, Wait, HasStarted, GetState,
// GetLastError, GetLastErrorDesc). A transport derives from CComponentT, writes its own Start
// around CheckStarting and EndStart, and puts the steps of its stop into StopComponent.
//
// The rules:
// - A setter stores its value only in SS_STOPPED; otherwise it traces its own name and ignores
//   the value.
// - SS_STOPPED -> SS_STARTING (CheckStarting) -> SS_STARTED (EndStart, or MarkStarted when a later
//   event completes the start, such as a client's connect) -> SS_STOPPING (Stop) -> SS_STOPPED
//   (SetStopped, the last step of a stop). Every transition is made under the state lock, and the
//   stopped signal is the state itself, so Wait can never miss a stop or wait on a stale signal.
// - A Stop on another thread while Start runs its steps waits for them to end: every run ends
//   fully started or fully stopped. A Stop from a listener event that Start itself fires (on the
//   thread running Start) is carried out by Start once the event has returned; Start then fails.
// - Threads of the component (CComponentThread) know their owner. From them Start always fails
//   with ERROR_INVALID_STATE, and Stop fails too unless the component can stop from its own
//   thread (the event-select clients, whose worker then winds down after the event).
// - Destroying a component from one of its own threads is a misuse that a debug assertion names.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "Tarnwell.h"
#include "frame/SocketHelper.h"
#include "platform/Platform.h"

namespace tw {

class CComponentCore;

namespace frame {
// The component whose thread this is (set for the lifetime of every CComponentThread).
inline thread_local const CComponentCore* t_pOwnerCore = nullptr;
}  // namespace frame

// How a call to Stop may go on.
enum class EnStopEntry {
  kRefused,   // not starting or started, or called where it may not be: Stop fails (the error is reported)
  kNow,       // the state is SS_STOPPING: the caller runs the stop's steps
  kDeferred,  // called from inside the component's own Start: Start runs the stop when the event returns
};

class CComponentCore {
 public:
  // lpszClassName names the component in traces ("CTcpServer"); bStopFromOwnThread says whether
  // Stop may run on one of the component's own threads.
  CComponentCore(LPCSTR lpszClassName, BOOL bStopFromOwnThread);
  CComponentCore(const CComponentCore&) = delete;
  CComponentCore& operator=(const CComponentCore&) = delete;

  EnServiceState GetState() const { return __atomic_load_n(&m_enState, __ATOMIC_ACQUIRE); }
  BOOL HasStarted() const {
    EnServiceState enState = GetState();
    return enState == SS_STARTING || enState == SS_STARTED;
  }
  BOOL IsStarting() const { return GetState() == SS_STARTING; }
  EnSocketError GetLastError() const { return __atomic_load_n(&m_enLastError, __ATOMIC_ACQUIRE); }
  LPCSTR GetClassName() const { return m_lpszClassName; }

  // Records the socket error code, sets the thread's last error and traces
  // "<class>::<function> --> Error: <code>, EC: <error>". A name that already holds "::" is
  // traced as it is.
  void ReportError(EnSocketError enCode, LPCSTR lpszFunction, DWORD dwError);

  // TRUE in SS_STOPPED; otherwise traces that the setter's value is ignored.
  BOOL MayChangeSettings(LPCSTR lpszSetter) const;

  // TRUE once the component is stopped; FALSE with WAIT_TIMEOUT when the time runs out.
  BOOL Wait(DWORD dwMilliseconds);

  // SS_STOPPED -> SS_STARTING for the calling thread, which becomes the starting thread. Fails
  // (reported as "CheckStarting", ERROR_INVALID_STATE) in any other state and on the component's
  // own threads.
  BOOL BeginStart();
  // SS_STARTING -> SS_STARTED, only while still starting. FALSE when a stop came first.
  BOOL MarkStarted();
  // The starting thread has finished its steps successfully: the start stands unless a stop was
  // asked for from inside it (then FALSE, and the caller runs that stop). bMarkStarted moves the
  // state to SS_STARTED; without it the state stays where it is (a client still connecting).
  BOOL CompleteStart(BOOL bMarkStarted);
  // A start is being undone: SS_STARTING -> SS_STOPPING (a stop asked for from inside the start
  // has already moved it there).
  void BeginFailedStartStop();
  // The starting thread is done (its stop included, after a failure): waiting stops go on.
  void EndStartSteps();

  // Returns once no start is running its steps, unless the calling thread is the one running them
  // or one of the component's own threads (then at once). A call that a start must not see half
  // made, such as an agent's Connect, waits here and then checks the state the start left.
  void WaitForStartSteps();

  // Decides how Stop goes on; see EnStopEntry. A Stop from another thread waits here while a
  // start runs its steps.
  EnStopEntry BeginStop();
  // The last step of every stop: SS_STOPPED, and Wait returns.
  void SetStopped();
  // A stop was asked for from inside the start that the calling thread is running.
  BOOL IsStopAskedDuringStart() const;

  // The calling thread is one of the component's own threads.
  BOOL IsOwnThread() const { return frame::t_pOwnerCore == this; }

 private:
  void SetStateLocked(EnServiceState enState) { __atomic_store_n(&m_enState, enState, __ATOMIC_RELEASE); }

  LPCSTR m_lpszClassName;
  BOOL m_bStopFromOwnThread;
  volatile EnServiceState m_enState = SS_STOPPED;  // written under m_mutex, read atomically
  volatile EnSocketError m_enLastError = SEC_SUCCESS;
  DWORD m_dwStartThread = 0;  // guarded by m_mutex: the thread running Start's steps, 0 when none
  mutable std::mutex m_mutex;
  std::condition_variable m_cvChanged;  // state or starting thread changed
};

// One thread of a component, running a function with the component as its owner. Joined by
// another thread; the handle is released once the thread has ended.
class CComponentThread {
 public:
  CComponentThread() = default;
  ~CComponentThread();
  CComponentThread(CComponentThread&& other) noexcept;
  CComponentThread& operator=(CComponentThread&& other) noexcept;
  CComponentThread(const CComponentThread&) = delete;
  CComponentThread& operator=(const CComponentThread&) = delete;

  // FALSE with the thread's last error when no thread could be made. The new thread's id is also
  // stored into *pdwPublishId (atomically) before the thread runs, when that is given.
  BOOL Start(const CComponentCore& owner, std::function<void()> fnRun, volatile DWORD* pdwPublishId = nullptr);
  // TRUE once the thread has ended (or when there is none); FALSE with WAIT_TIMEOUT. Never called
  // on the thread itself.
  BOOL Join(DWORD dwMilliseconds = INFINITE);
  BOOL IsValid() const { return m_hThread != nullptr; }
  DWORD GetId() const { return m_dwId; }
  BOOL IsCaller() const { return m_hThread != nullptr && m_dwId == ::GetCurrentThreadId(); }

 private:
  HANDLE m_hThread = nullptr;
  DWORD m_dwId = 0;
};

// The interface operations of the life cycle, over CComponentCore.
template <class TInterface>
class CComponentT : public TInterface {
 public:
  BOOL Stop() override {
    switch (m_core.BeginStop()) {
      case EnStopEntry::kNow:
        StopComponent();
        return TRUE;
      case EnStopEntry::kDeferred:
        return TRUE;
      default:
        return FALSE;
    }
  }
  BOOL Wait(DWORD dwMilliseconds = INFINITE) override { return m_core.Wait(dwMilliseconds); }
  BOOL HasStarted() override { return m_core.HasStarted(); }
  EnServiceState GetState() override { return m_core.GetState(); }
  EnSocketError GetLastError() override { return m_core.GetLastError(); }
  LPCSTR GetLastErrorDesc() override { return GetSocketErrorDesc(m_core.GetLastError()); }

 protected:
  CComponentT(LPCSTR lpszClassName, BOOL bStopFromOwnThread) : m_core(lpszClassName, bStopFromOwnThread) {}
  ~CComponentT() override = default;

  // The steps of a stop, run once the state is SS_STOPPING; the last of them calls SetStopped
  // (the components do it at the end of Reset).
  virtual void StopComponent() = 0;

  // The first step of Start after the parameter check.
  BOOL CheckStarting() { return m_core.BeginStart(); }
  // Whether Start may go on with its next step: FALSE (reported as "CheckStarting",
  // ERROR_CANCELLED) when a listener event of this start asked for a stop.
  BOOL StillStarting() {
    if (m_core.IsStarting()) return TRUE;
    ReportError(SEC_ILLEGAL_STATE, "CheckStarting", ERROR_CANCELLED);
    return FALSE;
  }
  // The last step of Start. After a failed step (bOk FALSE), or when a stop was asked for from
  // inside the start, it stops the component and keeps the thread's last error; the result is
  // then FALSE. Otherwise the start stands (bMarkStarted moves the state to SS_STARTED).
  BOOL EndStart(BOOL bOk, BOOL bMarkStarted = TRUE) {
    if (bOk) {
      if (m_core.CompleteStart(bMarkStarted)) return TRUE;
      ReportError(SEC_ILLEGAL_STATE, "CheckStarting", ERROR_CANCELLED);
    }
    DWORD dwError = ::GetLastError();
    m_core.BeginFailedStartStop();
    StopComponent();
    m_core.EndStartSteps();
    ::SetLastError(dwError);
    return FALSE;
  }
  // SS_STARTING -> SS_STARTED when a later event completes the start.
  BOOL MarkStarted() { return m_core.MarkStarted(); }
  void WaitForStartSteps() { m_core.WaitForStartSteps(); }
  void SetStopped() { m_core.SetStopped(); }

  // Stores the value only while stopped; otherwise the call is traced with the setter's name
  // and changes nothing.
  template <class T, class V>
  void SetIfStopped(T& field, V value, LPCSTR lpszSetter = __builtin_FUNCTION()) {
    if (m_core.MayChangeSettings(lpszSetter)) field = static_cast<T>(value);
  }

  void ReportError(EnSocketError enCode, LPCSTR lpszFunction, DWORD dwError) {
    m_core.ReportError(enCode, lpszFunction, dwError);
  }
  BOOL IsOwnThread() const { return m_core.IsOwnThread(); }

  // What a destructor does first: stop, and wait until stopped. The workers still call the
  // object's hooks until the stop has ended, so every class that overrides hooks calls this in its
  // own destructor.
  void StopAndWait() {
    ATLASSERT(!IsOwnThread() && "a component is destroyed from inside one of its own events");
    if (GetState() != SS_STOPPED) Stop();
    Wait(INFINITE);
  }

  CComponentCore m_core;
};

}  // namespace tw
