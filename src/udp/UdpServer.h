// The UDP server: one bound datagram socket on the UDP completion-port engine, and per-peer
// "connections" that exist only on the server side. A peer address becomes a connection with its
// own CONNID at its first datagram (data or empty); it stays until the peer sends the close
// marker, heartbeat detection finds it silent, the application disconnects it, an error or an
// HR_ERROR result closes it, or the server stops. Every send is one datagram to one connection's
// peer, queued or posted by the send policy.
//
// Wire format (both directions, every UDP transport that keeps connections):
// - the close marker: exactly the 16 bytes be b6 1f eb da 52 46 ba 92 33 59 db bf e6 c8 e4; the
//   sender ends the connection. A datagram of any other length, one that merely begins with these
//   bytes included, is data.
// - the detect datagram: an empty datagram, a heartbeat probe, which the server answers with an
//   empty datagram of its own. The server never probes by itself; it counts the silence of each
//   peer and drops one that stays silent for its detect attempts times the detect interval.
//
// Peers are identified by their source address alone: the wire format carries no connection id
// and no handshake. Anyone who can send datagrams with a peer's source address can therefore close
// that peer's connection with the close marker, and datagrams from many forged addresses can fill
// the connection table (up to the maximum connection count; a peer beyond it gets the marker). Where
// that matters, use the reliable-UDP server (TW_Create_UdpArqServer), whose handshake pairs
// conversation ids, with a bounded connection count and handshake time-out.
//
// Locks of a connection (TUdpSocketObj): m_rwLock is held shared around OnReceive (so one
// connection's OnReceive may run on several workers at once) and exclusively around OnAccept,
// OnHandshake, OnClose and the invalidation; m_csSend serialises the send path, the invalidation
// and, under OSSP_CLOSE, OnSend. Order: m_csAccept, then m_rwLock, then m_lkAddrConnID; m_rwLock
// before m_csSend. No listener event runs with m_csAccept held.
#pragma once

#include <unordered_map>
#include <vector>

#include "Tarnwell.h"
#include "common/BufferPool.h"
#include "common/CriticalSection.h"
#include "common/DeferredRelease.h"
#include "common/Event.h"
#include "common/PrivateHeap.h"
#include "common/RingCache.h"
#include "common/RingPool.h"
#include "common/SpinQueue.h"
#include "frame/SocketAddress.h"
#include "frame/SocketHelper.h"
#include "frame/SocketObject.h"
#include "udp/UdpEngine.h"

namespace tw {

namespace udp {

// Close notice of RecycleConnection.
enum EnCloseNotice : int {
  CN_SILENT = 0,  // no OnClose
  CN_NORMAL = 1,  // OnClose (SOP_CLOSE, 0)
  CN_CAUSE = 2,   // OnClose with the given operation and error
};

}  // namespace udp

class CUdpServer : public CUdpEngineT<IUdpServer> {
  using Engine = CUdpEngineT<IUdpServer>;

 public:
  explicit CUdpServer(IUdpServerListener* pListener);
  ~CUdpServer() override;

  // --- IServer -------------------------------------------------------------------------------------

  // An empty or null bind address is "0.0.0.0"; an IPv6 literal makes an IPv6 server.
  BOOL Start(LPCSTR lpszBindAddress, USHORT usPort) override;
  BOOL GetListenAddress(CHAR lpszAddress[], int& iAddressLen, USHORT& usPort) override;

  // --- IComplexSocket --------------------------------------------------------------------------------

  // One datagram of 1 to GetMaxDatagramSize() bytes.
  BOOL Send(CONNID dwConnID, const BYTE* pBuffer, int iLength, int iOffset = 0) override;
  // One datagram made of the buffers in order (ERROR_INCORRECT_SIZE when it would be empty or
  // larger than the maximum datagram size).
  BOOL SendPackets(CONNID dwConnID, const WSABUF pBuffers[], int iCount) override;
  // Not supported by the UDP server: ERROR_CALL_NOT_IMPLEMENTED.
  BOOL PauseReceive(CONNID dwConnID, BOOL bPause = TRUE) override;
  // Closes the connection (OnClose SOP_CLOSE, 0) and sends the peer the close marker.
  BOOL Disconnect(CONNID dwConnID, BOOL bForce = TRUE) override;
  BOOL DisconnectLongConnections(DWORD dwPeriod, BOOL bForce = TRUE) override;
  BOOL DisconnectSilenceConnections(DWORD dwPeriod, BOOL bForce = TRUE) override;

