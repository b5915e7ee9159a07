// The connectionless UDP node: one bound datagram socket on the UDP completion-port engine. It
// sends datagrams to any address, or to its cast address (a multicast group it joined, or a
// broadcast address), and hands every datagram it receives, with the sender's address and port,
// to the listener. It keeps no per-peer state: no connections, no detection, no close marker.
//
// Sends are queued and posted by the workers in queue order, at most 512 KiB in flight; with
// several workers the completions (and OnSend) may come in another order, and datagrams of
// different posted receives may be delivered at the same time and out of arrival order.
#pragma once

#include "Tarnwell.h"
#include "common/BufferPool.h"
#include "common/CriticalSection.h"
#include "frame/SocketAddress.h"
#include "frame/SocketHelper.h"
#include "frame/SocketObject.h"
#include "udp/UdpEngine.h"

namespace tw {

class CUdpNode : public CUdpEngineT<IUdpNode> {
  using Engine = CUdpEngineT<IUdpNode>;

 public:
  explicit CUdpNode(IUdpNodeListener* pListener);
  ~CUdpNode() override;

  // The bind and cast addresses are IP literals or empty; usPort is the port bound to and the port
  // of the cast address. An empty cast address means 255.255.255.255 in CM_BROADCAST.
  BOOL Start(LPCSTR lpszBindAddress = nullptr, USHORT usPort = 0, EnCastMode enCastMode = CM_UNICAST,
             LPCSTR lpszCastAddress = nullptr) override;
  // One datagram of 0 to GetMaxDatagramSize() bytes; the address may be a host name (looked up on
  // the calling thread).
  BOOL Send(LPCSTR lpszRemoteAddress, USHORT usRemotePort, const BYTE* pBuffer, int iLength, int iOffset = 0) override;
  // The buffers joined into one datagram of 1 to GetMaxDatagramSize() bytes.
  BOOL SendPackets(LPCSTR lpszRemoteAddress, USHORT usRemotePort, const WSABUF pBuffers[], int iCount) override;
  BOOL SendCast(const BYTE* pBuffer, int iLength, int iOffset = 0) override;
  BOOL SendCastPackets(const WSABUF pBuffers[], int iCount) override;

  void SetExtra(PVOID pExtra) override { AtomicStore(&m_pExtra, pExtra); }
  PVOID GetExtra() override { return AtomicLoad(&m_pExtra); }
  BOOL GetLocalAddress(CHAR lpszAddress[], int& iAddressLen, USHORT& usPort) override;
  BOOL GetCastAddress(CHAR lpszAddress[], int& iAddressLen, USHORT& usPort) override;
  EnCastMode GetCastMode() override { return AtomicLoad(&m_enCastMode); }
  // The weight of the queued datagrams (each its length, an empty one 1); TRUE while started.
  BOOL GetPendingDataLength(int& iPending) override {
    iPending = AtomicLoad(&m_iPending);
    return HasStarted();
  }

  void SetMultiCastTtl(int v) override { SetIfStopped(m_iMCTtl, v); }
  int GetMultiCastTtl() override { return m_iMCTtl; }
  void SetMultiCastLoop(BOOL v) override { SetIfStopped(m_bMCLoop, v); }
  BOOL IsMultiCastLoop() override { return m_bMCLoop; }

 protected:
  virtual BOOL CheckParams();
  virtual void PrepareStart() { PrepareBufferPool(); }
  virtual void Reset();
  void StopComponent() override;

 private:
  BOOL DispatchCommand(int iCode, ULONG_PTR ulKey) override;
  void DispatchCompletion(ULONG_PTR ulKey, TUdpBufferObj* pBufferObj, DWORD dwBytes, int iErrorCode) override;
  void TraceCompletionError(ULONG_PTR ulKey, TUdpBufferObj* pBufferObj, DWORD dwSysCode, int iErrorCode,
                            DWORD dwFlags) override;

  BOOL CheckCastMode(EnCastMode enCastMode);
  BOOL CreateListenSocket(LPCSTR lpszBindAddress, USHORT usPort, LPCSTR lpszCastAddress);

  void CompleteReceive(TUdpBufferObj* pBufferObj);
  void FireReceive(TUdpBufferObj* pBufferObj);
  void FireError(EnSocketOp enOperation, int iErrorCode, TUdpBufferObj* pBufferObj, int iLength);
  void CompleteWithError(TUdpBufferObj* pBufferObj, int iErrorCode);

  // The state, the family and the cast address of the run, read together.
  BOOL IsSending(TSocketAddress* pCastAddr);
  BOOL SendTo(const TSocketAddress& addrRemote, const BYTE* pBuffer, int iLength, int iOffset);
  BOOL SendPacketsTo(const TSocketAddress& addrRemote, const WSABUF pBuffers[], int iCount);
  BOOL QueueSendData(TUdpBufferObj* pBufferObj);
  int PostQueuedSends();
  void CompleteSend(TUdpBufferObj* pBufferObj);
  void FinishSend(TUdpBufferObj* pBufferObj);
  BOOL CanSend() const { return AtomicLoad(&m_iSending) <= kMaxSending; }

  static constexpr int kMaxSending = 0x80000;
  static constexpr int kAddressTextSize = 60;

  IUdpNodeListener* m_pListener;
  PVOID volatile m_pExtra = nullptr;
  int m_iMCTtl = 1;
  BOOL m_bMCLoop = FALSE;
  volatile EnCastMode m_enCastMode = CM_UNICAST;  // written by Start under m_lkState, read atomically

  CSpinLock m_lkState;          // guards the send queue, m_iPending and the run's addresses
  TSocketAddress m_castAddr;    // guarded by m_lkState
  TSocketAddress m_localAddr;   // guarded by m_lkState
  TUdpBufferObjList m_lsSend;   // guarded by m_lkState
  volatile int m_iPending = 0;  // changed under m_lkState, read atomically
  volatile int m_iSending = 0;  // atomic: bytes of posted sends not yet completed

  static CWinsockInitializer sm_wsSocket;
};

}  // namespace tw
