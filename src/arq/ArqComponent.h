// The settings face that the ARQ server and client share: CArqComponentT<I, B> derives from the
// ARQ interface I (IArqSocket or IArqClient) first and the UDP transport class B second, as the
// factories' dual-interface layout requires, and implements I's setters and getters over the
// MTU override and the eleven settings. The component class derives from it and adds the waiting
// count, its hooks and its sessions.
#pragma once

#include "Tarnwell.h"
#include "arq/ArqHelper.h"

namespace tw {

template <class I, class B>
class CArqComponentT : public I, public B {
 public:
  using B::B;

  // Settings change only while the component is stopped (the component core's rule, through the
  // transport class: a refused setter traces its own name); setters do not check ranges (the start
  // check does).
  void SetFastRtoMode(BOOL bFastRtoMode) override { this->SetIfStopped(m_arqAttr.bFastRtoMode, bFastRtoMode); }
  void SetNoCongestionWindow(BOOL bNoCongestionWindow) override {
    this->SetIfStopped(m_arqAttr.bNoCongestionWindow, bNoCongestionWindow);
  }
  void SetUpdateInterval(DWORD dwUpdateInterval) override {
    this->SetIfStopped(m_arqAttr.dwUpdateInterval, dwUpdateInterval);
  }
  void SetFastResendAcks(DWORD dwFastResendAcks) override {
    this->SetIfStopped(m_arqAttr.dwFastResendAcks, dwFastResendAcks);
  }
  void SetSendWindow(DWORD dwSendWindow) override { this->SetIfStopped(m_arqAttr.dwSendWindow, dwSendWindow); }
  void SetRecvWindow(DWORD dwRecvWindow) override { this->SetIfStopped(m_arqAttr.dwRecvWindow, dwRecvWindow); }
  void SetMinRto(DWORD dwMinRto) override { this->SetIfStopped(m_arqAttr.dwMinRto, dwMinRto); }
  void SetFastResendLimit(DWORD dwFastResendLimit) override {
    this->SetIfStopped(m_arqAttr.dwFastResendLimit, dwFastResendLimit);
  }
  // The MTU override: 0 uses the transport's largest datagram.
  void SetMtuSize(DWORD dwMtuSize) override { this->SetIfStopped(m_dwMtuOverride, dwMtuSize); }
  void SetMaxMessageSize(DWORD dwMaxMessageSize) override {
    this->SetIfStopped(m_arqAttr.dwMaxMessageSize, dwMaxMessageSize);
  }
  void SetHandshakeTimeout(DWORD dwHandshakeTimeout) override {
    this->SetIfStopped(m_arqAttr.dwHandshakeTimeout, dwHandshakeTimeout);
  }

  BOOL IsFastRtoMode() override { return m_arqAttr.bFastRtoMode; }
  BOOL IsNoCongestionWindow() override { return m_arqAttr.bNoCongestionWindow; }
  DWORD GetUpdateInterval() override { return m_arqAttr.dwUpdateInterval; }
  DWORD GetFastResendAcks() override { return m_arqAttr.dwFastResendAcks; }
  DWORD GetSendWindow() override { return m_arqAttr.dwSendWindow; }
  DWORD GetRecvWindow() override { return m_arqAttr.dwRecvWindow; }
  DWORD GetMinRto() override { return m_arqAttr.dwMinRto; }
  DWORD GetFastResendLimit() override { return m_arqAttr.dwFastResendLimit; }
  DWORD GetMtuSize() override { return m_dwMtuOverride; }  // the override, not the MTU in use
  DWORD GetMaxMessageSize() override { return m_arqAttr.dwMaxMessageSize; }
  DWORD GetHandshakeTimeout() override { return m_arqAttr.dwHandshakeTimeout; }

 protected:
  // The ARQ start check around the transport's own (baseCheck): sets the MTU in use, then checks
  // the transport's settings and the ARQ ones.
  template <class BaseCheck>
  BOOL CheckArqSettings(BaseCheck&& baseCheck) {
    return CheckArqParams(m_dwMtuOverride, this->GetMaxDatagramSize(), m_arqAttr, baseCheck);
  }

  DWORD m_dwMtuOverride = 0;  // changed only while stopped
  TArqSettings m_arqAttr;     // changed only while stopped; dwMtuSize by the start check
};

}  // namespace tw
