// The completion-port engine shared by the TCP server and the TCP agent: settings, state machine,
// command and completion dispatch (for the shared worker loop), receive cycle with pause and
// resume, the three send policies, the one close path, and the per-connection services. CTcpServer
// adds the listening socket and the accept cycle, CTcpAgent the outgoing connects; everything else
// lives here once.
#pragma once

#include <string>
#include <vector>

#include "Tarnwell.h"
#include "common/BufferPool.h"
#include "common/CriticalSection.h"
#include "common/PrivateHeap.h"
#include "common/DeferredRelease.h"
#include "common/RingCache.h"
#include "common/RingPool.h"
#include "common/SysHelper.h"
#include "common/WaitFor.h"
#include "frame/Component.h"
#include "frame/IocpHelper.h"
#include "frame/SendPolicy.h"
#include "frame/SmallFile.h"
#include "frame/SocketHelper.h"
#include "frame/SocketAddress.h"
#include "frame/SocketOption.h"
#include "frame/SocketObject.h"
#include "platform/Platform.h"
#include "tcp/TcpSocketSettings.h"

namespace tw {

namespace tcp {

// Close notice of RecycleConnection.
enum EnCloseNotice : int {
  CN_SILENT = 0,  // no OnClose
  CN_NORMAL = 1,  // OnClose (SOP_CLOSE, 0)
  CN_CAUSE = 2,   // OnClose with the given operation and error
};

// Internal result of the event wrappers: the connection was already gone and no event fired.
inline constexpr EnHandleResult HR_CLOSED = static_cast<EnHandleResult>(255);

inline BOOL IsGoOn(EnHandleResult result) { return result == HR_OK || result == HR_IGNORE; }
inline int LastErrorOr(DWORD dwError, int iDefault) { return dwError != 0 ? static_cast<int>(dwError) : iDefault; }

}  // namespace tcp

template <class TInterface>
class CTcpEngineT : public CTcpSocketSettingsT<CComponentT<TInterface>> {
  using Settings = CTcpSocketSettingsT<CComponentT<TInterface>>;

 public:
  using TListener = IComplexSocketListenerT<TInterface>;
  using TSocketRef = CRingCacheRef<TSocketObj>;
  using Settings::GetState;
  using Settings::HasStarted;
  using Settings::Stop;

  // --- IComplexSocket: life and state (Stop, Wait and the state queries are the core's) ----------

  BOOL IsEncrypted() override { return FALSE; }

  // --- IComplexSocket: sending -------------------------------------------------------------------

  BOOL Send(CONNID dwConnID, const BYTE* pBuffer, int iLength, int iOffset = 0) override {
    WSABUF buffer;
    buffer.len = static_cast<ULONG>(iLength > 0 ? iLength : 0);
    buffer.buf = reinterpret_cast<CHAR*>(const_cast<BYTE*>(pBuffer)) + iOffset;
    return SendPackets(dwConnID, &buffer, 1);
  }

  BOOL SendPackets(CONNID dwConnID, const WSABUF pBuffers[], int iCount) override {
    return SendToConnection(dwConnID, pBuffers, iCount);
  }

  BOOL SendSmallFile(CONNID dwConnID, LPCSTR lpszFileName, const WSABUF* pHead = nullptr,
                     const WSABUF* pTail = nullptr) override {
    return SendSmallFilePackage(lpszFileName, pHead, pTail, [&](const WSABUF* pBuffers, int iCount) {
      return SendPackets(dwConnID, pBuffers, iCount);
    });
  }

  // --- IComplexSocket: connection services -------------------------------------------------------

  BOOL PauseReceive(CONNID dwConnID, BOOL bPause = TRUE) override {
    auto pSocketObj = FindSocketObj(dwConnID);
    if (!TSocketObj::IsValid(pSocketObj)) return NotFound();
    if (RequiresConnected() && !pSocketObj->HasConnected()) {
      ::SetLastError(ERROR_INVALID_STATE);
      return FALSE;
    }
    BOOL bChanged = FALSE;
    {
      CSpinLockGuard guard(pSocketObj->m_slPause);
      if ((pSocketObj->m_bPaused != FALSE) != (bPause != FALSE)) {
        pSocketObj->m_bPaused = bPause ? TRUE : FALSE;
        bChanged = TRUE;
      }
    }
    if (bChanged && !bPause) PostIocpUnpause(m_hCompletePort, dwConnID);
    return TRUE;
  }

  BOOL Disconnect(CONNID dwConnID, BOOL /*bForce*/ = TRUE) override {
    auto pSocketObj = FindSocketObj(dwConnID);
    if (!TSocketObj::IsValid(pSocketObj)) return NotFound();
    return PostIocpDisconnect(m_hCompletePort, dwConnID);
  }

  BOOL DisconnectLongConnections(DWORD dwPeriod, BOOL bForce = TRUE) override {
    if (dwPeriod > kMaxPeriod) return FALSE;
    DisconnectByAge(dwPeriod, bForce, false);
    return TRUE;
  }

  BOOL DisconnectSilenceConnections(DWORD dwPeriod, BOOL bForce = TRUE) override {
    if (!m_bTrackSilence || dwPeriod > kMaxPeriod) return FALSE;
    DisconnectByAge(dwPeriod, bForce, true);
    return TRUE;
  }

  BOOL SetConnectionExtra(CONNID dwConnID, PVOID pExtra) override {
    auto pSocketObj = FindSocketObj(dwConnID);
    return SetReservedSlot(pSocketObj, &TSocketObj::m_pExtra, pExtra);
  }

  BOOL GetConnectionExtra(CONNID dwConnID, PVOID* ppExtra) override {
    auto pSocketObj = FindSocketObj(dwConnID);
    return GetReservedSlot(pSocketObj, &TSocketObj::m_pExtra, ppExtra);
  }

  DWORD GetConnectionCount() override { return static_cast<DWORD>(m_tbActiveSockets.ValidCount()); }

  BOOL GetAllConnectionIDs(CONNID pIDs[], DWORD& dwCount) override {
    if (pIDs == nullptr || dwCount == 0) {
      dwCount = GetConnectionCount();
      return FALSE;
    }
    m_tbActiveSockets.CollectIds(pIDs, dwCount, TRUE);
    return TRUE;
  }

  BOOL GetConnectPeriod(CONNID dwConnID, DWORD& dwPeriod) override {
    auto pSocketObj = FindSocketObj(dwConnID);
    if (!TSocketObj::IsValid(pSocketObj)) return NotFound();
    dwPeriod = ::timeGetTime() - pSocketObj->ConnTime();
    return TRUE;
  }

  BOOL GetSilencePeriod(CONNID dwConnID, DWORD& dwPeriod) override {
    if (!m_bTrackSilence) return FALSE;
    auto pSocketObj = FindSocketObj(dwConnID);
    if (!TSocketObj::IsValid(pSocketObj)) return NotFound();
    dwPeriod = ::timeGetTime() - pSocketObj->ActiveTime();
    return TRUE;
  }

