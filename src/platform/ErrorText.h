// The system's text for a Windows error code (what FormatMessage gives for FORMAT_MESSAGE_FROM_SYSTEM).
#pragma once

#include "platform/WinTypes.h"

namespace tw::platform {

// A static English text for the code; "Unknown error" for a code the table does not hold.
LPCSTR SystemErrorText(DWORD dwCode);

}  // namespace tw::platform
