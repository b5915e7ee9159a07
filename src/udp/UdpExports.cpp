// Factory exports of the UDP server, client, cast and node.
#include "frame/ExportNew.h"
#include "udp/UdpCast.h"
#include "udp/UdpClient.h"
#include "udp/UdpNode.h"
#include "udp/UdpServer.h"

using namespace tw;

// Factories return null instead of throwing when the component cannot be made.
TW_EXPORT_FACTORY_PAIR(TW_Create_UdpServer, TW_Destroy_UdpServer, IUdpServer, CUdpServer, IUdpServerListener)
TW_EXPORT_FACTORY_PAIR(TW_Create_UdpClient, TW_Destroy_UdpClient, IUdpClient, CUdpClient, IUdpClientListener)
TW_EXPORT_FACTORY_PAIR(TW_Create_UdpCast, TW_Destroy_UdpCast, IUdpCast, CUdpCast, IUdpCastListener)
TW_EXPORT_FACTORY_PAIR(TW_Create_UdpNode, TW_Destroy_UdpNode, IUdpNode, CUdpNode, IUdpNodeListener)