  BOOL GetLocalAddress(CONNID dwConnID, CHAR lpszAddress[], int& iAddressLen, USHORT& usPort) override {
    ATLASSERT(lpszAddress != nullptr && iAddressLen > 0);
    auto pSocketObj = FindSocketObj(dwConnID);
    if (!TSocketObj::IsValid(pSocketObj)) return NotFound();
    return GetSocketLocalAddress(pSocketObj->GetSocket(), lpszAddress, iAddressLen, usPort);
  }

  BOOL GetRemoteAddress(CONNID dwConnID, CHAR lpszAddress[], int& iAddressLen, USHORT& usPort) override {
    ATLASSERT(lpszAddress != nullptr && iAddressLen > 0);
    auto pSocketObj = FindSocketObj(dwConnID);
    if (!TSocketObj::IsExist(pSocketObj)) return NotFound();
    ADDRESS_FAMILY usFamily;
    return SocketAddressToString(pSocketObj->m_remoteAddr, usFamily, lpszAddress, iAddressLen, usPort);
  }

  BOOL GetPendingDataLength(CONNID dwConnID, int& iPending) override {
    auto pSocketObj = FindSocketObj(dwConnID);
    if (!TSocketObj::IsValid(pSocketObj)) return NotFound();
    iPending = pSocketObj->GetPendingLength();
    return TRUE;
  }

  BOOL IsPauseReceive(CONNID dwConnID, BOOL& bPaused) override {
    auto pSocketObj = FindSocketObj(dwConnID);
    if (!TSocketObj::IsValid(pSocketObj)) return NotFound();
    bPaused = pSocketObj->IsPaused();
    return TRUE;
  }

  BOOL IsConnected(CONNID dwConnID) override {
    auto pSocketObj = FindSocketObj(dwConnID);
    if (!TSocketObj::IsValid(pSocketObj)) return NotFound();
    return pSocketObj->HasConnected();
  }

  // --- settings ------------------------------------------------------------------------------------

  void SetSendPolicy(EnSendPolicy v) override { SetIfStopped(m_enSendPolicy, v); }
  void SetOnSendSyncPolicy(EnOnSendSyncPolicy v) override { SetIfStopped(m_enOnSendSyncPolicy, v); }
  void SetMaxConnectionCount(DWORD v) override { SetIfStopped(m_dwMaxConnectionCount, v); }
  void SetSocketObjRecycleDelay(DWORD v) override { SetIfStopped(m_dwSocketObjRecycleDelay, v); }
  void SetFreeSocketRingSize(DWORD v) override { SetIfStopped(m_dwFreeSocketRingSize, v); }
  void SetFreeBufferRingSize(DWORD v) override { SetIfStopped(m_dwFreeBufferRingSize, v); }
  void SetFreeSocketReserve(DWORD v) override { SetIfStopped(m_dwFreeSocketReserve, v); }
  void SetFreeBufferReserve(DWORD v) override { SetIfStopped(m_dwFreeBufferReserve, v); }
  void SetWorkerThreadCount(DWORD v) override { SetIfStopped(m_dwWorkerThreadCount, v); }
  void SetTrackSilence(BOOL v) override { SetIfStopped(m_bTrackSilence, v); }

  EnSendPolicy GetSendPolicy() override { return m_enSendPolicy; }
  EnOnSendSyncPolicy GetOnSendSyncPolicy() override { return m_enOnSendSyncPolicy; }
  DWORD GetMaxConnectionCount() override { return m_dwMaxConnectionCount; }
  DWORD GetSocketObjRecycleDelay() override { return m_dwSocketObjRecycleDelay; }
  DWORD GetFreeSocketRingSize() override { return m_dwFreeSocketRingSize; }
  DWORD GetFreeBufferRingSize() override { return m_dwFreeBufferRingSize; }
  DWORD GetFreeSocketReserve() override { return m_dwFreeSocketReserve; }
  DWORD GetFreeBufferReserve() override { return m_dwFreeBufferReserve; }
  DWORD GetWorkerThreadCount() override { return m_dwWorkerThreadCount; }
  BOOL IsTrackSilence() override { return m_bTrackSilence; }

  // --- TLS operations: a plain component has none ----------------------------------------------

  void ReleaseSSLContext() override {}
  BOOL BeginHandshake(CONNID) override { return FALSE; }
  void SetAutoHandshake(BOOL) override {}
  BOOL IsAutoHandshake() override { return FALSE; }
  void SetCipherList(LPCSTR) override {}
  LPCSTR GetCipherList() override { return nullptr; }
  BOOL GetSessionInfo(CONNID, int, PVOID*) override { return FALSE; }

 protected:
  using Settings::CheckStarting;
  using Settings::EndStart;
  using Settings::IsKeepAliveValid;
  using Settings::m_bNoDelay;
  using Settings::m_dwKeepAliveInterval;
  using Settings::m_dwKeepAliveTime;
  using Settings::m_dwSocketBufferSize;
  using Settings::m_enReusePolicy;
  using Settings::ReportError;
  using Settings::SetIfStopped;
  using Settings::SetStopped;
  using Settings::StillStarting;

  CTcpEngineT(TListener* pListener, LPCSTR lpszClassName, LPCSTR lpszTraceTag)
      : Settings(lpszClassName, FALSE),
        m_pEngineListener(pListener),
        m_lpszTraceTag(lpszTraceTag),
        m_dwWorkerThreadCount(DefaultWorkerThreadCount()),
        m_bpBufferObj(kDefaultBufferRing, kDefaultBufferRing, kDefaultItemCapacity) {
    ATLASSERT(m_pEngineListener);
  }
  ~CTcpEngineT() override = default;

  // --- hooks of the derived components ---------------------------------------------------------

  virtual BOOL StartSessionHandshake(TSocketObj*) { return FALSE; }
  virtual EnHandleResult FireHandshake(TSocketObj* pSocketObj) { return NotifyHandshake(pSocketObj); }
  virtual EnHandleResult FireReceive(TSocketObj* pSocketObj, int iLength) { return NotifyReceive(pSocketObj, iLength); }
  virtual EnHandleResult FireReceive(TSocketObj* pSocketObj, const BYTE* pData, int iLength) {
    return NotifyReceive(pSocketObj, pData, iLength);
  }
  virtual EnHandleResult FireSend(TSocketObj* pSocketObj, const BYTE* pData, int iLength) {
    return NotifySend(pSocketObj, pData, iLength);
  }
  virtual EnHandleResult FireClose(TSocketObj* pSocketObj, EnSocketOp enOperation, int iErrorCode) {
    return NotifyClose(pSocketObj, enOperation, iErrorCode);
  }
  virtual EnHandleResult FireShutdown() { return NotifyShutdown(); }

