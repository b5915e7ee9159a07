// Factory exports of the TCP server and agent.
#include "tcp/TcpAgent.h"
#include "tcp/TcpServer.h"

TW_API ITcpServer* TW_Create_TcpServer(ITcpServerListener* pListener) { return new CTcpServer(pListener); }

TW_API void TW_Destroy_TcpServer(ITcpServer* pServer) { delete pServer; }

TW_API ITcpAgent* TW_Create_TcpAgent(ITcpAgentListener* pListener) { return new CTcpAgent(pListener); }

TW_API void TW_Destroy_TcpAgent(ITcpAgent* pAgent) { delete pAgent; }
