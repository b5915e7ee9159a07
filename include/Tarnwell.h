// Tarnwell: TCP, TLS, UDP, reliable UDP and HTTP components behind abstract interfaces
// and listener callbacks. This is the one header an application includes.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(TW_BUILDING_LIBRARY)
#define TW_API extern "C" __attribute__((visibility("default")))
#else
#define TW_API extern "C"
#endif

#include "tarnwell/WinTypes.h"
