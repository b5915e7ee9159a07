// The settings every TCP component applies to its sockets, with their setters and getters: the
// address-reuse policy, the socket buffer size (one receive, one send chunk), keep-alive and
// no-delay. TBase is the component's core (CComponentT over its interface).
#pragma once

#include "Tarnwell.h"
#include "frame/SocketOption.h"
#include "platform/Platform.h"

namespace tw {

template <class TBase>
class CTcpSocketSettingsT : public TBase {
 public:
  void SetReusePolicy(EnReusePolicy v) override { this->SetIfStopped(m_enReusePolicy, v); }
  void SetSocketBufferSize(DWORD v) override { this->SetIfStopped(m_dwSocketBufferSize, v); }
  void SetKeepAliveTime(DWORD v) override { this->SetIfStopped(m_dwKeepAliveTime, v); }
  void SetKeepAliveInterval(DWORD v) override { this->SetIfStopped(m_dwKeepAliveInterval, v); }
  void SetNoDelay(BOOL v) override { this->SetIfStopped(m_bNoDelay, v); }

  EnReusePolicy GetReusePolicy() override { return m_enReusePolicy; }
  DWORD GetSocketBufferSize() override { return m_dwSocketBufferSize; }
  DWORD GetKeepAliveTime() override { return m_dwKeepAliveTime; }
  DWORD GetKeepAliveInterval() override { return m_dwKeepAliveInterval; }
  BOOL IsNoDelay() override { return m_bNoDelay; }

 protected:
  using TBase::TBase;

  // Both keep-alive values are 0 or at least 1000, read as signed 32-bit values.
  BOOL IsKeepAliveValid() const {
    auto valid = [](DWORD v) { return v == 0 || static_cast<int32_t>(v) >= 1000; };
    return valid(m_dwKeepAliveTime) && valid(m_dwKeepAliveInterval);
  }

  // Keep-alive (on only when both values are not 0), the reuse policy and no-delay, on a new
  // socket. NO_ERROR, or the first error (ERROR_INVALID_PARAMETER for a reuse policy out of range).
  int ApplySocketSettings(SOCKET sock) const {
    BOOL bKeepAlive = m_dwKeepAliveTime != 0 && m_dwKeepAliveInterval != 0;
    int rs = SSO_KeepAliveVals(sock, bKeepAlive, m_dwKeepAliveTime, m_dwKeepAliveInterval);
    if (rs != NO_ERROR) return rs;
    if (SSO_ReuseAddress(sock, m_enReusePolicy) == SOCKET_ERROR || SSO_NoDelay(sock, m_bNoDelay) == SOCKET_ERROR) {
      rs = ::WSAGetLastError();
      return rs != NO_ERROR ? rs : static_cast<int>(ERROR_INVALID_PARAMETER);
    }
    return NO_ERROR;
  }

  EnReusePolicy m_enReusePolicy = RAP_DEFAULT;
  DWORD m_dwSocketBufferSize = 4096;
  DWORD m_dwKeepAliveTime = 60000;
  DWORD m_dwKeepAliveInterval = 20000;
  BOOL m_bNoDelay = FALSE;
};

}  // namespace tw
