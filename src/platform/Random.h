// Cryptographically strong random bytes from the system.
#pragma once

#include "platform/WinTypes.h"

// Fills the buffer with random bytes from the kernel's generator; FALSE (nothing usable) only
// when the generator cannot be read.
BOOLEAN RtlGenRandom(PVOID RandomBuffer, ULONG RandomBufferLength);
