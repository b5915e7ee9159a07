// The completion-port datagram engine that the UDP server and the UDP node share: one bound
// datagram socket on a completion port of the component's own, a pool of worker threads, the
// receives kept posted (each IOCP_CMD_ACCEPT command makes a worker post one), the buffer objects
// of every operation, and the settings both components have. CUdpServer adds the per-peer
// connections on top, CUdpNode plain datagrams to and from any address.
//
// Life of the posted receives: Start posts m_dwPostReceiveCount accept commands and counts them in
// m_iRemainPostReceives; every completed receive is posted again while the component has started;
// a receive that cannot be posted any more (the component stops, or the post fails) is given up
// and the count drops. The stop closes the socket, which ends every posted receive, and waits
// until the count is 0 before it ends the workers.
#pragma once

#include <vector>

#include "Tarnwell.h"
#include "common/SysHelper.h"
#include "common/WaitFor.h"
#include "frame/Component.h"
#include "frame/IocpHelper.h"
#include "frame/SocketObject.h"
#include "frame/SocketOption.h"
#include "platform/Platform.h"
#include "udp/UdpHelper.h"

namespace tw {

template <class TInterface>
class CUdpEngineT : public CComponentT<TInterface> {
  using Base = CComponentT<TInterface>;

 public:
  using Base::GetState;
  using Base::HasStarted;

  // --- the settings both components have ---------------------------------------------------------

  void SetReusePolicy(EnReusePolicy v) override { SetIfStopped(m_enReusePolicy, v); }
  void SetWorkerThreadCount(DWORD v) override { SetIfStopped(m_dwWorkerThreadCount, v); }
  void SetPostReceiveCount(DWORD v) override { SetIfStopped(m_dwPostReceiveCount, v); }
  void SetFreeBufferRingSize(DWORD v) override { SetIfStopped(m_dwFreeBufferRingSize, v); }
  void SetFreeBufferReserve(DWORD v) override { SetIfStopped(m_dwFreeBufferReserve, v); }
  void SetMaxDatagramSize(DWORD v) override { SetIfStopped(m_dwMaxDatagramSize, v); }

  EnReusePolicy GetReusePolicy() override { return m_enReusePolicy; }
  DWORD GetWorkerThreadCount() override { return m_dwWorkerThreadCount; }
  DWORD GetPostReceiveCount() override { return m_dwPostReceiveCount; }
  DWORD GetFreeBufferRingSize() override { return m_dwFreeBufferRingSize; }
  DWORD GetFreeBufferReserve() override { return m_dwFreeBufferReserve; }
  DWORD GetMaxDatagramSize() override { return m_dwMaxDatagramSize; }

 protected:
  using Base::IsOwnThread;
  using Base::ReportError;
  using Base::SetIfStopped;

  explicit CUdpEngineT(LPCSTR lpszClassName)
      : Base(lpszClassName, FALSE),
        m_dwWorkerThreadCount(DefaultWorkerThreadCount()),
        m_bpBufferObj(kDefaultBufferRing, kDefaultBufferRing, CUdpBufferObjPool::DEFAULT_ITEM_CAPACITY) {}
  ~CUdpEngineT() override = default;

  // --- hooks -------------------------------------------------------------------------------------

  // On each worker thread, before its first wait and after it left its loop.
  virtual void OnWorkerThreadStart(DWORD) {}
  virtual void OnWorkerThreadEnd(DWORD) {}

  // A command (no overlapped record): FALSE ends the worker's loop.
  virtual BOOL DispatchCommand(int iCode, ULONG_PTR ulKey) = 0;
  // A finished operation (the key is the bound socket): the error code is 0 on success.
  virtual void DispatchCompletion(ULONG_PTR ulKey, TUdpBufferObj* pBufferObj, DWORD dwBytes, int iErrorCode) = 0;
  // The trace of an operation that failed while the component ran.
  virtual void TraceCompletionError(ULONG_PTR ulKey, TUdpBufferObj* pBufferObj, DWORD dwSysCode, int iErrorCode,
                                    DWORD dwFlags) = 0;

  // --- start steps -------------------------------------------------------------------------------

