/*
 * Converts text between UTF-16 and byte code pages, handling UTF-8 with its own code and the
 * listed pages through iconv. Both directions pass through code points: a decoder produces them,
 * and an encoder puts the resulting units into a Sink, which stores them or only counts them. The
 * public functions check arguments and flags, pick the path by code page, and return the Sink's
 * count, or 0 with the last error set. A Sink that is full or past INT_MAX ends the loops early,
 * and its Result then supplies the error.
 */
#include "platform/TextConv.h"

#include <iconv.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/LastError.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;
// Marks a code unit that cannot be encoded (an unpaired surrogate).
constexpr char32_t kUnpaired = 0xFFFFFFFF;

struct CodePageName {
  UINT cp;
  const char* iconvName;
};

// Code pages converted through iconv, by their Windows numbers.
constexpr CodePageName kCodePages[] = {
    {437, "IBM437"},        {850, "IBM850"},        {866, "IBM866"},
    {874, "CP874"},         {932, "CP932"},         {936, "GBK"},
    {949, "CP949"},         {950, "BIG5"},          {1250, "CP1250"},
    {1251, "CP1251"},       {1252, "CP1252"},       {1253, "CP1253"},
    {1254, "CP1254"},       {1255, "CP1255"},       {1256, "CP1256"},
    {1257, "CP1257"},       {1258, "CP1258"},       {20127, "ANSI_X3.4-1968"},
    {20866, "KOI8-R"},      {20932, "EUC-JP"},      {21866, "KOI8-U"},
    {28591, "ISO-8859-1"},  {28592, "ISO-8859-2"},  {28593, "ISO-8859-3"},
    {28594, "ISO-8859-4"},  {28595, "ISO-8859-5"},  {28596, "ISO-8859-6"},
    {28597, "ISO-8859-7"},  {28598, "ISO-8859-8"},  {28599, "ISO-8859-9"},
    {28603, "ISO-8859-13"}, {28605, "ISO-8859-15"}, {51949, "EUC-KR"},
    {54936, "GB18030"},
};

// The default-page aliases all mean UTF-8 here. Callers still compare with CP_UTF8 itself where
// the rules for flags and default characters differ between it and the aliases.
bool IsUtf8Page(UINT cp) { return cp == CP_UTF8 || cp == CP_ACP || cp == CP_THREAD_ACP || cp == CP_OEMCP; }

// Returns null for a page outside the table, which callers must check before opening a converter.
const char* IconvName(UINT cp) {
  for (const auto& c : kCodePages)
    if (c.cp == cp) return c.iconvName;
  return nullptr;
}

int Fail(DWORD code) {
  SetLastError(code);
  return 0;
}

// Collects output units; with no buffer it only counts.
template <class T>
struct Sink {
  T* buf;
  int64_t cap;  // 0: count only
  // Kept in 64 bits so that it can pass INT_MAX and be noticed instead of wrapping.
  int64_t n = 0;
  bool overflow = false;

  // With cap 2 the first two units are stored; the third sets overflow and n stays at 2. What was
  // stored before the overflow remains in the buffer.
  void Put(T v) {
    if (cap != 0) {
      if (n >= cap) {
        overflow = true;
        return;
      }
      buf[n] = v;
    }
    ++n;
  }
  // Checked by the decoding and encoding loops between steps, so that they do not work on once the
  // result can only be an error.
  bool Stopped() const { return overflow || n > INT_MAX; }
  // The function result: the count, or 0 with the reason.
  int Result() const {
    if (overflow) return Fail(ERROR_INSUFFICIENT_BUFFER);
    if (n > INT_MAX) return Fail(ERROR_ARITHMETIC_OVERFLOW);
    return static_cast<int>(n);
  }
};

// Example: U+1F600 less 0x10000 is 0xF600; its upper bits give 0xD83D and its lower ten bits
// 0xDE00.
void PutUtf16(Sink<WCHAR>& out, char32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.Put(static_cast<WCHAR>(0xD800 + (cp >> 10)));
    out.Put(static_cast<WCHAR>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.Put(static_cast<WCHAR>(cp));
  }
}

