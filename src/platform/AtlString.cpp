/*
 * Edits, searches and formats text held in one std::string, m_str. The formatting members end in
 * the free AppendFormatV, which has StandardPrintfFormat translate the format and then runs
 * vsnprintf. ClampNonNegative turns negative positions and counts into zero before a cast to
 * size_t could make them huge. Text passed in may point into m_str, so several members copy it
 * before they change the buffer. After writing through a GetBuffer pointer, the caller needs
 * ReleaseBuffer to set the length.
 */
#include "platform/AtlString.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kWhiteSpace = " \t\r\n\v\f";

bool IsAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsAsciiLower(char c) { return c >= 'a' && c <= 'z'; }
// The result is unsigned so that CompareNoCase orders bytes above 127 after ASCII even where char
// is signed.
unsigned char FoldLower(char c) { return static_cast<unsigned char>(IsAsciiUpper(c) ? c + ('a' - 'A') : c); }

int ClampNonNegative(int n) { return n < 0 ? 0 : n; }

}  // namespace

namespace tw::platform {

// The result points either at fmt or into scratch, so both must stay alive and unchanged while it
// is used. A null format comes back as null.
const char* StandardPrintfFormat(const char* fmt, std::string& scratch) {
  if (fmt == nullptr || std::strchr(fmt, 'I') == nullptr) return fmt;
  scratch.clear();
  const char* p = fmt;
  while (*p) {
    if (*p != '%') {
      scratch.push_back(*p++);
      continue;
    }
    scratch.push_back(*p++);
    // "%%" is copied as a pair; otherwise its second '%' would start a conversion and the plain
    // text in "%%I64" would be rewritten.
    if (*p == '%') {
      scratch.push_back(*p++);
      continue;
    }
    // Flags, width and precision pass through.
    while (*p && std::strchr("-+ #0123456789.*'", *p)) scratch.push_back(*p++);
    // Only the prefix is handled here; the conversion letter behind it is copied by the next round
    // of the loop. So "%5I64d" becomes "%5lld", "%I32d" becomes "%d" and "%Iu" becomes "%zu".
    if (*p == 'I') {
      if (p[1] == '6' && p[2] == '4') {
        scratch.append("ll");
        p += 3;
      } else if (p[1] == '3' && p[2] == '2') {
        p += 3;
      } else {
        scratch.push_back('z');
        p += 1;
      }
    }
  }
  return scratch.c_str();
}

void AppendFormatV(std::string& out, const char* fmt, va_list args) {
  if (fmt == nullptr) return;
  std::string scratch;
  const char* f = StandardPrintfFormat(fmt, scratch);
  char small[256];
  va_list copy;
  // vsnprintf uses up the list it is given, and long text needs a second pass, so each pass gets
  // its own copy of args.
  va_copy(copy, args);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = std::vsnprintf(small, sizeof(small), f, copy);
  va_end(copy);
  if (n < 0) return;
  // n leaves out the terminator: 255 characters still fit in small, 256 take the second pass.
  if (static_cast<size_t>(n) < sizeof(small)) {
    out.append(small, static_cast<size_t>(n));
    return;
  }
  size_t old = out.size();
  out.resize(old + static_cast<size_t>(n));
  va_copy(copy, args);
  // The extra byte is the terminator, which lands on the string's own one. With 3 old characters
  // and n = 300 the size is 303 and the write covers indexes 3 to 303.
  std::vsnprintf(out.data() + old, static_cast<size_t>(n) + 1, f, copy);
  va_end(copy);
#pragma GCC diagnostic pop
}

}  // namespace tw::platform

CStringA::CStringA(const char* pch, int nLength) { SetString(pch, nLength); }

CStringA::CStringA(char ch, int nRepeat) : m_str(static_cast<size_t>(ClampNonNegative(nRepeat)), ch) {}

CStringA& CStringA::operator=(const char* psz) {
  SetString(psz);
  return *this;
}

CStringA& CStringA::operator=(char ch) {
  m_str.assign(1, ch);
  return *this;
}

// Null empties the string. The range test includes the terminator's address, so a pointer to the
// very end of this string also takes the path through a temporary.
void CStringA::SetString(const char* psz) {
  if (psz == nullptr) {
    m_str.clear();
  } else if (psz >= m_str.data() && psz <= m_str.data() + m_str.size()) {
    // Assigning a part of this string to itself.
    m_str = std::string(psz);
  } else {
    m_str.assign(psz);
  }
}

