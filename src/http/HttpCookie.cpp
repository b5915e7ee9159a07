/*
 * Parses Set-Cookie text into cookie records, decides which hosts may set or receive them, and
 * keeps them in a store keyed by domain, then path, then name. Domains and paths are normalised
 * before they become keys, so a request look-up lists its parent domains and path prefixes and
 * finds each by key instead of scanning the store. The modifying store methods prepare their
 * arguments first, then take m_lock and hand over to a NoLock method that expects it to be held.
 * Expiry is kept as absolute UTC seconds, with -1 for a session cookie. GetCookies and the file
 * code pass over expired cookies, which otherwise stay in memory until something removes them.
 */
#include "http/HttpCookie.h"

#include <libpsl.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "common/Globals.h"
#include "frame/SocketAddress.h"
#include "http/HttpText.h"
#include "platform/CrtIo.h"
#include "platform/Random.h"
#include "platform/LastError.h"

namespace tw::http {

TW_GLOBAL_ROW(3) CHttpCookieMgr g_HttpCookieMgr(TRUE);

namespace {

const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// 9999-12-31 23:59:59 UTC: the last time a four-digit year can write.
constexpr int64_t kLastWritableTime = 253402300799LL;

// Days since 1970-01-01 of a proleptic Gregorian date (month 1 to 12).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day comes last. 1970-01-01 becomes year 1969, which is era 4 and year 369 of that era.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // (153 * mp + 2) / 5 is the number of days before month mp counted from March: 0 for March, 31
  // for April, 61 for May. January is month 10 and gives 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01 this is 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// The date of a day count since 1970-01-01 (non-negative counts only).
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  // The leap days passed so far are taken out of the day of the era before dividing by 365;
  // otherwise the last days of a year would slip into the next one.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // Undoes the March-based count: mp 0 to 9 are March to December, 10 and 11 are January and
  // February, which the next line moves to the following calendar year.
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

// Compares exactly n characters without looking for a terminator, so both texts must be known to
// hold a difference or n characters.
bool EqualNoCase(const char* a, const char* b, int n) {
  for (int i = 0; i < n; i++)
    if (tw::common_detail::AsciiLower(a[i]) != tw::common_detail::AsciiLower(b[i])) return false;
  return true;
}

bool EndsWithNoCase(const CStringA& strText, const CStringA& strTail) {
  const int n = strText.GetLength(), k = strTail.GetLength();
  return n >= k && EqualNoCase(strText.GetString() + (n - k), strTail.GetString(), k);
}

// The longer text is the shorter one, or ends with "." and the shorter one.
bool IsSameOrBelow(const CStringA& strLong, const CStringA& strShort) {
  if (!EndsWithNoCase(strLong, strShort)) return false;
  const int n = strLong.GetLength(), k = strShort.GetLength();
  // The equal-length case is tested first because the index would be -1 there. The dot keeps
  // "badexample.com" from passing as below "example.com", while "a.example.com" does pass.
  return n == k || strLong[n - k - 1] == '.';
}

bool IsStorableText(const CStringA& str) {
  const int n = str.GetLength();
  if (n > kMaxCookieTextLength) return false;
  // A NUL inside the text makes its C length shorter than its stored length.
  if (static_cast<size_t>(n) != std::strlen(str.GetString())) return false;
  // These characters separate fields and lines in the cookie file, and ";" also separates cookies
  // and attributes in HTTP headers, so text with one of them could not be read back unchanged.
  return str.FindOneOf("\t;\r\n") < 0;
}

// A name must also be a token, or no request could carry the cookie in its Cookie line.
bool IsStorableName(const CStringA& str) { return IsStorableText(str) && IsHttpToken(str); }

// Splits at runs of the separators (leading ones skipped).
std::vector<CStringA> SplitFields(const char* psz, const char* pszSeps) {
  std::vector<CStringA> fields;
  const CStringA str(psz);
  int iStart = 0;
  // Tokenize sets iStart to -1 when no token is left. Because neighbouring separators count as
  // one, an empty field vanishes and the later fields move up; a file line must therefore put
  // something into each field.
  for (CStringA tok = str.Tokenize(pszSeps, iStart); iStart >= 0; tok = str.Tokenize(pszSeps, iStart))
    fields.push_back(tok);
  return fields;
}

int ClampToInt(long long v) { return v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : static_cast<int>(v)); }

// Maps C runtime errors to Win32 codes. SaveToFile relies on ENOENT becoming ERROR_FILE_NOT_FOUND
// to tell a file that does not exist yet from one that cannot be read.
DWORD OpenErrorFromErrno(int err) {
  if (err == ENOENT) return ERROR_FILE_NOT_FOUND;
  if (err == EACCES || err == EPERM) return ERROR_ACCESS_DENIED;
  return ERROR_OPEN_FAILED;
}

}  // namespace

/* ------------------------------------------------------------------------------------------------ */
/* CHttpCookie                                                                                      */
/* ------------------------------------------------------------------------------------------------ */

CHttpCookie::CHttpCookie(LPCSTR lpszName, LPCSTR lpszValue, LPCSTR lpszDomain, LPCSTR lpszPath, int iMaxAge,
                         BOOL bHttpOnly, BOOL bSecure, EnSameSite enSameSite)
    : name(lpszName),
      value(lpszValue),
      domain(lpszDomain),
      path(lpszPath),
      expires(CHttpCookieHelper::MaxAgeToExpires(iMaxAge)),
      httpOnly(bHttpOnly ? TRUE : FALSE),
      secure(bSecure ? TRUE : FALSE),
      sameSite(enSameSite) {
  // The results are ignored on purpose of the interface: a domain or path that cannot be
  // normalised ends up empty, and IsValid reports it.
  CHttpCookieHelper::NormalizeDomain(domain);
  CHttpCookieHelper::NormalizePath(path);
}