  // The ranges both components accept; ReportError is the caller's.
  BOOL AreEngineSettingsValid() const {
    auto s32 = [](DWORD v) { return static_cast<int32_t>(v); };
    return m_dwWorkerThreadCount >= 1 && m_dwWorkerThreadCount <= kMaxWorkerThreadCount &&
           s32(m_dwPostReceiveCount) >= 1 && m_dwMaxDatagramSize >= 1 && m_dwMaxDatagramSize <= kMaxDatagramSize &&
           s32(m_dwFreeBufferRingSize) >= 0 && s32(m_dwFreeBufferReserve) >= 0;
  }

  void PrepareBufferPool() {
    m_bpBufferObj.SetItemCapacity(m_dwMaxDatagramSize);
    m_bpBufferObj.SetRingSize(m_dwFreeBufferRingSize);
    m_bpBufferObj.SetReserve(m_dwFreeBufferReserve);
    m_bpBufferObj.Setup();
  }

  // A new non-blocking datagram socket of the family with the options of every UDP component.
  // FALSE after ReportError (SEC_SOCKET_CREATE, "CreateListenSocket").
  BOOL CreateDatagramSocket(ADDRESS_FAMILY usFamily) {
    SOCKET sock = WSASocket(usFamily, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (sock == INVALID_SOCKET) {
      ReportError(SEC_SOCKET_CREATE, "CreateListenSocket", ::WSAGetLastError());
      return FALSE;
    }
    AtomicStore(&m_soListen, sock);
    AtomicStore(&m_usFamily, usFamily);
    int rs = PrepareDatagramSocket(sock, m_enReusePolicy, TRUE);
    if (rs != NO_ERROR) {
      ReportError(SEC_SOCKET_CREATE, "CreateListenSocket", static_cast<DWORD>(rs));
      return FALSE;
    }
    return TRUE;
  }

  BOOL CreateCompletePort() {
    HANDLE hPort = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    if (hPort == nullptr) {
      ReportError(SEC_IOCP_CREATE, "CreateCompletePort", ::GetLastError());
      return FALSE;
    }
    AtomicStore(&m_hCompletePort, hPort);
    return TRUE;
  }

  // Every worker is started before any receive is posted.
  BOOL CreateWorkerThreads() {
    if (StartIocpWorkers(
            this->m_core, m_dwWorkerThreadCount, [this] { CIocpWorkerLoop::Run<TUdpBufferObj>(*this, CompletePort()); },
            m_vtWorkerThreads))
      return TRUE;
    ReportError(SEC_WORKER_THREAD_CREATE, "CreateWorkerThreads", ::GetLastError());
    return FALSE;
  }

  // Associates the socket with the port (the socket is the key) and posts the accept commands.
  BOOL StartAccept() {
    SOCKET sock = ListenSocket();
    HANDLE hPort = CompletePort();
    if (::CreateIoCompletionPort(reinterpret_cast<HANDLE>(sock), hPort, static_cast<ULONG_PTR>(sock), 0) == nullptr) {
      ReportError(SEC_SOCKET_ATTACH_IOCP, "StartAccept", ::GetLastError());
      return FALSE;
    }
    // Counted before each post: a worker may handle the command at once.
    for (DWORD i = 0; i < m_dwPostReceiveCount; ++i) {
      ::InterlockedIncrement(&m_iRemainPostReceives);
      if (!PostIocpAccept(hPort)) {
        DWORD dwError = ::GetLastError();
        ::InterlockedDecrement(&m_iRemainPostReceives);
        ReportError(SEC_SOCKET_ATTACH_IOCP, "StartAccept", dwError);
        return FALSE;
      }
    }
    return TRUE;
  }

  // --- stop steps --------------------------------------------------------------------------------

  // Closes the socket (every posted receive then ends) and pauses.
  void ReleaseListenSocket(DWORD dwPause) {
    SOCKET sock = __atomic_exchange_n(&m_soListen, INVALID_SOCKET, __ATOMIC_ACQ_REL);
    if (sock == INVALID_SOCKET) return;
    ShutdownAndClose(sock, TW_SHUTDOWN_NONE, TRUE);
    PauseMillisPumping(dwPause);
  }

  void WaitForPendingReceives() {
    while (AtomicLoad(&m_iRemainPostReceives) > 0) PauseMillisPumping(50);
  }

  void StopWorkerThreads() { StopIocpWorkers(CompletePort(), m_vtWorkerThreads); }

  void ReleaseCompletePort() {
    HANDLE hPort = __atomic_exchange_n(&m_hCompletePort, static_cast<HANDLE>(nullptr), __ATOMIC_ACQ_REL);
    if (hPort != nullptr) ::CloseHandle(hPort);
  }

  // The engine's part of a reset.
  void ResetEngine() {
    AtomicStore(&m_iRemainPostReceives, static_cast<LONG>(0));
    AtomicStore(&m_usFamily, static_cast<ADDRESS_FAMILY>(AF_UNSPEC));
  }

  // --- receiving ---------------------------------------------------------------------------------

  // The action of IOCP_CMD_ACCEPT: one more receive with a new buffer object.
  void PostNewReceive() {
    TUdpBufferObj* pBufferObj = TakeBufferObj();
    pBufferObj->m_remoteAddr.family = AtomicLoad(&m_usFamily);
    PostOneReceive(pBufferObj);
  }

  // Posts a receive with the buffer object while the component has started; otherwise, or when
  // the post fails, the receive is given up: the count drops and the buffer object goes back.
  void PostOneReceive(TUdpBufferObj* pBufferObj) {
    if (HasStarted()) {
      pBufferObj->m_buff.len = m_dwMaxDatagramSize;
      int rs = PostReceiveFrom(ListenSocket(), pBufferObj);
      if (rs == NO_ERROR) return;
      if (HasStarted())
        TRACE("%s: a receive could not be posted (%d) and is given up\n", this->m_core.GetClassName(), rs);
    }
    LONG lRemain = ::InterlockedDecrement(&m_iRemainPostReceives);
    ATLASSERT(lRemain >= 0);
    (void)lRemain;
    ReturnBufferObj(pBufferObj);
  }

  // Reads one waiting datagram into the buffer object without overlapping: 0, WSAEDISCON for an
  // empty datagram, or the Winsock error (WSAEWOULDBLOCK when nothing waits).
  int ReceiveWaiting(TUdpBufferObj* pBufferObj) {
    pBufferObj->m_buff.len = m_dwMaxDatagramSize;
    return ReceiveFromNow(ListenSocket(), pBufferObj);
  }

  // --- buffers -----------------------------------------------------------------------------------

  TUdpBufferObj* TakeBufferObj() {
    TUdpBufferObj* pBufferObj = m_bpBufferObj.TakeItem();
    pBufferObj->m_connID = 0;
    return pBufferObj;
  }
  void ReturnBufferObj(TUdpBufferObj* pBufferObj) { m_bpBufferObj.ReturnItem(pBufferObj); }
  // A send's buffer object goes back once both its poster and its completion are done with it.
  void ReleaseSendBufferObj(TUdpBufferObj* pBufferObj) {
    if (pBufferObj->ReleaseSendRef() == 0) ReturnBufferObj(pBufferObj);
  }

  SOCKET ListenSocket() const { return AtomicLoad(&m_soListen); }
  HANDLE CompletePort() const { return AtomicLoad(&m_hCompletePort); }

  static constexpr DWORD kMaxWorkerThreadCount = 512;
  static constexpr DWORD kMaxDatagramSize = 65536;
  static constexpr DWORD kDefaultBufferRing = 1024;

  // --- fields --------------------------------------------------------------------------------------
  // Settings change only while stopped; the rest belongs to a run (set by Start, cleared by the stop).

  EnReusePolicy m_enReusePolicy = RAP_DEFAULT;
  DWORD m_dwWorkerThreadCount;
  DWORD m_dwFreeBufferRingSize = 1024;
  DWORD m_dwFreeBufferReserve = 1024;
  DWORD m_dwMaxDatagramSize = 1432;
  DWORD m_dwPostReceiveCount = 300;

  CUdpBufferObjPool m_bpBufferObj;
  volatile ADDRESS_FAMILY m_usFamily = AF_UNSPEC;  // atomic: the family of the bound socket
  volatile SOCKET m_soListen = INVALID_SOCKET;
  HANDLE volatile m_hCompletePort = nullptr;
  std::vector<CComponentThread> m_vtWorkerThreads;  // changed by Start and the stop only
  volatile LONG m_iRemainPostReceives = 0;          // atomic

 private:
  friend class CIocpWorkerLoop;

  // Every operation runs on the one bound socket, which is the key.
  static SOCKET CompletionSocket(ULONG_PTR ulKey, TUdpBufferObj*) { return static_cast<SOCKET>(ulKey); }
};

}  // namespace tw
