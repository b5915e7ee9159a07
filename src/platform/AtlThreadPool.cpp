#include "platform/AtlThreadPool.h"

#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/Kernel.h"
#include "platform/LastError.h"

namespace tw::platform {

// State every generation of a pool shares; it lives as long as the pool or any of its threads.
struct PoolShared {
  std::mutex m;
  std::condition_variable cvEnded;  // a thread ended
  int liveAll = 0;                  // threads of every generation still running
};

// One Initialize..Shutdown run: its queue and its threads.
struct PoolGeneration {
  std::shared_ptr<PoolShared> shared;
  const PoolWorkerCalls* calls = nullptr;
  void* pvWorkerParam = nullptr;
  std::deque<ULONG_PTR> queue;
  std::condition_variable cvWork;   // a request, a shrink or the shutdown
  std::condition_variable cvState;  // a thread initialised or ended
  int live = 0;                     // threads running (initialised or initialising)
  int members = 0;                  // the pool's thread count: live threads not asked to end
  int exitPending = 0;              // threads asked to end by a shrink that have not yet done so
  int initDone = 0;                 // threads that finished their Initialize
  int initFailed = 0;
  bool shutdown = false;
};

namespace {

struct StartBlock {
  std::shared_ptr<PoolGeneration> gen;
};

void* WorkerMain(void* arg) {
  std::shared_ptr<PoolGeneration> gen = std::move(static_cast<StartBlock*>(arg)->gen);
  delete static_cast<StartBlock*>(arg);
  PoolShared& sh = *gen->shared;
  const PoolWorkerCalls& calls = *gen->calls;
  void* const param = gen->pvWorkerParam;

  void* worker = calls.create(param);
  const BOOL ok = (worker != nullptr) && calls.initialize(worker, param);
  {
    std::lock_guard<std::mutex> lk(sh.m);
    ++gen->initDone;
    if (!ok) {
      ++gen->initFailed;
      --gen->members;
    }
    gen->cvState.notify_all();
  }

  if (ok) {
    for (;;) {
      ULONG_PTR request = 0;
      {
        std::unique_lock<std::mutex> lk(sh.m);
        gen->cvWork.wait(lk, [&] { return !gen->queue.empty() || gen->exitPending > 0 || gen->shutdown; });
        if (gen->exitPending > 0) {
          --gen->exitPending;
          break;
        }
        if (gen->queue.empty()) break;  // shut down, and nothing left ahead of the shutdown
        request = gen->queue.front();
        gen->queue.pop_front();
      }
      calls.execute(worker, request, param);
    }
    calls.terminate(worker, param);
  }
  if (worker != nullptr) calls.destroy(worker);

  std::lock_guard<std::mutex> lk(sh.m);
  --gen->live;
  --sh.liveAll;
  gen->cvState.notify_all();
  sh.cvEnded.notify_all();
  return nullptr;
}

}  // namespace

CThreadPoolBase::CThreadPoolBase(const PoolWorkerCalls* pCalls)
    : m_pCalls(pCalls), m_shared(std::make_shared<PoolShared>()) {}

CThreadPoolBase::~CThreadPoolBase() {
  Shutdown(INFINITE);
  Join();
}

void CThreadPoolBase::Join() {
  // Workers that missed an earlier shutdown still call into the worker parameter: wait for them.
  std::unique_lock<std::mutex> lk(m_shared->m);
  m_shared->cvEnded.wait(lk, [&] { return m_shared->liveAll == 0; });
}

int CThreadPoolBase::ResolveThreadCount(int nNumThreads) {
  const unsigned hc = std::thread::hardware_concurrency();
  const long cpus = hc > 0 ? static_cast<long>(hc) : 1;
  long n = nNumThreads;
  if (n == 0) n = 2 * cpus;
  if (n < 0) n = -n * cpus;
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

HRESULT CThreadPoolBase::Initialize(void* pvWorkerParam, int nNumThreads, DWORD dwStackSize, HANDLE hCompletion) {
  if (hCompletion != nullptr) return E_INVALIDARG;
  if (CurrentGeneration()) return HRESULT_FROM_WIN32(ERROR_ALREADY_INITIALIZED);

  auto gen = std::shared_ptr<PoolGeneration>(new (std::nothrow) PoolGeneration);
  if (!gen) return E_OUTOFMEMORY;
  gen->shared = m_shared;
  gen->calls = m_pCalls;
  gen->pvWorkerParam = pvWorkerParam;
  m_pvWorkerParam = pvWorkerParam;
  m_dwStackSize = dwStackSize;
  {
    std::lock_guard<std::mutex> lk(m_shared->m);
    m_gen = gen;
  }

  const HRESULT hr = StartThreads(gen, ResolveThreadCount(nNumThreads));
  if (FAILED(hr)) Shutdown(INFINITE);
  return hr;
}

std::shared_ptr<PoolGeneration> CThreadPoolBase::CurrentGeneration() {
  std::lock_guard<std::mutex> lk(m_shared->m);
  return m_gen;
}

HRESULT CThreadPoolBase::StartThreads(const std::shared_ptr<PoolGeneration>& pGen, int n) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (m_dwStackSize > 0) {
    const long page = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
    size_t size = (static_cast<size_t>(m_dwStackSize) + page - 1) / page * page;
    if (size < static_cast<size_t>(PTHREAD_STACK_MIN)) size = PTHREAD_STACK_MIN;
    pthread_attr_setstacksize(&attr, size);
  }

  PoolGeneration& gen = *pGen;
  int doneBefore = 0, failedBefore = 0;
  {
    std::lock_guard<std::mutex> lk(m_shared->m);
    doneBefore = gen.initDone;
    failedBefore = gen.initFailed;
  }
  HRESULT hr = S_OK;
  int started = 0;
  for (; started < n; ++started) {
    StartBlock* block = new (std::nothrow) StartBlock{pGen};
    if (block == nullptr) {
      hr = E_OUTOFMEMORY;
      break;
    }
    {
      std::lock_guard<std::mutex> lk(m_shared->m);
      ++gen.live;
      ++gen.members;
      ++m_shared->liveAll;
    }
    pthread_t th;
    const DWORD rc = CreateNativeThread(&th, &attr, &WorkerMain, block);
    if (rc != 0) {
      delete block;
      std::lock_guard<std::mutex> lk(m_shared->m);
      --gen.live;
      --gen.members;
      --m_shared->liveAll;
      hr = HRESULT_FROM_WIN32(rc);
      break;
    }
  }
  pthread_attr_destroy(&attr);

  // Wait until every started thread has run its worker's Initialize.
  std::unique_lock<std::mutex> lk(m_shared->m);
  gen.cvState.wait(lk, [&] { return gen.initDone - doneBefore >= started; });
  if (SUCCEEDED(hr) && gen.initFailed > failedBefore) hr = E_FAIL;
  return hr;
}

void CThreadPoolBase::Shutdown(DWORD dwMaxWait) {
  std::unique_lock<std::mutex> lk(m_shared->m);
  if (!m_gen) return;
  std::shared_ptr<PoolGeneration> gen = std::move(m_gen);
  gen->shutdown = true;
  gen->cvWork.notify_all();
  auto ended = [&] { return gen->live == 0; };
  if (dwMaxWait == INFINITE)
    gen->cvState.wait(lk, ended);
  else
    gen->cvState.wait_for(lk, std::chrono::milliseconds(dwMaxWait), ended);
  // Threads still running keep `gen` alive through their own reference until they end.
}

BOOL CThreadPoolBase::QueueRequest(ULONG_PTR request) {
  std::lock_guard<std::mutex> lk(m_shared->m);
  if (!m_gen || m_gen->shutdown) {
    ::SetLastError(ERROR_INVALID_STATE);
    return FALSE;
  }
  try {
    m_gen->queue.push_back(request);
  } catch (const std::bad_alloc&) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  m_gen->cvWork.notify_one();
  return TRUE;
}

HRESULT CThreadPoolBase::SetSize(int nNumThreads) {
  const int target = ResolveThreadCount(nNumThreads);
  std::shared_ptr<PoolGeneration> gen;
  int more = 0;
  {
    std::lock_guard<std::mutex> lk(m_shared->m);
    if (!m_gen) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    gen = m_gen;
    const int current = m_gen->members;
    if (target < current) {
      m_gen->exitPending += current - target;
      m_gen->members = target;
      m_gen->cvWork.notify_all();
    } else if (target > current) {
      // Threads asked to end that have not yet done so stay instead.
      const int keep = (m_gen->exitPending < target - current) ? m_gen->exitPending : target - current;
      m_gen->exitPending -= keep;
      m_gen->members += keep;
      more = target - current - keep;
    }
  }
  return more > 0 ? StartThreads(gen, more) : S_OK;
}

HRESULT CThreadPoolBase::GetSize(int* pnNumThreads) {
  if (pnNumThreads == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> lk(m_shared->m);
  *pnNumThreads = m_gen ? m_gen->members : 0;
  return S_OK;
}

}  // namespace tw::platform