// The session test must come first, since -1 would otherwise compare as long past. A cookie is
// already expired in the very second that expires names.
BOOL CHttpCookie::IsExpired() const { return !IsTransient() && CHttpCookieHelper::CurrentUTCTime() >= expires; }

BOOL CHttpCookie::IsStorable() const { return IsStorableName(name) && IsStorableText(value); }

BOOL CHttpCookie::Match(LPCSTR lpszHost, LPCSTR lpszPath, BOOL bHttp, BOOL bSecure) const {
  if (lpszHost == nullptr || lpszPath == nullptr) return FALSE;
  const CStringA strHost(lpszHost);
  if (strHost.GetLength() < domain.GetLength() || !IsSameOrBelow(strHost, domain)) return FALSE;
  // A plain prefix test is enough because a normalised path ends with "/": "/foo/" covers
  // "/foo/bar" but not "/foobar". Unlike the host, the path is compared with regard to case.
  // Expiry is not looked at here.
  if (std::strncmp(lpszPath, path.GetString(), static_cast<size_t>(path.GetLength())) != 0) return FALSE;
  if (!bHttp && httpOnly) return FALSE;
  if (!bSecure && secure) return FALSE;
  return TRUE;
}

// Works in both directions, unlike Match: a cookie of "a.example.com" counts as the same domain
// for host "example.com" too.
BOOL CHttpCookie::IsSameDomain(LPCSTR lpszHost) const {
  if (lpszHost == nullptr) return FALSE;
  const CStringA strHost(lpszHost);
  return (strHost.GetLength() >= domain.GetLength() ? IsSameOrBelow(strHost, domain) : IsSameOrBelow(domain, strHost))
             ? TRUE
             : FALSE;
}

// Meant to be asked before a cookie from a response is stored, as neither FromSetCookie nor the
// store methods here call it.
BOOL CHttpCookie::IsAllowedFrom(LPCSTR lpszHost, BOOL bSecureChannel) const {
  if (secure && !bSecureChannel) return FALSE;
  CStringA strHost(lpszHost);
  if (!CHttpCookieHelper::NormalizeDomain(strHost)) return FALSE;
  // Comes before the public suffix test, so a host that is itself a public suffix can still set
  // cookies for itself.
  if (strHost.Compare(domain) == 0) return TRUE;
  // An IP literal only sets cookies for itself.
  if (CHttpCookieHelper::IsIPLiteral(strHost)) return FALSE;
  // Only the way up is allowed: "a.example.com" may set a cookie for "example.com", but not for
  // "b.example.com" or "x.a.example.com".
  if (!IsSameOrBelow(strHost, domain)) return FALSE;
  return CHttpCookieHelper::IsPublicSuffix(domain) ? FALSE : TRUE;
}

CStringA CHttpCookie::ToString() const {
  ATLASSERT(!name.IsEmpty());
  CStringA strCookie;
  strCookie.Format("%s=%s", name.GetString(), value.GetString());
  if (!domain.IsEmpty()) strCookie.AppendFormat("; %s=%s", "domain", domain.GetString());
  if (!path.IsEmpty()) strCookie.AppendFormat("; %s=%s", "path", path.GetString());
  // A session cookie gets no expires attribute. An expiry of 0 is still written, as one second
  // past the epoch, so the receiver sees an expired cookie.
  if (expires >= 0) {
    CStringA strExpires;
    strCookie.AppendFormat("; %s=%s", "expires", CHttpCookieHelper::FormatExpires(strExpires, expires).GetString());
  }
  if (httpOnly) strCookie.AppendFormat("; %s", "HttpOnly");
  if (secure) strCookie.AppendFormat("; %s", "secure");
  // Any set value other than SST_LAX is written as Strict, including other numbers taken from a
  // cookie file.
  if (sameSite != SST_UNSET) strCookie.AppendFormat("; %s=%s", "SameSite", sameSite == SST_LAX ? "Lax" : "Strict");
  return strCookie;
}

