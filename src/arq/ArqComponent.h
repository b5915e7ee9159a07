// The settings face that the ARQ server and client share: CArqComponentT<I, B> derives from the
// ARQ interface I (IArqSocket or IArqClient) first and the UDP transport class B second, as the
// factories' dual-interface layout requires, and implements I's setters and getters over the
// MTU override and the eleven settings. The component class derives from it and adds the waiting
// count, its hooks and its sessions.
#pragma once

#include <cstdint>
#include <cstring>

#include "Tarnwell.h"
#include "arq/ArqHelper.h"
#include "common/BufferPtr.h"
#include "udp/UdpHelper.h"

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

  // Joins the buffers of a gather send into one message: NO_ERROR with the message in bfMessage
  // and its length in iTotal; ERROR_INVALID_PARAMETER for a buffer that claims bytes and has no
  // data; ERROR_INCORRECT_SIZE for an empty message or one over the maximum message size.
  int JoinGatherMessage(const WSABUF pBuffers[], int iCount, CGrowableBuffer& bfMessage, int& iTotal) const {
    int64_t iLength = GatherLength(pBuffers, iCount, INT64_MAX);
    if (iLength < 0) return ERROR_INVALID_PARAMETER;
    if (iLength == 0 || iLength > static_cast<int64_t>(m_arqAttr.dwMaxMessageSize)) return ERROR_INCORRECT_SIZE;
    bfMessage.Allocate(static_cast<size_t>(iLength));
    size_t iAt = 0;
    ForEachGatherPart(pBuffers, iCount, [&](const CHAR* pData, int iPart) {
      std::memcpy(bfMessage.Ptr() + iAt, pData, static_cast<size_t>(iPart));
      iAt += static_cast<size_t>(iPart);
    });
    iTotal = static_cast<int>(iLength);
    return NO_ERROR;
  }

  DWORD m_dwMtuOverride = 0;  // changed only while stopped
  TArqSettings m_arqAttr;     // changed only while stopped; dwMtuSize by the start check
};

}  // namespace tw
