// The UDP client: one connected datagram socket towards one server, served by one worker thread of
// its own (see UdpEventClient.h). It speaks the control datagrams of the UDP server: it sends the
// empty detect datagram right after every connect and, while detection is on (both detect attempts
// and interval non-zero), once per interval; a client that hears nothing from the server for its
// attempts gives up at the next tick (OnClose SOP_CLOSE, 0, no marker). It sends the close marker
// when it stops while connected (unless the stop answers the server's marker or ends a silent
// link), and the server's close marker closes it. Every other datagram goes to OnReceive whole;
// empty datagrams only count as signs of life.
//
// The client never reconnects by itself: every close ends the run in SS_STOPPED.
#pragma once

#include "Tarnwell.h"
#include "common/Event.h"
#include "udp/UdpEventClient.h"

namespace tw {

class CUdpClient : public CUdpEventClientT<IUdpClient> {
  using Base = CUdpEventClientT<IUdpClient>;

 public:
  explicit CUdpClient(IUdpClientListener* pListener);
  ~CUdpClient() override;

  void SetDetectAttempts(DWORD v) override { SetIfStopped(m_dwDetectAttempts, v); }
  void SetDetectInterval(DWORD v) override { SetIfStopped(m_dwDetectInterval, v); }
  DWORD GetDetectAttempts() override { return m_dwDetectAttempts; }
  DWORD GetDetectInterval() override { return m_dwDetectInterval; }

 protected:
  BOOL CheckParams() override;
  void Reset() override;

  // A derived client's own wait handle (its timer): waited on after the detection timer; asked once
  // per start, before the worker starts (the handle must exist by then).
  virtual HANDLE GetExtraWaitHandle() { return nullptr; }
  // The extra handle was signalled, on the worker, with the last error cleared. FALSE closes the
  // client: OnClose (SOP_CLOSE, the last error the hook left or ERROR_CANCELLED), close marker sent.
  virtual BOOL OnExtraWaitSignal() { return TRUE; }

 private:
  BOOL CreateClientSocket(LPCSTR lpszRemoteAddress, USHORT usPort, LPCSTR lpszBindAddress,
                          TSocketAddress& addrBind) override;
  BOOL BindClientSocket(const TSocketAddress& addrBind, USHORT usLocalPort) override;
  BOOL ConnectToServer(BOOL bAsyncConnect) override;
  DWORD CollectWaitHandles(HANDLE phHandles[]) override;
  BOOL OnWaitHandle(DWORD dwIndex) override;
  BOOL HandleConnectEvent(const WSANETWORKEVENTS& events) override;
  int ReceiveDatagram(BYTE* pBuffer, int iSize) override;
  BOOL OnDatagram(const BYTE* pData, int iLength) override;
  int TransmitDatagram(const BYTE* pData, int iLength) override;
  void NotifyPeerOfClose() override { SendUdpCloseNotify(m_soClient); }
  void StartWorkerTimers() override;
  void StopWorkerTimers() override;

  BOOL IsNeedDetect() const { return m_dwDetectAttempts > 0 && m_dwDetectInterval > 0; }
  // The empty datagram: 0, or the Winsock error (a would-block counts as sent).
  int SendDetectPackage();
  BOOL DetectTick();

  DWORD m_dwDetectAttempts = 3;
  DWORD m_dwDetectInterval = 60000;

  TSocketAddress m_addrRemote;  // the server of this run: written by Start before the worker exists
  BOOL m_bDetecting = FALSE;    // this run waits on the detection timer: written by Start before the worker exists
  BOOL m_bExtraHandle = FALSE;  // this run waits on the extra handle: written by Start before the worker exists
  DWORD m_dwDetectFails = 0;    // worker only: detect ticks since the last datagram from the server
  CWaitableTimerObj m_wtDetect;

  static CWinsockInitializer sm_wsSocket;
};

}  // namespace tw