// The first token gives name and value, the later ones the attributes, whose names are matched
// without regard to case. A repeated Domain or Path replaces the earlier one. Null comes back for
// an empty name, an unreadable expires date, or a domain or path that stays empty after the
// defaults.
CHttpCookie* CHttpCookie::FromSetCookie(const CStringA& strCookie, LPCSTR lpszDefaultDomain, LPCSTR lpszDefaultPath) {
  CStringA strName, strValue, strDomain, strPath;
  // -1 means both "no lifetime given yet" and, if it stays, a session cookie.
  int iMaxAge = -1;
  BOOL bHttpOnly = FALSE, bSecure = FALSE;
  EnSameSite enSameSite = SST_UNSET;

  int iStart = 0;
  CStringA strToken = strCookie.Tokenize(";", iStart);
  strToken.Trim();
  CHttpCookieHelper::SplitNameValue(strToken, strName, strValue, '=');
  if (strName.IsEmpty()) return nullptr;

  while (true) {
    strToken = strCookie.Tokenize(";", iStart);
    strToken.Trim();
    // Tokenize returns an empty string at the end of the text, which is what ends this loop.
    if (strToken.IsEmpty()) break;

    CStringA strKey, strVal;
    CHttpCookieHelper::SplitNameValue(strToken, strKey, strVal, '=');
    if (strKey.CompareNoCase("domain") == 0) {
      strDomain = strVal;
    } else if (strKey.CompareNoCase("path") == 0) {
      strPath = strVal;
    } else if (strKey.CompareNoCase("Max-Age") == 0 && !strVal.IsEmpty()) {
      // Read as 64 bits and then clamped, so 99999999999 becomes INT_MAX instead of wrapping to an
      // unrelated number.
      iMaxAge = ClampToInt(std::strtoll(strVal, nullptr, 10));
    } else if (strKey.CompareNoCase("expires") == 0 && !strVal.IsEmpty() && iMaxAge == -1) {
      // A date is used only while iMaxAge is still -1, and a later Max-Age overwrites what a date
      // has set. Any Max-Age other than -1 therefore wins, whichever of the two comes first.
      int64_t tmExpires;
      if (!CHttpCookieHelper::ParseExpires(strVal, tmExpires)) return nullptr;
      // The constructor takes a lifetime, so the date is turned into seconds from now and back
      // again there. A date more than INT32_MAX seconds ahead, about 68 years, is shortened to
      // that.
      iMaxAge = CHttpCookieHelper::ExpiresToMaxAge(tmExpires);
    } else if (strKey.CompareNoCase("HttpOnly") == 0) {
      bHttpOnly = TRUE;
    } else if (strKey.CompareNoCase("secure") == 0) {
      bSecure = TRUE;
    } else if (strKey.CompareNoCase("SameSite") == 0) {
      // SameSite without a value counts as Strict. Any other text, such as "None", leaves the
      // setting as it was.
      if (strVal.IsEmpty() || strVal.CompareNoCase("Strict") == 0)
        enSameSite = SST_STRICT;
      else if (strVal.CompareNoCase("Lax") == 0)
        enSameSite = SST_LAX;
    }
  }

  // The text overload of SetCookie passes no defaults, so a cookie text without a usable Domain
  // and Path is refused there.
  if (!CHttpCookieHelper::NormalizeDomain(strDomain, lpszDefaultDomain) ||
      !CHttpCookieHelper::NormalizePath(strPath, lpszDefaultPath))
    return nullptr;

  auto* pCookie =
      new (std::nothrow) CHttpCookie(strName, strValue, strDomain, strPath, iMaxAge, bHttpOnly, bSecure, enSameSite);
  ATLASSERT(pCookie == nullptr || pCookie->IsValid());
  return pCookie;
}

/* ------------------------------------------------------------------------------------------------ */
/* CHttpCookieHelper                                                                                */
/* ------------------------------------------------------------------------------------------------ */

int64_t CHttpCookieHelper::CurrentUTCTime() { return static_cast<int64_t>(std::time(nullptr)); }

int64_t CHttpCookieHelper::MaxAgeToExpires(int iMaxAge) {
  if (iMaxAge < 0) return -1;
  // 0 is returned instead of the current time, so the cookie is expired whatever the clock says
  // later.
  if (iMaxAge == 0) return 0;
  return CurrentUTCTime() + iMaxAge;
}

int CHttpCookieHelper::ExpiresToMaxAge(int64_t tmExpires) {
  // Keeps the session mark through the round trip with MaxAgeToExpires; a time that has passed
  // becomes 0, never a negative age that would read as a session.
  if (tmExpires < 0) return -1;
  const int64_t tmNow = CurrentUTCTime();
  if (tmExpires <= tmNow) return 0;
  const int64_t llLeft = tmExpires - tmNow;
  return llLeft > INT32_MAX ? INT32_MAX : static_cast<int>(llLeft);
}

CStringA& CHttpCookieHelper::FormatExpires(CStringA& strExpires, int64_t tmExpires) {
  ATLASSERT(tmExpires >= 0);
  if (tmExpires < 1) tmExpires = 1;
  if (tmExpires > kLastWritableTime) tmExpires = kLastWritableTime;
  const int64_t llDays = tmExpires / 86400, llSecs = tmExpires % 86400;
  int y, m, d;
  CivilFromDays(llDays, y, m, d);
  // Day 0 was a Thursday, index 4 in kWeekdays, hence the + 4. For 90061 there is 1 day and 3661
  // seconds left, which gives "Fri, 02-Jan-1970 01:01:01 GMT".
  strExpires.Format("%s, %02d-%s-%04d %02d:%02d:%02d GMT", kWeekdays[(llDays + 4) % 7], d, kMonths[m - 1], y,
                    static_cast<int>(llSecs / 3600), static_cast<int>(llSecs / 60 % 60), static_cast<int>(llSecs % 60));
  return strExpires;
}

// iBuffLen is the buffer size on entry and the size needed, terminator included, on return,
// whether or not the text fitted. A null buffer thus asks for the size, and a buffer that is too
// small is left untouched.
BOOL CHttpCookieHelper::MakeExpiresStr(char lpszBuff[], int& iBuffLen, int64_t tmExpires) {
  CStringA strExpires;
  FormatExpires(strExpires, tmExpires);
  const int iNeeded = strExpires.GetLength() + 1;
  const BOOL bFits = lpszBuff != nullptr && iBuffLen >= iNeeded;
  if (bFits) std::memcpy(lpszBuff, strExpires.GetString(), static_cast<size_t>(iNeeded));
  iBuffLen = iNeeded;
  return bFits;
}

