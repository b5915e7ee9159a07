// The pull model of the TCP agent (see TcpPullServer.h for the shared part).
#pragma once

#include "tcp/TcpAgent.h"
#include "tcp/TcpPullServer.h"

template <class T>
class CTcpPullAgentT : public CTcpPullSocketT<T> {
 public:
  explicit CTcpPullAgentT(ITcpAgentListener* pListener) : CTcpPullSocketT<T>(pListener) {}

 protected:
  EnHandleResult NotifyConnect(TSocketObj* pSocketObj) override {
    return this->AttachConnectionBuffer(pSocketObj, T::NotifyConnect(pSocketObj));
  }
};

using CTcpPullAgent = CTcpPullAgentT<CTcpAgent>;
TW_ASSERT_DUAL_LAYOUT(CTcpPullAgent, IPullSocket, ITcpAgent);
