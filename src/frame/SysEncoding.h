// Base64 (RFC 4648 standard alphabet, no line breaks) and URL form encoding of whole buffers.
// Results: 0 success, -5 destination missing or too small (rdwDestLen then holds the size
// needed), -3 invalid input. A 0 byte follows the output when it is shorter than the buffer.
#pragma once

#include "platform/Platform.h"

namespace tw {

namespace frame {

// (length + 2) / 3 * 4, or 0 when that does not fit in 32 bits.
DWORD GuessBase64EncodeBound(DWORD dwSrcLen);
// Upper bound of the decoded size (exact for text with no spaces or line breaks).
DWORD GuessBase64DecodeBound(const BYTE* lpszSrc, DWORD dwSrcLen);
int Base64Encode(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& rdwDestLen);
// Accepts missing trailing '=', skips CR, LF and space, and rejects '=' anywhere but in the last
// group, more than two '=', and a last group of a single character.
int Base64Decode(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& rdwDestLen);

DWORD GuessUrlEncodeBound(const BYTE* lpszSrc, DWORD dwSrcLen);
DWORD GuessUrlDecodeBound(const BYTE* lpszSrc, DWORD dwSrcLen);
// Letters, digits and . - _ * stay; a space becomes '+'; every other byte becomes %XX.
int UrlEncode(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& rdwDestLen);
int UrlDecode(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& rdwDestLen);

}  // namespace frame

}  // namespace tw