BOOL CHttpCookieHelper::ParseExpires(LPCSTR lpszExpires, int64_t& tmExpires) {
  if (lpszExpires == nullptr) return FALSE;
  const size_t nLength = std::strlen(lpszExpires);
  if (nLength == 0 || nLength > 50) return FALSE;

  int iDay, iYear, iHour, iMinute, iSecond;
  char szMonth[10] = {}, szZone[10] = {};
  // The weekday is skipped unchecked but must be there. The date parts may be separated by "-",
  // "/" or blanks, so "01-Jan-1970" and "01 Jan 1970" both work. The widths of 9 leave room for
  // the terminator in the 10-byte buffers. Skipped parts are not counted, so 7 means that all
  // fields, the zone too, were read.
  if (std::sscanf(lpszExpires, "%*[^, ]%*[, ]%2d%*[-/ ]%9[^-/ ]%*[-/ ]%4d %2d:%2d:%2d %9s", &iDay, szMonth, &iYear,
                  &iHour, &iMinute, &iSecond, szZone) != 7)
    return FALSE;

  // Two-digit years: 69 becomes 2069 and 70 becomes 1970. Years from 101 to 1969 stay as they are
  // and are rejected by MakeUTCTime.
  if (iYear < 70)
    iYear += 2000;
  else if (iYear <= 100)
    iYear += 1900;

  int iMonth = 0;
  for (int i = 0; i < 12; i++) {
    // Only the first three letters count, so "Sep", "Sept" and "September" all match.
    if (std::strlen(szMonth) >= 3 && EqualNoCase(szMonth, kMonths[i], 3)) {
      iMonth = i + 1;
      break;
    }
  }
  if (iMonth == 0) return FALSE;

  int iOffset = 0;
  const char* pszSign = std::strchr(szZone, '+');
  int iSign = 1;
  if (pszSign == nullptr) {
    pszSign = std::strchr(szZone, '-');
    iSign = -1;
  }
  if (pszSign != nullptr) {
    CStringA strOffset(pszSign + 1);
    strOffset.Remove(':');
    const int n = std::atoi(strOffset);
    // The digits are read as hhmm: "GMT+05:30" loses its colon, gives n = 530 and so 30 * 60 + 5 *
    // 3600 = 19800 seconds. A zone without a sign, such as "GMT", keeps offset 0.
    if (n > 0) iOffset = iSign * ((n % 100) * 60 + (n / 100) * 3600);
  }

  tmExpires = MakeUTCTime(iYear, iMonth, iDay, iHour, iMinute, iSecond, iOffset);
  return tmExpires >= 0 ? TRUE : FALSE;
}

int64_t CHttpCookieHelper::MakeUTCTime(int iYear, int iMonth, int iDay, int iHour, int iMinute, int iSecond,
                                       int iZoneOffset) {
  // The day is checked against 31 for every month, and second 60 is accepted for a leap second.
  // The sum below carries any excess on, so 31 April counts as 1 May.
  if (iYear < 1970 || iYear > 9999 || iMonth < 1 || iMonth > 12 || iDay < 1 || iDay > 31 || iHour < 0 || iHour > 23 ||
      iMinute < 0 || iMinute > 59 || iSecond < 0 || iSecond > 60)
    return -1;
  const int64_t tm = DaysFromCivil(iYear, iMonth, iDay) * 86400 + iHour * 3600 + iMinute * 60 + iSecond;
  // A zone ahead of UTC has a positive offset and is taken off: 12:00 at +0530 is 06:30 UTC. The
  // result can fall below 0 just after the epoch, which ParseExpires reports as failure.
  return tm - iZoneOffset;
}

CStringA& CHttpCookieHelper::FormatCookie(CStringA& strCookie, LPCSTR lpszName, LPCSTR lpszValue, LPCSTR lpszDomain,
                                          LPCSTR lpszPath, int iMaxAge, BOOL bHttpOnly, BOOL bSecure,
                                          EnSameSite enSameSite) {
  // Going through a temporary cookie gives the text the same normalised domain and path as a
  // stored cookie. ToString asserts that the name is not empty.
  const CHttpCookie cookie(lpszName, lpszValue, lpszDomain, lpszPath, iMaxAge, bHttpOnly, bSecure, enSameSite);
  strCookie = cookie.ToString();
  return strCookie;
}

// Uses iBuffLen in both directions, just as MakeExpiresStr does.
BOOL CHttpCookieHelper::ToString(char lpszBuff[], int& iBuffLen, LPCSTR lpszName, LPCSTR lpszValue, LPCSTR lpszDomain,
                                 LPCSTR lpszPath, int iMaxAge, BOOL bHttpOnly, BOOL bSecure, EnSameSite enSameSite) {
  CStringA strCookie;
  FormatCookie(strCookie, lpszName, lpszValue, lpszDomain, lpszPath, iMaxAge, bHttpOnly, bSecure, enSameSite);
  const int iNeeded = strCookie.GetLength() + 1;
  const BOOL bFits = lpszBuff != nullptr && iBuffLen >= iNeeded;
  if (bFits) std::memcpy(lpszBuff, strCookie.GetString(), static_cast<size_t>(iNeeded));
  iBuffLen = iNeeded;
  return bFits;
}

BOOL CHttpCookieHelper::NormalizeDomain(CStringA& strDomain, LPCSTR lpszDefault) {
  // The default goes in before trimming and lowering, so it gets the same treatment:
  // ".Example.COM" becomes "example.com". A domain of dots only ends up empty and fails.
  if (strDomain.IsEmpty() && lpszDefault != nullptr) strDomain = lpszDefault;
  strDomain.TrimLeft('.');
  strDomain.MakeLower();
  return strDomain.IsEmpty() ? FALSE : TRUE;
}

BOOL CHttpCookieHelper::NormalizePath(CStringA& strPath, LPCSTR lpszDefault) {
  if (strPath.IsEmpty() && lpszDefault != nullptr) strPath = lpszDefault;
  // A request path brings its query and fragment along; neither is part of a cookie path.
  const int iQuery = strPath.FindOneOf("?#");
  // Must happen before the last "/" is looked for, since a query may contain slashes itself:
  // "/a/b?u=/c/" has to give "/a/", not a piece of the query.
  if (iQuery >= 0) strPath.Truncate(iQuery);
  if (strPath.IsEmpty()) return FALSE;
  // Drops the part behind the last slash, so "/a/b" becomes "/a/". Without any slash ReverseFind
  // returns -1, the text is cut to nothing and the call fails.
  if (strPath[strPath.GetLength() - 1] != '/') strPath.Truncate(strPath.ReverseFind('/') + 1);
  if (!strPath.IsEmpty() && strPath[0] != '/') strPath.Insert(0, '/');
  return strPath.IsEmpty() ? FALSE : TRUE;
}