  virtual EnHandleResult NotifyHandshake(TSocketObj* pSocketObj) {
    return m_pEngineListener->OnHandshake(this, pSocketObj->m_connID);
  }
  virtual EnHandleResult NotifyReceive(TSocketObj* pSocketObj, int iLength) {
    return m_pEngineListener->OnReceive(this, pSocketObj->m_connID, iLength);
  }
  virtual EnHandleResult NotifyReceive(TSocketObj* pSocketObj, const BYTE* pData, int iLength) {
    return m_pEngineListener->OnReceive(this, pSocketObj->m_connID, pData, iLength);
  }
  virtual EnHandleResult NotifySend(TSocketObj* pSocketObj, const BYTE* pData, int iLength) {
    return m_pEngineListener->OnSend(this, pSocketObj->m_connID, pData, iLength);
  }
  virtual EnHandleResult NotifyClose(TSocketObj* pSocketObj, EnSocketOp enOperation, int iErrorCode) {
    return m_pEngineListener->OnClose(this, pSocketObj->m_connID, enOperation, iErrorCode);
  }
  virtual EnHandleResult NotifyShutdown() { return m_pEngineListener->OnShutdown(this); }

  virtual BOOL CheckParams() { return CheckCommonParams(); }
  virtual void PrepareStart() {
    m_tbActiveSockets.Resize(m_dwMaxConnectionCount);
    m_rpFreeSockets.Resize(m_dwFreeSocketRingSize);
    m_bpBufferObj.SetItemCapacity(m_dwSocketBufferSize);
    m_bpBufferObj.SetRingSize(m_dwFreeBufferRingSize);
    m_bpBufferObj.SetReserve(m_dwFreeBufferReserve);
    m_bpBufferObj.Setup();
  }
  // The last step of every stop; a derived reset does its own clearing first and then calls this.
  virtual void Reset() {
    m_hSocketObjHeap.Reset();
    SetStopped();
  }
  virtual EnHandleResult BeforeResumeReceive(TSocketObj*) { return HR_IGNORE; }
  virtual void OnWorkerThreadStart(DWORD) {}
  virtual void OnWorkerThreadEnd(DWORD) {}

  // The side-specific parts: the accept or connect side of a stop, completions and commands.
  virtual void StopAcceptingSide() = 0;
  virtual void HandleAcceptCommand(CONNID dwConnID, int iCode) = 0;
  virtual void CompleteAccept(ULONG_PTR ulKey, TBufferObj* pBufferObj, int iErrorCode) = 0;
  virtual void CompleteConnect(TSocketObj* pSocketObj, TBufferObj* pBufferObj) = 0;
  // The agent serves a connection only once it has connected.
  virtual BOOL RequiresConnected() const { return FALSE; }
  // A connection's socket has been closed: its descriptor is free again.
  virtual void AfterSocketClosed() {}

  // --- protected services for derived classes -------------------------------------------------

 public:
  // The connection's object, held against the stop (see CRingCacheRef): usable from any thread
  // while the reference lives, empty for an id that names no connection and once the stop has
  // closed the table.
  TSocketRef FindSocketObj(CONNID dwConnID) { return m_tbActiveSockets.Find(dwConnID); }

 protected:
  BOOL GetConnectionReserved(CONNID dwConnID, PVOID* ppReserved) {
    auto pSocketObj = FindSocketObj(dwConnID);
    return GetConnectionReserved(pSocketObj, ppReserved);
  }
  BOOL GetConnectionReserved(TSocketObj* pSocketObj, PVOID* ppReserved) {
    return GetReservedSlot(pSocketObj, &TSocketObj::m_pReserved, ppReserved);
  }
  BOOL SetConnectionReserved(CONNID dwConnID, PVOID pReserved) {
    auto pSocketObj = FindSocketObj(dwConnID);
    return SetConnectionReserved(pSocketObj, pReserved);
  }
  BOOL SetConnectionReserved(TSocketObj* pSocketObj, PVOID pReserved) {
    return SetReservedSlot(pSocketObj, &TSocketObj::m_pReserved, pReserved);
  }
  BOOL GetConnectionReserved2(CONNID dwConnID, PVOID* ppReserved2) {
    auto pSocketObj = FindSocketObj(dwConnID);
    return GetConnectionReserved2(pSocketObj, ppReserved2);
  }
  BOOL GetConnectionReserved2(TSocketObj* pSocketObj, PVOID* ppReserved2) {
    return GetReservedSlot(pSocketObj, &TSocketObj::m_pReserved2, ppReserved2);
  }
  BOOL SetConnectionReserved2(CONNID dwConnID, PVOID pReserved2) {
    auto pSocketObj = FindSocketObj(dwConnID);
    return SetConnectionReserved2(pSocketObj, pReserved2);
  }
  BOOL SetConnectionReserved2(TSocketObj* pSocketObj, PVOID pReserved2) {
    return SetReservedSlot(pSocketObj, &TSocketObj::m_pReserved2, pReserved2);
  }

 private:
  // The application's extra slot and the two reserved slots of a connection, read and written
  // alike. A slot may be read on one thread while another stores into it (a TLS session attached at
  // the handshake start, the application's threads setting the extra), so both sides are atomic: a
  // reader sees the slot before or after the store, whole.
  BOOL GetReservedSlot(TSocketObj* pSocketObj, PVOID TSocketObj::*pSlot, PVOID* ppValue) {
    ATLASSERT(ppValue != nullptr);
    if (!TSocketObj::IsExist(pSocketObj)) return NotFound();
    *ppValue = __atomic_load_n(&(pSocketObj->*pSlot), __ATOMIC_ACQUIRE);
    return TRUE;
  }
  BOOL SetReservedSlot(TSocketObj* pSocketObj, PVOID TSocketObj::*pSlot, PVOID pValue) {
    if (!TSocketObj::IsExist(pSocketObj)) return NotFound();
    __atomic_store_n(&(pSocketObj->*pSlot), pValue, __ATOMIC_RELEASE);
    return TRUE;
  }

 protected:
  // --- start and stop steps ----------------------------------------------------------------------

  // The steps of a stop, once the state is SS_STOPPING (also after a failed start, so OnShutdown
  // fires then too).
  void StopComponent() override {
    StopAcceptingSide();
    DisconnectAllConnections();
    WaitForConnectionsClosed();
    StopWorkerThreads();
    ClearActiveTable();
    FireShutdown();
    PurgeFreeSocketObjs();
    PurgeBufferObjPool();
    ReleaseCompletePort();
    Reset();
  }

