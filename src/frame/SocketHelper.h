// Socket helpers shared by every transport: error texts, addresses and name resolution, socket
// options, closing, the UDP close marker and small-file packages.
#pragma once

#include "Tarnwell.h"
#include "platform/Platform.h"
#include "frame/SocketAddress.h"
#include "frame/SocketOption.h"
#include "frame/SmallFile.h"

namespace tw {

// The fixed text of a socket error code ("UNKNOWN ERROR" outside the table); a library constant.
LPCSTR GetSocketErrorDesc(EnSocketError enCode);

}  // namespace tw
