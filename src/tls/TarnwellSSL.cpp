// The exports of the TLS layer: the factories of the TLS server, agent and client in their plain,
// pull and pack models, and the two TLS helpers. A destroy given the mix-in pointer deletes the
// whole object. Factories return null instead of throwing when the component cannot be made.
#include "Tarnwell.h"
#include "frame/ExportNew.h"
#include "tls/SSLContext.h"
#include "tls/SSLModels.h"

using namespace tw;

TW_EXPORT_FACTORY_PAIR(TW_Create_SSLServer, TW_Destroy_SSLServer, ITcpServer, CSSLServer, ITcpServerListener)
TW_EXPORT_FACTORY_PAIR(TW_Create_SSLAgent, TW_Destroy_SSLAgent, ITcpAgent, CSSLAgent, ITcpAgentListener)
TW_EXPORT_FACTORY_PAIR(TW_Create_SSLClient, TW_Destroy_SSLClient, ITcpClient, CSSLClient, ITcpClientListener)
TW_EXPORT_FACTORY_PAIR(TW_Create_SSLPullServer, TW_Destroy_SSLPullServer, IPullSocket, CSSLPullServer,
                       ITcpServerListener)
TW_EXPORT_FACTORY_PAIR(TW_Create_SSLPullAgent, TW_Destroy_SSLPullAgent, IPullSocket, CSSLPullAgent, ITcpAgentListener)
TW_EXPORT_FACTORY_PAIR(TW_Create_SSLPullClient, TW_Destroy_SSLPullClient, IPullClient, CSSLPullClient,
                       ITcpClientListener)
TW_EXPORT_FACTORY_PAIR(TW_Create_SSLPackServer, TW_Destroy_SSLPackServer, IPackSocket, CSSLPackServer,
                       ITcpServerListener)
TW_EXPORT_FACTORY_PAIR(TW_Create_SSLPackAgent, TW_Destroy_SSLPackAgent, IPackSocket, CSSLPackAgent, ITcpAgentListener)
TW_EXPORT_FACTORY_PAIR(TW_Create_SSLPackClient, TW_Destroy_SSLPackClient, IPackClient, CSSLPackClient,
                       ITcpClientListener)

TW_API int __stdcall TW_SSL_DefaultServerNameCallback(LPCSTR lpszServerName, PVOID pContext) {
  return CSSLContext::DefaultServerNameCallback(lpszServerName, pContext);
}

TW_API void TW_SSL_RemoveThreadLocalState(DWORD dwThreadID) { CSSLContext::RemoveThreadLocalState(dwThreadID); }
