// Factory exports of the TCP client in its plain, pull and pack models.
#include <new>

#include "tcp/TcpClient.h"
#include "tcp/TcpPackClient.h"
#include "tcp/TcpPullClient.h"

TW_API ITcpClient* TW_Create_TcpClient(ITcpClientListener* pListener) { return new (std::nothrow) CTcpClient(pListener); }
TW_API void TW_Destroy_TcpClient(ITcpClient* pClient) { delete pClient; }

TW_API IPullClient* TW_Create_TcpPullClient(ITcpClientListener* pListener) {
  return new (std::nothrow) CTcpPullClient(pListener);
}
TW_API void TW_Destroy_TcpPullClient(IPullClient* pClient) { delete pClient; }

TW_API IPackClient* TW_Create_TcpPackClient(ITcpClientListener* pListener) {
  return new (std::nothrow) CTcpPackClient(pListener);
}
TW_API void TW_Destroy_TcpPackClient(IPackClient* pClient) { delete pClient; }
