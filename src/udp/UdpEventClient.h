// What the UDP client and the UDP cast share: one datagram socket run by one worker thread of its
// own (the shared event-select CClientWorker), which waits on the socket's network events and on
// the send, stop and resume commands and does all socket I/O. One Send is one datagram, queued by
// the caller's thread in the shared client send queue and written by the worker; every received
// datagram goes whole to the listener. The life cycle (settings, states, Stop, Wait) is the
// component core's.
//
// What the next stop reports (OnClose or not, its operation and error, and whether the client
// sends the close marker) is the close request: Start sets it, and the thread that serves the
// socket at the time (Start, then the worker) records the cause that ends the run. A stop from
// inside a listener event ends the worker's part at once: after every event the worker checks that
// it still serves a started run, so it never records a cause, reads, writes or frees anything of a
// stopped run or of the run started after it.
//
// The client (CUdpClient) connects, probes and knows the close marker; the cast (CUdpCast) sends to
// a group or broadcast address and receives from anyone.
#pragma once

#include <cstring>

#include "Tarnwell.h"
#include "common/BufferPool.h"
#include "common/BufferPtr.h"
#include "common/CriticalSection.h"
#include "common/SysHelper.h"
#include "frame/ClientHooks.h"
#include "frame/ClientSendQueue.h"
#include "frame/ClientWorker.h"
#include "frame/Component.h"
#include "frame/SocketHelper.h"
#include "frame/SocketObject.h"
#include "platform/Platform.h"
#include "udp/UdpHelper.h"

namespace tw {

template <class TInterface>
class CUdpEventClientT : public CClientHooksT<TInterface, CComponentT<TInterface>>, private CClientWorker::IHandler {
  using Base = CClientHooksT<TInterface, CComponentT<TInterface>>;

 public:
  using Base::GetState;
  using Base::HasStarted;
  using Base::Stop;
  using typename Base::TListener;

  // --- IClient ---------------------------------------------------------------------------------------

  BOOL Start(LPCSTR lpszRemoteAddress, USHORT usPort, BOOL bAsyncConnect = TRUE, LPCSTR lpszBindAddress = nullptr,
             USHORT usLocalPort = 0) override {
    if (!CheckParams()) return FALSE;
    // A worker that stopped the previous run from inside one of its events may still be leaving;
    // it must be gone before the members are used again.
    m_worker.JoinRetired(INFINITE);
    if (!CheckStarting()) return FALSE;
    PrepareStart();
    m_crClose.Reset(TRUE, SOP_CLOSE, 0, TRUE);

    TSocketAddress addrBind(AF_UNSPEC, TRUE);
    BOOL isOK = FALSE;
    if (!CreateClientSocket(lpszRemoteAddress, usPort, lpszBindAddress, addrBind)) {
      ReportError(SEC_SOCKET_CREATE, "Start", ::WSAGetLastError());
    } else if (!BindClientSocket(addrBind, usLocalPort)) {
      ReportError(SEC_SOCKET_BIND, "Start", ::WSAGetLastError());
    } else {
      AtomicStore(&m_dwConnID, GenerateConnectionID());
      ::SetLastError(ERROR_SUCCESS);
      if (FirePrepareConnect(m_soClient) == HR_ERROR) {
        ReportError(SEC_SOCKET_PREPARE, "Start", LastErrorOrDefault(static_cast<int>(ERROR_CANCELLED)));
      } else if (!this->StillStarting()) {
        // The listener stopped the client inside OnPrepareConnect.
      } else if (!ConnectToServer(bAsyncConnect)) {
        ReportError(SEC_CONNECT_SERVER, "Start", ::WSAGetLastError());
      } else if (!HasStarted()) {
        // The listener stopped the client inside OnConnect or OnHandshake.
        ReportError(SEC_CONNECT_SERVER, "Start", ERROR_CANCELLED);
      } else {
        HANDLE hExtra[CClientWorker::kMaxExtraHandles] = {};
        DWORD dwExtra = CollectWaitHandles(hExtra);
        if (!m_worker.Launch(m_evSocket, hExtra, dwExtra))
          ReportError(SEC_WORKER_THREAD_CREATE, "Start", ERROR_CREATE_FAILED);
        else
          isOK = TRUE;
      }
    }
    // A failed start reports no close, unless the listener itself stopped the run.
    if (!isOK && !this->m_core.IsStopAskedDuringStart()) m_crClose.Reset(FALSE, SOP_CLOSE, 0, TRUE);
    // The state becomes SS_STARTED when the socket is connected (already done unless the client
    // connects asynchronously).
    return this->EndStart(isOK, FALSE);
  }