BOOL CHttpCookieHelper::AdjustDomainAndPath(LPCSTR& lpszDomain, LPCSTR& lpszPath, CStringA& strDomain,
                                            CStringA& strPath, BOOL bKeepNull) {
  if (lpszDomain != nullptr || !bKeepNull) {
    strDomain = lpszDomain;
    if (!NormalizeDomain(strDomain)) return FALSE;
    // The pointer now refers to the buffer of strDomain, so the caller must keep both strings
    // alive and unchanged for as long as it uses the pointers.
    lpszDomain = strDomain;
  }
  if (lpszPath != nullptr || !bKeepNull) {
    strPath = lpszPath;
    if (!NormalizePath(strPath)) return FALSE;
    lpszPath = strPath;
  }
  return TRUE;
}

CStringA& CHttpCookieHelper::SplitNameValue(const CStringA& strItem, CStringA& strName, CStringA& strValue,
                                            char chSep) {
  static const char kSpaces[] = " \t\r\n\v\f";
  // Splits at the first separator only, so "a=b=c" gives "a" and "b=c". Without a separator the
  // whole item is the name and strValue is not touched; pass it in empty.
  const int iSep = strItem.Find(chSep);
  if (iSep < 0) {
    strName = strItem;
    strName.Trim(kSpaces);
  } else {
    strName = strItem.Left(iSep);
    strName.Trim(kSpaces);
    strValue = strItem.Mid(iSep + 1);
    strValue.Trim(kSpaces);
  }
  return strName;
}

BOOL CHttpCookieHelper::IsIPLiteral(LPCSTR lpszHost) {
  if (lpszHost == nullptr) return FALSE;
  CStringA strHost(lpszHost);
  if (strHost.GetLength() >= 2 && strHost[0] == '[' && strHost[strHost.GetLength() - 1] == ']')
    strHost = strHost.Mid(1, strHost.GetLength() - 2);
  return IsIPAddress(strHost) ? TRUE : FALSE;
}

BOOL CHttpCookieHelper::IsPublicSuffix(LPCSTR lpszDomain) {
  // The newest of the list built into libpsl and the one the system ships; read once.
  struct TPsl {
    const psl_ctx_t* pCtx;
    TPsl() : pCtx(psl_latest(nullptr)) {
      if (pCtx == nullptr) pCtx = psl_builtin();
    }
    ~TPsl() { psl_free(const_cast<psl_ctx_t*>(pCtx)); }
  };
  // Built on the first call; C++ guarantees that threads arriving together wait for that one
  // initialisation.
  static const TPsl s_psl;
  // An empty domain counts as a suffix, which makes IsAllowedFrom refuse it.
  if (lpszDomain == nullptr || *lpszDomain == '\0') return TRUE;
  // Without any list, a single label is the only suffix that can be told.
  if (s_psl.pCtx == nullptr) return std::strchr(lpszDomain, '.') == nullptr ? TRUE : FALSE;
  // Both the registry and the private part of the list count. Without the star rule a top-level
  // name that is not listed is no suffix, so "a.corp" may share cookies through "corp" if the list
  // does not know that name.
  return psl_is_public_suffix2(s_psl.pCtx, lpszDomain, PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) ? TRUE : FALSE;
}

/* ------------------------------------------------------------------------------------------------ */
/* CHttpCookieMgr                                                                                   */
/* ------------------------------------------------------------------------------------------------ */

BOOL CHttpCookieMgr::SetCookie(LPCSTR lpszName, LPCSTR lpszValue, LPCSTR lpszDomain, LPCSTR lpszPath, int iMaxAge,
                               BOOL bHttpOnly, BOOL bSecure, EnSameSite enSameSite, BOOL bOnlyUpdateValueIfExists) {
  const CHttpCookie cookie(lpszName, lpszValue, lpszDomain, lpszPath, iMaxAge, bHttpOnly, bSecure, enSameSite);
  return SetCookieLocked(cookie, bOnlyUpdateValueIfExists);
}

BOOL CHttpCookieMgr::SetCookie(const CStringA& strSetCookie, BOOL bOnlyUpdateValueIfExists) {
  std::unique_ptr<CHttpCookie> pCookie(CHttpCookie::FromSetCookie(strSetCookie));
  if (!pCookie) return FALSE;
  return SetCookieLocked(*pCookie, bOnlyUpdateValueIfExists);
}

// Takes m_lock itself and must be called without it, as must DeleteCookieLocked.
// LoadFromFileLocked and WriteToFileLocked are the other way round: their caller already holds the
// lock.
BOOL CHttpCookieMgr::SetCookieLocked(const CHttpCookie& cookie, BOOL bOnlyUpdateValueIfExists) {
  if (!cookie.IsValid()) return FALSE;
  if (!cookie.IsStorable()) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  CScopedLockT<CSrwLock> lock(m_lock);
  return SetCookieNoLock(cookie, bOnlyUpdateValueIfExists);
}