  BOOL CheckCommonParams() {
    auto atLeast = [](DWORD v, int lo) { return static_cast<int>(v) >= lo; };
    BOOL bOk = static_cast<int>(m_enSendPolicy) >= SENDP_BATCH && m_enSendPolicy <= SENDP_DIRECT &&
               static_cast<int>(m_enOnSendSyncPolicy) >= OSSP_NONE && m_enOnSendSyncPolicy <= OSSP_RECEIVE &&
               atLeast(m_dwMaxConnectionCount, 1) && m_dwMaxConnectionCount <= kMaxConnectionCount &&
               atLeast(m_dwWorkerThreadCount, 1) && m_dwWorkerThreadCount <= kMaxWorkerThreadCount &&
               atLeast(m_dwSocketBufferSize, kMinSocketBufferSize) && atLeast(m_dwSocketObjRecycleDelay, 1000) &&
               atLeast(m_dwFreeSocketRingSize, 0) && atLeast(m_dwFreeBufferRingSize, 0) &&
               atLeast(m_dwFreeSocketReserve, 0) && atLeast(m_dwFreeBufferReserve, 0) && IsKeepAliveValid();
    if (!bOk) ReportError(SEC_INVALID_PARAM, "CheckParams", ERROR_INVALID_PARAMETER);
    return bOk;
  }

  BOOL CreateCompletePort() {
    m_hCompletePort = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    if (m_hCompletePort == nullptr) {
      ReportError(SEC_IOCP_CREATE, "CreateCompletePort", ::GetLastError());
      return FALSE;
    }
    return TRUE;
  }

  // The first failure ends the step; the threads already started are stopped by the stop that
  // follows.
  BOOL CreateWorkerThreads() {
    if (StartIocpWorkers(
            this->m_core, m_dwWorkerThreadCount, [this] { CIocpWorkerLoop::Run<TBufferObj>(*this, m_hCompletePort); },
            m_vtWorkerThreads))
      return TRUE;
    ReportError(SEC_WORKER_THREAD_CREATE, "CreateWorkerThreads", ::GetLastError());
    return FALSE;
  }

  void DisconnectAllConnections() {
    std::vector<CONNID> ids;
    SnapshotIds(ids);
    for (CONNID id : ids) Disconnect(id, TRUE);
  }

  // Waits until no connection is registered or reserved. Each pass disconnects again what is
  // registered, so a connection that registered after the first snapshot (an accept or connect
  // finishing while the stop began) is closed too instead of holding the stop until its peer leaves.
  void WaitForConnectionsClosed() {
    while (m_tbActiveSockets.ValidCount() > 0 || !m_tbActiveSockets.IsEmpty()) {
      PauseMillis(50);
      DisconnectAllConnections();
    }
  }

  void StopWorkerThreads() { StopIocpWorkers(m_hCompletePort, m_vtWorkerThreads); }

  void ClearActiveTable() {
    ATLASSERT(m_tbActiveSockets.IsEmpty());
    m_tbActiveSockets.Resize(0);
  }

  void PurgeFreeSocketObjs() {
    m_rpFreeSockets.DeleteAll();
    ReleaseDeferredSocketObjs(TRUE);
    ATLASSERT(m_qDeferredSockets.IsEmpty());
  }

  void PurgeBufferObjPool() { m_bpBufferObj.Purge(); }

  void ReleaseCompletePort() {
    if (m_hCompletePort != nullptr) {
      ::CloseHandle(m_hCompletePort);
      m_hCompletePort = nullptr;
    }
  }

  // --- dispatch of the worker loop ----------------------------------------------------------------

  friend class CIocpWorkerLoop;

  // An accept ran on the listening socket (the key); every other operation on its connection's.
  static SOCKET CompletionSocket(ULONG_PTR ulKey, TBufferObj* pBufferObj) {
    return pBufferObj->m_enOperation == SOP_ACCEPT ? static_cast<SOCKET>(ulKey) : pBufferObj->m_socket;
  }

  void TraceCompletionError(ULONG_PTR ulKey, TBufferObj* pBufferObj, DWORD dwSysCode, int iErrorCode, DWORD dwFlags) {
    TRACE("GetQueuedCompletionStatus error (%s%Iu> SYS: %d, SOCK: %d, FLAG: %d)\n", m_lpszTraceTag,
          static_cast<size_t>(ConnIdOfCompletion(ulKey, pBufferObj)), static_cast<int>(dwSysCode), iErrorCode,
          static_cast<int>(dwFlags));
    (void)ulKey;
    (void)pBufferObj;
    (void)dwSysCode;
    (void)iErrorCode;
    (void)dwFlags;
  }

  CONNID ConnIdOfCompletion(ULONG_PTR ulKey, TBufferObj* pBufferObj) {
    if (pBufferObj->m_enOperation == SOP_ACCEPT) return 0;
    return reinterpret_cast<TSocketObj*>(ulKey)->m_connID;
  }

  // FALSE for the exit command.
  BOOL DispatchCommand(int iCode, CONNID dwConnID) {
    switch (iCode) {
      case IOCP_CMD_EXIT:
        return FALSE;
      case IOCP_CMD_ACCEPT:
        HandleAcceptCommand(dwConnID, iCode);
        break;
      case IOCP_CMD_DISCONNECT:
        HandleDisconnectCommand(dwConnID);
        break;
      case IOCP_CMD_SEND:
        HandleSendCommand(dwConnID);
        break;
      case IOCP_CMD_UNPAUSE:
        HandleResumeCommand(dwConnID);
        break;
      default:
        CloseByCommand(dwConnID, iCode);
        break;
    }
    return TRUE;
  }

  void CloseByCommand(CONNID dwConnID, int iCode) {
    auto pSocketObj = FindSocketObj(dwConnID);
    if (pSocketObj != nullptr) CloseOnError(pSocketObj, SOP_CLOSE, iCode);
  }

  void DispatchCompletion(ULONG_PTR ulKey, TBufferObj* pBufferObj, DWORD dwBytes, int iErrorCode) {
    EnSocketOp enOperation = pBufferObj->m_enOperation;
    if (enOperation == SOP_ACCEPT) {
      if (iErrorCode == 0) pBufferObj->m_buff.len = dwBytes;
      CompleteAccept(ulKey, pBufferObj, iErrorCode);
      return;
    }
    TSocketObj* pSocketObj = reinterpret_cast<TSocketObj*>(ulKey);
    if (iErrorCode != 0) {
      CloseOnError(pSocketObj, enOperation, iErrorCode);
      ReturnOperationBuffer(pBufferObj);
    } else if (dwBytes > 0 || enOperation == SOP_CONNECT) {
      pBufferObj->m_buff.len = dwBytes;
      switch (enOperation) {
        case SOP_CONNECT:
          CompleteConnect(pSocketObj, pBufferObj);
          break;
        case SOP_SEND:
          CompleteSend(pSocketObj, pBufferObj);
          break;
        case SOP_RECEIVE:
          CompleteReceive(pSocketObj, pBufferObj);
          break;
        default:
          ATLASSERT(FALSE);
          break;
      }
    } else {
      RecycleConnection(pSocketObj, tw::tcp::CN_NORMAL, SOP_CLOSE, 0);
      ReturnOperationBuffer(pBufferObj);
    }
    // Each posted receive and send raised the use count; a posted connect did not.
    if (enOperation != SOP_CONNECT) pSocketObj->Decrement();
  }