  BOOL SetConnectionExtra(CONNID dwConnID, PVOID pExtra) override;
  BOOL GetConnectionExtra(CONNID dwConnID, PVOID* ppExtra) override;
  BOOL IsEncrypted() override { return FALSE; }
  DWORD GetConnectionCount() override { return static_cast<DWORD>(m_tbActiveSockets.ValidCount()); }
  BOOL GetAllConnectionIDs(CONNID pIDs[], DWORD& dwCount) override;
  BOOL GetConnectPeriod(CONNID dwConnID, DWORD& dwPeriod) override;
  BOOL GetSilencePeriod(CONNID dwConnID, DWORD& dwPeriod) override;
  // The server socket's own address (all connections share it).
  BOOL GetLocalAddress(CONNID dwConnID, CHAR lpszAddress[], int& iAddressLen, USHORT& usPort) override;
  BOOL GetRemoteAddress(CONNID dwConnID, CHAR lpszAddress[], int& iAddressLen, USHORT& usPort) override;
  BOOL GetPendingDataLength(CONNID dwConnID, int& iPending) override;
  BOOL IsPauseReceive(CONNID dwConnID, BOOL& bPaused) override;
  BOOL IsConnected(CONNID dwConnID) override;

  // --- settings ------------------------------------------------------------------------------------

  void SetSendPolicy(EnSendPolicy v) override { SetIfStopped(m_enSendPolicy, v); }
  void SetOnSendSyncPolicy(EnOnSendSyncPolicy v) override { SetIfStopped(m_enOnSendSyncPolicy, v); }
  void SetMaxConnectionCount(DWORD v) override { SetIfStopped(m_dwMaxConnectionCount, v); }
  void SetSocketObjRecycleDelay(DWORD v) override { SetIfStopped(m_dwSocketObjRecycleDelay, v); }
  void SetFreeSocketRingSize(DWORD v) override { SetIfStopped(m_dwFreeSocketRingSize, v); }
  void SetFreeSocketReserve(DWORD v) override { SetIfStopped(m_dwFreeSocketReserve, v); }
  void SetTrackSilence(BOOL v) override { SetIfStopped(m_bTrackSilence, v); }
  void SetDetectAttempts(DWORD v) override { SetIfStopped(m_dwDetectAttempts, v); }
  void SetDetectInterval(DWORD v) override { SetIfStopped(m_dwDetectInterval, v); }

  EnSendPolicy GetSendPolicy() override { return m_enSendPolicy; }
  EnOnSendSyncPolicy GetOnSendSyncPolicy() override { return m_enOnSendSyncPolicy; }
  DWORD GetMaxConnectionCount() override { return m_dwMaxConnectionCount; }
  DWORD GetSocketObjRecycleDelay() override { return m_dwSocketObjRecycleDelay; }
  DWORD GetFreeSocketRingSize() override { return m_dwFreeSocketRingSize; }
  DWORD GetFreeSocketReserve() override { return m_dwFreeSocketReserve; }
  BOOL IsTrackSilence() override { return m_bTrackSilence; }
  DWORD GetDetectAttempts() override { return m_dwDetectAttempts; }
  DWORD GetDetectInterval() override { return m_dwDetectInterval; }

