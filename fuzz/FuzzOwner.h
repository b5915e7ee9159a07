// A quiet endpoint for the fuzz targets: every event goes on, nothing is recorded but the bytes
// handed to it, which are touched so the sanitizers see every read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Tarnwell.h"
#include "http/HttpCookie.h"
#include "http/HttpObj.h"

namespace tw::fuzz {

// The message object, instantiated as HttpObj over these two types, reports its parse events to
// Owner's Fire methods, and those fold the bytes they get into one sum. A target sets up Owner
// first, feeds input through FeedInPieces or Execute, then calls QueryAll to read back what the
// object holds. Connection is empty because only its address is passed along.
struct Connection {};

class Owner {
 public:
  // Borrowed: it stays null unless a target points it at a store, which must then outlive the
  // parsing.
  tw::http::CHttpCookieMgr* pCookieMgr = nullptr;
  const char* host = "www.example.com";
  BOOL encrypted = FALSE;
  // Unsigned, so a long input wraps the total instead of overflowing.
  unsigned sum = 0;

  // A length of 0 or less reads nothing, so p may then be null.
  void Touch(const void* p, int n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (int i = 0; i < n; i++) sum += b[i];
  }
  // Null counts as empty text, so callers pass a getter's result unchecked; a text without its
  // terminator would be read past its end.
  void Touch(const char* s) {
    while (s && *s) sum += static_cast<uint8_t>(*s++);
  }

  EnHttpParseResult FireMessageBegin(Connection*) { return PARSE_OK; }
  EnHttpParseResult FireRequestLine(Connection*, LPCSTR m, LPCSTR u) {
    Touch(m);
    Touch(u);
    return PARSE_OK;
  }
  EnHttpParseResult FireStatusLine(Connection*, USHORT, LPCSTR d) {
    Touch(d);
    return PARSE_OK;
  }
  EnHttpParseResult FireHeader(Connection*, LPCSTR n, LPCSTR v) {
    Touch(n);
    Touch(v);
    return PARSE_OK;
  }
  EnHttpParseResult FireHeadersComplete(Connection*) { return PARSE_OK; }
  EnHttpParseResult FireBody(Connection*, const BYTE* p, int n) {
    Touch(p, n);
    return PARSE_OK;
  }
  EnHttpParseResult FireChunkHeader(Connection*, int) { return PARSE_OK; }
  EnHttpParseResult FireChunkComplete(Connection*) { return PARSE_OK; }
  EnHttpParseResult FireMessageComplete(Connection*) { return PARSE_OK; }
  EnHttpParseResult FireUpgrade(Connection*, EnUpgradeKind) { return PARSE_OK; }
  EnHttpParseResult FireParseError(Connection*, int, LPCSTR d) {
    Touch(d);
    return PARSE_OK;
  }
  EnHandleResult FireWSMessageHeader(Connection*, BOOL, BYTE, BYTE, const BYTE* m, ULONGLONG) {
    // The mask is null for an unmasked frame and 4 bytes long otherwise.
    if (m) Touch(m, 4);
    return HR_OK;
  }
  EnHandleResult FireWSMessageBody(Connection*, const BYTE* p, int n) {
    Touch(p, n);
    return HR_OK;
  }
  EnHandleResult FireWSMessageComplete(Connection*) { return HR_OK; }
  EnHandleResult FireRawReceive(Connection*, const BYTE* p, int n) {
    Touch(p, n);
    return HR_OK;
  }
  BOOL IsEncrypted() const { return encrypted; }
  static tw::http::CHttpCookieMgr* GetCookieMgr(Owner* p) { return p->pCookieMgr; }
  static LPCSTR GetRequestHost(Owner* p, Connection*) { return p->host; }
};

using HttpObj = tw::http::THttpObjT<Owner, Connection>;

// Reads every answer the object gives about the message it holds.
inline void QueryAll(Owner& owner, HttpObj& obj) {
  LPCSTR v = nullptr;
  owner.Touch(obj.GetContentType());
  owner.Touch(obj.GetHost());
  owner.Touch(obj.GetMethodStr());
  owner.Touch(obj.GetRequestPath());
  for (int i = 0; i < HUF_MAX; i++) owner.Touch(obj.GetUrlField(static_cast<EnUrlField>(i)));
  obj.GetParseErrorCode(&v);
  owner.Touch(v);
  DWORD n = 0;
  // A null array asks only for the count; the second call takes n as the capacity and rewrites it.
  obj.GetAllHeaders(nullptr, n);
  if (n > 0 && n < 4096) {
    THttpNameValue headers[4096];
    if (obj.GetAllHeaders(headers, n))
      for (DWORD i = 0; i < n; i++) {
        owner.Touch(headers[i].name);
        owner.Touch(headers[i].value);
      }
  }
  // Cleared because n is also the capacity going in.
  n = 0;
  obj.GetAllCookies(nullptr, n);
  if (n > 0 && n < 4096) {
    THttpNameValue cookies[4096];
    if (obj.GetAllCookies(cookies, n))
      for (DWORD i = 0; i < n; i++) owner.Touch(cookies[i].value);
  }
  BOOL fin;
  BYTE rsv, op;
  const BYTE* mask;
  ULONGLONG len, left;
  obj.GetWSMessageState(&fin, &rsv, &op, &mask, &len, &left);
  (void)obj.IsKeepAlive();
  (void)obj.GetContentLength();
}

// Feeds the input in pieces whose sizes come from its first byte, so tokens, headers and frames are
// split across receives.
inline void FeedInPieces(HttpObj& obj, uint8_t* data, size_t size) {
  if (size == 0) return;
  // Gives 1 to 61, never 0, so the loop advances: a first byte of 130 gives 9, and 20 bytes after
  // it go in as 9, 9 and 2.
  const size_t step = 1 + data[0] % 61;
  data++;
  size--;
  for (size_t at = 0; at < size; at += step) {
    const size_t n = size - at < step ? size - at : step;
    if (obj.Execute(data + at, static_cast<int>(n)) == HR_ERROR) return;
  }
}

}  // namespace tw::fuzz
