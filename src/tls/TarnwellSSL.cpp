// The exports of the TLS layer: each one checks for null or forwards, nothing more.
#include "Tarnwell.h"
#include "tls/SSLContext.h"

TW_API int __stdcall TW_SSL_DefaultServerNameCallback(LPCSTR lpszServerName, PVOID pContext) {
  return tw::CSSLContext::DefaultServerNameCallback(lpszServerName, pContext);
}

TW_API void TW_SSL_RemoveThreadLocalState(DWORD dwThreadID) { tw::CSSLContext::RemoveThreadLocalState(dwThreadID); }
