// Factory exports of the TCP server and agent.
#include "frame/ExportNew.h"
#include "tcp/TcpAgent.h"
#include "tcp/TcpServer.h"

using namespace tw;

// Factories return null instead of throwing when the component cannot be made.
TW_EXPORT_FACTORY_PAIR(TW_Create_TcpServer, TW_Destroy_TcpServer, ITcpServer, CTcpServer, ITcpServerListener)
TW_EXPORT_FACTORY_PAIR(TW_Create_TcpAgent, TW_Destroy_TcpAgent, ITcpAgent, CTcpAgent, ITcpAgentListener)