 protected:
  // --- hooks -----------------------------------------------------------------------------------------
  // The workers call the Fire layer; each Fire hook calls the Notify layer, which calls the
  // listener. A derived server (the reliable-UDP server) overrides the Fire hooks of accept,
  // receive and close to put its session between the datagrams and the events.
  //
  // FireAccept: on a worker, once per new connection, with the connection registered, the
  // thread's last error cleared and the connection's m_rwLock held exclusively. HR_ERROR rejects
  // the connection (no OnClose; the peer gets the close marker; the datagram that made it is
  // dropped); otherwise that datagram is then handled as every later one.
  // FireReceive (data form): on a worker for every datagram of a live connection that is neither
  // the close marker nor empty, with m_rwLock held shared and the last error cleared. HR_ERROR
  // closes the connection (OnClose SOP_RECEIVE with the last error or ERROR_CANCELLED; marker).
  // FireClose: once per connection, on the closing worker, with m_rwLock held exclusively, while
  // the id and the reserved pointers are still in place; the result is not used.

  virtual EnHandleResult FirePrepareListen(SOCKET soListen) { return NotifyPrepareListen(soListen); }
  virtual EnHandleResult FireAccept(TUdpSocketObj* pSocketObj) {
    EnHandleResult result = NotifyAccept(pSocketObj);
    if (result != HR_ERROR) result = FireHandshake(pSocketObj);
    return result;
  }
  virtual EnHandleResult FireHandshake(TUdpSocketObj* pSocketObj) { return NotifyHandshake(pSocketObj); }
  // The length form; the UDP server itself never calls it.
  virtual EnHandleResult FireReceive(TUdpSocketObj* pSocketObj, int iLength) {
    return NotifyReceive(pSocketObj, iLength);
  }
  virtual EnHandleResult FireReceive(TUdpSocketObj* pSocketObj, const BYTE* pData, int iLength) {
    return NotifyReceive(pSocketObj, pData, iLength);
  }
  virtual EnHandleResult FireSend(TUdpSocketObj* pSocketObj, const BYTE* pData, int iLength) {
    return NotifySend(pSocketObj, pData, iLength);
  }
  virtual EnHandleResult FireClose(TUdpSocketObj* pSocketObj, EnSocketOp enOperation, int iErrorCode) {
    return NotifyClose(pSocketObj, enOperation, iErrorCode);
  }
  virtual EnHandleResult FireShutdown() { return NotifyShutdown(); }

  virtual EnHandleResult NotifyPrepareListen(SOCKET soListen) { return m_pListener->OnPrepareListen(this, soListen); }
  // The peer's address record as the connection holds it.
  virtual EnHandleResult NotifyAccept(TUdpSocketObj* pSocketObj) {
    return m_pListener->OnAccept(this, pSocketObj->m_connID, reinterpret_cast<UINT_PTR>(&pSocketObj->m_remoteAddr));
  }
  virtual EnHandleResult NotifyHandshake(TUdpSocketObj* pSocketObj) {
    return m_pListener->OnHandshake(this, pSocketObj->m_connID);
  }
  virtual EnHandleResult NotifyReceive(TUdpSocketObj* pSocketObj, int iLength) {
    return m_pListener->OnReceive(this, pSocketObj->m_connID, iLength);
  }
  virtual EnHandleResult NotifyReceive(TUdpSocketObj* pSocketObj, const BYTE* pData, int iLength) {
    return m_pListener->OnReceive(this, pSocketObj->m_connID, pData, iLength);
  }
  virtual EnHandleResult NotifySend(TUdpSocketObj* pSocketObj, const BYTE* pData, int iLength) {
    return m_pListener->OnSend(this, pSocketObj->m_connID, pData, iLength);
  }
  virtual EnHandleResult NotifyClose(TUdpSocketObj* pSocketObj, EnSocketOp enOperation, int iErrorCode) {
    return m_pListener->OnClose(this, pSocketObj->m_connID, enOperation, iErrorCode);
  }
  virtual EnHandleResult NotifyShutdown() { return m_pListener->OnShutdown(this); }

  // The first step of Start, before any state change; FALSE (after ReportError) ends Start. A
  // derived check calls this one as well.
  virtual BOOL CheckParams();
  // After the state became SS_STARTING, before the socket exists: sizes the tables and pools.
  virtual void PrepareStart();
  // The last step of every stop (after the workers ended, OnShutdown fired and the port was
  // closed); a derived reset clears its own state first and then calls this one, which ends with
  // SS_STOPPED. OnWorkerThreadStart and OnWorkerThreadEnd (the engine's) run on each worker before
  // its first wait and after its loop; all workers start before any receive is posted, and while a
  // start is being undone HasStarted() is FALSE.
  virtual void Reset();

