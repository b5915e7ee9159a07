// Factory exports of the reliable-UDP server and client.
#include "arq/UdpArqClient.h"
#include "arq/UdpArqServer.h"
#include "frame/ExportNew.h"

using namespace tw;

// Factories return null instead of throwing when the component cannot be made.
TW_EXPORT_FACTORY_PAIR(TW_Create_UdpArqServer, TW_Destroy_UdpArqServer, IArqSocket, CUdpArqServer, IUdpServerListener)
TW_EXPORT_FACTORY_PAIR(TW_Create_UdpArqClient, TW_Destroy_UdpArqClient, IArqClient, CUdpArqClient, IUdpClientListener)