  // Queues one datagram of iLength bytes from pBuffer + iOffset.
  BOOL Send(const BYTE* pBuffer, int iLength, int iOffset = 0) override {
    if (pBuffer == nullptr || iLength < m_iMinDatagram || iLength > static_cast<int>(m_dwMaxDatagramSize))
      return Fail(ERROR_INVALID_PARAMETER);
    WSABUF buffer;
    buffer.len = static_cast<ULONG>(iLength);
    buffer.buf = reinterpret_cast<CHAR*>(const_cast<BYTE*>(pBuffer)) + iOffset;
    return QueueDatagram(&buffer, 1, iLength);
  }

  // Queues the buffers joined into one datagram.
  BOOL SendPackets(const WSABUF pBuffers[], int iCount) override {
    if (pBuffers == nullptr || iCount <= 0) return Fail(ERROR_INVALID_PARAMETER);
    if (!IsConnected()) return Fail(ERROR_INVALID_STATE);
    int64_t iTotal = GatherLength(pBuffers, iCount, m_dwMaxDatagramSize);
    if (iTotal < 0) return Fail(ERROR_INVALID_PARAMETER);
    if (iTotal > static_cast<int64_t>(m_dwMaxDatagramSize) || iTotal < m_iMinDatagram)
      return Fail(ERROR_INCORRECT_SIZE);
    return QueueDatagram(pBuffers, iCount, static_cast<int>(iTotal));
  }

  BOOL PauseReceive(BOOL bPause = TRUE) override {
    if (!IsConnected()) return Fail(ERROR_INVALID_STATE);
    // What arrived meanwhile is read at once on resume.
    return m_worker.PauseReceive(m_soClient, m_evSocket, kConnectedEvents, bPause);
  }

  // Also waits for a worker that stopped the client from inside one of its events to leave.
  BOOL Wait(DWORD dwMilliseconds = INFINITE) override {
    DWORD dwBegin = ::timeGetTime();
    if (!Base::Wait(dwMilliseconds)) return FALSE;
    return m_worker.JoinRetiredAfterWait(dwBegin, dwMilliseconds);
  }

  void SetExtra(PVOID pExtra) override { AtomicStore(&m_pExtra, pExtra); }
  PVOID GetExtra() override { return AtomicLoad(&m_pExtra); }
  BOOL IsEncrypted() override { return FALSE; }
  CONNID GetConnectionID() override { return AtomicLoad(&m_dwConnID); }
  BOOL GetLocalAddress(CHAR lpszAddress[], int& iAddressLen, USHORT& usPort) override {
    ATLASSERT(lpszAddress != nullptr && iAddressLen > 0);
    return GetSocketLocalAddress(m_soClient, lpszAddress, iAddressLen, usPort);
  }
  BOOL GetRemoteHost(CHAR lpszHost[], int& iHostLen, USHORT& usPort) override {
    return CopyRemoteHost(m_strHost, m_usPort, lpszHost, iHostLen, usPort);
  }
  // The recorded host text and port; TRUE when the host is not empty.
  BOOL GetRemoteHost(LPCSTR* lpszHost, USHORT* pusPort = nullptr) {
    *lpszHost = m_strHost.GetString();
    if (pusPort != nullptr) *pusPort = m_usPort;
    return !m_strHost.IsEmpty();
  }
  BOOL GetPendingDataLength(int& iPending) override {
    iPending = m_sqSend.Pending();
    return HasStarted();
  }
  BOOL IsPauseReceive(BOOL& bPaused) override {
    bPaused = IsReceivingPaused();
    return HasStarted();
  }
  BOOL IsConnected() override { return AtomicLoad(&m_bConnected); }

