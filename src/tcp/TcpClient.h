// The TCP client: one outgoing connection served by one worker thread of its own, which waits on
// the socket's network events and on three command events (send, stop, resume) and does all socket
// I/O with non-blocking recv and send. Application sends only queue copies for the worker.
#pragma once

#include "Tarnwell.h"
#include "common/BufferPool.h"
#include "common/BufferPtr.h"
#include "common/CriticalSection.h"
#include "common/Event.h"
#include "frame/SocketHelper.h"
#include "frame/SocketObject.h"
#include "platform/Platform.h"

namespace tw {

class CTcpClient : public ITcpClient {
 public:
  explicit CTcpClient(ITcpClientListener* pListener);
  ~CTcpClient() override;

  // --- IClient -------------------------------------------------------------------------------------

  BOOL Start(LPCSTR lpszRemoteAddress, USHORT usPort, BOOL bAsyncConnect = TRUE, LPCSTR lpszBindAddress = nullptr,
             USHORT usLocalPort = 0) override;
  BOOL Stop() override;
  BOOL Send(const BYTE* pBuffer, int iLength, int iOffset = 0) override;
  BOOL SendPackets(const WSABUF pBuffers[], int iCount) override { return SendToServer(pBuffers, iCount); }
  BOOL PauseReceive(BOOL bPause = TRUE) override;
  BOOL Wait(DWORD dwMilliseconds = INFINITE) override;

  void SetExtra(PVOID pExtra) override { m_pExtra = pExtra; }
  PVOID GetExtra() override { return m_pExtra; }
  BOOL IsEncrypted() override { return FALSE; }
  BOOL HasStarted() override {
    EnServiceState enState = GetState();
    return enState == SS_STARTING || enState == SS_STARTED;
  }
  EnServiceState GetState() override { return AtomicLoad(&m_enState); }
  EnSocketError GetLastError() override { return AtomicLoad(&m_enLastError); }
  LPCSTR GetLastErrorDesc() override { return GetSocketErrorDesc(GetLastError()); }
  CONNID GetConnectionID() override { return AtomicLoad(&m_dwConnectionID); }
  BOOL GetLocalAddress(CHAR lpszAddress[], int& iAddressLen, USHORT& usPort) override;
  BOOL GetRemoteHost(CHAR lpszHost[], int& iHostLen, USHORT& usPort) override;
  BOOL GetPendingDataLength(int& iPending) override {
    iPending = AtomicLoad(&m_iPending);
    return HasStarted();
  }
  BOOL IsPauseReceive(BOOL& bPaused) override {
    bPaused = IsReceivingPaused();
    return HasStarted();
  }
  BOOL IsConnected() override { return AtomicLoad(&m_bConnected); }

  void SetReusePolicy(EnReusePolicy enReusePolicy) override { SetIfStopped(m_enReusePolicy, enReusePolicy); }
  void SetFreeBufferRingSize(DWORD dwSize) override { SetIfStopped(m_dwFreeBufferRingSize, dwSize); }
  void SetFreeBufferReserve(DWORD dwReserve) override { SetIfStopped(m_dwFreeBufferReserve, dwReserve); }
  EnReusePolicy GetReusePolicy() override { return m_enReusePolicy; }
  DWORD GetFreeBufferRingSize() override { return m_dwFreeBufferRingSize; }
  DWORD GetFreeBufferReserve() override { return m_dwFreeBufferReserve; }

  // --- ITcpClient ----------------------------------------------------------------------------------

  BOOL SendSmallFile(LPCSTR lpszFileName, const WSABUF* pHead = nullptr, const WSABUF* pTail = nullptr) override;

  // A plain client has no TLS: these do nothing and report nothing.
  BOOL InitSSLContext(int, LPCSTR, LPCSTR, LPCSTR, LPCSTR) override { return FALSE; }
  BOOL InitSSLContextFromMemory(int, LPCSTR, LPCSTR, LPCSTR, LPCSTR) override { return FALSE; }
  void ReleaseSSLContext() override {}
  BOOL BeginHandshake() override { return FALSE; }

