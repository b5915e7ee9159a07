// A worker-thread pool with the interface of ATL's CThreadPool<Worker>: Initialize, QueueRequest,
// SetSize, GetSize and Shutdown. Requests are pointer-sized values handed to the worker type's
// Execute in the order they were queued.
//
// The worker type provides:
//   typedef <pointer-sized type> RequestType;
//   BOOL Initialize(void* pvWorkerParam);          // on the new thread; FALSE fails the pool
//   void Execute(RequestType request, void* pvWorkerParam, OVERLAPPED* pOverlapped);
//   void Terminate(void* pvWorkerParam);           // on the thread, as it ends
//
// Shutdown never kills a thread: a worker that misses the shutdown time is left to finish the
// requests queued ahead of the shutdown and then ends; its state stays alive until it does. The
// pool's destructor waits for every such worker, so none of them outlives the pool.
#pragma once

#include <memory>
#include <new>

#include "platform/WinError.h"
#include "platform/WinTypes.h"

struct OVERLAPPED;

namespace tw::platform {

struct PoolShared;
struct PoolGeneration;

// The calls a pool makes on its worker type.
struct PoolWorkerCalls {
  void* (*create)(void* pvWorkerParam);  // null when construction failed
  BOOL (*initialize)(void* pWorker, void* pvWorkerParam);
  void (*execute)(void* pWorker, ULONG_PTR request, void* pvWorkerParam);
  void (*terminate)(void* pWorker, void* pvWorkerParam);
  void (*destroy)(void* pWorker);
};

class CThreadPoolBase {
 public:
  CThreadPoolBase(const CThreadPoolBase&) = delete;
  CThreadPoolBase& operator=(const CThreadPoolBase&) = delete;

  // nNumThreads: > 0 that many threads; < 0 that many per processor; 0 two per processor.
  // dwStackSize 0 takes the system default. hCompletion must be null (a new queue is made).
  HRESULT Initialize(void* pvWorkerParam, int nNumThreads = 0, DWORD dwStackSize = 0, HANDLE hCompletion = nullptr);
  // Lets the workers finish what is queued, then waits up to dwMaxWait ms (INFINITE: no limit)
  // for them to end.
  void Shutdown(DWORD dwMaxWait = INFINITE);
  // FALSE with ERROR_INVALID_STATE when the pool is not running, ERROR_NOT_ENOUGH_MEMORY.
  BOOL QueueRequest(ULONG_PTR request);
  HRESULT SetSize(int nNumThreads);
  HRESULT GetSize(int* pnNumThreads);
  // Waits, without limit, until every thread of every run has ended (also done by the destructor).
  void Join();
  // The thread count Initialize or SetSize would start for this value.
  static int ResolveThreadCount(int nNumThreads);

 protected:
  explicit CThreadPoolBase(const PoolWorkerCalls* pCalls);
  ~CThreadPoolBase();

 private:
  // Starts n threads of the generation and waits until each has initialised.
  HRESULT StartThreads(const std::shared_ptr<PoolGeneration>& pGen, int n);
  std::shared_ptr<PoolGeneration> CurrentGeneration();

  const PoolWorkerCalls* m_pCalls;
  std::shared_ptr<PoolShared> m_shared;
  std::shared_ptr<PoolGeneration> m_gen;  // the running generation; guarded by m_shared->m
  void* m_pvWorkerParam = nullptr;
  DWORD m_dwStackSize = 0;
};

template <class Worker>
class CThreadPool : public CThreadPoolBase {
 public:
  CThreadPool() : CThreadPoolBase(&s_calls) {}
  ~CThreadPool() = default;

  BOOL QueueRequest(typename Worker::RequestType request) {
    return CThreadPoolBase::QueueRequest(reinterpret_cast<ULONG_PTR>(request));
  }

 private:
  static void* Create(void*) { return new (std::nothrow) Worker; }
  static BOOL Init(void* w, void* p) { return static_cast<Worker*>(w)->Initialize(p); }
  static void Exec(void* w, ULONG_PTR r, void* p) {
    static_cast<Worker*>(w)->Execute(reinterpret_cast<typename Worker::RequestType>(r), p, nullptr);
  }
  static void Term(void* w, void* p) { static_cast<Worker*>(w)->Terminate(p); }
  static void Destroy(void* w) { delete static_cast<Worker*>(w); }

  static constexpr PoolWorkerCalls s_calls{&Create, &Init, &Exec, &Term, &Destroy};
};

}  // namespace tw::platform

using tw::platform::CThreadPool;
