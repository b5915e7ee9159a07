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

TW_API ITcpClient* TW_Create_TcpClient(ITcpClientListener* pListener) {
  return tw::frame::NewForExport<CTcpClient>(pListener);
}
TW_API void TW_Destroy_TcpClient(ITcpClient* pClient) { delete pClient; }

TW_API IPullClient* TW_Create_TcpPullClient(ITcpClientListener* pListener) {
  return tw::frame::NewForExport<CTcpPullClient>(pListener);
}
TW_API void TW_Destroy_TcpPullClient(IPullClient* pClient) { delete pClient; }

TW_API IPackClient* TW_Create_TcpPackClient(ITcpClientListener* pListener) {
  return tw::frame::NewForExport<CTcpPackClient>(pListener);
}
TW_API void TW_Destroy_TcpPackClient(IPackClient* pClient) { delete pClient; }

TW_API IPullSocket* TW_Create_TcpPullServer(ITcpServerListener* pListener) {
  return tw::frame::NewForExport<CTcpPullServer>(pListener);
}
TW_API void TW_Destroy_TcpPullServer(IPullSocket* pServer) { delete pServer; }

TW_API IPullSocket* TW_Create_TcpPullAgent(ITcpAgentListener* pListener) {
  return tw::frame::NewForExport<CTcpPullAgent>(pListener);
}
TW_API void TW_Destroy_TcpPullAgent(IPullSocket* pAgent) { delete pAgent; }

TW_API IPackSocket* TW_Create_TcpPackServer(ITcpServerListener* pListener) {
  return tw::frame::NewForExport<CTcpPackServer>(pListener);
}
TW_API void TW_Destroy_TcpPackServer(IPackSocket* pServer) { delete pServer; }

TW_API IPackSocket* TW_Create_TcpPackAgent(ITcpAgentListener* pListener) {
  return tw::frame::NewForExport<CTcpPackAgent>(pListener);
}
TW_API void TW_Destroy_TcpPackAgent(IPackSocket* pAgent) { delete pAgent; }