  // Gives back a completed operation's buffer object; a send buffer only when its release count
  // reaches 0.
  void ReturnOperationBuffer(TBufferObj* pBufferObj) {
    if (pBufferObj->m_enOperation != SOP_SEND)
      ReturnBufferObj(pBufferObj);
    else if (pBufferObj->ReleaseSendRef() == 0)
      ReturnSentBufferObjs(pBufferObj);
  }

  void CloseOnError(TSocketObj* pSocketObj, EnSocketOp enOperation, int iErrorCode) {
    if (iErrorCode == WSAENOTSOCK || iErrorCode == ERROR_OPERATION_ABORTED) return;
    RecycleConnection(pSocketObj, tw::tcp::CN_CAUSE, enOperation, iErrorCode);
  }

  // --- connections: registration and the one close path -----------------------------------------

  // A rested free object (one some thread still holds stays where it is: Reset would zero its use
  // count under that holder and give it a new connection in place of the one it was working on),
  // else a new one.
  TSocketObj* ObtainSocketObj(CONNID dwConnID, SOCKET soClient) {
    TSocketObj* pSocketObj = m_rpFreeSockets.TakeRested(m_dwSocketObjRecycleDelay);
    if (pSocketObj == nullptr) pSocketObj = TSocketObj::Create(m_hSocketObjHeap, m_bpBufferObj);
    pSocketObj->Reset(dwConnID, soClient);
    return pSocketObj;
  }

  // Makes a reserved id visible with its object; the caller holds the object's receive lock.
  void CommitConnection(CONNID dwConnID, TSocketObj* pSocketObj, const TSocketAddress& remoteAddr) {
    TSocketObj* pReserved = nullptr;
    ATLASSERT(m_tbActiveSockets.Lookup(dwConnID, &pReserved) == FALSE);
    DWORD dwNow = ::timeGetTime();
    pSocketObj->SetConnTime(dwNow);
    pSocketObj->SetActiveTime(dwNow);
    remoteAddr.CopyTo(pSocketObj->m_remoteAddr);
    BOOL bCommitted = m_tbActiveSockets.CommitReserved(dwConnID, pSocketObj);
    ATLASSERT(bCommitted);
    (void)bCommitted;
  }

  void RecycleConnection(TSocketObj* pSocketObj, int iNotice, EnSocketOp enOperation, int iErrorCode) {
    if (!pSocketObj->Invalidate()) return;
    ShutdownConnection(pSocketObj, iNotice, enOperation, iErrorCode);
    m_tbActiveSockets.Remove(pSocketObj->m_connID);
    pSocketObj->Release();
    ReleaseDeferredSocketObjs(FALSE);
    if (!m_rpFreeSockets.Offer(pSocketObj)) m_qDeferredSockets.Enqueue(pSocketObj);
  }

  void ShutdownConnection(TSocketObj* pSocketObj, int iNotice, EnSocketOp enOperation, int iErrorCode) {
    ATLASSERT(TSocketObj::IsExist(pSocketObj));
    if (iNotice == tw::tcp::CN_NORMAL)
      FireCloseLocked(pSocketObj, SOP_CLOSE, 0);
    else if (iNotice == tw::tcp::CN_CAUSE)
      FireCloseLocked(pSocketObj, enOperation, iErrorCode);
    SOCKET sock = pSocketObj->TakeSocket();
    ShutdownAndClose(sock, SD_SEND, TRUE);
    AfterSocketClosed();
  }

  void FireCloseLocked(TSocketObj* pSocketObj, EnSocketOp enOperation, int iErrorCode) {
    CCriSecLock lock(pSocketObj->m_csRecv);
    FireClose(pSocketObj, enOperation, iErrorCode);
  }

  void ReleaseDeferredSocketObjs(BOOL bForce) {
    ReleaseDeferredObjects(m_qDeferredSockets, m_dwSocketObjRecycleDelay, bForce);
  }

  void HandleDisconnectCommand(CONNID dwConnID) {
    auto pSocketObj = FindSocketObj(dwConnID);
    if (pSocketObj != nullptr) RecycleConnection(pSocketObj, tw::tcp::CN_NORMAL, SOP_CLOSE, 0);
  }

  // --- receiving ---------------------------------------------------------------------------------

  int PostReceiveIfIdle(TSocketObj* pSocketObj, TBufferObj* pBufferObj) {
    int rs = NO_ERROR;
    BOOL bPosted = FALSE;
    {
      CSpinLockGuard guard(pSocketObj->m_slPause);
      if (!pSocketObj->m_bPaused && !pSocketObj->m_bReceiving) {
        pSocketObj->m_bReceiving = TRUE;
        pBufferObj->m_buff.len = m_dwSocketBufferSize;
        rs = PostReceive(pSocketObj, pBufferObj);
        bPosted = rs == NO_ERROR;
      }
    }
    if (rs != NO_ERROR) CloseOnError(pSocketObj, SOP_RECEIVE, rs);
    if (!bPosted) ReturnBufferObj(pBufferObj);
    return rs;
  }

  // The receive event under the receive lock, on a connection still valid; HR_CLOSED otherwise.
  EnHandleResult FireReceiveLocked(TSocketObj* pSocketObj, const BYTE* pData, int iLength, DWORD& dwError) {
    if (!TSocketObj::IsValid(pSocketObj)) return tw::tcp::HR_CLOSED;
    CCriSecLock lock(pSocketObj->m_csRecv);
    if (!TSocketObj::IsValid(pSocketObj)) return tw::tcp::HR_CLOSED;
    ::SetLastError(ERROR_SUCCESS);
    EnHandleResult result = FireReceive(pSocketObj, pData, iLength);
    dwError = ::GetLastError();
    return result;
  }

  void CompleteReceive(TSocketObj* pSocketObj, TBufferObj* pBufferObj) {
    EnHandleResult result = tw::tcp::HR_CLOSED;
    DWORD dwError = 0;
    if (TSocketObj::IsValid(pSocketObj)) {
      if (m_bTrackSilence) pSocketObj->SetActiveTime(::timeGetTime());
      result = FireReceiveLocked(pSocketObj, pBufferObj->Data(), pBufferObj->Length(), dwError);
      if (tw::tcp::IsGoOn(result)) {
        if (DrainReceive(pSocketObj, pBufferObj, result, dwError)) {
          {
            CSpinLockGuard guard(pSocketObj->m_slPause);
            pSocketObj->m_bReceiving = FALSE;
          }
          PostReceiveIfIdle(pSocketObj, pBufferObj);
          return;
        }
        // The drain gave the buffer back itself when it ended on a socket error or the peer's close.
        if (tw::tcp::IsGoOn(result)) return;
      }
    }
    if (result == HR_ERROR) {
      TRACE("%s%Iu> OnReceive() event return 'HR_ERROR', connection will be closed !\n", m_lpszTraceTag,
            static_cast<size_t>(pSocketObj->m_connID));
      RecycleConnection(pSocketObj, tw::tcp::CN_CAUSE, SOP_RECEIVE, tw::tcp::LastErrorOr(dwError, ERROR_CANCELLED));
    }
    ReturnBufferObj(pBufferObj);
  }

