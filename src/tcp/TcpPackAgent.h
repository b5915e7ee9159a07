// The pack model of the TCP agent (see TcpPackServer.h for the shared part).
#pragma once

#include "tcp/TcpAgent.h"
#include "tcp/TcpPackServer.h"

template <class T>
class CTcpPackAgentT : public CTcpPackSocketT<T> {
 public:
  explicit CTcpPackAgentT(ITcpAgentListener* pListener) : CTcpPackSocketT<T>(pListener) {}
  // Stopped here, before the object's type starts to unwind, since the workers still call its
  // hooks until the stop has ended.
  ~CTcpPackAgentT() override { this->StopAndWait(); }

 protected:
  EnHandleResult NotifyConnect(TSocketObj* pSocketObj) override {
    return this->AttachPackState(pSocketObj, T::NotifyConnect(pSocketObj));
  }
};

using CTcpPackAgent = CTcpPackAgentT<CTcpAgent>;
TW_ASSERT_DUAL_LAYOUT(CTcpPackAgent, IPackSocket, ITcpAgent);
