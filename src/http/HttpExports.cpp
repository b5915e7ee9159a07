// The cookie exports: the process-wide cookie store and the cookie helpers.
#include "Tarnwell.h"
#include "http/HttpCookie.h"

using tw::http::CHttpCookieHelper;
using tw::http::EnSameSite;
using tw::http::g_HttpCookieMgr;

// The wrapper adds no check of its own: the arguments go on as given, and the store's BOOL comes
// back unchanged.
TW_API BOOL TW_HttpCookie_MGR_LoadFromFile(LPCSTR lpszFile, BOOL bKeepExists) {
  return g_HttpCookieMgr.LoadFromFile(lpszFile, bKeepExists);
}
TW_API BOOL TW_HttpCookie_MGR_SaveToFile(LPCSTR lpszFile, BOOL bKeepExists) {
  return g_HttpCookieMgr.SaveToFile(lpszFile, bKeepExists);
}
TW_API BOOL TW_HttpCookie_MGR_ClearCookies(LPCSTR lpszDomain, LPCSTR lpszPath) {
  return g_HttpCookieMgr.ClearCookies(lpszDomain, lpszPath);
}
TW_API BOOL TW_HttpCookie_MGR_RemoveExpiredCookies(LPCSTR lpszDomain, LPCSTR lpszPath) {
  return g_HttpCookieMgr.RemoveExpiredCookies(lpszDomain, lpszPath);
}
// The caller passes the numeric value of an EnSameSite member. The exported signature carries it
// as a plain int, and the cast does no range check.
TW_API BOOL TW_HttpCookie_MGR_SetCookie(LPCSTR lpszName, LPCSTR lpszValue, LPCSTR lpszDomain, LPCSTR lpszPath,
                                        int iMaxAge, BOOL bHttpOnly, BOOL bSecure, int enSameSite,
                                        BOOL bOnlyUpdateValueIfExists) {
  return g_HttpCookieMgr.SetCookie(lpszName, lpszValue, lpszDomain, lpszPath, iMaxAge, bHttpOnly, bSecure,
                                   static_cast<EnSameSite>(enSameSite), bOnlyUpdateValueIfExists);
}
// The name comes last here but first in TW_HttpCookie_MGR_SetCookie. All three arguments are
// LPCSTR, so a call with them in the wrong order still compiles.
TW_API BOOL TW_HttpCookie_MGR_DeleteCookie(LPCSTR lpszDomain, LPCSTR lpszPath, LPCSTR lpszName) {
  return g_HttpCookieMgr.DeleteCookie(lpszDomain, lpszPath, lpszName);
}
// The switch sits on the one shared manager, so it is a process-wide setting and not one per
// connection or component.
TW_API void TW_HttpCookie_MGR_SetEnableThirdPartyCookie(BOOL bEnableThirdPartyCookie) {
  g_HttpCookieMgr.SetEnableThirdPartyCookie(bEnableThirdPartyCookie);
}
TW_API BOOL TW_HttpCookie_MGR_IsEnableThirdPartyCookie() { return g_HttpCookieMgr.IsEnableThirdPartyCookie(); }

// iBuffLen is handed on by reference, so the caller needs a variable of its own, whose value may
// differ after the call.
TW_API BOOL TW_HttpCookie_HLP_MakeExpiresStr(char lpszBuff[], int& iBuffLen, LONGLONG tmExpires) {
  return CHttpCookieHelper::MakeExpiresStr(lpszBuff, iBuffLen, tmExpires);
}
// This calls the static helper with the cookie's parts and not g_HttpCookieMgr. As in the store's
// export, enSameSite is cast without a range check.
TW_API BOOL TW_HttpCookie_HLP_ToString(char lpszBuff[], int& iBuffLen, LPCSTR lpszName, LPCSTR lpszValue,
                                       LPCSTR lpszDomain, LPCSTR lpszPath, int iMaxAge, BOOL bHttpOnly, BOOL bSecure,
                                       int enSameSite) {
  return CHttpCookieHelper::ToString(lpszBuff, iBuffLen, lpszName, lpszValue, lpszDomain, lpszPath, iMaxAge, bHttpOnly,
                                     bSecure, static_cast<EnSameSite>(enSameSite));
}
TW_API BOOL TW_HttpCookie_HLP_ParseExpires(LPCSTR lpszExpires, LONGLONG& tmExpires) {
  return CHttpCookieHelper::ParseExpires(lpszExpires, tmExpires);
}
TW_API LONGLONG TW_HttpCookie_HLP_CurrentUTCTime() { return CHttpCookieHelper::CurrentUTCTime(); }
TW_API LONGLONG TW_HttpCookie_HLP_MaxAgeToExpires(int iMaxAge) { return CHttpCookieHelper::MaxAgeToExpires(iMaxAge); }
// Expiry times are 64-bit while a max age is an int, so keep the LONGLONG when passing times
// between these helpers.
TW_API int TW_HttpCookie_HLP_ExpiresToMaxAge(LONGLONG tmExpires) {
  return CHttpCookieHelper::ExpiresToMaxAge(tmExpires);
}
