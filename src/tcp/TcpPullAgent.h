// The pull model of the TCP agent (see TcpPullServer.h for the shared part).
#pragma once

#include "tcp/TcpAgent.h"
#include "tcp/TcpPullServer.h"

namespace tw {

template <class T>
using CTcpPullAgentT = CTcpModelAgentT<CTcpPullSocketT<T>, T>;

using CTcpPullAgent = CTcpPullAgentT<CTcpAgent>;
TW_ASSERT_DUAL_LAYOUT(CTcpPullAgent, IPullSocket, ITcpAgent);

}  // namespace tw
