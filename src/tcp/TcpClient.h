// The TCP client: one outgoing connection served by one worker thread of its own (CClientWorker),
// which waits on the socket's network events and on three command events (send, stop, resume) and
// does all socket I/O with non-blocking recv and send. Application sends only queue copies for the
// worker. The life cycle (settings, states, Stop, Wait) is the component core's.
#pragma once

#include "Tarnwell.h"
#include "common/BufferPool.h"
#include "common/BufferPtr.h"
#include "common/CriticalSection.h"
#include "common/Event.h"
#include "frame/ClientHooks.h"
#include "frame/ClientSendQueue.h"
#include "frame/ClientWorker.h"
#include "frame/Component.h"
#include "frame/SocketHelper.h"
#include "frame/SocketObject.h"
#include "platform/Platform.h"
#include "tcp/TcpSocketSettings.h"

namespace tw {

class CTcpClient : public CClientHooksT<ITcpClient, CTcpSocketSettingsT<CComponentT<ITcpClient>>>,
                   private CClientWorker::IHandler {
 public:
  explicit CTcpClient(ITcpClientListener* pListener, LPCSTR lpszClassName = "CTcpClient");
  ~CTcpClient() override;

  // --- IClient -------------------------------------------------------------------------------------

  BOOL Start(LPCSTR lpszRemoteAddress, USHORT usPort, BOOL bAsyncConnect = TRUE, LPCSTR lpszBindAddress = nullptr,
             USHORT usLocalPort = 0) override;
  BOOL Send(const BYTE* pBuffer, int iLength, int iOffset = 0) override;
  BOOL SendPackets(const WSABUF pBuffers[], int iCount) override { return SendToServer(pBuffers, iCount); }
  BOOL PauseReceive(BOOL bPause = TRUE) override;
  // Also waits for a worker that stopped the client from inside one of its events to leave.
  BOOL Wait(DWORD dwMilliseconds = INFINITE) override;

  void SetExtra(PVOID pExtra) override { m_pExtra = pExtra; }
  PVOID GetExtra() override { return m_pExtra; }
  BOOL IsEncrypted() override { return FALSE; }
  CONNID GetConnectionID() override { return AtomicLoad(&m_dwConnectionID); }
  BOOL GetLocalAddress(CHAR lpszAddress[], int& iAddressLen, USHORT& usPort) override;
  BOOL GetRemoteHost(CHAR lpszHost[], int& iHostLen, USHORT& usPort) override;
  BOOL GetPendingDataLength(int& iPending) override {
    iPending = m_sqSend.Pending();
    return HasStarted();
  }
  BOOL IsPauseReceive(BOOL& bPaused) override {
    bPaused = IsReceivingPaused();
    return HasStarted();
  }
  BOOL IsConnected() override { return AtomicLoad(&m_bConnected); }

  void SetFreeBufferRingSize(DWORD dwSize) override { SetIfStopped(m_dwFreeBufferRingSize, dwSize); }
  void SetFreeBufferReserve(DWORD dwReserve) override { SetIfStopped(m_dwFreeBufferReserve, dwReserve); }
  DWORD GetFreeBufferRingSize() override { return m_dwFreeBufferRingSize; }
  DWORD GetFreeBufferReserve() override { return m_dwFreeBufferReserve; }

  // --- ITcpClient ----------------------------------------------------------------------------------

  BOOL SendSmallFile(LPCSTR lpszFileName, const WSABUF* pHead = nullptr, const WSABUF* pTail = nullptr) override;

  // A plain client has no TLS: these do nothing and report nothing.
  BOOL InitSSLContext(int, LPCSTR, LPCSTR, LPCSTR, LPCSTR) override { return FALSE; }
  BOOL InitSSLContextFromMemory(int, LPCSTR, LPCSTR, LPCSTR, LPCSTR) override { return FALSE; }
  void ReleaseSSLContext() override {}
  BOOL BeginHandshake() override { return FALSE; }

  void SetAutoHandshake(BOOL) override {}
  BOOL IsAutoHandshake() override { return FALSE; }
  void SetCipherList(LPCSTR) override {}
  LPCSTR GetCipherList() override { return nullptr; }
  BOOL GetSessionInfo(int, PVOID*) override { return FALSE; }

 protected:
  // --- hooks (the Fire and Notify layers are CClientHooksT's) -----------------------------------------

  virtual BOOL StartSessionHandshake() { return FALSE; }
  virtual BOOL CheckParams();
  virtual void PrepareStart();
  // The last step of every stop: clears the run's state and ends with SS_STOPPED. A derived
  // reset does its own clearing first and then calls this one.
  virtual void Reset();
  virtual BOOL BeforeResumeReceive() { return TRUE; }
  virtual void OnWorkerThreadStart(DWORD) {}
  virtual void OnWorkerThreadEnd(DWORD) {}

  // --- services of the derived clients ---------------------------------------------------------

  // The raw send beneath any framing or encryption of a derived class: queues a copy of the
  // buffers for the worker under the send lock. A layer that transforms outgoing bytes (the TLS
  // client) holds SendLock() across its transform and this call, so concurrent sends reach the
  // queue in the order in which they were transformed.
  BOOL SendToServer(const WSABUF pBuffers[], int iCount);
  // The lock of the send queue (recursive). Lock order: the session lock of a TLS layer, then this.
  CCriticalSectionObj& SendLock() { return m_sqSend.Lock(); }
  // The recorded host text and port; TRUE when the host is not empty.
  BOOL GetRemoteHost(LPCSTR* lpszHost, USHORT* pusPort = nullptr);
  BOOL IsReceivingPaused() const { return m_worker.IsReceivePaused(); }
  // Marks the connection made (TRUE: only while still starting, which becomes SS_STARTED; FALSE
  // when a stop came first) or gone (FALSE).
  BOOL SetConnected(BOOL bConnected);

  void StopComponent() override;

  // Writes what is queued now; only on the worker thread, from inside one of its events (a TLS
  // client sends the alert of a failed session this way before the connection ends). FALSE when
  // the connection ended meanwhile.
  BOOL FlushSendQueue();

 private:
  // --- worker (CClientWorker::IHandler) ----------------------------------------------------------
  BOOL OnNetworkEvents() override { return DispatchNetworkEvents(); }
  BOOL OnSendCommand() override { return FlushSendQueue(); }
  BOOL OnResumeCommand() override;
  BOOL OnExtraSignal(DWORD) override { return TRUE; }
  void OnWaitFailed(int iErrorCode) override { m_crClose.Reset(TRUE, SOP_UNKNOWN, iErrorCode, TRUE); }
  void OnWorkerStart(DWORD dwThreadID) override;
  void OnWorkerEnd(DWORD dwThreadID, BOOL bStopCommand) override;

  // The calling thread is the worker and the client still runs (a listener may have stopped it
  // inside the event that just returned).
  BOOL IsWorkerRunning() { return HasStarted() && m_worker.IsCurrent(); }

  BOOL OpenClientSocket(LPCSTR lpszRemoteAddress, TSocketAddress& addrRemote, USHORT usPort, LPCSTR lpszBindAddress,
                        TSocketAddress& addrBind);
  BOOL BindLocalAddress(const TSocketAddress& addrBind, const TSocketAddress& addrRemote, USHORT usLocalPort);
  BOOL ConnectRemote(const TSocketAddress& addrRemote, BOOL bAsyncConnect);

  BOOL DispatchNetworkEvents();
  BOOL ProcessEventError(const WSANETWORKEVENTS& events);
  BOOL ProcessConnectEvent(const WSANETWORKEVENTS& events);
  BOOL ProcessReadEvent(const WSANETWORKEVENTS& events);
  BOOL ProcessWriteEvent(const WSANETWORKEVENTS& events);
  BOOL ProcessCloseEvent(const WSANETWORKEVENTS& events);
  BOOL ReceiveAvailable();
  BOOL TransmitItem(TBufferItem* pItem, BOOL& bBlocked, BOOL& bGone);

  // What the next stop reports through OnClose: written by the thread that runs the connection at
  // the time (Start before the worker exists, then the worker), read by the stop after the
  // worker has ended or on the worker itself.
  TCloseRequest m_crClose;
  SOCKET m_soConnection;  // opened by Start, closed by the stop
  WSAEVENT m_evSocket;    // opened by Start, closed by the stop
  volatile CONNID m_dwConnectionID;

  DWORD m_dwFreeBufferRingSize;
  DWORD m_dwFreeBufferReserve;

  volatile BOOL m_bConnected;  // atomic
  PVOID m_pExtra;

  // The worker's receive buffer: allocated when a worker starts and freed when it ends, so a stop
  // from inside a receive event leaves the event's bytes in place.
  CBufferPtr m_rcBuffer;

 protected:
  // The host name recorded at Start (the TLS client's server name, the HTTP clients' host).
  CStringA m_strHost;

 private:
  USHORT m_usPort;

 protected:
  // Pool of the send-queue items (and of the item lists of derived clients).
  CItemPool m_bpBufferObj;

 private:
  CClientSendQueue m_sqSend;  // over m_bpBufferObj
  CClientWorker m_worker;

  static CWinsockInitializer sm_wsSocket;
};

}  // namespace tw
