// Factory exports of the TCP client in its plain, pull and pack models, and of the pull and pack
// servers and agents. A destroy given the mix-in pointer deletes the whole object. Factories return
// null instead of throwing when the component cannot be made.
#include "frame/ExportNew.h"
#include "tcp/TcpClient.h"
#include "tcp/TcpPackAgent.h"
#include "tcp/TcpPackClient.h"
#include "tcp/TcpPackServer.h"
#include "tcp/TcpPullAgent.h"
#include "tcp/TcpPullClient.h"
#include "tcp/TcpPullServer.h"

using namespace tw;

TW_EXPORT_FACTORY_PAIR(TW_Create_TcpClient, TW_Destroy_TcpClient, ITcpClient, CTcpClient, ITcpClientListener)
TW_EXPORT_FACTORY_PAIR(TW_Create_TcpPullClient, TW_Destroy_TcpPullClient, IPullClient, CTcpPullClient,
                       ITcpClientListener)
TW_EXPORT_FACTORY_PAIR(TW_Create_TcpPackClient, TW_Destroy_TcpPackClient, IPackClient, CTcpPackClient,
                       ITcpClientListener)
TW_EXPORT_FACTORY_PAIR(TW_Create_TcpPullServer, TW_Destroy_TcpPullServer, IPullSocket, CTcpPullServer,
                       ITcpServerListener)
TW_EXPORT_FACTORY_PAIR(TW_Create_TcpPullAgent, TW_Destroy_TcpPullAgent, IPullSocket, CTcpPullAgent, ITcpAgentListener)
TW_EXPORT_FACTORY_PAIR(TW_Create_TcpPackServer, TW_Destroy_TcpPackServer, IPackSocket, CTcpPackServer,
                       ITcpServerListener)
TW_EXPORT_FACTORY_PAIR(TW_Create_TcpPackAgent, TW_Destroy_TcpPackAgent, IPackSocket, CTcpPackAgent, ITcpAgentListener)