// Expects a code point up to U+10FFFF, so the caller must replace kUnpaired first. Example: U+20AC
// takes the three-byte branch and gives E2 82 AC.
void PutUtf8(Sink<CHAR>& out, char32_t cp) {
  auto put = [&](unsigned v) { out.Put(static_cast<CHAR>(static_cast<unsigned char>(v))); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

// Decodes UTF-8. Each maximal ill-formed subsequence becomes one U+FFFD, or fails the call when
// strict. Returns false on a strict failure.
template <class Emit>
bool DecodeUtf8(const unsigned char* s, size_t len, bool strict, Emit&& emit) {
  size_t i = 0;
  while (i < len) {
    unsigned b = s[i];
    if (b < 0x80) {
      // A false from emit means that the output wants no more, which is not a decoding failure, so
      // the result is still true and the Sink holds the reason.
      if (!emit(static_cast<char32_t>(b))) return true;
      ++i;
      continue;
    }
    int need;
    // These bounds apply to the first continuation byte only; later ones may be anything from 0x80
    // to 0xBF.
    unsigned lo = 0x80, hi = 0xBF;
    char32_t cp;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;  // no overlong forms
      if (b == 0xED) hi = 0x9F;  // no encoded surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      // Reached by stray continuation bytes, by 0xC0 and 0xC1, which could only start overlong
      // forms, and by 0xF5 and above. With need at 0, just this one byte is rejected.
      need = 0;
      cp = 0;
    }
    size_t j = i + 1;
    bool ok = need > 0;
    for (int k = 0; ok && k < need; ++k, ++j) {
      unsigned c = j < len ? s[j] : 0;
      unsigned l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
      if (j >= len || c < l || c > h) {
        ok = false;
        break;
      }
      // Each byte adds six bits: for E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok) {
      if (strict) return false;
      if (!emit(kReplacement)) return true;
      // j rests on the first byte that did not fit, which is then decoded afresh. In E2 82 41 the
      // first two bytes become one U+FFFD and 41 still comes out as "A". In E0 80 the second byte
      // is below 0xA0, so each byte gets its own U+FFFD.
      i = j;  // the lead byte and the continuation bytes that fitted
      continue;
    }
    if (!emit(cp)) return true;
    i = j;
  }
  return true;
}

// Decodes UTF-16 into code points; an unpaired surrogate comes out as kUnpaired.
template <class Emit>
void DecodeUtf16(const WCHAR* s, size_t len, Emit&& emit) {
  for (size_t i = 0; i < len; ++i) {
    char32_t u = s[i];
    // A high surrogate counts as paired only if a low one follows within len. D83D DE00 gives
    // 0x10000 + 0xF400 + 0x200 = U+1F600, and the extra increment skips the low half.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < len && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // Only this unit is consumed; whatever follows a lone high surrogate is examined on its own.
      u = kUnpaired;
    }
    if (!emit(u)) return;
  }
}