  // --- services for derived servers ------------------------------------------------------------

 public:
  using TSocketRef = CRingCacheRef<TUdpSocketObj>;
  // The object of an id that is in the table (live, or closing inside OnClose), held against the
  // stop while the reference lives (see CRingCacheRef); empty otherwise and once the stop has
  // closed the table.
  TSocketRef FindSocketObj(CONNID dwConnID);

 protected:
  // The application pointer and the two reserved pointers of an object that is present (not
  // necessarily valid); ERROR_OBJECT_NOT_FOUND for a null object or an unknown id.
  BOOL GetSocketObjExtra(TUdpSocketObj* pSocketObj, PVOID* ppExtra);
  BOOL SetSocketObjExtra(TUdpSocketObj* pSocketObj, PVOID pExtra);
  BOOL GetSocketObjReserved(TUdpSocketObj* pSocketObj, PVOID* ppReserved);
  BOOL SetSocketObjReserved(TUdpSocketObj* pSocketObj, PVOID pReserved);
  BOOL GetSocketObjReserved2(TUdpSocketObj* pSocketObj, PVOID* ppReserved2);
  BOOL SetSocketObjReserved2(TUdpSocketObj* pSocketObj, PVOID pReserved2);
  BOOL GetConnectionReserved(CONNID dwConnID, PVOID* ppReserved);
  BOOL SetConnectionReserved(CONNID dwConnID, PVOID pReserved);
  BOOL GetConnectionReserved2(CONNID dwConnID, PVOID* ppReserved2);
  BOOL SetConnectionReserved2(CONNID dwConnID, PVOID pReserved2);

  // One datagram of iLength bytes from pBuffer + iOffset to a live connection (copied at once).
  // FALSE with ERROR_OBJECT_NOT_FOUND, ERROR_INVALID_PARAMETER or the send policy's error.
  BOOL SendBuffer(TUdpSocketObj* pSocketObj, const BYTE* pBuffer, int iLength, int iOffset = 0);
  // Hands a filled buffer object (taken with TakeBufferObj) to the send policy: 0, or the Windows
  // error. The holder gives the object up once it was queued or posted; otherwise it goes back to
  // the pool with the holder.
  int SendToSocketObj(TUdpSocketObj* pSocketObj, TBlockHolderT<TUdpBufferObj>& bufferObj);

  void StopComponent() override;

  // --- engine hooks --------------------------------------------------------------------------------
  BOOL DispatchCommand(int iCode, ULONG_PTR ulKey) override;
  void DispatchCompletion(ULONG_PTR ulKey, TUdpBufferObj* pBufferObj, DWORD dwBytes, int iErrorCode) override;
  void TraceCompletionError(ULONG_PTR ulKey, TUdpBufferObj* pBufferObj, DWORD dwSysCode, int iErrorCode,
                            DWORD dwFlags) override;

  // --- settings ------------------------------------------------------------------------------------

  EnSendPolicy m_enSendPolicy = SENDP_BATCH;
  EnOnSendSyncPolicy m_enOnSendSyncPolicy = OSSP_NONE;
  DWORD m_dwMaxConnectionCount = 10000;
  DWORD m_dwSocketObjRecycleDelay = 30000;
  DWORD m_dwFreeSocketRingSize = 600;
  DWORD m_dwFreeSocketReserve = 600;
  DWORD m_dwDetectAttempts = 3;
  DWORD m_dwDetectInterval = 60000;
  BOOL m_bTrackSilence = TRUE;

 private:
  using TAddrConnIDMap = std::unordered_map<const TSocketAddress*, CONNID, TSocketAddressHash, TSocketAddressEqual>;

  // --- start and stop ------------------------------------------------------------------------------
  BOOL CreateListenSocket(LPCSTR lpszBindAddress, USHORT usPort);
  void SendCloseMarkers();
  void DisconnectAll();
  void WaitForConnectionsClosed();
  void ClearActiveTable();
  void PurgeFreeSocketObjs();

