// The thread pool (ITWThreadPool) over the platform's worker-pool engine, and socket tasks.
#pragma once

#include <atomic>

#include "Tarnwell.h"
#include "common/CriticalSection.h"
#include "common/Event.h"
#include "platform/Platform.h"

namespace tw {

namespace frame {

// Runs callbacks on a CThreadPool of CWorker objects, with the callback, its argument and a
// socket-task flag boxed in a TThreadTask whose pointer is the engine's request. Callers and
// workers share the limits and counters, so these are atomics or interlocked LONGs that the
// getters read without taking m_csQueue. Copying is deleted: workers hold a plain pointer to their
// pool, which a copy would not redirect.
class CTWThreadPool : public ITWThreadPool {
 public:
  explicit CTWThreadPool(ITWThreadPoolListener* pListener = nullptr);
  ~CTWThreadPool() override;

  BOOL Start(DWORD dwThreadCount, DWORD dwMaxQueueSize, EnRejectPolicy enRejectPolicy, DWORD dwStackSize) override;
  BOOL Stop(DWORD dwMaxWait) override;
  BOOL SubmitSocketTask(TSocketTask* pTask, DWORD dwMaxWait) override;
  BOOL Submit(FnTaskProc fnTaskProc, PVOID pvArg, DWORD dwMaxWait) override;
  BOOL AdjustThreadCount(DWORD dwNewThreadCount) override;
  BOOL Wait(DWORD dwMilliseconds) override;
  BOOL HasStarted() override;
  // Adding 0 returns the current value unchanged, which makes an atomic read of a LONG that other
  // threads may update.
  EnServiceState GetState() override { return static_cast<EnServiceState>(::InterlockedAdd(&m_lState, 0)); }
  // A snapshot that can be stale by the time the caller acts on it, so it cannot reserve a place
  // in the queue.
  DWORD GetQueueSize() override { return static_cast<DWORD>(::InterlockedAdd(&m_lQueueSize, 0)); }
  DWORD GetTaskCount() override { return static_cast<DWORD>(::InterlockedAdd(&m_lTaskCount, 0)); }
  DWORD GetThreadCount() override;
  // Relaxed order gives a whole value but no ordering, so the limit and the policy read one after
  // the other may come from different moments.
  DWORD GetMaxQueueSize() override { return m_dwMaxQueueSize.load(std::memory_order_relaxed); }
  EnRejectPolicy GetRejectPolicy() override { return m_enRejectPolicy.load(std::memory_order_relaxed); }

  CTWThreadPool(const CTWThreadPool&) = delete;
  CTWThreadPool& operator=(const CTWThreadPool&) = delete;

 private:
  // One submitted task, queued to the engine as its request.
  struct TThreadTask {
    FnTaskProc fn;
    PVOID arg;
    BOOL bSocketTask;  // arg is a TSocketTask, destroyed after the run
  };

  class CWorker {
   public:
    using RequestType = TThreadTask*;
    BOOL Initialize(void* pvParam);
    void Execute(RequestType pTask, void* pvParam, OVERLAPPED* pOverlapped);
    void Terminate(void* pvParam);

   private:
    CTWThreadPool* m_pthPool = nullptr;
  };

  // Full is kept apart from Failed because waiting for room can only help with the first.
  enum class EnQueueResult { Queued, Full, Failed };

  BOOL DoSubmit(FnTaskProc fnTaskProc, PVOID pvArg, BOOL bSocketTask, DWORD dwMaxWait);
  EnQueueResult QueueTask(FnTaskProc fnTaskProc, PVOID pvArg, BOOL bSocketTask);
  BOOL WaitForRoom(FnTaskProc fnTaskProc, PVOID pvArg, BOOL bSocketTask, DWORD dwMaxWait);
  void RunTask(FnTaskProc fnTaskProc, PVOID pvArg, BOOL bSocketTask);
  void DoExecute(TThreadTask* pTask);
  // RJP_WAIT with a limit of 100 is bounded; with a limit of 0 it is not, whatever the policy.
  bool IsBoundedWait() const { return GetRejectPolicyNow() == RJP_WAIT && GetMaxQueueSizeNow() > 0; }
  // A const method cannot call the interface's non-const getter, so IsBoundedWait reads the same
  // atomic through this one.
  DWORD GetMaxQueueSizeNow() const { return m_dwMaxQueueSize.load(std::memory_order_relaxed); }
  EnRejectPolicy GetRejectPolicyNow() const { return m_enRejectPolicy.load(std::memory_order_relaxed); }
  void Reset();

  ITWThreadPoolListener* m_pListener;
  CEventObj m_evWait;  // manual reset, set while the pool is stopped
  CCriticalSectionObj m_csQueue;
  CConditionVariableObj m_cvQueue;
  std::atomic<DWORD> m_dwMaxQueueSize;
  std::atomic<EnRejectPolicy> m_enRejectPolicy;
  volatile LONG m_lQueueSize;
  volatile LONG m_lTaskCount;
  volatile LONG m_lState;  // EnServiceState
  // Declared last and so destroyed first, while the counters, lock and condition variable above
  // still exist.
  CThreadPool<CWorker> m_thPool;
};

// Socket tasks: null when fnTaskProc is null, iBuffLen is negative or memory runs out.
TSocketTask* CreateSocketTaskObj(FnSocketTaskProc fnTaskProc, PVOID pSender, CONNID dwConnID, const BYTE* pBuffer,
                                 INT iBuffLen, EnTaskBufferType enBuffType, UINT_PTR wParam, LONG_PTR lParam);
void DestroySocketTaskObj(TSocketTask* pTask);

}  // namespace frame

}  // namespace tw