void CStringA::SetString(const char* pch, int nLength) {
  if (pch == nullptr || nLength <= 0) {
    m_str.clear();
    return;
  }
  // Copying first keeps pch readable when it points into m_str. Exactly nLength characters are
  // read, embedded NULs included.
  std::string copy(pch, static_cast<size_t>(nLength));
  m_str.swap(copy);
}

void CStringA::Append(const char* pch, int nLength) {
  if (pch == nullptr || nLength <= 0) return;
  m_str.append(std::string(pch, static_cast<size_t>(nLength)));
}

void CStringA::FormatRaw(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  FormatV(fmt, args);
  va_end(args);
}

void CStringA::AppendFormatRaw(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  AppendFormatV(fmt, args);
  va_end(args);
}

void CStringA::FormatV(const char* fmt, va_list args) {
  // The arguments may point into this string, so the text is built aside first.
  std::string out;
  tw::platform::AppendFormatV(out, fmt, args);
  m_str.swap(out);
}

void CStringA::AppendFormatV(const char* fmt, va_list args) {
  // A "%s" argument may point into m_str, so m_str must not grow until formatting is finished.
  std::string out;
  tw::platform::AppendFormatV(out, fmt, args);
  m_str.append(out);
}

int CStringA::Insert(int iIndex, char ch) {
  // An index outside the string moves to the nearest end: on "abc", -1 inserts in front and 99
  // appends.
  iIndex = std::clamp(iIndex, 0, GetLength());
  m_str.insert(m_str.begin() + iIndex, ch);
  return GetLength();
}

int CStringA::Insert(int iIndex, const char* psz) {
  iIndex = std::clamp(iIndex, 0, GetLength());
  if (psz && *psz) m_str.insert(static_cast<size_t>(iIndex), std::string(psz));
  return GetLength();
}

int CStringA::Delete(int iIndex, int nCount) {
  iIndex = ClampNonNegative(iIndex);
  nCount = ClampNonNegative(nCount);
  int len = GetLength();
  if (iIndex < len) {
    // Comparing with len - iIndex avoids the overflow that iIndex + nCount could cause: Delete(3,
    // INT_MAX) on "abcde" removes 2 characters.
    nCount = std::min(nCount, len - iIndex);
    m_str.erase(static_cast<size_t>(iIndex), static_cast<size_t>(nCount));
  }
  return GetLength();
}

int CStringA::Replace(char chOld, char chNew) {
  if (chOld == chNew) return 0;
  int n = 0;
  for (char& c : m_str)
    if (c == chOld) {
      c = chNew;
      ++n;
    }
  return n;
}