  // --- peers and receiving ---------------------------------------------------------------------------
  CONNID FindConnectionID(const TSocketAddress& addr);
  CONNID ConnectionOfCompletion(TUdpBufferObj* pBufferObj);
  void CompleteReceive(CONNID dwConnID, TUdpBufferObj* pBufferObj);
  void DrainReceive(TUdpBufferObj* pBufferObj);
  void ProcessReceive(CONNID dwConnID, TUdpBufferObj* pBufferObj);
  EnHandleResult FireReceiveLocked(TUdpSocketObj* pSocketObj, TUdpBufferObj* pBufferObj, DWORD& dwError);
  void ProcessDetect(CONNID dwConnID, TUdpBufferObj* pBufferObj);
  void SendDetectReply(TUdpSocketObj* pSocketObj);
  void CompleteWithError(CONNID dwConnID, TUdpBufferObj* pBufferObj, int iErrorCode);
  CONNID AcceptPeer(TUdpBufferObj* pBufferObj);
  TUdpSocketObj* ObtainSocketObj(CONNID dwConnID);
  void RegisterSocketObj(CONNID dwConnID, TUdpSocketObj* pSocketObj, const TSocketAddress& remoteAddr);
  static void __stdcall DetectTimerProc(PVOID pv, BOOLEAN bTimerOrWaitFired);

  // --- the one close path --------------------------------------------------------------------------
  void RecycleConnection(CONNID dwConnID, int iNotice, EnSocketOp enOperation, int iErrorCode, BOOL bNotify);
  void RecycleConnection(TUdpSocketObj* pSocketObj, int iNotice, EnSocketOp enOperation, int iErrorCode, BOOL bNotify);
  void FireCloseLocked(TUdpSocketObj* pSocketObj, EnSocketOp enOperation, int iErrorCode);
  void ReleaseDeferredSocketObjs(BOOL bForce);

  // --- sending ---------------------------------------------------------------------------------------
  int QueueSendData(TUdpSocketObj* pSocketObj, TUdpBufferObj* pBufferObj);
  int SendDirect(TUdpSocketObj* pSocketObj, TUdpBufferObj* pBufferObj);
  void HandleSendCommand(CONNID dwConnID);
  int PostQueuedSends(TUdpSocketObj* pSocketObj);
  int DrainSendQueue(TUdpSocketObj* pSocketObj);
  int DrainSendQueueSafe(TUdpSocketObj* pSocketObj);
  void CompleteSend(CONNID dwConnID, TUdpBufferObj* pBufferObj);
  void FireSendBySyncPolicy(TUdpSocketObj* pSocketObj, TUdpBufferObj* pBufferObj);
  void AddressSend(TUdpSocketObj* pSocketObj, TUdpBufferObj* pBufferObj);

  // --- helpers ---------------------------------------------------------------------------------------
  void SnapshotIds(std::vector<CONNID>& ids);
  void DisconnectByAge(DWORD dwPeriod, BOOL bSilence);
  BOOL IsDetectOn() const { return m_dwDetectAttempts > 0 && m_dwDetectInterval > 0; }

  static constexpr DWORD kMaxPeriod = 0x3FFFFFFF;
  static constexpr DWORD kMaxConnectionCount = 5000000;
  static constexpr int kSendBudget = 65536;

  IUdpServerListener* m_pListener;

  CDedicatedHeap m_hSocketObjHeap;
  CCriticalSectionObj m_csAccept;  // serialises the second address lookup, the id reservation and the registration
  CTimerQueueObj m_tqDetect;       // the heartbeat timers, one per connection while detection is on
  CAllocatingRingCache<TUdpSocketObj> m_tbActiveSockets;
  CSrwLock m_lkAddrConnID;
  TAddrConnIDMap m_mpAddrConnID;  // guarded by m_lkAddrConnID: key is the connection's own m_remoteAddr
  CLockFreeRingPool<TUdpSocketObj> m_rpFreeSockets;
  CSpinLockQueue<TUdpSocketObj> m_qDeferredSockets;

  static CWinsockInitializer sm_wsSocket;
};

}  // namespace tw
