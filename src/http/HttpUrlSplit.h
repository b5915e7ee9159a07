// Splitting a request target into its URL fields. Kept apart from the message object because the
// URL splitter's header and the HTTP parser's header cannot be included together.
#pragma once

#include <cstddef>

#include "Tarnwell.h"

namespace tw::http {

// Longest request target that is split: the splitter keeps field offsets and lengths in 16 bits.
inline constexpr size_t kMaxRequestTargetLength = 65535;

struct TUrlFieldSpan {
  USHORT usOffset;
  USHORT usLength;
};

// Splits a request target (origin, absolute or, with bConnect, authority form). usFieldSet gets bit n
// for each EnUrlField n present and fields[n] its place in the target. FALSE for a target that cannot
// be split, or one longer than kMaxRequestTargetLength.
BOOL SplitRequestTarget(const char* pszTarget, size_t nLength, BOOL bConnect, USHORT& usFieldSet,
                        TUrlFieldSpan (&fields)[HUF_MAX]);

}  // namespace tw::http