  void SetSocketBufferSize(DWORD dwSize) override { SetIfStopped(m_dwSocketBufferSize, dwSize); }
  void SetKeepAliveTime(DWORD dwTime) override { SetIfStopped(m_dwKeepAliveTime, dwTime); }
  void SetKeepAliveInterval(DWORD dwInterval) override { SetIfStopped(m_dwKeepAliveInterval, dwInterval); }
  void SetNoDelay(BOOL bNoDelay) override { SetIfStopped(m_bNoDelay, bNoDelay); }
  DWORD GetSocketBufferSize() override { return m_dwSocketBufferSize; }
  DWORD GetKeepAliveTime() override { return m_dwKeepAliveTime; }
  DWORD GetKeepAliveInterval() override { return m_dwKeepAliveInterval; }
  BOOL IsNoDelay() override { return m_bNoDelay; }

  void SetAutoHandshake(BOOL) override {}
  BOOL IsAutoHandshake() override { return FALSE; }
  void SetCipherList(LPCSTR) override {}
  LPCSTR GetCipherList() override { return nullptr; }
  BOOL GetSessionInfo(int, PVOID*) override { return FALSE; }

 protected:
  // --- hooks: the engine calls the Fire layer, which calls the Notify layer, which calls the listener

  virtual BOOL StartSessionHandshake() { return FALSE; }
  virtual EnHandleResult FirePrepareConnect(SOCKET socket) { return NotifyPrepareConnect(this, socket); }
  // OnConnect, then OnHandshake unless OnConnect rejected or stopped the connection.
  virtual EnHandleResult FireConnect() {
    EnHandleResult enResult = NotifyConnect(this);
    // No handshake event for a connection that the listener ended inside OnConnect.
    if (enResult != HR_ERROR && IsConnected()) enResult = FireHandshake();
    return enResult;
  }
  virtual EnHandleResult FireHandshake() { return NotifyHandshake(this); }
  virtual EnHandleResult FireSend(const BYTE* pData, int iLength) { return NotifySend(this, pData, iLength); }
  virtual EnHandleResult FireReceive(int iLength) { return NotifyReceive(this, iLength); }
  virtual EnHandleResult FireReceive(const BYTE* pData, int iLength) { return NotifyReceive(this, pData, iLength); }
  virtual EnHandleResult FireClose(EnSocketOp enOperation, int iErrorCode) {
    return NotifyClose(this, enOperation, iErrorCode);
  }

  virtual EnHandleResult NotifyPrepareConnect(ITcpClient* pSender, SOCKET socket) {
    return m_pListener->OnPrepareConnect(pSender, pSender->GetConnectionID(), socket);
  }
  virtual EnHandleResult NotifyConnect(ITcpClient* pSender) {
    return m_pListener->OnConnect(pSender, pSender->GetConnectionID());
  }
  virtual EnHandleResult NotifyHandshake(ITcpClient* pSender) {
    return m_pListener->OnHandshake(pSender, pSender->GetConnectionID());
  }
  virtual EnHandleResult NotifySend(ITcpClient* pSender, const BYTE* pData, int iLength) {
    return m_pListener->OnSend(pSender, pSender->GetConnectionID(), pData, iLength);
  }
  virtual EnHandleResult NotifyReceive(ITcpClient* pSender, int iLength) {
    return m_pListener->OnReceive(pSender, pSender->GetConnectionID(), iLength);
  }
  virtual EnHandleResult NotifyReceive(ITcpClient* pSender, const BYTE* pData, int iLength) {
    return m_pListener->OnReceive(pSender, pSender->GetConnectionID(), pData, iLength);
  }
  virtual EnHandleResult NotifyClose(ITcpClient* pSender, EnSocketOp enOperation, int iErrorCode) {
    return m_pListener->OnClose(pSender, pSender->GetConnectionID(), enOperation, iErrorCode);
  }

  virtual BOOL CheckParams();
  virtual void PrepareStart();
  virtual void Reset();
  virtual BOOL BeforeResumeReceive() { return TRUE; }
  virtual void OnWorkerThreadStart(DWORD) {}
  virtual void OnWorkerThreadEnd(DWORD) {}

