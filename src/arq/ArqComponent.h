// The settings face that the ARQ server and client share: CArqComponentT<I, B> derives from the
// ARQ interface I (IArqSocket or IArqClient) first and the UDP transport class B second, as the
// factories' dual-interface layout requires, and implements I's setters and getters over the
// MTU override and the eleven settings. The component class derives from it and adds the waiting
// count, its hooks and its sessions.
#pragma once

#include "Tarnwell.h"
#include "arq/ArqHelper.h"
#include "platform/Atl.h"

namespace tw {

template <class I, class B>
class CArqComponentT : public I, public B {
 public:
  using B::B;

  // Settings change only while the component is stopped; setters do not check ranges (the start
  // check does).
  void SetFastRtoMode(BOOL bFastRtoMode) override { SetWhileStopped(m_arqAttr.bFastRtoMode, bFastRtoMode); }
  void SetNoCongestionWindow(BOOL bNoCongestionWindow) override {
    SetWhileStopped(m_arqAttr.bNoCongestionWindow, bNoCongestionWindow);
  }
  void SetUpdateInterval(DWORD dwUpdateInterval) override {
    SetWhileStopped(m_arqAttr.dwUpdateInterval, dwUpdateInterval);
  }
  void SetFastResendAcks(DWORD dwFastResendAcks) override {
    SetWhileStopped(m_arqAttr.dwFastResendAcks, dwFastResendAcks);
  }
  void SetSendWindow(DWORD dwSendWindow) override { SetWhileStopped(m_arqAttr.dwSendWindow, dwSendWindow); }
  void SetRecvWindow(DWORD dwRecvWindow) override { SetWhileStopped(m_arqAttr.dwRecvWindow, dwRecvWindow); }
  void SetMinRto(DWORD dwMinRto) override { SetWhileStopped(m_arqAttr.dwMinRto, dwMinRto); }
  void SetFastResendLimit(DWORD dwFastResendLimit) override {
    SetWhileStopped(m_arqAttr.dwFastResendLimit, dwFastResendLimit);
  }
  // The MTU override: 0 uses the transport's largest datagram.
  void SetMtuSize(DWORD dwMtuSize) override { SetWhileStopped(m_dwMtuOverride, dwMtuSize); }
  void SetMaxMessageSize(DWORD dwMaxMessageSize) override {
    SetWhileStopped(m_arqAttr.dwMaxMessageSize, dwMaxMessageSize);
  }
  void SetHandshakeTimeout(DWORD dwHandshakeTimeout) override {
    SetWhileStopped(m_arqAttr.dwHandshakeTimeout, dwHandshakeTimeout);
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

 private:
  template <class T>
  void SetWhileStopped(T& field, T value) {
    ATLASSERT(this->GetState() == SS_STOPPED);
    if (this->GetState() == SS_STOPPED) field = value;
  }
};

}  // namespace tw
