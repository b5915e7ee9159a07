// Runs one member function of an owner object on a thread of its own.
#pragma once

#include "common/WaitFor.h"
#include "platform/Kernel.h"
#include "platform/LastError.h"
#include "platform/WinTypes.h"

namespace tw {

// Starts one member function of an object on a new thread and keeps that thread's handle and id.
// Start stores the object, function and argument in m_runner and hands its address to ThreadProc,
// which makes the call on the new thread. The CThread object must therefore stay alive until
// ThreadProc has read them. Release, which the destructor calls, closes the handle without
// waiting, so an owner that needs the thread to have ended must Join first.
template <class T, class P = void>
class CThread {
 public:
  using F = UINT (T::*)(P*);

  CThread() : m_dwThreadID(0), m_hThread(nullptr), m_runner() {}
  virtual ~CThread() { Release(); }

  BOOL Start(T* pRunner, F pFunc, P* pArg = nullptr, int iPriority = THREAD_PRIORITY_NORMAL, UINT uiStackSize = 0,
             LPSECURITY_ATTRIBUTES lpThreadAttributes = nullptr) {
    if (IsRunning()) {
      ::SetLastError(ERROR_INVALID_STATE);
      return FALSE;
    }
    // A thread that ended without a Join still has its handle here; it is closed before the member
    // is overwritten.
    Release();
    // Filled before the thread is created, since the new thread may read it at once.
    m_runner = TRunner{pRunner, pFunc, pArg};

    unsigned uiThreadID = 0;
    if (iPriority == THREAD_PRIORITY_NORMAL) {
      m_hThread = reinterpret_cast<HANDLE>(
          ::_beginthreadex(lpThreadAttributes, uiStackSize, ThreadProc, &m_runner, 0, &uiThreadID));
    } else {
      // Created suspended so that no code of the thread runs before its priority is set.
      m_hThread = reinterpret_cast<HANDLE>(
          ::_beginthreadex(lpThreadAttributes, uiStackSize, ThreadProc, &m_runner, CREATE_SUSPENDED, &uiThreadID));
      if (m_hThread != nullptr) {
        ::SetThreadPriority(m_hThread, iPriority);
        ::ResumeThread(m_hThread);
      }
    }
    if (m_hThread == nullptr) {
      ::SetLastError(ERROR_CREATE_FAILED);
      return FALSE;
    }
    m_dwThreadID = uiThreadID;
    return TRUE;
  }

  // TRUE when the thread ended within the time; the handle is released in every case.
  BOOL Join(BOOL bWithMessageLoop = FALSE, DWORD dwMilliseconds = INFINITE) {
    BOOL isOK;
    if (bWithMessageLoop)
      isOK = WaitHandlePumping(m_hThread, dwMilliseconds, QS_ALLINPUT);
    else
      isOK = (::WaitForSingleObject(m_hThread, dwMilliseconds) == WAIT_OBJECT_0);
    // Also clears the handle, so GetExitCode cannot give the result after a Join.
    Release();
    return isOK;
  }

  BOOL IsRunning() const {
    if (!IsValid()) return FALSE;
    DWORD dwExitCode = 0;
    return ::GetExitCodeThread(m_hThread, &dwExitCode) && dwExitCode == STILL_ACTIVE;
  }
  BOOL IsValid() const { return m_hThread != nullptr; }
  BOOL GetExitCode(LPDWORD lpExitCode) const { return ::GetExitCodeThread(m_hThread, lpExitCode); }
  DWORD GetThreadID() const { return m_dwThreadID; }
  HANDLE GetThreadHandle() const { return m_hThread; }

  void Release() {
    if (m_hThread != nullptr) {
      ::CloseHandle(m_hThread);
      m_hThread = nullptr;
      m_dwThreadID = 0;
    }
  }

  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

 private:
  struct TRunner {
    T* pRunner = nullptr;
    F pFunc = nullptr;
    P* pArg = nullptr;
  };

  static unsigned ThreadProc(void* pv) {
    TRunner* r = static_cast<TRunner*>(pv);
    return static_cast<unsigned>((r->pRunner->*(r->pFunc))(r->pArg));
  }

  DWORD m_dwThreadID;
  HANDLE m_hThread;
  TRunner m_runner;
};

}  // namespace tw