  // --- services of the derived clients ---------------------------------------------------------

  // Queues a copy of the buffers for the worker; no derived send layer is involved.
  BOOL SendToServer(const WSABUF pBuffers[], int iCount);
  // The raw send beneath any framing or encryption of a derived class.
  BOOL ForwardSendToServer(const WSABUF pBuffers[], int iCount) { return SendToServer(pBuffers, iCount); }
  // The recorded host text and port; TRUE when the host is not empty.
  BOOL GetRemoteHost(LPCSTR* lpszHost, USHORT* pusPort = nullptr);
  BOOL IsReceivingPaused() const { return AtomicLoad(&m_bPaused); }
  void SetConnected(BOOL bConnected);
  void ReportError(EnSocketError enCode, LPCSTR lpszFunction, int iErrorCode);

  template <class T>
  void SetIfStopped(T& field, T value) {
    ATLASSERT(GetState() == SS_STOPPED);
    if (GetState() == SS_STOPPED) field = value;
  }

 private:
  BOOL CheckStarting();
  BOOL CheckStoping();
  void SetState(EnServiceState enState) { AtomicStore(&m_enState, enState); }

  BOOL OpenClientSocket(LPCSTR lpszRemoteAddress, TSocketAddress& addrRemote, USHORT usPort, LPCSTR lpszBindAddress,
                        TSocketAddress& addrBind);
  BOOL BindLocalAddress(const TSocketAddress& addrBind, const TSocketAddress& addrRemote, USHORT usLocalPort);
  BOOL ConnectRemote(const TSocketAddress& addrRemote, BOOL bAsyncConnect);
  BOOL LaunchWorkerThread();
  void EndWorkerThread(DWORD dwCurrentThreadID);
  BOOL JoinRetiredWorker(DWORD dwMilliseconds);
  BOOL IsWorkerRunning();

  static unsigned __stdcall ClientWorkerLoop(PVOID pv);
  void RunWorker();
  BOOL DispatchNetworkEvents();
  BOOL ProcessEventError(const WSANETWORKEVENTS& events);
  BOOL ProcessConnectEvent(const WSANETWORKEVENTS& events);
  BOOL ProcessReadEvent(const WSANETWORKEVENTS& events);
  BOOL ProcessWriteEvent(const WSANETWORKEVENTS& events);
  BOOL ProcessCloseEvent(const WSANETWORKEVENTS& events);
  BOOL ReceiveAvailable();
  BOOL FlushSendQueue();
  TBufferItem* TakeQueuedItem();
  BOOL TransmitItem(TBufferItem* pItem, BOOL& bBlocked, BOOL& bGone);
  void QueueClientSend(const WSABUF pBuffers[], int iCount);

  CEventObj m_evWait;
  ITcpClientListener* m_pListener;
  TCloseRequest m_crClose;
  SOCKET m_soConnection;
  WSAEVENT m_evSocket;
  volatile CONNID m_dwConnectionID;

  EnReusePolicy m_enReusePolicy;
  DWORD m_dwSocketBufferSize;
  DWORD m_dwFreeBufferRingSize;
  DWORD m_dwFreeBufferReserve;
  DWORD m_dwKeepAliveTime;
  DWORD m_dwKeepAliveInterval;
  BOOL m_bNoDelay;

  HANDLE m_hWorker;
  volatile DWORD m_dwWorkerID;
  // A worker that stopped the client from inside one of its own events and is still winding down;
  // joined by the next Start, by Wait and by the destructor.
  HANDLE volatile m_hRetiredWorker;

  volatile EnSocketError m_enLastError;
  volatile BOOL m_bConnected;
  volatile EnServiceState m_enState;
  PVOID m_pExtra;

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
  CSpinLock m_lkState;
  CCriticalSectionObj m_csSend;
  TItemList m_lsSend;
  CEventObj m_evSend;
  CEventObj m_evStop;
  CEventObj m_evResume;
  volatile int m_iPending;
  volatile BOOL m_bPaused;

  static CWinsockInitializer sm_wsSocket;
};

}  // namespace tw
