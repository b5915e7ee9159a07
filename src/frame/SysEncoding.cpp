#include "frame/SysEncoding.h"

namespace tw {

namespace frame {

namespace {

constexpr int kOk = 0;
constexpr int kDataError = -3;
constexpr int kBufError = -5;

constexpr char kBase64Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoding classes: 0..63 alphabet values, then these.
constexpr BYTE kB64Pad = 64;
constexpr BYTE kB64Skip = 65;
constexpr BYTE kB64Bad = 66;

struct Base64Table {
  BYTE value[256];
  constexpr Base64Table() : value{} {
    for (int i = 0; i < 256; ++i) value[i] = kB64Bad;
    for (int i = 0; i < 64; ++i) value[static_cast<BYTE>(kBase64Chars[i])] = static_cast<BYTE>(i);
    value[static_cast<BYTE>('=')] = kB64Pad;
    value[static_cast<BYTE>('\r')] = kB64Skip;
    value[static_cast<BYTE>('\n')] = kB64Skip;
    value[static_cast<BYTE>(' ')] = kB64Skip;
  }
};
constexpr Base64Table kBase64Table;

void Terminate(BYTE* lpszDest, DWORD dwProduced, DWORD& rdwDestLen) {
  if (dwProduced < rdwDestLen) lpszDest[dwProduced] = 0;
  rdwDestLen = dwProduced;
}

bool IsUrlSafe(BYTE c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == '*';
}

// The value of a hexadecimal digit, or -1 for any other character.
int HexValue(BYTE c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// ---------------------------------------------------------------- Base64

DWORD GuessBase64EncodeBound(DWORD dwSrcLen) {
  const uint64_t bound = (static_cast<uint64_t>(dwSrcLen) + 2) / 3 * 4;
  return (bound > 0xFFFFFFFFu) ? 0 : static_cast<DWORD>(bound);
}

DWORD GuessBase64DecodeBound(const BYTE* lpszSrc, DWORD dwSrcLen) {
  if (lpszSrc == nullptr || dwSrcLen < 2) return 0;
  DWORD n = dwSrcLen;
  if (lpszSrc[dwSrcLen - 2] == '=')
    n -= 2;
  else if (lpszSrc[dwSrcLen - 1] == '=')
    n -= 1;
  DWORD bound = (n / 4) * 3;
  if (n % 4 == 2) bound += 1;
  if (n % 4 == 3) bound += 2;
  return bound;
}

int Base64Encode(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& rdwDestLen) {
  // The bound is worked out in 64 bits: a source whose encoding does not fit in 32 bits is refused.
  const uint64_t required = (static_cast<uint64_t>(dwSrcLen) + 2) / 3 * 4;
  if (required > 0xFFFFFFFFu) {
    rdwDestLen = 0;
    return kBufError;
  }
  const DWORD dwRealLen = static_cast<DWORD>(required);
  if (lpszDest == nullptr || rdwDestLen < dwRealLen) {
    rdwDestLen = dwRealLen;
    return kBufError;
  }

  BYTE* p = lpszDest;
  DWORD i = 0;
  for (; i + 3 <= dwSrcLen; i += 3) {
    const DWORD v = (static_cast<DWORD>(lpszSrc[i]) << 16) | (static_cast<DWORD>(lpszSrc[i + 1]) << 8) | lpszSrc[i + 2];
    *p++ = kBase64Chars[(v >> 18) & 0x3F];
    *p++ = kBase64Chars[(v >> 12) & 0x3F];
    *p++ = kBase64Chars[(v >> 6) & 0x3F];
    *p++ = kBase64Chars[v & 0x3F];
  }
  const DWORD rest = dwSrcLen - i;
  if (rest > 0) {
    DWORD v = static_cast<DWORD>(lpszSrc[i]) << 16;
    if (rest == 2) v |= static_cast<DWORD>(lpszSrc[i + 1]) << 8;
    *p++ = kBase64Chars[(v >> 18) & 0x3F];
    *p++ = kBase64Chars[(v >> 12) & 0x3F];
    *p++ = (rest == 2) ? kBase64Chars[(v >> 6) & 0x3F] : '=';
    *p++ = '=';
  }

  Terminate(lpszDest, static_cast<DWORD>(p - lpszDest), rdwDestLen);
  return kOk;
}

int Base64Decode(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& rdwDestLen) {
  const DWORD dwBound = GuessBase64DecodeBound(lpszSrc, dwSrcLen);
  if (lpszDest == nullptr || rdwDestLen < dwBound) {
    rdwDestLen = dwBound;
    return kBufError;
  }

  DWORD written = 0;
  DWORD group = 0;  // 6-bit values of the current group, padding counted as 0
  int count = 0;    // characters in the current group, data and padding
  int data = 0;     // data characters in the current group
  int pads = 0;     // '=' seen; after the first one only padding and skipped characters may follow

  // A group of d data characters yields d - 1 bytes; a lone character is no byte at all.
  auto emit = [&]() -> bool {
    if (data < 2) return false;
    const DWORD bytes = static_cast<DWORD>(data - 1);
    if (written + bytes > dwBound) return false;
    group <<= 6 * (4 - count);
    lpszDest[written++] = static_cast<BYTE>(group >> 16);
    if (bytes >= 2) lpszDest[written++] = static_cast<BYTE>(group >> 8);
    if (bytes >= 3) lpszDest[written++] = static_cast<BYTE>(group);
    group = 0;
    count = data = 0;
    return true;
  };

  bool ok = true;
  for (DWORD i = 0; ok && i < dwSrcLen; ++i) {
    const BYTE v = kBase64Table.value[lpszSrc[i]];
    if (v == kB64Skip) continue;
    if (v == kB64Bad) {
      ok = false;
    } else if (v == kB64Pad) {
      // Padding only completes a group that already holds two or three data characters.
      ok = (data >= 2 && ++pads <= 2);
      group <<= 6;
      ++count;
    } else {
      ok = (pads == 0);
      group = (group << 6) | v;
      ++count;
      ++data;
    }
    if (ok && count == 4) ok = emit();
  }
  if (ok && count > 0) ok = emit();  // the trailing '=' may be left out
  if (!ok) {
    rdwDestLen = 0;
    return kDataError;
  }

  Terminate(lpszDest, written, rdwDestLen);
  return kOk;
}

// ---------------------------------------------------------------- URL

DWORD GuessUrlEncodeBound(const BYTE* lpszSrc, DWORD dwSrcLen) {
  // Counted in 64 bits: escapes can triple a source past what a DWORD holds, reported as 0.
  uint64_t bound = dwSrcLen;
  for (DWORD i = 0; i < dwSrcLen; ++i)
    if (!IsUrlSafe(lpszSrc[i]) && lpszSrc[i] != ' ') bound += 2;
  return (bound > 0xFFFFFFFFu) ? 0 : static_cast<DWORD>(bound);
}

DWORD GuessUrlDecodeBound(const BYTE* lpszSrc, DWORD dwSrcLen) {
  int64_t bound = dwSrcLen;
  for (DWORD i = 0; i < dwSrcLen; ++i) {
    if (lpszSrc[i] == '%') {
      bound -= 2;
      i += 2;
    }
  }
  return (bound < 0) ? 0 : static_cast<DWORD>(bound);
}

int UrlEncode(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& rdwDestLen) {
  if (lpszDest == nullptr || rdwDestLen == 0) {
    rdwDestLen = GuessUrlEncodeBound(lpszSrc, dwSrcLen);
    return kBufError;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  const DWORD cap = rdwDestLen;
  DWORD pos = 0;
  for (DWORD i = 0; i < dwSrcLen; ++i) {
    const BYTE c = lpszSrc[i];
    const bool plain = IsUrlSafe(c) || c == ' ';
    if (pos >= cap || (!plain && cap - pos < 3)) {
      rdwDestLen = GuessUrlEncodeBound(lpszSrc, dwSrcLen);
      return kBufError;
    }
    if (plain) {
      lpszDest[pos++] = (c == ' ') ? '+' : c;
    } else {
      lpszDest[pos++] = '%';
      lpszDest[pos++] = kHex[c >> 4];
      lpszDest[pos++] = kHex[c & 0x0F];
    }
  }
  Terminate(lpszDest, pos, rdwDestLen);
  return kOk;
}

int UrlDecode(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& rdwDestLen) {
  if (lpszDest == nullptr || rdwDestLen == 0) {
    rdwDestLen = GuessUrlDecodeBound(lpszSrc, dwSrcLen);
    return kBufError;
  }
  const DWORD cap = rdwDestLen;
  DWORD pos = 0;
  for (DWORD i = 0; i < dwSrcLen; ++i) {
    if (pos >= cap) {
      rdwDestLen = GuessUrlDecodeBound(lpszSrc, dwSrcLen);
      return kBufError;
    }
    const BYTE c = lpszSrc[i];
    if (c == '+') {
      lpszDest[pos++] = ' ';
    } else if (c == '%') {
      // An escape is '%' and two hexadecimal digits; anything else is malformed input, not a byte.
      const int hi = (dwSrcLen - i > 2) ? HexValue(lpszSrc[i + 1]) : -1;
      const int lo = (hi >= 0) ? HexValue(lpszSrc[i + 2]) : -1;
      if (lo < 0) {
        rdwDestLen = 0;
        return kDataError;
      }
      lpszDest[pos++] = static_cast<BYTE>((hi << 4) | lo);
      i += 2;
    } else {
      lpszDest[pos++] = c;
    }
  }
  Terminate(lpszDest, pos, rdwDestLen);
  return kOk;
}

}  // namespace frame

}  // namespace tw
