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

// First statement of every component setter: outside SS_STOPPED the call changes nothing and
// reports nothing (debug builds write a trace; the program goes on).
#define TW_SETTER_REQUIRES_STOPPED()                                          \
  do {                                                                        \
    if (GetState() != SS_STOPPED) {                                           \
      TRACE("%s: setting ignored, the component is not stopped\n", __func__); \
      return;                                                                 \
    }                                                                         \
  } while (0)

}  // namespace tw