  // Reads what is already waiting, up to 30 blocks, without another overlapped receive. Each read
  // runs under the receive lock on a connection that is still valid, so a connection closed by
  // another thread meanwhile is never read (its socket handle may already serve a new connection).
  // TRUE: go on with the next overlapped receive. FALSE with a go-on result: the drain closed the
  // connection and gave the buffer back; FALSE with another result: the caller handles it.
  BOOL DrainReceive(TSocketObj* pSocketObj, TBufferObj* pBufferObj, EnHandleResult& result, DWORD& dwError) {
    int rs = NO_ERROR;
    for (int i = 0; i < kMaxImmediateReceives && !pSocketObj->IsPaused() && tw::tcp::IsGoOn(result); ++i) {
      CCriSecLock lock(pSocketObj->m_csRecv);
      if (!TSocketObj::IsValid(pSocketObj)) {
        result = tw::tcp::HR_CLOSED;
        break;
      }
      pBufferObj->m_buff.len = static_cast<ULONG>(m_dwSocketBufferSize);
      rs = ReceiveNow(pBufferObj);
      if (rs != NO_ERROR) break;
      ::SetLastError(ERROR_SUCCESS);
      result = FireReceive(pSocketObj, pBufferObj->Data(), pBufferObj->Length());
      dwError = ::GetLastError();
    }
    if (!tw::tcp::IsGoOn(result)) return FALSE;
    if (rs == NO_ERROR || rs == WSAEWOULDBLOCK) return TRUE;
    if (rs == WSAEDISCON)
      RecycleConnection(pSocketObj, tw::tcp::CN_NORMAL, SOP_CLOSE, 0);
    else
      CloseOnError(pSocketObj, SOP_RECEIVE, rs);
    ReturnBufferObj(pBufferObj);
    return FALSE;
  }

  void HandleResumeCommand(CONNID dwConnID) {
    auto pSocketObj = FindSocketObj(dwConnID);
    if (!TSocketObj::IsValid(pSocketObj)) return;
    ::SetLastError(ERROR_SUCCESS);
    EnHandleResult result = BeforeResumeReceive(pSocketObj);
    if (tw::tcp::IsGoOn(result))
      PostReceiveIfIdle(pSocketObj, TakeBufferObj());
    else if (result == HR_ERROR)
      RecycleConnection(pSocketObj, tw::tcp::CN_CAUSE, SOP_RECEIVE,
                        tw::tcp::LastErrorOr(::GetLastError(), ERROR_CANCELLED));
  }

  // --- sending -----------------------------------------------------------------------------------

  BOOL SendToConnection(CONNID dwConnID, const WSABUF pBuffers[], int iCount) {
    auto pSocketObj = FindSocketObj(dwConnID);
    if (!TSocketObj::IsValid(pSocketObj)) return NotFound();
    return SendToSocketObj(pSocketObj, pBuffers, iCount);
  }

