// Fixtures for the HTTP core tests: a fake endpoint that owns message objects and forwards their
// events to a recording HTTP listener, as the endpoints do, before any socket exists.
#pragma once

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Tarnwell.h"
#include "http/HttpCookie.h"
#include "http/HttpObj.h"
#include "support/Subprocess.h"

namespace tw::test {

struct FakeConnection {
  CONNID id = 1;
};

class FakeHttpSender {};

// Records every HTTP event as one line of text and answers with the result set for its kind
// (PARSE_OK / HR_OK by default).
class CHttpRecorder : public IHttpListenerT<FakeHttpSender> {
 public:
  std::vector<std::string> events;
  std::map<std::string, int> results;                  // event kind -> result
  std::map<std::string, std::function<void()>> hooks;  // event kind -> run inside the event
  std::string body;                                    // body and WebSocket payload bytes, concatenated
  std::string raw;                                     // bytes handed back to the transport

  int ResultOf(const std::string& kind, int iDefault = 0) const {
    auto it = results.find(kind);
    return it == results.end() ? iDefault : it->second;
  }
  EnHttpParseResult Parse(const std::string& kind, const std::string& line) {
    events.push_back(line);
    if (auto it = hooks.find(kind); it != hooks.end()) it->second();
    return static_cast<EnHttpParseResult>(ResultOf(kind));
  }
  EnHandleResult Handle(const std::string& kind, const std::string& line) {
    events.push_back(line);
    return static_cast<EnHandleResult>(ResultOf(kind, HR_OK));
  }

  EnHttpParseResult OnMessageBegin(FakeHttpSender*, CONNID) override { return Parse("begin", "begin"); }
  EnHttpParseResult OnRequestLine(FakeHttpSender*, CONNID, LPCSTR lpszMethod, LPCSTR lpszUrl) override {
    return Parse("request", std::string("request ") + lpszMethod + " " + lpszUrl);
  }
  EnHttpParseResult OnStatusLine(FakeHttpSender*, CONNID, USHORT usStatusCode, LPCSTR lpszDesc) override {
    return Parse("status", "status " + std::to_string(usStatusCode) + " " + lpszDesc);
  }
  EnHttpParseResult OnHeader(FakeHttpSender*, CONNID, LPCSTR lpszName, LPCSTR lpszValue) override {
    return Parse("header", std::string("header ") + lpszName + ": " + lpszValue);
  }
  EnHttpParseResult OnHeadersComplete(FakeHttpSender*, CONNID) override { return Parse("headers", "headers"); }
  EnHttpParseResult OnBody(FakeHttpSender*, CONNID, const BYTE* pData, int iLength) override {
    body.append(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength));
    // One line per message body, however the body arrived.
    if (events.empty() || events.back() != "body") events.push_back("body");
    return static_cast<EnHttpParseResult>(ResultOf("body"));
  }
  EnHttpParseResult OnChunkHeader(FakeHttpSender*, CONNID, int iLength) override {
    return Parse("chunk", "chunk " + std::to_string(iLength));
  }
  EnHttpParseResult OnChunkComplete(FakeHttpSender*, CONNID) override { return Parse("chunk-end", "chunk-end"); }
  EnHttpParseResult OnMessageComplete(FakeHttpSender*, CONNID) override { return Parse("complete", "complete"); }
  EnHttpParseResult OnUpgrade(FakeHttpSender*, CONNID, EnUpgradeKind enUpgradeType) override {
    return Parse("upgrade", "upgrade " + std::to_string(enUpgradeType));
  }
  EnHttpParseResult OnParseError(FakeHttpSender*, CONNID, int iErrorCode, LPCSTR lpszErrorDesc) override {
    return Parse("error",
                 "error " + std::to_string(iErrorCode) + " " + (lpszErrorDesc != nullptr ? lpszErrorDesc : "<null>"));
  }
  EnHandleResult OnWSMessageHeader(FakeHttpSender*, CONNID, BOOL bFinal, BYTE iReserved, BYTE iOperationCode,
                                   const BYTE lpszMask[4], ULONGLONG ullBodyLen) override {
    return Handle("ws-header", "ws-header fin=" + std::to_string(bFinal) + " rsv=" + std::to_string(iReserved) +
                                   " op=" + std::to_string(iOperationCode) + " mask=" +
                                   std::to_string(lpszMask != nullptr) + " len=" + std::to_string(ullBodyLen));
  }
  EnHandleResult OnWSMessageBody(FakeHttpSender*, CONNID, const BYTE* pData, int iLength) override {
    body.append(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength));
    return Handle("ws-body", "ws-body " + std::to_string(iLength));
  }
  EnHandleResult OnWSMessageComplete(FakeHttpSender*, CONNID) override { return Handle("ws-end", "ws-end"); }

  // Events joined with "|", for compact expectations.
  std::string Joined() const {
    std::string s;
    for (const std::string& e : events) s += (s.empty() ? "" : "|") + e;
    return s;
  }
};