// Owns one iconv descriptor and closes it on destruction. Copying is disabled because two copies
// would close the same descriptor. Check Valid() before using Get().
class Iconv {
 public:
  Iconv(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
  ~Iconv() {
    if (Valid()) iconv_close(m_cd);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  // iconv_open reports failure as -1 cast to the handle type, not as null.
  bool Valid() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
  iconv_t Get() const { return m_cd; }

 private:
  iconv_t m_cd;
};

// Builds the value byte by byte, so neither the alignment of p nor the machine's byte order
// matters. The top byte is widened to unsigned first, to keep the shift by 24 out of an int's sign
// bit.
char32_t ReadUtf32Le(const unsigned char* p) {
  return static_cast<char32_t>(p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24));
}

// Windows' code page 1252 gives its five unassigned bytes the C1 code points of the same value.
bool Is1252Unassigned(unsigned v) { return v == 0x81 || v == 0x8D || v == 0x8F || v == 0x90 || v == 0x9D; }

// Decodes text in an iconv code page. Returns false on a strict failure (invalid input).
bool DecodeIconv(Iconv& cd, UINT cp, const char* src, size_t len, bool strict, Sink<WCHAR>& out) {
  // iconv wants a non-const pointer, which it advances through the text without writing to it.
  char* in = const_cast<char*>(src);
  size_t inLeft = len;
  unsigned char chunk[1024];
  while (inLeft > 0 && !out.Stopped()) {
    char* o = reinterpret_cast<char*>(chunk);
    size_t oLeft = sizeof(chunk);
    size_t r = iconv(cd.Get(), &in, &inLeft, &o, &oLeft);
    // Saved at once, before another call can change errno.
    int err = errno;
    size_t produced = sizeof(chunk) - oLeft;
    // Whatever was converted before an error is emitted first, which keeps the output in input
    // order.
    for (size_t k = 0; k + 4 <= produced; k += 4) PutUtf16(out, ReadUtf32Le(chunk + k));
    // E2BIG only means that the chunk is full, at 256 code points. It has just been emptied and
    // iconv has advanced in and inLeft, so the loop carries on from there.
    if (r != static_cast<size_t>(-1) || err == E2BIG) continue;
    // EILSEQ or EINVAL (a sequence cut off by the end of the input): one byte is replaced.
    unsigned bad = static_cast<unsigned char>(*in);
    // Tested before strict, so these five bytes decode even in a strict call: 0x81 becomes U+0081.
    if (cp == 1252 && Is1252Unassigned(bad)) {
      PutUtf16(out, bad);
    } else {
      if (strict) return false;
      PutUtf16(out, kReplacement);
    }
    ++in;
    --inLeft;
    // Puts the converter back into its initial state, so that the failed sequence does not affect
    // the bytes after it.
    iconv(cd.Get(), nullptr, nullptr, nullptr, nullptr);
  }
  return true;
}

// Encodes code points into an iconv code page; characters it lacks become the default byte.
// Returns whether the default byte was used.
bool EncodeIconv(Iconv& cd, UINT cp, const std::u32string& text, CHAR defaultChar, Sink<CHAR>& out) {
  bool usedDefault = false;
  // Lays the text out as UTF-32LE whatever the machine's byte order: U+20AC becomes AC 20 00 00.
  std::string bytes(text.size() * 4, '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t v = text[i];
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<char>((v >> (8 * b)) & 0xFF);
  }
  char* in = bytes.data();
  size_t inLeft = bytes.size();
  char chunk[1024];
  while (inLeft > 0 && !out.Stopped()) {
    char* o = chunk;
    size_t oLeft = sizeof(chunk);
    size_t r = iconv(cd.Get(), &in, &inLeft, &o, &oLeft);
    int err = errno;
    for (char* p = chunk; p < o; ++p) out.Put(*p);
    if (r != static_cast<size_t>(-1) || err == E2BIG) continue;
    // After a failure iconv leaves in at the start of the character it could not convert, so
    // exactly four bytes are read here and skipped below.
    uint32_t v = ReadUtf32Le(reinterpret_cast<const unsigned char*>(in));
    // The mirror of the decoding exception: U+0081 goes back to byte 0x81 and does not count as a
    // use of the default.
    if (cp == 1252 && Is1252Unassigned(v)) {
      out.Put(static_cast<CHAR>(v));
    } else {
      out.Put(defaultChar);
      usedDefault = true;
    }
    in += 4;
    inLeft -= 4;
    iconv(cd.Get(), nullptr, nullptr, nullptr, nullptr);
  }
  // Pointless once the output has stopped, because the call is going to fail anyway.
  if (!out.Stopped()) {
    char* o = chunk;
    size_t oLeft = sizeof(chunk);
    iconv(cd.Get(), nullptr, nullptr, &o, &oLeft);  // shift back to the initial state
    for (char* p = chunk; p < o; ++p) out.Put(*p);
  }
  return usedDefault;
}

}  // namespace

UINT GetACP() { return CP_UTF8; }

