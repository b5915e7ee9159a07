// HTTP cookies: one cookie record, the stateless helpers around it (Set-Cookie text, expiry texts,
// domain and path rules), and the process-wide cookie store with its text file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "common/CriticalSection.h"
#include "common/SysHelper.h"
#include "platform/Interlocked.h"
#include "platform/AtlString.h"
#include "platform/WinTypes.h"

namespace tw::http {

enum EnSameSite : int32_t {
  SST_UNSET = 0,
  SST_STRICT = 1,
  SST_LAX = 2,
};

// Longest cookie name or value the store keeps: a longer one cannot come back from the cookie file.
inline constexpr int kMaxCookieTextLength = 4096;

class CHttpCookie {
 public:
  // Domain and path are normalised; a negative Max-Age makes a session cookie, 0 an expired one.
  // The result may be invalid (IsValid tells).
  CHttpCookie(LPCSTR lpszName = nullptr, LPCSTR lpszValue = nullptr, LPCSTR lpszDomain = nullptr,
              LPCSTR lpszPath = nullptr, int iMaxAge = -1, BOOL bHttpOnly = FALSE, BOOL bSecure = FALSE,
              EnSameSite enSameSite = SST_UNSET);

  // Name, domain and path are all set.
  BOOL IsValid() const { return !name.IsEmpty() && !domain.IsEmpty() && !path.IsEmpty(); }
  BOOL IsTransient() const { return expires < 0; }
  BOOL IsExpired() const;
  // The name (a token) and the value (no TAB, ";", CR, LF or NUL) can be stored, written to the cookie
  // file and sent in a Cookie line as they are; neither is longer than kMaxCookieTextLength.
  BOOL IsStorable() const;

  // The cookie belongs to a request to this host and path.
  BOOL Match(LPCSTR lpszHost, LPCSTR lpszPath, BOOL bHttp, BOOL bSecure) const;
  // Of host and domain, the longer one is the shorter one or lies below it.
  BOOL IsSameDomain(LPCSTR lpszHost) const;
  // RFC 6265 section 5.3: a response from this host may set the cookie. The domain must be the host
  // itself or, for a host name (not an IP literal), a domain above it that is not a public suffix; a
  // secure cookie needs a secure channel.
  BOOL IsAllowedFrom(LPCSTR lpszHost, BOOL bSecureChannel) const;

  CStringA ToString() const;
  // A new cookie read from a Set-Cookie value (the caller deletes it), or null. The defaults stand
  // in for a missing Domain or Path attribute.
  static CHttpCookie* FromSetCookie(const CStringA& strCookie, LPCSTR lpszDefaultDomain = nullptr,
                                    LPCSTR lpszDefaultPath = nullptr);

  CStringA name;
  CStringA value;
  CStringA domain;
  CStringA path;
  int64_t expires;  // -1: session cookie; 0 or a past time: expired
  BOOL httpOnly;
  BOOL secure;
  EnSameSite sameSite;
};

struct TCookieNameHash {
  size_t operator()(const CHttpCookie& c) const { return TCStringHash()(c.name); }
};
struct TCookieNameEqual {
  bool operator()(const CHttpCookie& a, const CHttpCookie& b) const { return TCStringEqual()(a.name, b.name); }
};
// One cookie per name (case-sensitive); inserting a present name keeps the present cookie.
using CCookieSet = std::unordered_set<CHttpCookie, TCookieNameHash, TCookieNameEqual>;

class CHttpCookieHelper {
 public:
  static int64_t CurrentUTCTime();
  static int64_t MaxAgeToExpires(int iMaxAge);
  // Saturates at INT32_MAX.
  static int ExpiresToMaxAge(int64_t tmExpires);

  // "Thu, 01-Jan-1970 00:00:01 GMT": times below 1 count as 1, times after the year 9999 as its end.
  static CStringA& FormatExpires(CStringA& strExpires, int64_t tmExpires);
  static BOOL MakeExpiresStr(char lpszBuff[], int& iBuffLen, int64_t tmExpires);
  static BOOL ParseExpires(LPCSTR lpszExpires, int64_t& tmExpires);
  // Seconds since 1970 of a UTC calendar time (year, month 1-12, day, hour, minute, second) less the
  // zone offset; negative for a time before 1970 or fields out of range.
  static int64_t MakeUTCTime(int iYear, int iMonth, int iDay, int iHour, int iMinute, int iSecond, int iZoneOffset);

  static CStringA& FormatCookie(CStringA& strCookie, LPCSTR lpszName, LPCSTR lpszValue, LPCSTR lpszDomain,
                                LPCSTR lpszPath, int iMaxAge, BOOL bHttpOnly, BOOL bSecure, EnSameSite enSameSite);
  static BOOL ToString(char lpszBuff[], int& iBuffLen, LPCSTR lpszName, LPCSTR lpszValue, LPCSTR lpszDomain,
                       LPCSTR lpszPath, int iMaxAge, BOOL bHttpOnly, BOOL bSecure, EnSameSite enSameSite);

