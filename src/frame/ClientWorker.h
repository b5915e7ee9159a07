// The worker thread of an event-select client (the TCP client, the UDP client and cast): one
// thread per started client that waits on the socket's network-event object, a send command, a
// stop command and a resume command, in this order of priority, then on up to two extra handles
// of the client (a timer, for example), and hands each signal to the client. It also holds what
// the clients share around it: pausing and resuming receiving (the event selection and the paused
// flag), the wait for a retired worker after the client's own wait, and the operation of network
// events that could not be read.
//
// A stop from another thread sets the stop command and joins the worker. A stop from inside one
// of the worker's own events cannot wait for itself: the worker is retired instead, ends on its
// own once the event returns, and is joined by the next Start, by Wait or by the destructor
// (JoinRetired). Start is refused on the worker's own threads (CComponentCore), so a retired worker
// and a new one never run at the same time, and what the client gives its worker (a receive
// buffer, for example) belongs to one worker at a time.
#pragma once

#include <condition_variable>
#include <mutex>

#include "common/Event.h"
#include "frame/Component.h"
#include "platform/Platform.h"

namespace tw {

class CClientWorker {
 public:
  // What the worker asks of its client. Every call runs on the worker thread.
  class IHandler {
   public:
    // The socket's network-event object was signalled. FALSE ends the loop.
    virtual BOOL OnNetworkEvents() = 0;
    // Sends were queued (SignalSend). FALSE ends the loop.
    virtual BOOL OnSendCommand() = 0;
    // Receiving was resumed (SignalResume). FALSE ends the loop.
    virtual BOOL OnResumeCommand() = 0;
    // Extra handle dwIndex (0 or 1) was signalled. FALSE ends the loop.
    virtual BOOL OnExtraSignal(DWORD dwIndex) = 0;
    // The wait itself failed with the error; the loop ends.
    virtual void OnWaitFailed(int iErrorCode) = 0;
    // Before the first wait, with the worker's thread id.
    virtual void OnWorkerStart(DWORD dwThreadID) = 0;
    // After the loop. bStopCommand: the loop ended on the stop command (a stop from another
    // thread); otherwise a handler ended it, or the client was stopped from inside an event.
    virtual void OnWorkerEnd(DWORD dwThreadID, BOOL bStopCommand) = 0;

   protected:
    ~IHandler() = default;
  };

  static constexpr DWORD kMaxExtraHandles = 2;

  CClientWorker(const CComponentCore& owner, IHandler& handler);
  ~CClientWorker();
  CClientWorker(const CClientWorker&) = delete;
  CClientWorker& operator=(const CClientWorker&) = delete;

  // Starts a worker over the socket's event object and the extra handles (at most two; they stay
  // the client's). FALSE with the thread's last error when no thread could be made.
  BOOL Launch(HANDLE hSocketEvent, const HANDLE* phExtra = nullptr, DWORD dwExtraCount = 0);
  // Ends the worker for a stop (see above). Does nothing without a worker.
  void End();
  // Waits for a retired worker to end. TRUE when none is left, and when the caller is that worker
  // itself (it cannot wait for itself); FALSE with WAIT_TIMEOUT.
  BOOL JoinRetired(DWORD dwMilliseconds);

  // Waits for a retired worker once the client's own wait, begun at dwBegin (::timeGetTime), has
  // seen the client stopped: within what is left of dwMilliseconds (INFINITE: without limit). So a
  // client's Wait returns TRUE only once a worker that stopped it from inside an event has left.
  BOOL JoinRetiredAfterWait(DWORD dwBegin, DWORD dwMilliseconds);

  void SignalSend() { m_evSend.Set(); }
  void SignalResume() { m_evResume.Set(); }
  // Clears the three commands and the paused flag (a stopped client's reset).
  void ResetCommands();

  // Pauses or resumes receiving on the client's connected socket: no network events are selected
  // on its event object while paused, lConnectedEvents again on resume, and the resume command then
  // has the worker read what arrived meanwhile. TRUE at once when nothing changes; FALSE with the
  // Winsock error when the selection fails (nothing changes then either).
  BOOL PauseReceive(SOCKET sock, HANDLE hSocketEvent, long lConnectedEvents, BOOL bPause);
  BOOL IsReceivePaused() const { return AtomicLoad(&m_bPaused); }

  // The operation that network events which could not be read were for (WSAEnumNetworkEvents
  // failed): the connect, else the close, the read or the write, in this order; SOP_UNKNOWN for none.
  static EnSocketOp OperationOfEvents(long lNetworkEvents);

  // The calling thread is the worker serving the client now (not a retired one).
  BOOL IsCurrent() const { return AtomicLoad(&m_dwWorkerID) == ::GetCurrentThreadId(); }
  BOOL HasWorker() const { return AtomicLoad(&m_dwWorkerID) != 0; }

 private:
  void Run();

  const CComponentCore& m_owner;
  IHandler& m_handler;
  CEventObj m_evSend;
  CEventObj m_evStop;
  CEventObj m_evResume;
  HANDLE m_hWaits[4 + kMaxExtraHandles] = {};  // written by Launch before the worker starts
  DWORD m_dwWaitCount = 0;                     // written by Launch before the worker starts
  CComponentThread m_thWorker;                 // written by Launch and End, under the client's start and stop
  volatile DWORD m_dwWorkerID = 0;             // atomic: the id of m_thWorker, 0 when there is none
  std::mutex m_mtxRetired;
  std::condition_variable m_cvRetired;  // a join of the retired worker ended
  CComponentThread m_thRetired;         // guarded by m_mtxRetired (moved out while being joined)
  DWORD m_dwRetiredID = 0;              // guarded by m_mtxRetired: the retired worker, 0 once joined
  bool m_bJoiningRetired = false;       // guarded by m_mtxRetired
  volatile BOOL m_bPaused = FALSE;      // atomic: receiving is paused (PauseReceive)
};

}  // namespace tw