// The endpoint side of a message object: forwards every event to the recorder with the connection's
// id, and answers the cookie store, request host and TLS questions from its fields.
class FakeHttpOwner {
 public:
  CHttpRecorder recorder;
  FakeHttpSender sender;
  tw::http::CHttpCookieMgr* pCookieMgr = nullptr;
  std::string requestHost = "www.example.com";
  BOOL encrypted = FALSE;

  EnHttpParseResult FireMessageBegin(FakeConnection* c) { return recorder.OnMessageBegin(&sender, c->id); }
  EnHttpParseResult FireRequestLine(FakeConnection* c, LPCSTR m, LPCSTR u) {
    return recorder.OnRequestLine(&sender, c->id, m, u);
  }
  EnHttpParseResult FireStatusLine(FakeConnection* c, USHORT s, LPCSTR d) {
    return recorder.OnStatusLine(&sender, c->id, s, d);
  }
  EnHttpParseResult FireHeader(FakeConnection* c, LPCSTR n, LPCSTR v) {
    return recorder.OnHeader(&sender, c->id, n, v);
  }
  EnHttpParseResult FireHeadersComplete(FakeConnection* c) { return recorder.OnHeadersComplete(&sender, c->id); }
  EnHttpParseResult FireBody(FakeConnection* c, const BYTE* p, int n) { return recorder.OnBody(&sender, c->id, p, n); }
  EnHttpParseResult FireChunkHeader(FakeConnection* c, int n) { return recorder.OnChunkHeader(&sender, c->id, n); }
  EnHttpParseResult FireChunkComplete(FakeConnection* c) { return recorder.OnChunkComplete(&sender, c->id); }
  EnHttpParseResult FireMessageComplete(FakeConnection* c) { return recorder.OnMessageComplete(&sender, c->id); }
  EnHttpParseResult FireUpgrade(FakeConnection* c, EnUpgradeKind k) { return recorder.OnUpgrade(&sender, c->id, k); }
  EnHttpParseResult FireParseError(FakeConnection* c, int e, LPCSTR d) {
    return recorder.OnParseError(&sender, c->id, e, d);
  }
  EnHandleResult FireWSMessageHeader(FakeConnection* c, BOOL f, BYTE r, BYTE o, const BYTE* m, ULONGLONG n) {
    return recorder.OnWSMessageHeader(&sender, c->id, f, r, o, m, n);
  }
  EnHandleResult FireWSMessageBody(FakeConnection* c, const BYTE* p, int n) {
    return recorder.OnWSMessageBody(&sender, c->id, p, n);
  }
  EnHandleResult FireWSMessageComplete(FakeConnection* c) { return recorder.OnWSMessageComplete(&sender, c->id); }
  EnHandleResult FireRawReceive(FakeConnection*, const BYTE* p, int n) {
    recorder.raw.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    recorder.events.push_back("raw " + std::to_string(n));
    return static_cast<EnHandleResult>(recorder.ResultOf("raw", HR_OK));
  }
  BOOL IsEncrypted() const { return encrypted; }
  static tw::http::CHttpCookieMgr* GetCookieMgr(FakeHttpOwner* p) { return p->pCookieMgr; }
  static LPCSTR GetRequestHost(FakeHttpOwner* p, FakeConnection*) {
    return p->requestHost.empty() ? nullptr : p->requestHost.c_str();
  }
};

using FakeHttpObj = tw::http::THttpObjT<FakeHttpOwner, FakeConnection>;

// Feeds a whole text in pieces of `step` bytes (0: at once), stopping at the first HR_ERROR.
inline EnHandleResult Feed(FakeHttpObj& obj, const std::string& text, size_t step = 0) {
  std::string buffer = text;  // writable, as a receive buffer is
  if (step == 0) step = buffer.size();
  for (size_t at = 0; at < buffer.size(); at += step) {
    const size_t n = std::min(step, buffer.size() - at);
    const EnHandleResult rs = obj.Execute(reinterpret_cast<const BYTE*>(buffer.data() + at), static_cast<int>(n));
    if (rs == HR_ERROR) return rs;
  }
  return HR_OK;
}

// Runs a script with Debian's python, which has the h11 and websockets modules.
inline std::string RunSystemPython(const std::string& script, const std::string& input, bool* ok = nullptr) {
  const std::string path = UniqueTempPath("py") + ".py";
  {
    std::ofstream out(path);
    out << script;
  }
  std::string result = RunCommand("/usr/bin/python3 '" + path + "'", input, ok);
  std::remove(path.c_str());
  return result;
}

}  // namespace tw::test