  void SetReusePolicy(EnReusePolicy v) override { SetIfStopped(m_enReusePolicy, v); }
  void SetFreeBufferRingSize(DWORD v) override { SetIfStopped(m_dwFreeBufferRingSize, v); }
  void SetFreeBufferReserve(DWORD v) override { SetIfStopped(m_dwFreeBufferReserve, v); }
  void SetMaxDatagramSize(DWORD v) override { SetIfStopped(m_dwMaxDatagramSize, v); }
  EnReusePolicy GetReusePolicy() override { return m_enReusePolicy; }
  DWORD GetFreeBufferRingSize() override { return m_dwFreeBufferRingSize; }
  DWORD GetFreeBufferReserve() override { return m_dwFreeBufferReserve; }
  DWORD GetMaxDatagramSize() override { return m_dwMaxDatagramSize; }

 protected:
  using Base::CheckStarting;
  using Base::FireClose;
  using Base::FirePrepareConnect;
  using Base::FireReceive;
  using Base::FireSend;
  using Base::IsOwnThread;
  using Base::m_pListener;
  using Base::ReportError;
  using Base::SetIfStopped;
  using Base::SetStopped;

  // iMinDatagram: the shortest datagram Send takes (1 for the client, 0 for the cast).
  CUdpEventClientT(TListener* pListener, LPCSTR lpszClassName, int iMinDatagram)
      : Base(pListener, lpszClassName, TRUE),
        m_iMinDatagram(iMinDatagram),
        m_bpBufferObj(1024, 1024, 4096),
        m_sqSend(m_bpBufferObj),
        m_worker(this->m_core, *this) {
    ATLASSERT(m_pListener);
  }
  ~CUdpEventClientT() override = default;

