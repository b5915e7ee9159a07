// CStringA: the 8-bit string class the library's text handling is written against.
//
// The length is tracked, so a string may hold embedded NUL characters; like the class it stands in
// for, the search, comparison and trimming members see the text as a C string (they stop at the
// first NUL), while length, concatenation, Mid/Left/Right and the buffer members use the tracked
// length. Case folding (MakeLower, MakeUpper, CompareNoCase) touches ASCII letters only.
//
// Format and AppendFormat take printf formats; the Windows size prefixes are accepted as well:
// "%Iu"/"%Id"/"%Ix" print a size_t/ptrdiff_t, "%I64d" a 64-bit and "%I32d" a 32-bit value. A CStringA
// argument is passed as its text, so Format("%s", str) works as ATL code expects.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/WinTypes.h"

namespace tw::platform {

// Rewrites the Windows size prefixes of a printf format (%I, %I32, %I64) into their standard forms
// (z, nothing, ll). Returns the format unchanged (no copy) when it has none.
const char* StandardPrintfFormat(const char* fmt, std::string& scratch);

// Appends printf-formatted text (Windows size prefixes accepted) to out.
void AppendFormatV(std::string& out, const char* fmt, va_list args);

}  // namespace tw::platform

#include "platform/FormatArg.h"

class CStringA {
 public:
  CStringA() = default;
  CStringA(const char* psz) {
    if (psz) m_str.assign(psz);
  }  // NOLINT: implicit as in ATL
  CStringA(const unsigned char* psz) : CStringA(reinterpret_cast<const char*>(psz)) {}
  CStringA(const char* pch, int nLength);
  explicit CStringA(char ch, int nRepeat = 1);
  explicit CStringA(std::string_view sv) : m_str(sv) {}
  CStringA(const CStringA&) = default;
  CStringA(CStringA&&) noexcept = default;
  ~CStringA() = default;

  CStringA& operator=(const CStringA&) = default;
  CStringA& operator=(CStringA&&) noexcept = default;
  CStringA& operator=(const char* psz);
  CStringA& operator=(char ch);

  CStringA& operator+=(const CStringA& str) {
    m_str.append(str.m_str);
    return *this;
  }
  CStringA& operator+=(const char* psz) {
    Append(psz);
    return *this;
  }
  CStringA& operator+=(char ch) {
    m_str.push_back(ch);
    return *this;
  }

  // Size and access.
  int GetLength() const { return static_cast<int>(m_str.size()); }
  bool IsEmpty() const { return m_str.empty(); }
  void Empty() { m_str.clear(); }
  // A character at an index below the length (out-of-range reads give 0 instead of failing).
  char GetAt(int iChar) const { return InRange(iChar) ? m_str[iChar] : '\0'; }
  char operator[](int iChar) const { return GetAt(iChar); }
  // Replaces the character at an index below the length; other indexes are ignored.
  void SetAt(int iChar, char ch) {
    if (InRange(iChar)) m_str[iChar] = ch;
  }
  const char* GetString() const { return m_str.c_str(); }
  operator const char*() const { return m_str.c_str(); }  // NOLINT: implicit as in ATL
  std::string_view View() const { return m_str; }

  void SetString(const char* psz);
  void SetString(const char* pch, int nLength);

  // Appending.
  void Append(const char* psz) {
    if (psz) m_str.append(psz);
  }
  void Append(const char* pch, int nLength);
  void Append(const CStringA& str) { m_str.append(str.m_str); }
  void AppendChar(char ch) { m_str.push_back(ch); }
  template <class... Args>
  void Format(const char* fmt, const Args&... args) {
    FormatRaw(fmt, tw::platform::FormatArg(args)...);
  }
  template <class... Args>
  void AppendFormat(const char* fmt, const Args&... args) {
    AppendFormatRaw(fmt, tw::platform::FormatArg(args)...);
  }
  void FormatV(const char* fmt, va_list args);
  void AppendFormatV(const char* fmt, va_list args);

  // Editing; each returns the new length or the number of changes.
  int Insert(int iIndex, char ch);
  int Insert(int iIndex, const char* psz);
  int Delete(int iIndex, int nCount = 1);
  int Replace(char chOld, char chNew);
  int Replace(const char* pszOld, const char* pszNew);
  int Remove(char chRemove);
  void Truncate(int nNewLength);

  // Searching; -1 when not found.
  int Find(char ch, int iStart = 0) const;
  int Find(const char* pszSub, int iStart = 0) const;
  int ReverseFind(char ch) const;
  int FindOneOf(const char* pszCharSet) const;

