// Factory exports of the TCP server and agent.
#include "frame/ExportNew.h"
#include "tcp/TcpAgent.h"
#include "tcp/TcpServer.h"

// Factories return null instead of throwing when the component cannot be made.
TW_API ITcpServer* TW_Create_TcpServer(ITcpServerListener* pListener) {
  return tw::frame::NewForExport<CTcpServer>(pListener);
}

TW_API void TW_Destroy_TcpServer(ITcpServer* pServer) { delete pServer; }

TW_API ITcpAgent* TW_Create_TcpAgent(ITcpAgentListener* pListener) {
  return tw::frame::NewForExport<CTcpAgent>(pListener);
}

TW_API void TW_Destroy_TcpAgent(ITcpAgent* pAgent) { delete pAgent; }