  BOOL SendToSocketObj(TSocketObj* pSocketObj, const WSABUF pBuffers[], int iCount) {
    if (RequiresConnected() && !pSocketObj->HasConnected()) {
      ::SetLastError(ERROR_INVALID_STATE);
      return FALSE;
    }
    // No buffers at all is a caller's mistake: it fails and leaves the connection as it was.
    if (pBuffers == nullptr || iCount < 1) {
      ::SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    int rs;
    {
      CSocketObjRefGuard guard(pSocketObj);
      {
        CCriSecLock lock(pSocketObj->m_csSend);
        rs = TSocketObj::IsValid(pSocketObj) ? SendByPolicy(pSocketObj, pBuffers, iCount) : ERROR_OBJECT_NOT_FOUND;
      }
      if (rs != NO_ERROR && m_enSendPolicy == SENDP_DIRECT && TSocketObj::IsValid(pSocketObj))
        PostIocpClose(m_hCompletePort, pSocketObj->m_connID, rs);
    }
    if (rs != NO_ERROR) ::SetLastError(static_cast<DWORD>(rs));
    return rs == NO_ERROR;
  }

  int SendByPolicy(TSocketObj* pSocketObj, const WSABUF pBuffers[], int iCount) {
    // The policy was checked at start: the queue policies or the direct one.
    if (m_enSendPolicy == SENDP_DIRECT) return SendDirect(pSocketObj, pBuffers, iCount);
    return QueueSendData(pSocketObj, pBuffers, iCount);
  }

  // Whether the bytes in flight leave room for more sends. The send buffer size is always
  // positive, so with nothing in flight there is room without asking the socket for it: a
  // request-response connection then pays no getsockopt per message.
  static BOOL MayPostSends(const TSocketObj* pSocketObj) {
    return pSocketObj->GetInFlight() <= 0 || pSocketObj->CanSend();
  }

  // Queues the buffers of one call, the send lock held, then, with nothing in flight, writes the
  // queue at once: a gather send (an HTTP head and its body) leaves as one write, not as a write and
  // a second one held back by Nagle until the first is acknowledged. With a write in flight, its
  // completion gathers what was queued meanwhile into the next write (it lowers the bytes in flight
  // before it looks at the queue, and this looks at them after queueing, so one of the two sees the
  // other).
  int QueueSendData(TSocketObj* pSocketObj, const WSABUF pBuffers[], int iCount) {
    BOOL bQueued = FALSE;
    for (int i = 0; i < iCount; ++i) {
      const int iLength = static_cast<int>(pBuffers[i].len);
      if (iLength <= 0) continue;
      ATLASSERT(pBuffers[i].buf);
      pSocketObj->m_lsSend.AppendData(reinterpret_cast<const BYTE*>(pBuffers[i].buf), iLength);
      pSocketObj->AddPending(iLength);
      bQueued = TRUE;
    }
    if (!bQueued || pSocketObj->GetInFlight() > 0) return NO_ERROR;
    return WriteQueuedNow(pSocketObj);
  }

  // With nothing in flight the queue is written at once on the sending thread, without a send
  // command through the port; what the socket does not take waits for the completion of the write
  // that filled it. A drain that holds the token (it waits for the send lock this thread holds)
  // writes the queue itself. A write that fails at once closes the connection through the send
  // command, on a worker, as a failed write of a drain does.
  int WriteQueuedNow(TSocketObj* pSocketObj) {
    int rs;
    if (m_enSendPolicy == SENDP_BATCH) {
      if (!pSocketObj->TryBeginSend()) return NO_ERROR;
      rs = PostQueuedSends(pSocketObj);
      pSocketObj->EndSend();
    } else {
      if (!pSocketObj->IsSendIdle()) return NO_ERROR;
      pSocketObj->SetSendIdle(FALSE);
      rs = PostQueuedSends(pSocketObj);
      if (rs == NO_ERROR) pSocketObj->SetSendIdle(TRUE);
    }
    if (rs == NO_ERROR || (rs == ERROR_IO_PENDING && m_enSendPolicy != SENDP_BATCH)) return NO_ERROR;
    // A batch write left pending may have completed while this thread held the token, and found it
    // taken: the command goes on with what is left.
    if (rs != ERROR_IO_PENDING)
      pSocketObj->SetSendError(rs);
    else if (!pSocketObj->IsSendIdle())
      return NO_ERROR;
    return PostSendCommand(pSocketObj);
  }

  // Asks a worker to drain the connection's queue, unless a command for it already waits.
  int PostSendCommand(TSocketObj* pSocketObj) {
    if (!pSocketObj->TryMarkSendPosted()) return NO_ERROR;
    if (PostIocpSend(m_hCompletePort, pSocketObj->m_connID)) return NO_ERROR;
    int rs = static_cast<int>(::GetLastError());
    pSocketObj->ClearSendPosted();
    return rs;
  }

  // The direct policy: the buffers of the call fill buffer objects one after the other, each posted
  // when it is full and the last one at the end. A gather send of a head and a small body is one
  // send: posted apart, the second would wait for the peer's delayed acknowledgement under Nagle.
  int SendDirect(TSocketObj* pSocketObj, const WSABUF pBuffers[], int iCount) {
    TBufferObj* pBufferObj = nullptr;
    for (int i = 0; i < iCount; ++i) {
      const BYTE* pData = reinterpret_cast<const BYTE*>(pBuffers[i].buf);
      int iLength = static_cast<int>(pBuffers[i].len);
      ATLASSERT(pData || iLength <= 0);
      while (iLength > 0) {
        if (pBufferObj == nullptr) pBufferObj = TakeBufferObj(0);
        const int iCopied = pBufferObj->AppendData(pData, iLength);
        pData += iCopied;
        iLength -= iCopied;
        if (pBufferObj->Remain() == 0) {
          const int rs = PostDirect(pSocketObj, pBufferObj);
          pBufferObj = nullptr;
          if (rs != NO_ERROR) return rs;
        }
      }
    }
    return pBufferObj != nullptr ? PostDirect(pSocketObj, pBufferObj) : NO_ERROR;
  }

  int PostDirect(TSocketObj* pSocketObj, TBufferObj* pBufferObj) {
    const int iLength = pBufferObj->Length();
    pSocketObj->AddPending(iLength);
    const int rs = PostSend(pSocketObj, pBufferObj);
    if (pBufferObj->ReleaseSendRef() == 0 || rs != NO_ERROR) ReturnBufferObj(pBufferObj);
    if (rs != NO_ERROR) pSocketObj->AddPending(-iLength);
    return rs;
  }

  void HandleSendCommand(CONNID dwConnID) {
    auto pSocketObj = FindSocketObj(dwConnID);
    if (!TSocketObj::IsValid(pSocketObj)) return;
    CSocketObjRefGuard guard(pSocketObj.Get());
    pSocketObj->ClearSendPosted();
    if (int iError = pSocketObj->TakeSendError()) {
      CloseOnError(pSocketObj, SOP_SEND, iError);
      return;
    }
    DrainBySendPolicy(
        m_enSendPolicy, [&] { DrainSendQueue(pSocketObj); }, [&] { DrainSendQueueSafe(pSocketObj); });
  }

  // Posts the queued buffer objects, the send lock held, up to kMaxGatheredSends of them in one
  // write: the first object's record carries the write, the others hang behind it (m_pNext) until
  // its completion. 0: queue emptied with every send done at once; ERROR_IO_PENDING: a send is
  // left pending; otherwise the error.
  int PostQueuedSends(TSocketObj* pSocketObj) {
    int rs = NO_ERROR;
    while (TBufferObj* pBufferObj = pSocketObj->m_lsSend.PopFront()) {
      WSABUF buffers[kMaxGatheredSends];
      buffers[0] = pBufferObj->m_buff;
      int iCount = 1, iBytes = pBufferObj->Length();
      for (TBufferObj* pLast = pBufferObj; iCount < kMaxGatheredSends; ++iCount) {
        TBufferObj* pMore = pSocketObj->m_lsSend.PopFront();
        if (pMore == nullptr) break;
        buffers[iCount] = pMore->m_buff;
        iBytes += pMore->Length();
        pLast->m_pNext = pMore;
        pLast = pMore;
      }
      ATLASSERT(iBytes > 0);
      pSocketObj->AddPending(-iBytes);
      pSocketObj->AddInFlight(iBytes);
      rs = PostSendNow(pSocketObj, pBufferObj, buffers, iCount);
      if (pBufferObj->ReleaseSendRef() == 0 || (rs != NO_ERROR && rs != ERROR_IO_PENDING))
        ReturnSentBufferObjs(pBufferObj);
      if (rs != NO_ERROR) break;
    }
    return rs;
  }

  // Gives back the buffer object of a write with those gathered behind it.
  void ReturnSentBufferObjs(TBufferObj* pBufferObj) {
    while (pBufferObj != nullptr) {
      TBufferObj* pNext = pBufferObj->Next();
      pBufferObj->m_pNext = nullptr;
      ReturnBufferObj(pBufferObj);
      pBufferObj = pNext;
    }
  }

  // Posts what is queued at once, under the send lock and whoever holds the drain token, for a
  // connection that is about to close: its close path drops the queue (a TLS layer sends the alert
  // of a failed session this way). Sends that cannot be written at once are dropped with the rest.
  void FlushBeforeClose(TSocketObj* pSocketObj) {
    if (m_enSendPolicy == SENDP_DIRECT) return;
    CCriSecLock lock(pSocketObj->m_csSend);
    if (TSocketObj::IsValid(pSocketObj) && pSocketObj->HasPendingData()) PostQueuedSends(pSocketObj);
  }

  int DrainSendQueue(TSocketObj* pSocketObj) {
    if (!MayPostSends(pSocketObj)) return NO_ERROR;
    int rs = NO_ERROR;
    if (pSocketObj->HasPendingData() && pSocketObj->TryBeginSend()) {
      {
        CCriSecLock lock(pSocketObj->m_csSend);
        if (!TSocketObj::IsValid(pSocketObj)) return ERROR_OBJECT_NOT_FOUND;
        if (pSocketObj->HasPendingData()) rs = PostQueuedSends(pSocketObj);
        pSocketObj->EndSend();
      }
      if (rs == ERROR_IO_PENDING && pSocketObj->IsSendIdle()) PostSendCommand(pSocketObj);
    }
    if (rs != NO_ERROR && rs != ERROR_IO_PENDING) CloseOnError(pSocketObj, SOP_SEND, rs);
    return rs;
  }

  int DrainSendQueueSafe(TSocketObj* pSocketObj) {
    int iBudget = pSocketObj->GetSendBufferSize();
    if (pSocketObj->GetInFlight() < iBudget && !pSocketObj->IsSendIdle()) {
      CCriSecLock lock(pSocketObj->m_csSend);
      if (!TSocketObj::IsValid(pSocketObj)) return ERROR_OBJECT_NOT_FOUND;
      if (pSocketObj->GetInFlight() < iBudget) pSocketObj->SetSendIdle(TRUE);
    }
    int rs = NO_ERROR;
    if (pSocketObj->HasPendingData() && pSocketObj->IsSendIdle()) {
      CCriSecLock lock(pSocketObj->m_csSend);
      if (!TSocketObj::IsValid(pSocketObj)) return ERROR_OBJECT_NOT_FOUND;
      if (pSocketObj->HasPendingData() && pSocketObj->IsSendIdle()) {
        pSocketObj->SetSendIdle(FALSE);
        rs = PostQueuedSends(pSocketObj);
        if (rs == NO_ERROR) pSocketObj->SetSendIdle(TRUE);
      }
    }
    if (rs != NO_ERROR && rs != ERROR_IO_PENDING) CloseOnError(pSocketObj, SOP_SEND, rs);
    return rs;
  }

  void CompleteSend(TSocketObj* pSocketObj, TBufferObj* pBufferObj) {
    // The length is that of the whole write; the first object gets its own back.
    int iLength = pBufferObj->Length();
    for (TBufferObj* pMore = pBufferObj->Next(); pMore != nullptr; pMore = pMore->Next())
      pBufferObj->m_buff.len -= pMore->m_buff.len;
    if (TSocketObj::IsValid(pSocketObj)) {
      // A direct send is one buffer object: its OnSend is the one event of the write.
      CompleteSendByPolicy(
          m_enSendPolicy, pSocketObj, iLength, [&] { FireSendsBySyncPolicy(pSocketObj, pBufferObj); },
          [&] { DrainSendQueue(pSocketObj); }, [&] { DrainSendQueueSafe(pSocketObj); });
    }
    if (pBufferObj->ReleaseSendRef() == 0) ReturnSentBufferObjs(pBufferObj);
  }

  // OnSend for each buffer object of one write, in order.
  void FireSendsBySyncPolicy(TSocketObj* pSocketObj, TBufferObj* pBufferObj) {
    for (; pBufferObj != nullptr; pBufferObj = pBufferObj->Next()) FireSendBySyncPolicy(pSocketObj, pBufferObj);
  }

  void FireSendBySyncPolicy(TSocketObj* pSocketObj, TBufferObj* pBufferObj) {
    FireSendUnderSyncPolicy(m_enOnSendSyncPolicy, pSocketObj, m_lpszTraceTag,
                            [&] { return FireSend(pSocketObj, pBufferObj->Data(), pBufferObj->Length()); });
  }

  // --- buffers and pools -----------------------------------------------------------------------

  // A buffer object from the pool with its length set: -1 means the full socket buffer size.
  TBufferObj* TakeBufferObj(int iLength = -1) {
    TBufferObj* pBufferObj = m_bpBufferObj.TakeItem();
    pBufferObj->m_buff.len = static_cast<ULONG>(iLength < 0 ? static_cast<int>(m_dwSocketBufferSize) : iLength);
    return pBufferObj;
  }
  void ReturnBufferObj(TBufferObj* pBufferObj) { m_bpBufferObj.ReturnItem(pBufferObj); }

  // --- helpers -----------------------------------------------------------------------------------

  static BOOL NotFound() {
    ::SetLastError(ERROR_OBJECT_NOT_FOUND);
    return FALSE;
  }

  void SnapshotIds(std::vector<CONNID>& ids) {
    DWORD dwCount = static_cast<DWORD>(m_tbActiveSockets.ValidCount());
    ids.resize(dwCount);
    if (dwCount == 0) return;
    m_tbActiveSockets.CollectIds(ids.data(), dwCount, TRUE);
    ids.resize(dwCount);
  }

  void DisconnectByAge(DWORD dwPeriod, BOOL bForce, bool bSilence) {
    std::vector<CONNID> ids;
    SnapshotIds(ids);
    DWORD dwNow = ::timeGetTime();
    for (CONNID id : ids) {
      auto pSocketObj = FindSocketObj(id);
      if (!TSocketObj::IsValid(pSocketObj)) continue;
      DWORD dwSince = bSilence ? pSocketObj->ActiveTime() : pSocketObj->ConnTime();
      if (dwNow - dwSince >= dwPeriod) Disconnect(id, bForce);
    }
  }

  static constexpr DWORD kMaxPeriod = 0x3FFFFFFF;
  static constexpr DWORD kMaxConnectionCount = 5000000;
  static constexpr DWORD kMaxWorkerThreadCount = 512;
  static constexpr int kMinSocketBufferSize = 88;
  static constexpr int kMaxImmediateReceives = 30;
  static constexpr DWORD kDefaultBufferRing = 1024;
  static constexpr DWORD kDefaultItemCapacity = 4096;
  // The most queued buffer objects one write takes.
  static constexpr int kMaxGatheredSends = 16;

  // --- fields --------------------------------------------------------------------------------------

  TListener* m_pEngineListener;
  LPCSTR m_lpszTraceTag;

  // Settings: changed only while stopped (SetIfStopped), read freely while running.
  EnSendPolicy m_enSendPolicy = SENDP_BATCH;
  EnOnSendSyncPolicy m_enOnSendSyncPolicy = OSSP_NONE;
  DWORD m_dwMaxConnectionCount = 10000;
  DWORD m_dwWorkerThreadCount;
  DWORD m_dwSocketObjRecycleDelay = 30000;
  DWORD m_dwFreeSocketRingSize = 600;
  DWORD m_dwFreeBufferRingSize = 1024;
  DWORD m_dwFreeSocketReserve = 600;
  DWORD m_dwFreeBufferReserve = 1024;
  BOOL m_bTrackSilence = TRUE;

  HANDLE m_hCompletePort = nullptr;                    // made by Start, closed by the stop
  std::vector<CComponentThread> m_vtWorkerThreads;     // changed by Start and the stop only
  CDedicatedHeap m_hSocketObjHeap;                     // serialises itself
  CBufferObjPool m_bpBufferObj;                        // lock-free
  CAllocatingRingCache<TSocketObj> m_tbActiveSockets;  // lock-free: the registered connections by id
  CLockFreeRingPool<TSocketObj> m_rpFreeSockets;       // lock-free: released objects resting for reuse
  CSpinLockQueue<TSocketObj> m_qDeferredSockets;       // its own spin lock: released ones the ring had no room for
};

}  // namespace tw