  // Splits at any of the given delimiters, starting at iStart: leading delimiters are skipped, the
  // token is returned and iStart moves past the delimiter behind it. At the end the result is empty
  // and iStart becomes -1. Without delimiters the rest of the string is one token.
  CStringA Tokenize(const char* pszTokens, int& iStart) const;

  // Trimming white space (blank, TAB, CR, LF, VT, FF), a character, or any of a set of characters.
  CStringA& Trim();
  CStringA& Trim(char chTarget);
  CStringA& Trim(const char* pszTargets);
  CStringA& TrimLeft();
  CStringA& TrimLeft(char chTarget);
  CStringA& TrimLeft(const char* pszTargets);
  CStringA& TrimRight();
  CStringA& TrimRight(char chTarget);
  CStringA& TrimRight(const char* pszTargets);

  // Substrings, with positions and counts clamped to the string.
  CStringA Mid(int iFirst) const;
  CStringA Mid(int iFirst, int nCount) const;
  CStringA Left(int nCount) const;
  CStringA Right(int nCount) const;
  CStringA SpanIncluding(const char* pszCharSet) const;
  CStringA SpanExcluding(const char* pszCharSet) const;

  CStringA& MakeLower();
  CStringA& MakeUpper();
  CStringA& MakeReverse();

  // Byte-wise comparison as unsigned characters: < 0, 0 or > 0. CompareNoCase folds ASCII only.
  int Compare(const char* psz) const;
  int CompareNoCase(const char* psz) const;

  // Direct access to the character buffer. GetBuffer(n) returns room for at least n characters
  // plus a terminator, holding the current text; ReleaseBuffer(-1) takes the length up to the first
  // NUL, ReleaseBuffer(n) takes n characters (at most what the buffer holds).
  char* GetBuffer();
  char* GetBuffer(int nMinBufferLength);
  char* GetBufferSetLength(int nLength);
  void ReleaseBuffer(int nNewLength = -1);
  void ReleaseBufferSetLength(int nNewLength);
  void Preallocate(int nLength);
  void FreeExtra() { m_str.shrink_to_fit(); }
  int GetAllocLength() const { return static_cast<int>(m_str.capacity()); }

  friend CStringA operator+(const CStringA& a, const CStringA& b);
  friend CStringA operator+(const CStringA& a, const char* b);
  friend CStringA operator+(const char* a, const CStringA& b);
  friend CStringA operator+(const CStringA& a, char b);
  friend CStringA operator+(char a, const CStringA& b);

 private:
  void FormatRaw(const char* fmt, ...);
  void AppendFormatRaw(const char* fmt, ...);
  bool InRange(int i) const { return i >= 0 && i < GetLength(); }
  // The length of the text as a C string (up to the first NUL).
  int CLength() const;

  std::string m_str;
};

using CString = CStringA;

inline const char* tw::platform::FormatArg(const CStringA& s) { return s.GetString(); }

inline bool operator==(const CStringA& a, const CStringA& b) { return a.Compare(b.GetString()) == 0; }
inline bool operator==(const CStringA& a, const char* b) { return a.Compare(b) == 0; }
inline bool operator==(const CStringA& a, char b) { return a.GetLength() == 1 && a[0] == b; }
inline bool operator<(const CStringA& a, const CStringA& b) { return a.Compare(b.GetString()) < 0; }
inline bool operator<(const CStringA& a, const char* b) { return a.Compare(b) < 0; }
inline bool operator<(const char* a, const CStringA& b) { return b.Compare(a) > 0; }
inline bool operator>(const CStringA& a, const CStringA& b) { return a.Compare(b.GetString()) > 0; }
inline bool operator>(const CStringA& a, const char* b) { return a.Compare(b) > 0; }
inline bool operator>(const char* a, const CStringA& b) { return b.Compare(a) < 0; }
inline bool operator<=(const CStringA& a, const CStringA& b) { return a.Compare(b.GetString()) <= 0; }
inline bool operator<=(const CStringA& a, const char* b) { return a.Compare(b) <= 0; }
inline bool operator<=(const char* a, const CStringA& b) { return b.Compare(a) >= 0; }
inline bool operator>=(const CStringA& a, const CStringA& b) { return a.Compare(b.GetString()) >= 0; }
inline bool operator>=(const CStringA& a, const char* b) { return a.Compare(b) >= 0; }
inline bool operator>=(const char* a, const CStringA& b) { return b.Compare(a) <= 0; }