BOOL CHttpCookieMgr::SetCookieNoLock(const CHttpCookie& cookie, BOOL bOnlyUpdateValueIfExists) {
  // Setting an expired cookie is how a server deletes one. The result then tells whether there was
  // a cookie to delete, so FALSE is not an error here.
  if (cookie.IsExpired()) return DeleteCookieNoLock(cookie);

  CCookieSet& cookies = m_mpCookies[cookie.domain][cookie.path];
  auto it = cookies.find(cookie);
  if (it != cookies.end()) {
    // A live cookie that is set again without a lifetime keeps its expiry and flags and takes only
    // the new value. If "a=1" has an hour left and a session cookie "a=2" arrives, the stored
    // cookie becomes "a=2" with the same hour left.
    if (bOnlyUpdateValueIfExists && !it->IsExpired() && cookie.IsTransient()) {
      // Elements of a set are constant, so the value is changed in a copy. The copy must be made
      // before erase, which destroys the element.
      CHttpCookie updated(*it);
      updated.value = cookie.value;
      cookies.erase(it);
      cookies.insert(updated);
      return TRUE;
    }
    // Needed because insert would keep the cookie already there and drop the new one.
    cookies.erase(it);
  }
  cookies.insert(cookie);
  return TRUE;
}

BOOL CHttpCookieMgr::DeleteCookie(LPCSTR lpszDomain, LPCSTR lpszPath, LPCSTR lpszName) {
  // Serves only as a search key: the constructor normalises domain and path as for a stored
  // cookie, and the set compares names alone, so the empty value does not matter.
  const CHttpCookie cookie(lpszName, "", lpszDomain, lpszPath);
  return DeleteCookieLocked(cookie);
}

BOOL CHttpCookieMgr::DeleteCookieLocked(const CHttpCookie& cookie) {
  if (!cookie.IsValid()) return FALSE;
  CScopedLockT<CSrwLock> lock(m_lock);
  return DeleteCookieNoLock(cookie);
}

BOOL CHttpCookieMgr::DeleteCookieNoLock(const CHttpCookie& cookie) {
  auto itDomain = m_mpCookies.find(cookie.domain);
  if (itDomain == m_mpCookies.end()) return FALSE;
  auto itPath = itDomain->second.find(cookie.path);
  if (itPath == itDomain->second.end()) return FALSE;
  // The path must be the cookie's own, not merely a prefix of it. A set that becomes empty stays
  // in its map.
  return itPath->second.erase(cookie) > 0 ? TRUE : FALSE;
}

BOOL CHttpCookieMgr::ClearCookies(LPCSTR lpszDomain, LPCSTR lpszPath) {
  CStringA strDomain, strPath;
  if (!CHttpCookieHelper::AdjustDomainAndPath(lpszDomain, lpszPath, strDomain, strPath, TRUE)) return FALSE;
  CScopedLockT<CSrwLock> lock(m_lock);
  ClearCookiesNoLock(lpszDomain, lpszPath);
  return TRUE;
}

// Null stands for every domain or every path. A given path removes just the set stored under
// exactly that path, not those of the paths below it.
void CHttpCookieMgr::ClearCookiesNoLock(LPCSTR lpszDomain, LPCSTR lpszPath) {
  if (lpszDomain == nullptr && lpszPath == nullptr) {
    m_mpCookies.clear();
  } else if (lpszPath == nullptr) {
    m_mpCookies.erase(lpszDomain);
  } else if (lpszDomain != nullptr) {
    auto it = m_mpCookies.find(lpszDomain);
    if (it != m_mpCookies.end()) it->second.erase(lpszPath);
  } else {
    for (auto& [strDomain, paths] : m_mpCookies) paths.erase(lpszPath);
  }
}

BOOL CHttpCookieMgr::RemoveExpiredCookies(LPCSTR lpszDomain, LPCSTR lpszPath) {
  CStringA strDomain, strPath;
  if (!CHttpCookieHelper::AdjustDomainAndPath(lpszDomain, lpszPath, strDomain, strPath, TRUE)) return FALSE;
  CScopedLockT<CSrwLock> lock(m_lock);
  RemoveExpiredCookiesNoLock(lpszDomain, lpszPath);
  return TRUE;
}

void CHttpCookieMgr::RemoveExpiredCookiesNoLock(LPCSTR lpszDomain, LPCSTR lpszPath) {
  auto sweep = [](CCookieSet& cookies) {
    // erase returns the element after the removed one; stepping on from the erased iterator would
    // be undefined.
    for (auto it = cookies.begin(); it != cookies.end();) it = it->IsExpired() ? cookies.erase(it) : std::next(it);
  };
  auto sweepDomain = [&](CCookiePathMap& paths) {
    if (lpszPath == nullptr) {
      for (auto& [strPath, cookies] : paths) sweep(cookies);
    } else {
      auto it = paths.find(lpszPath);
      if (it != paths.end()) sweep(it->second);
    }
  };
  if (lpszDomain == nullptr) {
    for (auto& [strDomain, paths] : m_mpCookies) sweepDomain(paths);
  } else {
    auto it = m_mpCookies.find(lpszDomain);
    if (it != m_mpCookies.end()) sweepDomain(it->second);
  }
}

BOOL CHttpCookieMgr::GetCookies(CCookieSet& cookies, LPCSTR lpszDomain, LPCSTR lpszPath, BOOL bHttp, BOOL bSecure) {
  ATLASSERT(lpszDomain && lpszPath);
  if (lpszDomain == nullptr || lpszPath == nullptr) return FALSE;
  CStringA strDomain, strPath;
  if (!CHttpCookieHelper::AdjustDomainAndPath(lpszDomain, lpszPath, strDomain, strPath, FALSE)) return FALSE;
  // A shared lock is enough because the look-up uses find and never the [] operator, which would
  // add missing entries.
  CScopedSharedLockT<CSrwLock> lock(m_lock);
  GetCookiesNoLock(cookies, strDomain, strPath, bHttp, bSecure);
  return TRUE;
}

