// The pull model of the TCP agent (see TcpPullServer.h for the shared part).
#pragma once

#include "tcp/TcpAgent.h"
#include "tcp/TcpPullServer.h"

template <class T>
class CTcpPullAgentT : public CTcpPullSocketT<T> {
 public:
  explicit CTcpPullAgentT(ITcpAgentListener* pListener) : CTcpPullSocketT<T>(pListener) {}
  // Stopped here, before the object's type starts to unwind, since the workers still call its
  // hooks until the stop has ended.
  ~CTcpPullAgentT() override { this->StopAndWait(); }

 protected:
  EnHandleResult NotifyConnect(TSocketObj* pSocketObj) override {
    return this->AttachConnectionBuffer(pSocketObj, T::NotifyConnect(pSocketObj));
  }
};

using CTcpPullAgent = CTcpPullAgentT<CTcpAgent>;
TW_ASSERT_DUAL_LAYOUT(CTcpPullAgent, IPullSocket, ITcpAgent);
