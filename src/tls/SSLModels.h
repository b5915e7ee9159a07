// The pull and pack models over TLS: the TCP model templates with the TLS server, agent and
// client as their base, so they buffer and frame plaintext.
#pragma once

#include "frame/DualLayout.h"
#include "tcp/TcpPackAgent.h"
#include "tcp/TcpPackClient.h"
#include "tcp/TcpPackServer.h"
#include "tcp/TcpPullAgent.h"
#include "tcp/TcpPullClient.h"
#include "tcp/TcpPullServer.h"
#include "tls/SSLAgent.h"
#include "tls/SSLClient.h"
#include "tls/SSLServer.h"

namespace tw {

using CSSLPullServer = CTcpPullServerT<CSSLServer>;
using CSSLPullAgent = CTcpPullAgentT<CSSLAgent>;
using CSSLPullClient = CTcpPullClientT<CSSLClient>;
using CSSLPackServer = CTcpPackServerT<CSSLServer>;
using CSSLPackAgent = CTcpPackAgentT<CSSLAgent>;
using CSSLPackClient = CTcpPackClientT<CSSLClient>;

TW_ASSERT_DUAL_LAYOUT(CSSLPullServer, IPullSocket, ITcpServer);
TW_ASSERT_DUAL_LAYOUT(CSSLPullAgent, IPullSocket, ITcpAgent);
TW_ASSERT_DUAL_LAYOUT(CSSLPullClient, IPullClient, ITcpClient);
TW_ASSERT_DUAL_LAYOUT(CSSLPackServer, IPackSocket, ITcpServer);
TW_ASSERT_DUAL_LAYOUT(CSSLPackAgent, IPackSocket, ITcpAgent);
TW_ASSERT_DUAL_LAYOUT(CSSLPackClient, IPackClient, ITcpClient);

}  // namespace tw