  // Lower case without leading dots; an empty domain takes the default. TRUE when not empty.
  static BOOL NormalizeDomain(CStringA& strDomain, LPCSTR lpszDefault = nullptr);
  // The directory part, beginning and ending with "/"; query and fragment are cut first. An empty
  // path takes the default. TRUE when not empty.
  static BOOL NormalizePath(CStringA& strPath, LPCSTR lpszDefault = nullptr);
  // Normalises the arguments into the strings and points them there; with bKeepNull a null argument
  // stays null (every domain or every path).
  static BOOL AdjustDomainAndPath(LPCSTR& lpszDomain, LPCSTR& lpszPath, CStringA& strDomain, CStringA& strPath,
                                  BOOL bKeepNull);
  static CStringA& SplitNameValue(const CStringA& strItem, CStringA& strName, CStringA& strValue, char chSep);

  // The host is an IPv4 or IPv6 literal (brackets allowed).
  static BOOL IsIPLiteral(LPCSTR lpszHost);
  // The domain is a public suffix (com, co.uk, github.io, ...).
  static BOOL IsPublicSuffix(LPCSTR lpszDomain);
};

class CHttpCookieMgr {
 public:
  using CCookiePathMap = std::unordered_map<CStringA, CCookieSet, TCStringHash, TCStringEqual>;
  using CCookieDomainMap = std::unordered_map<CStringA, CCookiePathMap, TCStringHashNoCase, TCStringEqualNoCase>;

  explicit CHttpCookieMgr(BOOL bEnableThirdPartyCookie = TRUE) : m_bEnableThirdPartyCookie(bEnableThirdPartyCookie) {}

  BOOL SetCookie(LPCSTR lpszName, LPCSTR lpszValue, LPCSTR lpszDomain, LPCSTR lpszPath, int iMaxAge = -1,
                 BOOL bHttpOnly = FALSE, BOOL bSecure = FALSE, EnSameSite enSameSite = SST_UNSET,
                 BOOL bOnlyUpdateValueIfExists = TRUE);
  BOOL SetCookie(const CStringA& strSetCookie, BOOL bOnlyUpdateValueIfExists = TRUE);
  BOOL SetCookieLocked(const CHttpCookie& cookie, BOOL bOnlyUpdateValueIfExists);
  BOOL DeleteCookie(LPCSTR lpszDomain, LPCSTR lpszPath, LPCSTR lpszName);
  BOOL DeleteCookieLocked(const CHttpCookie& cookie);
  BOOL ClearCookies(LPCSTR lpszDomain = nullptr, LPCSTR lpszPath = nullptr);
  BOOL RemoveExpiredCookies(LPCSTR lpszDomain = nullptr, LPCSTR lpszPath = nullptr);
  // Adds the live cookies for a request to this host and path; cookies of the longer domain and then of
  // the longer path win.
  BOOL GetCookies(CCookieSet& cookies, LPCSTR lpszDomain, LPCSTR lpszPath, BOOL bHttp, BOOL bSecure);

  BOOL LoadFromFile(LPCSTR lpszFile, BOOL bKeepExists = TRUE);
  BOOL SaveToFile(LPCSTR lpszFile, BOOL bKeepExists = TRUE);

  BOOL IsEnableThirdPartyCookie() const { return AtomicLoad(&m_bEnableThirdPartyCookie); }
  void SetEnableThirdPartyCookie(BOOL bEnable = TRUE) { AtomicStore(&m_bEnableThirdPartyCookie, bEnable); }

  // Unlocked look-ups (no caller inside the library holds a pointer across a change).
  const CHttpCookie* GetCookie(LPCSTR lpszDomain, LPCSTR lpszPath, LPCSTR lpszName);
  CCookieSet* GetCookieSet(LPCSTR lpszDomain, LPCSTR lpszPath);

  CHttpCookieMgr(const CHttpCookieMgr&) = delete;
  CHttpCookieMgr& operator=(const CHttpCookieMgr&) = delete;

 private:
  BOOL SetCookieNoLock(const CHttpCookie& cookie, BOOL bOnlyUpdateValueIfExists);
  BOOL DeleteCookieNoLock(const CHttpCookie& cookie);
  void ClearCookiesNoLock(LPCSTR lpszDomain, LPCSTR lpszPath);
  void RemoveExpiredCookiesNoLock(LPCSTR lpszDomain, LPCSTR lpszPath);
  void GetCookiesNoLock(CCookieSet& cookies, const CStringA& strDomain, const CStringA& strPath, BOOL bHttp,
                        BOOL bSecure);
  BOOL LoadFromFileLocked(FILE* pFile, BOOL bKeepExists);
  BOOL WriteToFileLocked(FILE* pFile);

  CSrwLock m_lock;
  CCookieDomainMap m_mpCookies;             // guarded by m_lock
  volatile BOOL m_bEnableThirdPartyCookie;  // atomic
};

// The process-wide cookie store, constructed while the library loads with third-party cookies
// enabled.
extern CHttpCookieMgr g_HttpCookieMgr;

}  // namespace tw::http