void CHttpCookieMgr::GetCookiesNoLock(CCookieSet& cookies, const CStringA& strDomain, const CStringA& strPath,
                                      BOOL bHttp, BOOL bSecure) {
  // The host and every domain above it; an IP literal has none above it.
  std::vector<CStringA> lsDomains{strDomain};
  if (!CHttpCookieHelper::IsIPLiteral(strDomain)) {
    // "a.b.com" also gives "b.com" and "com". The length test leaves out the empty rest behind a
    // trailing dot.
    for (int i = strDomain.Find('.'); i >= 0; i = strDomain.Find('.', i + 1))
      if (i + 1 < strDomain.GetLength()) lsDomains.push_back(strDomain.Mid(i + 1));
  }
  // The path and every shorter prefix ending with "/", longest first.
  std::vector<CStringA> lsPaths;
  // "/a/b/" gives "/a/b/", "/a/" and "/".
  for (int i = strPath.GetLength() - 1; i >= 0; i--)
    if (strPath[i] == '/') lsPaths.push_back(strPath.Left(i + 1));

  for (const CStringA& d : lsDomains) {
    auto itDomain = m_mpCookies.find(d);
    if (itDomain == m_mpCookies.end()) continue;
    for (const CStringA& p : lsPaths) {
      auto itPath = itDomain->second.find(p);
      if (itPath == itDomain->second.end()) continue;
      for (const CHttpCookie& c : itPath->second) {
        if (c.IsExpired() || (c.httpOnly && !bHttp) || (c.secure && !bSecure)) continue;
        // insert keeps a name that is already present, so the order of the two lists decides which
        // cookie wins. Cookies the caller had in the set beforehand win over all of these.
        cookies.insert(c);
      }
    }
  }
}

// The arguments are not normalised, so the path must have its stored form, such as "/a/". An
// expired cookie is returned as well. The pointer ends with the cookie, and SetCookie replaces
// cookies by erasing them.
const CHttpCookie* CHttpCookieMgr::GetCookie(LPCSTR lpszDomain, LPCSTR lpszPath, LPCSTR lpszName) {
  CCookieSet* pCookies = GetCookieSet(lpszDomain, lpszPath);
  if (pCookies == nullptr) return nullptr;
  // Hash and comparison look at the name only, so the other fields of the key may stay at their
  // defaults.
  CHttpCookie key;
  key.name = lpszName;
  auto it = pCookies->find(key);
  return it == pCookies->end() ? nullptr : &*it;
}

CCookieSet* CHttpCookieMgr::GetCookieSet(LPCSTR lpszDomain, LPCSTR lpszPath) {
  if (lpszDomain == nullptr || lpszPath == nullptr) return nullptr;
  auto itDomain = m_mpCookies.find(lpszDomain);
  if (itDomain == m_mpCookies.end()) return nullptr;
  auto itPath = itDomain->second.find(lpszPath);
  return itPath == itDomain->second.end() ? nullptr : &itPath->second;
}

/* ------------------------------------------------------------------------------------------------ */
/* Cookie file                                                                                      */
/* ------------------------------------------------------------------------------------------------ */
//
// A domain line "domain path" opens a section; each cookie line behind it is a TAB, then
// name;value;expires;httpOnly;secure;sameSite (an empty value written as one blank). Lines end with
// LF; a CR before it is accepted.

