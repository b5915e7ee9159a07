// Factory exports of the TCP client in its plain, pull and pack models.
#include "frame/ExportNew.h"
#include "tcp/TcpClient.h"
#include "tcp/TcpPackClient.h"
#include "tcp/TcpPullClient.h"

// Factories return null instead of throwing when the component cannot be made.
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
