// Everything the platform layer provides. Code above src/platform includes this header (or one of
// the headers below) and never a Linux header directly.
#pragma once

#include "platform/WinTypes.h"
#include "platform/WinError.h"
#include "platform/LastError.h"
#include "platform/Interlocked.h"
#include "platform/AtlString.h"
#include "platform/TextConv.h"
#include "platform/Atl.h"
#include "platform/Sync.h"
#include "platform/Kernel.h"
#include "platform/KernelObject.h"
#include "platform/Time.h"
#include "platform/TimerQueue.h"
#include "platform/Heap.h"
#include "platform/Files.h"
#include "platform/ErrorText.h"
#include "platform/CrtDbg.h"
#include "platform/Winsock.h"
#include "platform/Iocp.h"
#include "platform/AtlThreadPool.h"