BOOL CHttpCookieMgr::LoadFromFile(LPCSTR lpszFile, BOOL bKeepExists) {
  if (lpszFile == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  FILE* pFile = std::fopen(lpszFile, "r");
  if (pFile == nullptr) {
    ::SetLastError(OpenErrorFromErrno(errno));
    return FALSE;
  }
  BOOL bOK;
  {
    CScopedLockT<CSrwLock> lock(m_lock);
    bOK = LoadFromFileLocked(pFile, bKeepExists);
  }
  // Kept because fclose may change the last error before the caller can read it.
  const DWORD dwError = ::GetLastError();
  std::fclose(pFile);
  if (!bOK) ::SetLastError(dwError);
  return bOK;
}

BOOL CHttpCookieMgr::LoadFromFileLocked(FILE* pFile, BOOL bKeepExists) {
  const int64_t tmNow = CHttpCookieHelper::CurrentUTCTime();
  // The file is open by now, so a file that cannot be opened leaves the store as it was. The
  // caller holds m_lock exclusively.
  if (!bKeepExists) ClearCookiesNoLock(nullptr, nullptr);

  char szBuffer[8192];
  CStringA strDomain, strPath;
  bool bInSection = false;
  bool bSkipRest = false;  // inside the rest of an over-long line

  while (std::fgets(szBuffer, sizeof(szBuffer), pFile) != nullptr) {
    size_t nLength = std::strlen(szBuffer);
    // fgets keeps the LF, so a piece without one is either part of an over-long line or the last
    // line of the file; feof tells the two apart below.
    const bool bWhole = nLength > 0 && szBuffer[nLength - 1] == '\n';
    if (bSkipRest) {
      bSkipRest = !bWhole;
      continue;
    }
    if (!bWhole && !std::feof(pFile)) {
      // Longer than the buffer: no cookie line can be, and a section whose domain line is cut belongs
      // to no domain.
      if (szBuffer[0] != '\t') bInSection = false;
      bSkipRest = true;
      continue;
    }
    while (nLength > 0 && (szBuffer[nLength - 1] == '\n' || szBuffer[nLength - 1] == '\r')) szBuffer[--nLength] = 0;
    if (nLength == 0) continue;

    if (szBuffer[0] != '\t') {
      const std::vector<CStringA> fields = SplitFields(szBuffer, " \r\n");
      // Reset before the checks, so the cookies behind a malformed domain line are skipped instead
      // of landing in the section before it.
      bInSection = false;
      if (fields.size() < 2) continue;
      strDomain = fields[0];
      strPath = fields[1];
      bInSection = CHttpCookieHelper::NormalizeDomain(strDomain) && CHttpCookieHelper::NormalizePath(strPath);
      continue;
    }

    if (!bInSection) continue;
    const std::vector<CStringA> fields = SplitFields(szBuffer, "\t;\r\n");
    if (fields.size() < 6) continue;
    CHttpCookie cookie;
    cookie.name = fields[0];
    cookie.name.Trim();
    cookie.value = fields[1];
    // Trimming turns the single blank that stands for an empty value back into an empty text.
    cookie.value.Trim();
    cookie.expires = std::strtoll(fields[2], nullptr, 10);
    const long lHttpOnly = std::strtol(fields[3], nullptr, 10);
    const long lSecure = std::strtol(fields[4], nullptr, 10);
    const long lSameSite = std::strtol(fields[5], nullptr, 10);
    // An expiry that is not a number reads as 0 and drops the line here, as does a negative one;
    // session cookies are not taken from a file.
    if (cookie.name.IsEmpty() || cookie.expires <= 0 || lHttpOnly < 0 || lSecure < 0 || lSameSite < 0 ||
        lSameSite > INT32_MAX)
      continue;
    cookie.httpOnly = lHttpOnly ? TRUE : FALSE;
    cookie.secure = lSecure ? TRUE : FALSE;
    cookie.sameSite = static_cast<EnSameSite>(lSameSite);
    cookie.domain = strDomain;
    cookie.path = strPath;
    if (cookie.expires <= tmNow || !cookie.IsStorable()) continue;
    // A cookie already there stays: the store's with bKeepExists, else the file's first.
    m_mpCookies[strDomain][strPath].insert(cookie);
  }

  // Cookies read before the error stay in the store although the call fails.
  if (std::ferror(pFile)) {
    ::SetLastError(ERROR_READ_FAULT);
    return FALSE;
  }
  return TRUE;
}

BOOL CHttpCookieMgr::SaveToFile(LPCSTR lpszFile, BOOL bKeepExists) {
  if (lpszFile == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Merges the file into the store first, where the store's own cookies win. A cookie deleted from
  // the store but still in the file comes back this way; pass FALSE to write the store alone. A
  // file that does not exist yet is no failure.
  if (bKeepExists && !LoadFromFile(lpszFile, TRUE) && ::GetLastError() != ERROR_FILE_NOT_FOUND) return FALSE;

  // Written beside the file under a new name, readable by its owner only, then renamed over it.
  BYTE abyRandom[8];
  if (!RtlGenRandom(abyRandom, sizeof(abyRandom))) {
    ::SetLastError(ERROR_OPEN_FAILED);
    return FALSE;
  }
  CStringA strTemp(lpszFile);
  strTemp.AppendChar('.');
  for (BYTE b : abyRandom) strTemp.AppendFormat("%02x", static_cast<unsigned>(b));
  strTemp.Append(".tmp");

  int fd;
  const errno_t err =
      _sopen_s(&fd, strTemp, _O_WRONLY | _O_CREAT | _O_EXCL | _O_TEXT, _SH_DENYRW, _S_IREAD | _S_IWRITE);
  if (err != 0) {
    ::SetLastError(OpenErrorFromErrno(err));
    return FALSE;
  }
  FILE* pFile = _fdopen(fd, "w");
  if (pFile == nullptr) {
    // The stream would have taken over the descriptor; as there is none, it must be closed here
    // before the file can be deleted.
    _close(fd);
    DeleteFileA(strTemp);
    ::SetLastError(ERROR_OPEN_FAILED);
    return FALSE;
  }
  BOOL bOK;
  {
    CScopedSharedLockT<CSrwLock> lock(m_lock);
    bOK = WriteToFileLocked(pFile);
  }
  // fclose writes out what is still buffered, so a full disk may show up only here. The file must
  // also be closed before it is renamed, since it was opened without sharing.
  if (std::fclose(pFile) != 0) bOK = FALSE;
  if (bOK && !MoveFileExA(strTemp, lpszFile, MOVEFILE_REPLACE_EXISTING)) {
    // Saved because deleting the temporary file can overwrite the error of the rename.
    const DWORD dwError = ::GetLastError();
    DeleteFileA(strTemp);
    ::SetLastError(dwError);
    return FALSE;
  }
  if (!bOK) {
    DeleteFileA(strTemp);
    ::SetLastError(ERROR_WRITE_FAULT);
  }
  return bOK;
}

BOOL CHttpCookieMgr::WriteToFileLocked(FILE* pFile) {
  const int64_t tmNow = CHttpCookieHelper::CurrentUTCTime();
  for (const auto& [strDomain, paths] : m_mpCookies) {
    for (const auto& [strPath, cookies] : paths) {
      if (std::fprintf(pFile, "%s %s\n", strDomain.GetString(), strPath.GetString()) < 0) return FALSE;
      for (const CHttpCookie& c : cookies) {
        // Drops session cookies together with the expired ones, as -1 is also below the current
        // time. A section can therefore be left with its domain line only, which the loader
        // accepts.
        if (c.expires <= tmNow) continue;
        if (std::fprintf(pFile, "\t%s;%s;%lld;%d;%d;%d\n", c.name.GetString(),
                         c.value.IsEmpty() ? " " : c.value.GetString(), static_cast<long long>(c.expires),
                         c.httpOnly ? 1 : 0, c.secure ? 1 : 0, static_cast<int>(c.sameSite)) < 0)
          return FALSE;
      }
    }
  }
  return TRUE;
}

}  // namespace tw::http