BOOL IsValidCodePage(UINT CodePage) {
  if (CodePage == CP_UTF8) return TRUE;
  const char* name = IconvName(CodePage);
  if (name == nullptr) return FALSE;
  // A listed page is valid only if the installed iconv can open it. The CP_ACP family is not in
  // the table and gives FALSE, although the conversion functions accept it.
  Iconv cd("UTF-32LE", name);
  return cd.Valid() ? TRUE : FALSE;
}

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr,
                        int cchWideChar) {
  // A length of -1 means text ending in NUL, while 0 is an error. An output size of 0 asks for the
  // count alone and needs no buffer.
  if (lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
      (cchWideChar > 0 && lpWideCharStr == nullptr) ||
      (cchWideChar > 0 && static_cast<const void*>(lpMultiByteStr) == static_cast<const void*>(lpWideCharStr)))
    return Fail(ERROR_INVALID_PARAMETER);

  const bool utf8 = IsUtf8Page(CodePage);
  const char* name = utf8 ? nullptr : IconvName(CodePage);
  if (!utf8 && name == nullptr) return Fail(ERROR_INVALID_PARAMETER);

  // CP_UTF8 and 54936 accept only the strict flag. The aliases are decoded as UTF-8 too, but take
  // the wider set like the other pages.
  const DWORD allowed = CodePage == CP_UTF8 || CodePage == 54936
                            ? MB_ERR_INVALID_CHARS
                            : MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS;
  // The two composition flags exclude each other. Apart from this check they have no effect on the
  // conversion.
  if ((dwFlags & ~allowed) != 0 || (dwFlags & (MB_PRECOMPOSED | MB_COMPOSITE)) == (MB_PRECOMPOSED | MB_COMPOSITE))
    return Fail(ERROR_INVALID_FLAGS);
  const bool strict = (dwFlags & MB_ERR_INVALID_CHARS) != 0;

  // With -1 the terminator is converted and counted too, so "abc" yields 4.
  size_t len = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
  Sink<WCHAR> out{lpWideCharStr, cchWideChar};
  bool ok;
  if (utf8) {
    ok = DecodeUtf8(reinterpret_cast<const unsigned char*>(lpMultiByteStr), len, strict, [&](char32_t cp) {
      PutUtf16(out, cp);
      return !out.Stopped();
    });
  } else {
    Iconv cd("UTF-32LE", name);
    if (!cd.Valid()) return Fail(ERROR_INVALID_PARAMETER);
    ok = DecodeIconv(cd, CodePage, lpMultiByteStr, len, strict, out);
  }
  // Whichever comes first decides: a full buffer ends decoding with ok still true, and bad input
  // after that point is not reported.
  if (!ok) return Fail(ERROR_NO_UNICODE_TRANSLATION);
  return out.Result();
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                        int cbMultiByte, LPCCH lpDefaultChar, LPBOOL lpUsedDefaultChar) {
  if (lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
      (cbMultiByte > 0 && lpMultiByteStr == nullptr) ||
      (cbMultiByte > 0 && static_cast<const void*>(lpMultiByteStr) == static_cast<const void*>(lpWideCharStr)))
    return Fail(ERROR_INVALID_PARAMETER);

  const bool utf8 = IsUtf8Page(CodePage);
  const char* name = utf8 ? nullptr : IconvName(CodePage);
  if (!utf8 && name == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // UTF-8 itself has no default character; the ANSI code page (UTF-8 here) accepts the arguments
  // and never uses it.
  if (CodePage == CP_UTF8 && (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr))
    return Fail(ERROR_INVALID_PARAMETER);

  const DWORD compose = WC_COMPOSITECHECK | WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR;
  DWORD allowed;
  if (CodePage == CP_UTF8 || CodePage == 54936)
    allowed = WC_ERR_INVALID_CHARS;
  else if (utf8)
    allowed = WC_ERR_INVALID_CHARS | compose | WC_NO_BEST_FIT_CHARS;
  else
    allowed = compose | WC_NO_BEST_FIT_CHARS;
  if ((dwFlags & ~allowed) != 0) return Fail(ERROR_INVALID_FLAGS);
  const bool strict = (dwFlags & WC_ERR_INVALID_CHARS) != 0;

  size_t len = 0;
  if (cchWideChar == -1) {
    while (lpWideCharStr[len] != 0) ++len;
    // Includes the terminator in the conversion, as in the other direction.
    ++len;
  } else {
    len = static_cast<size_t>(cchWideChar);
  }

  Sink<CHAR> out{lpMultiByteStr, cbMultiByte};
  if (utf8) {
    // Tells a strict failure apart from a stopped output, since the callback returns false for
    // both.
    bool invalid = false;
    DecodeUtf16(lpWideCharStr, len, [&](char32_t cp) {
      if (cp == kUnpaired) {
        if (strict) {
          invalid = true;
          return false;
        }
        cp = kReplacement;
      }
      PutUtf8(out, cp);
      return !out.Stopped();
    });
    if (invalid) return Fail(ERROR_NO_UNICODE_TRANSLATION);
    // Only alias pages can arrive here with this pointer set, as CP_UTF8 has already refused it.
    // UTF-8 can encode every code point, so the answer is FALSE.
    if (lpUsedDefaultChar) *lpUsedDefaultChar = FALSE;
    return out.Result();
  }

  Iconv cd(name, "UTF-32LE");
  if (!cd.Valid()) return Fail(ERROR_INVALID_PARAMETER);
  std::u32string text;
  // len is an upper bound, because a surrogate pair shrinks to one code point and no unit yields
  // more than one.
  text.reserve(len);
  DecodeUtf16(lpWideCharStr, len, [&](char32_t cp) {
    // An unpaired surrogate has no character in any code page: iconv rejects it as such.
    text.push_back(cp == kUnpaired ? static_cast<char32_t>(0xD800) : cp);
    return true;
  });
  // Only the first byte of the caller's default is used, so a multi-byte default character is not
  // supported.
  const CHAR defaultChar = lpDefaultChar ? lpDefaultChar[0] : '?';
  bool usedDefault = EncodeIconv(cd, CodePage, text, defaultChar, out);
  int n = out.Result();
  // Written only on success; after a failed call the caller's variable keeps its old value. A
  // count-only call sets it as well.
  if (n != 0 && lpUsedDefaultChar) *lpUsedDefaultChar = usedDefault ? TRUE : FALSE;
  return n;
}
