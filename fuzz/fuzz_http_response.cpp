// The message object on the agent and client side fed responses, with a cookie store so every
// Set-Cookie is read, judged against the request host and stored.
#include <vector>

#include "FuzzOwner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  tw::http::CHttpCookieMgr mgr;
  tw::fuzz::Owner owner;
  owner.pCookieMgr = &mgr;
  owner.encrypted = data[0] & 1;
  mgr.SetEnableThirdPartyCookie(data[0] & 2);
  const char* methods[] = {"GET", "HEAD", "CONNECT", "POST"};
  tw::fuzz::Connection conn;
  std::vector<uint8_t> buffer(data + 1, data + size);
  tw::fuzz::HttpObj obj(FALSE, &owner, &conn);
  obj.SetRequestPath(methods[(data[0] >> 2) & 3], (data[0] & 16) ? "/app/login?next=/a/b" : "/");
  obj.ReloadCookies();
  tw::fuzz::FeedInPieces(obj, buffer.data(), buffer.size());
  tw::fuzz::QueryAll(owner, obj);
  obj.FinishParse();
  obj.ReloadCookies();
  tw::fuzz::HttpObj copy(FALSE, &owner, &conn);
  copy.CopyData(obj);
  copy.CopyWSContext(obj);
  tw::fuzz::QueryAll(owner, copy);
  return 0;
}