int CStringA::Replace(const char* pszOld, const char* pszNew) {
  if (pszOld == nullptr || *pszOld == '\0') return 0;
  const std::string from(pszOld);
  const std::string to(pszNew ? pszNew : "");
  // Matches are looked for in the text up to its first NUL, as Find does; the rest is kept.
  const size_t textEnd = static_cast<size_t>(CLength());
  std::string out;
  int n = 0;
  size_t pos = 0;
  // Matches are taken left to right without overlap, and inserted text is not searched again:
  // replacing "aa" with "b" in "aaa" gives "ba" and returns 1.
  while (true) {
    size_t hit = m_str.find(from, pos);
    if (hit == std::string::npos || hit + from.size() > textEnd) break;
    out.append(m_str, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
    ++n;
  }
  if (n == 0) return 0;
  out.append(m_str, pos, std::string::npos);
  m_str.swap(out);
  return n;
}

int CStringA::Remove(char chRemove) {
  size_t before = m_str.size();
  // This covers the whole tracked length, so removing '\0' strips embedded NULs.
  m_str.erase(std::remove(m_str.begin(), m_str.end(), chRemove), m_str.end());
  return static_cast<int>(before - m_str.size());
}

void CStringA::Truncate(int nNewLength) {
  nNewLength = ClampNonNegative(nNewLength);
  if (nNewLength < GetLength()) m_str.resize(static_cast<size_t>(nNewLength));
}

int CStringA::CLength() const { return static_cast<int>(std::strlen(m_str.c_str())); }

int CStringA::Find(char ch, int iStart) const {
  iStart = ClampNonNegative(iStart);
  int len = CLength();
  // The search stops before the terminator, so looking for '\0' gives -1.
  if (iStart >= len) return -1;
  const char* base = m_str.c_str();
  const void* hit = std::memchr(base + iStart, ch, static_cast<size_t>(len - iStart));
  return hit ? static_cast<int>(static_cast<const char*>(hit) - base) : -1;
}

int CStringA::Find(const char* pszSub, int iStart) const {
  if (pszSub == nullptr) return -1;
  iStart = ClampNonNegative(iStart);
  // A start equal to the length is allowed here, unlike in the character search: on "abc",
  // Find("", 3) gives 3 and Find("", 4) gives -1.
  if (iStart > CLength()) return -1;
  const char* base = m_str.c_str();
  const char* hit = std::strstr(base + iStart, pszSub);
  return hit ? static_cast<int>(hit - base) : -1;
}

int CStringA::ReverseFind(char ch) const {
  const char* base = m_str.c_str();
  int len = CLength();
  for (int i = len - 1; i >= 0; --i)
    if (base[i] == ch) return i;
  return -1;
}

int CStringA::FindOneOf(const char* pszCharSet) const {
  if (pszCharSet == nullptr || *pszCharSet == '\0') return -1;
  const char* base = m_str.c_str();
  const char* hit = std::strpbrk(base, pszCharSet);
  return hit ? static_cast<int>(hit - base) : -1;
}

CStringA CStringA::Tokenize(const char* pszTokens, int& iStart) const {
  const int len = CLength();
  if (iStart >= 0 && iStart < len) {
    const char* base = m_str.c_str();
    if (pszTokens == nullptr || *pszTokens == '\0') {
      CStringA rest(base + iStart, len - iStart);
      iStart = len;
      return rest;
    }
    int skip = static_cast<int>(std::strspn(base + iStart, pszTokens));
    int from = iStart + skip;
    if (from < len) {
      int count = static_cast<int>(std::strcspn(base + from, pszTokens));
      // The next start may lie past the end. For ",a,,b" split at ",", the calls return "a" with
      // iStart 3, then "b" with iStart 6, then an empty string with iStart -1. Delimiter runs are
      // skipped, so a found token has at least one character.
      iStart = from + count + 1;
      return CStringA(base + from, count);
    }
  }
  iStart = -1;
  return CStringA();
}

CStringA& CStringA::Trim() { return TrimRight().TrimLeft(); }
CStringA& CStringA::Trim(char chTarget) { return TrimRight(chTarget).TrimLeft(chTarget); }
CStringA& CStringA::Trim(const char* pszTargets) { return TrimRight(pszTargets).TrimLeft(pszTargets); }
CStringA& CStringA::TrimLeft() { return TrimLeft(kWhiteSpace); }
CStringA& CStringA::TrimRight() { return TrimRight(kWhiteSpace); }

CStringA& CStringA::TrimLeft(char chTarget) {
  // A '\0' target makes the set empty, which leaves the string unchanged.
  const char set[2] = {chTarget, '\0'};
  return TrimLeft(set);
}

CStringA& CStringA::TrimRight(char chTarget) {
  const char set[2] = {chTarget, '\0'};
  return TrimRight(set);
}

CStringA& CStringA::TrimLeft(const char* pszTargets) {
  if (pszTargets == nullptr || *pszTargets == '\0') return *this;
  size_t n = std::strspn(m_str.c_str(), pszTargets);
  if (n) m_str.erase(0, n);
  return *this;
}

CStringA& CStringA::TrimRight(const char* pszTargets) {
  if (pszTargets == nullptr || *pszTargets == '\0') return *this;
  // Trailing characters of the text up to its first NUL; anything behind that NUL goes with them.
  const int textEnd = CLength();
  int end = textEnd;
  while (end > 0 && std::strchr(pszTargets, m_str[static_cast<size_t>(end) - 1])) --end;
  // The tail behind a NUL is dropped only if something was trimmed: "ab \0cd" becomes "ab", but
  // "ab\0cd" stays whole.
  if (end < textEnd) m_str.resize(static_cast<size_t>(end));
  return *this;
}

CStringA CStringA::Mid(int iFirst) const { return Mid(iFirst, GetLength()); }

CStringA CStringA::Mid(int iFirst, int nCount) const {
  iFirst = ClampNonNegative(iFirst);
  nCount = ClampNonNegative(nCount);
  int len = GetLength();
  if (iFirst >= len) return CStringA();
  nCount = std::min(nCount, len - iFirst);
  if (iFirst == 0 && nCount == len) return *this;
  return CStringA(m_str.data() + iFirst, nCount);
}

CStringA CStringA::Left(int nCount) const { return Mid(0, nCount); }

CStringA CStringA::Right(int nCount) const {
  nCount = std::min(ClampNonNegative(nCount), GetLength());
  // With the count clamped first, the start cannot be negative: Right(10) on "abc" becomes Mid(0,
  // 3).
  return Mid(GetLength() - nCount, nCount);
}

CStringA CStringA::SpanIncluding(const char* pszCharSet) const {
  if (pszCharSet == nullptr) return CStringA();
  return Left(static_cast<int>(std::strspn(m_str.c_str(), pszCharSet)));
}

CStringA CStringA::SpanExcluding(const char* pszCharSet) const {
  // A null set excludes nothing, so the text up to the first NUL is returned; SpanIncluding
  // returns an empty string for null.
  if (pszCharSet == nullptr) return CStringA(m_str.c_str());
  return Left(static_cast<int>(std::strcspn(m_str.c_str(), pszCharSet)));
}

CStringA& CStringA::MakeLower() {
  for (char& c : m_str)
    if (IsAsciiUpper(c)) c = static_cast<char>(c + ('a' - 'A'));
  return *this;
}

CStringA& CStringA::MakeUpper() {
  for (char& c : m_str)
    if (IsAsciiLower(c)) c = static_cast<char>(c - ('a' - 'A'));
  return *this;
}

CStringA& CStringA::MakeReverse() {
  std::reverse(m_str.begin(), m_str.end());
  return *this;
}

int CStringA::Compare(const char* psz) const { return std::strcmp(m_str.c_str(), psz ? psz : ""); }

int CStringA::CompareNoCase(const char* psz) const {
  const char* a = m_str.c_str();
  const char* b = psz ? psz : "";
  for (;; ++a, ++b) {
    unsigned char ca = FoldLower(*a), cb = FoldLower(*b);
    if (ca != cb) return ca < cb ? -1 : 1;
    // Both strings ended together. If only one ends, its 0 is the smaller byte above, so the
    // shorter string sorts first.
    if (ca == 0) return 0;
  }
}

char* CStringA::GetBuffer() { return m_str.data(); }

char* CStringA::GetBuffer(int nMinBufferLength) {
  size_t want = static_cast<size_t>(ClampNonNegative(nMinBufferLength));
  // Growing changes the tracked length at once: after GetBuffer(10) on "abc", GetLength is 10. The
  // NUL filling lets ReleaseBuffer(-1) find the length 3 again if nothing was written.
  if (want > m_str.size()) m_str.resize(want, '\0');
  return m_str.data();
}

char* CStringA::GetBufferSetLength(int nLength) {
  m_str.resize(static_cast<size_t>(ClampNonNegative(nLength)), '\0');
  return m_str.data();
}

void CStringA::ReleaseBuffer(int nNewLength) {
  // The minimum keeps this from lengthening the string: after GetBuffer(10) on "abc",
  // ReleaseBuffer(20) leaves 10 characters.
  size_t n = nNewLength < 0 ? std::strlen(m_str.c_str()) : std::min(static_cast<size_t>(nNewLength), m_str.size());
  m_str.resize(n);
}

// Clamping stops a negative length from meaning "up to the first NUL"; here it empties the string.
void CStringA::ReleaseBufferSetLength(int nNewLength) { ReleaseBuffer(ClampNonNegative(nNewLength)); }

void CStringA::Preallocate(int nLength) { m_str.reserve(static_cast<size_t>(ClampNonNegative(nLength))); }

CStringA operator+(const CStringA& a, const CStringA& b) {
  CStringA r;
  // Reserving the sum lets both appends run without growing the buffer again. Appending m_str
  // itself keeps embedded NULs, which a C string pointer would cut off.
  r.m_str.reserve(a.m_str.size() + b.m_str.size());
  r.m_str.append(a.m_str).append(b.m_str);
  return r;
}

CStringA operator+(const CStringA& a, const char* b) {
  CStringA r(a);
  // Append ignores null, so the result is then a plain copy of a.
  r.Append(b);
  return r;
}

CStringA operator+(const char* a, const CStringA& b) {
  CStringA r(a);
  r.Append(b);
  return r;
}

CStringA operator+(const CStringA& a, char b) {
  CStringA r(a);
  r.AppendChar(b);
  return r;
}

CStringA operator+(char a, const CStringA& b) {
  CStringA r(a);
  r.Append(b);
  return r;
}