  // The first step of Start, before any state change; FALSE (after ReportError) makes Start fail
  // without a stop. A derived check calls this one as well.
  virtual BOOL CheckParams() {
    if (AreSettingsValid()) return TRUE;
    ReportError(SEC_INVALID_PARAM, "CheckParams", ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // In SS_STARTING, before the socket exists: the block pool for this run.
  virtual void PrepareStart() {
    m_bpBufferObj.SetItemCapacity(m_dwMaxDatagramSize);
    m_bpBufferObj.SetRingSize(m_dwFreeBufferRingSize);
    m_bpBufferObj.SetReserve(m_dwFreeBufferReserve);
    m_bpBufferObj.Setup();
  }
  // The last step of every stop, after the socket was closed and OnClose fired: clears the run's
  // state and ends with SS_STOPPED. A derived reset does its own clearing first and then calls this.
  virtual void Reset() {
    {
      CCriSecLock lock(m_sqSend.Lock());
      m_worker.ResetCommands();
      // A stop from inside an event of the worker keeps the blocks' memory until the worker has
      // left, so the bytes the event was handed stay valid until it returns.
      m_sqSend.Reset(IsOwnThread());
      m_strHost.Empty();
      m_usPort = 0;
    }
    SetStopped();
  }
  // On the worker: first thing after it started (before the receive buffer is allocated), and
  // after its loop (before a stop that the worker makes itself).
  virtual void OnStartHook(DWORD) {}
  virtual void OnStopHook(DWORD) {}

  // --- the steps in which the client and the cast differ -----------------------------------------------

  // Makes m_soClient and m_evSocket, keeps the host and port, and gives the local address to bind
  // (unspecified when none was given). FALSE with the Winsock error.
  virtual BOOL CreateClientSocket(LPCSTR lpszRemoteAddress, USHORT usPort, LPCSTR lpszBindAddress,
                                  TSocketAddress& addrBind) = 0;
  virtual BOOL BindClientSocket(const TSocketAddress& addrBind, USHORT usLocalPort) = 0;
  // Connects or sets casting up; a synchronous connect also fires OnConnect. FALSE with the
  // Winsock error.
  virtual BOOL ConnectToServer(BOOL bAsyncConnect) = 0;
  // The worker's extra wait handles (at most two), asked once per start before the worker starts.
  virtual DWORD CollectWaitHandles(HANDLE phHandles[]) {
    (void)phHandles;
    return 0;
  }
  // Extra wait handle dwIndex was signalled. FALSE ends the run (the close request recorded).
  virtual BOOL OnWaitHandle(DWORD) { return TRUE; }
  // FD_CONNECT before the socket was connected. FALSE ends the run.
  virtual BOOL HandleConnectEvent(const WSANETWORKEVENTS&) { return TRUE; }
  // Reads one datagram into the buffer: its length, or SOCKET_ERROR with the Winsock error.
  virtual int ReceiveDatagram(BYTE* pBuffer, int iSize) = 0;
  // One datagram read: FALSE ends the run (the close request recorded).
  virtual BOOL OnDatagram(const BYTE* pData, int iLength) = 0;
  // Writes one datagram: the count written, or SOCKET_ERROR with the Winsock error.
  virtual int TransmitDatagram(const BYTE* pData, int iLength) = 0;
  // The stop, while connected and when the close request says so: tell the peer.
  virtual void NotifyPeerOfClose() {}
  // The worker's own timers, armed before the receive buffer is allocated and disarmed after the
  // loop.
  virtual void StartWorkerTimers() {}
  virtual void StopWorkerTimers() {}

  // --- services ------------------------------------------------------------------------------------------

  // Marks the socket connected (TRUE: only while still starting, which becomes SS_STARTED; FALSE
  // when a stop came first) or not.
  BOOL SetConnected(BOOL bConnected) {
    if (bConnected && !this->MarkStarted()) return FALSE;
    AtomicStore(&m_bConnected, bConnected);
    return TRUE;
  }
  // The calling thread is the worker and the run it serves still goes on (a listener may have
  // stopped it inside the event that just returned).
  BOOL IsWorkerRunning() { return HasStarted() && m_worker.IsCurrent(); }
  BOOL IsReceivingPaused() const { return m_worker.IsReceivePaused(); }
  void RecordClose(BOOL bFire, EnSocketOp enOperation, int iErrorCode, BOOL bNotify) {
    m_crClose.Reset(bFire, enOperation, iErrorCode, bNotify);
  }
  // Fires OnReceive: FALSE ends the run (HR_ERROR, recorded as a receive failure, or a stop from
  // inside the event).
  BOOL DeliverDatagram(const BYTE* pData, int iLength) {
    ::SetLastError(ERROR_SUCCESS);
    EnHandleResult result = FireReceive(pData, iLength);
    int iError = LastErrorOrDefault(static_cast<int>(ERROR_CANCELLED));
    if (!IsWorkerRunning()) return FALSE;
    if (result != HR_ERROR) return TRUE;
    TRACE("<C-CNNID: %Iu> OnReceive() event return 'HR_ERROR', connection will be closed !\n",
          static_cast<size_t>(GetConnectionID()));
    RecordClose(TRUE, SOP_RECEIVE, iError, TRUE);
    return FALSE;
  }
  // The socket of a run: m_soClient of the family with the options of every UDP component (an
  // unknown reuse policy is the one way valid settings can fail here, and the start fails), its
  // event object m_evSocket, and the host and port recorded. FALSE with the Winsock error.
  BOOL OpenDatagramSocket(ADDRESS_FAMILY usFamily, LPCSTR lpszHost, USHORT usPort) {
    m_soClient = WSASocket(usFamily, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (m_soClient == INVALID_SOCKET) return FALSE;
    int rs = PrepareDatagramSocket(m_soClient, m_enReusePolicy, FALSE);
    if (rs != NO_ERROR) {
      ::WSASetLastError(rs);
      return FALSE;
    }
    m_evSocket = ::WSACreateEvent();
    if (m_evSocket == nullptr) return FALSE;
    m_strHost = lpszHost;
    m_usPort = usPort;
    return TRUE;
  }
  // Selects the events of a connected socket.
  BOOL SelectConnectedEvents() { return ::WSAEventSelect(m_soClient, m_evSocket, kConnectedEvents) != SOCKET_ERROR; }

  void StopComponent() override {
    m_worker.End();
    if (IsConnected() && m_crClose.m_bNotify) NotifyPeerOfClose();
    SetConnected(FALSE);
    if (m_crClose.m_bFire) FireClose(m_crClose.m_enOperation, m_crClose.m_iErrorCode);
    CloseEventSocket(m_soClient, m_evSocket);
    Reset();
  }

  static BOOL Fail(DWORD dwError) {
    ::SetLastError(dwError);
    return FALSE;
  }

  static constexpr long kConnectedEvents = FD_READ | FD_WRITE | FD_CLOSE;
  static constexpr DWORD kMaxDatagramSize = 65536;

  // --- fields ----------------------------------------------------------------------------------------------

  const int m_iMinDatagram;
  // Written by the thread that serves the run at the time (Start before the worker exists, then
  // the worker), read by the stop after the worker has ended, or on the worker itself.
  TCloseRequest m_crClose;
  SOCKET m_soClient = INVALID_SOCKET;  // opened by Start, closed by the stop
  WSAEVENT m_evSocket = nullptr;       // opened by Start, closed by the stop
  volatile CONNID m_dwConnID = 0;      // drawn anew at each start

  EnReusePolicy m_enReusePolicy = RAP_DEFAULT;
  DWORD m_dwMaxDatagramSize = 1432;
  DWORD m_dwFreeBufferRingSize = 60;
  DWORD m_dwFreeBufferReserve = 60;

  volatile BOOL m_bConnected = FALSE;  // atomic
  PVOID volatile m_pExtra = nullptr;   // atomic
  CStringA m_strHost;                  // recorded by Start, emptied by Reset
  USHORT m_usPort = 0;

  // Blocks of the queued datagrams, one datagram each.
  CItemPool m_bpBufferObj;

 private:
  BOOL AreSettingsValid() const {
    auto s32 = [](DWORD v) { return static_cast<int32_t>(v); };
    return m_dwMaxDatagramSize >= 1 && m_dwMaxDatagramSize <= kMaxDatagramSize && s32(m_dwFreeBufferRingSize) >= 0 &&
           s32(m_dwFreeBufferReserve) >= 0;
  }

  BOOL QueueDatagram(const WSABUF pBuffers[], int iCount, int iTotal) {
    if (!IsConnected()) return Fail(ERROR_INVALID_STATE);
    BOOL bFirst;
    {
      CCriSecLock lock(m_sqSend.Lock());
      if (!IsConnected()) return Fail(ERROR_INVALID_STATE);
      bFirst = m_sqSend.AppendDatagramLocked(pBuffers, iCount, iTotal);
    }
    if (bFirst) m_worker.SignalSend();
    return TRUE;
  }

  // --- worker (CClientWorker::IHandler) ---------------------------------------------------------------

  BOOL OnNetworkEvents() override {
    WSANETWORKEVENTS events;
    std::memset(&events, 0, sizeof(events));
    if (::WSAEnumNetworkEvents(m_soClient, m_evSocket, &events) == SOCKET_ERROR) return ProcessEventError(events);
    BOOL bGoOn = TRUE;
    if (!IsConnected() && (events.lNetworkEvents & FD_CONNECT)) bGoOn = HandleConnectEvent(events) && IsWorkerRunning();
    if (bGoOn && (events.lNetworkEvents & FD_READ)) {
      int iCode = events.iErrorCode[FD_READ_BIT];
      if (iCode != 0) {
        RecordClose(TRUE, SOP_RECEIVE, iCode, TRUE);
        bGoOn = FALSE;
      } else {
        bGoOn = ReadData() && IsWorkerRunning();
      }
    }
    if (bGoOn && (events.lNetworkEvents & FD_WRITE)) {
      int iCode = events.iErrorCode[FD_WRITE_BIT];
      if (iCode != 0) {
        RecordClose(TRUE, SOP_SEND, iCode, TRUE);
        bGoOn = FALSE;
      } else {
        bGoOn = SendData() && IsWorkerRunning();
      }
    }
    if (bGoOn && (events.lNetworkEvents & FD_CLOSE)) {
      RecordClose(TRUE, SOP_CLOSE, events.iErrorCode[FD_CLOSE_BIT], TRUE);
      bGoOn = FALSE;
    }
    return bGoOn;
  }

  BOOL ProcessEventError(const WSANETWORKEVENTS& events) {
    int iCode = ::WSAGetLastError();
    ::WSAResetEvent(m_evSocket);
    RecordClose(TRUE, CClientWorker::OperationOfEvents(events.lNetworkEvents), iCode, TRUE);
    return FALSE;
  }

  BOOL OnSendCommand() override { return SendData(); }
  BOOL OnResumeCommand() override { return IsWorkerRunning() && ReadData(); }
  BOOL OnExtraSignal(DWORD dwIndex) override { return OnWaitHandle(dwIndex); }
  void OnWaitFailed(int iErrorCode) override {
    if (IsWorkerRunning()) RecordClose(TRUE, SOP_UNKNOWN, iErrorCode, TRUE);
  }

  void OnWorkerStart(DWORD dwThreadID) override {
    OnStartHook(dwThreadID);
    StartWorkerTimers();
    m_rcBuffer.Allocate(m_dwMaxDatagramSize);
  }

  void OnWorkerEnd(DWORD dwThreadID, BOOL bStopCommand) override {
    OnStopHook(dwThreadID);
    // A handler ended the loop after recording the close request: the worker stops the client.
    if (!bStopCommand && IsWorkerRunning()) Stop();
    StopWorkerTimers();
    m_rcBuffer.Free();
    m_sqSend.FinishDeferredPurge();
  }

  // Reads until nothing is waiting, receiving is paused or the run ends. What arrives while paused
  // stays in the socket until receiving resumes.
  BOOL ReadData() {
    while (!IsReceivingPaused()) {
      if (!IsWorkerRunning()) return FALSE;
      int rc = ReceiveDatagram(m_rcBuffer.Ptr(), static_cast<int>(m_dwMaxDatagramSize));
      if (rc != SOCKET_ERROR) {
        if (!OnDatagram(m_rcBuffer.Ptr(), rc)) return FALSE;
        continue;
      }
      int iCode = ::WSAGetLastError();
      if (iCode == WSAEWOULDBLOCK) return TRUE;
      if (iCode == WSAENETRESET || iCode == WSAECONNRESET) continue;
      RecordClose(TRUE, SOP_RECEIVE, iCode, TRUE);
      return FALSE;
    }
    return TRUE;
  }

  // Writes the queue in order until it is empty, the socket would block (the rest waits for the
  // next FD_WRITE) or the run ends.
  BOOL SendData() {
    for (;;) {
      if (!IsWorkerRunning()) return FALSE;
      TBufferItem* pItem = m_sqSend.TakeFront();
      if (pItem == nullptr) return TRUE;
      int rc = TransmitDatagram(pItem->ReadPtr(), pItem->DataLength());
      if (rc == SOCKET_ERROR) {
        int iCode = ::WSAGetLastError();
        if (iCode == WSAEWOULDBLOCK) {
          m_sqSend.PutBackFront(pItem);
          return TRUE;
        }
        m_sqSend.Recycle(pItem);
        RecordClose(TRUE, SOP_SEND, iCode, TRUE);
        return FALSE;
      }
      m_sqSend.MarkDatagramSent(pItem->DataLength());
      ::SetLastError(ERROR_SUCCESS);
      // The result is only traced: the connection stays.
      if (FireSend(pItem->ReadPtr(), rc) == HR_ERROR)
        TRACE("<C-CNNID: %Iu> OnSend() event should not return 'HR_ERROR' !!\n",
              static_cast<size_t>(GetConnectionID()));
      m_sqSend.Recycle(pItem);
    }
  }

  // The worker's receive buffer: allocated when a worker starts and freed when it ends, so a stop
  // from inside a receive event leaves the event's bytes in place.
  CBufferPtr m_rcBuffer;
  CClientSendQueue m_sqSend;  // over m_bpBufferObj
  CClientWorker m_worker;
};

}  // namespace tw
