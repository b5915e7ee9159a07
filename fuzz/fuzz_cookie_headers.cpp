// The cookie header readers: Set-Cookie values (with their expiry texts) judged against request
// hosts, and the Cookie header of a request.
#include <memory>
#include <string>

#include "FuzzOwner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const CStringA value(text.c_str());
  const char* hosts[] = {"www.example.com", "10.0.0.1", "co.uk", "localhost"};
  for (const char* host : hosts) {
    std::unique_ptr<tw::http::CHttpCookie> p(tw::http::CHttpCookie::FromSetCookie(value, host, "/a/b?c=/d"));
    if (p) {
      p->IsAllowedFrom(host, TRUE);
      p->Match(host, "/a/b", TRUE, FALSE);
      p->IsSameDomain(host);
      (void)p->ToString();
      tw::http::CHttpCookieMgr mgr;
      mgr.SetCookieLocked(*p, TRUE);
      tw::http::CCookieSet set;
      mgr.GetCookies(set, host, "/a/b", TRUE, TRUE);
    }
  }
  int64_t t;
  tw::http::CHttpCookieHelper::ParseExpires(text.c_str(), t);

  // The same text as the Cookie header of a request.
  std::string request = "GET / HTTP/1.1\r\nCookie: ";
  for (char c : text) request += (c == '\r' || c == '\n') ? ' ' : c;
  request += "\r\n\r\n";
  tw::fuzz::Owner owner;
  tw::fuzz::Connection conn;
  tw::fuzz::HttpObj obj(TRUE, &owner, &conn);
  obj.Execute(reinterpret_cast<const BYTE*>(request.data()), static_cast<int>(request.size()));
  tw::fuzz::QueryAll(owner, obj);
  return 0;
}
