// The UDP cast endpoint: one datagram socket that sends every datagram to one multicast group or
// broadcast address and receives every datagram that reaches its port, from any sender, served by
// one worker thread of its own (see UdpEventClient.h). It has no server: no connect, no detection,
// no close marker (a datagram equal to the marker is data); empty datagrams are sent and
// delivered like any other. While OnReceive runs, GetRemoteAddress gives that datagram's sender.
#pragma once

#include "Tarnwell.h"
#include "common/CriticalSection.h"
#include "udp/UdpEventClient.h"

namespace tw {

class CUdpCast : public CUdpEventClientT<IUdpCast> {
  using Base = CUdpEventClientT<IUdpCast>;

 public:
  explicit CUdpCast(IUdpCastListener* pListener);
  ~CUdpCast() override;

  void SetCastMode(EnCastMode v) override { SetIfStopped(m_enCastMode, v); }
  EnCastMode GetCastMode() override { return m_enCastMode; }
  void SetMultiCastTtl(int v) override { SetIfStopped(m_iMCTtl, v); }
  int GetMultiCastTtl() override { return m_iMCTtl; }
  void SetMultiCastLoop(BOOL v) override { SetIfStopped(m_bMCLoop, v); }
  BOOL IsMultiCastLoop() override { return m_bMCLoop; }
  // The sender of the datagram received last (of the one being delivered, inside OnReceive).
  BOOL GetRemoteAddress(CHAR lpszAddress[], int& iAddressLen, USHORT& usPort) override;

 protected:
  BOOL CheckParams() override;
  void Reset() override;

 private:
  BOOL CreateClientSocket(LPCSTR lpszRemoteAddress, USHORT usPort, LPCSTR lpszBindAddress,
                          TSocketAddress& addrBind) override;
  BOOL BindClientSocket(const TSocketAddress& addrBind, USHORT usLocalPort) override;
  BOOL ConnectToServer(BOOL bAsyncConnect) override;
  int ReceiveDatagram(BYTE* pBuffer, int iSize) override;
  BOOL OnDatagram(const BYTE* pData, int iLength) override;
  int TransmitDatagram(const BYTE* pData, int iLength) override;

  EnCastMode m_enCastMode = CM_MULTICAST;
  int m_iMCTtl = 1;
  BOOL m_bMCLoop = FALSE;

  // The run's addresses: written by Start before the worker exists, cleared by Reset.
  TSocketAddress m_castAddr;
  TSocketAddress m_bindAddr;
  TSocketAddress m_fromAddr;  // worker only: where each receive puts its sender
  CSpinLock m_lkRemote;
  TSocketAddress m_remoteAddr;  // guarded by m_lkRemote: the sender of the datagram received last

  static CWinsockInitializer sm_wsSocket;
};

}  // namespace tw
