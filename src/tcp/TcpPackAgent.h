// The pack model of the TCP agent (see TcpPackServer.h for the shared part).
#pragma once

#include "tcp/TcpAgent.h"
#include "tcp/TcpPackServer.h"

namespace tw {

template <class T>
using CTcpPackAgentT = CTcpModelAgentT<CTcpPackSocketT<T>, T>;

using CTcpPackAgent = CTcpPackAgentT<CTcpAgent>;
TW_ASSERT_DUAL_LAYOUT(CTcpPackAgent, IPackSocket, ITcpAgent);

}  // namespace tw
