// The Windows-compatible base types live beside the public header, which uses them too.
#pragma once

#include "tarnwell/WinTypes.h"
