// The per-connection HTTP/1.x message object: feeds received bytes to the parser, turns its callbacks
// into events of the owning endpoint, keeps the headers, cookies and request-target fields of the
// message being read, and after an accepted upgrade hands the bytes to the WebSocket frame reader or
// back to the transport.
//
// THttpObjT<T, S>: T is the owner endpoint, S the connection object handed back with every event. T
// supplies FireMessageBegin, FireRequestLine, FireStatusLine, FireHeader, FireHeadersComplete,
// FireBody, FireChunkHeader, FireChunkComplete, FireMessageComplete, FireUpgrade, FireParseError
// (each takes S* first and returns EnHttpParseResult), FireWSMessageHeader, FireWSMessageBody,
// FireWSMessageComplete and FireRawReceive (EnHandleResult), IsEncrypted, and the statics
// GetCookieMgr(T*) and GetRequestHost(T*, S*).
//
// Not safe for concurrent use: the owner serialises the calls on one connection's object, and the
// events run inside Execute and FinishParse on the calling thread.
#pragma once

#include <llhttp.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>

#include "Tarnwell.h"
#include "common/SysHelper.h"
#include "common/WaitFor.h"
#include "http/HttpCookie.h"
#include "http/HttpUrlSplit.h"
#include "http/WebSocket.h"
#include "platform/AtlString.h"
#include "platform/LastError.h"

namespace tw::http {

// What one received message may hold; a message beyond a limit fails with a parse error (HPE_USER).
struct THttpParseLimits {
  DWORD dwMaxTokenSize = 64 * 1024;         // target, reason phrase, one header name or value
  DWORD dwMaxHeaderBlockSize = 256 * 1024;  // all header names and values of a message, trailers included
  DWORD dwMaxHeaderCount = 1000;            // header lines of a message, trailers included
  // How long the head (start line and headers) of a message may take to arrive once its first receive
  // is in, in ms; 0 for no limit. It bounds a peer that trickles a head byte by byte.
  DWORD dwMaxHeadTime = 60000;
};

// Highest llhttp method number with a name.
inline constexpr int kMaxHttpMethod = 45;
// Methods a request may be recorded with (DELETE 0 to SOURCE 33).
inline constexpr int kMaxRecordedMethod = HTTP_SOURCE;

using CHttpHeaderMap = std::unordered_multimap<CStringA, CStringA, TCStringHashNoCase, TCStringEqualNoCase>;
using CHttpCookieMap = std::unordered_map<CStringA, CStringA, TCStringHash, TCStringEqual>;

template <class T, class S>
class THttpObjT {
 public:
  using CWSContext = THttpWSContext<THttpObjT>;

  THttpObjT(BOOL bRequest, T* pContext, S* pSocket)
      : m_bRequest(bRequest),
        m_pContext(pContext),
        m_pSocket(pSocket),
        m_pstrFields(new CStringA[bRequest ? HUF_MAX : 1]) {
    if (m_bRequest)
      m_usUrlFieldSet = 0;
    else
      m_sRequestMethod = -1;
    InitParser();
  }
  ~THttpObjT() { DeleteWSContext(); }

  static THttpObjT* Construct(BOOL bRequest, T* pContext, S* pSocket) {
    try {
      return new (std::nothrow) THttpObjT(bRequest, pContext, pSocket);
    } catch (...) {
      return nullptr;
    }
  }
  static void Destruct(THttpObjT* pHttpObj) { delete pHttpObj; }

  /* ---------------------------------------- state ---------------------------------------- */

  void Reset(BOOL bValid = FALSE) {
    InitParser();
    ResetMessage(TRUE, TRUE);
    DeleteWSContext();
    m_bValid = bValid;
    AtomicStore(&m_bReleased, static_cast<BOOL>(FALSE));
    m_bUpgradeAccepted = FALSE;
    m_enUpgrade = UPG_NONE;
    m_dwFreeTime = 0;
    m_bAwaitingResponse = FALSE;
  }
  void Renew(T* pContext, S* pSocket) {
    Reset(TRUE);
    m_pContext = pContext;
    m_pSocket = pSocket;
  }

  void ResetMessage(BOOL bClearCookies, BOOL bClearRequest) {
    if (m_bRequest) {
      if (m_usUrlFieldSet != 0) {
        m_usUrlFieldSet = 0;
        for (int i = 0; i < HUF_MAX; i++) m_pstrFields[i].Empty();
      }
      m_cookies.clear();
    } else {
      if (bClearRequest) {
        m_sRequestMethod = -1;
        m_pstrFields[0].Empty();
      }
      if (bClearCookies) m_cookies.clear();
    }
    m_headers.clear();
    ClearBuffers();
    m_ullHeaderBytes = 0;
    m_dwHeaderCount = 0;
  }

  void ClearBuffer() { m_strBuffer.Empty(); }
  void ClearBuffers() {
    m_strBuffer.Empty();
    m_strCurHeader.Empty();
  }
  void AppendBuffer(const char* pData, int iLength) { m_strBuffer.Append(pData, iLength); }
  LPCSTR GetBuffer() const { return m_strBuffer; }
  void DeleteWSContext() { m_pwsContext.reset(); }

  static THttpObjT* FromParser(llhttp_t* pParser) { return static_cast<THttpObjT*>(pParser->data); }
  BOOL IsRequest() const { return m_bRequest; }
  BOOL IsValid() const { return m_bValid; }
  void SetValid(BOOL bValid = TRUE) { m_bValid = bValid; }
  // The released mark is set by an application thread and read by the connection's worker.
  BOOL IsReleased() const { return AtomicLoad(&m_bReleased); }
  // TRUE for the one caller that set the mark.
  BOOL MarkReleased() { return ::InterlockedExchange(&m_bReleased, TRUE) == FALSE; }
  void SetFreeTime() { m_dwFreeTime = CurrentMillis32(); }
  DWORD GetFreeTime() const { return m_dwFreeTime; }
  int GetRefCount() const { return 0; }

  // Response side: a request was sent whose response has not completed yet (interim 1xx responses
  // other than 101 do not complete it). Set by the endpoint when it sends, cleared by the response's
  // end, an upgrade and Reset.
  BOOL IsAwaitingResponse() const { return m_bAwaitingResponse; }
  void SetAwaitingResponse(BOOL bAwaiting) { m_bAwaitingResponse = bAwaiting; }

  void SetParseLimits(const THttpParseLimits& limits) { m_limits = limits; }
  const THttpParseLimits& GetParseLimits() const { return m_limits; }

  /* --------------------------------------- parsing --------------------------------------- */

  // Hands received bytes to the object. After a WebSocket upgrade the payloads are unmasked in place,
  // so the buffer must be writable. HR_ERROR when the connection must close.
  EnHandleResult Execute(const BYTE* pData, int iLength) {
    ATLASSERT(pData != nullptr && iLength > 0);
    // Until the upgrade event has accepted it, an upgrading message may still be reading its body:
    // the parser keeps the bytes until it stops at the end of that message.
    if (m_bUpgradeAccepted) {
      if (m_enUpgrade == UPG_WEBSOCKET) {
        if (!m_pwsContext) return HR_ERROR;
        return m_pwsContext->Parse(const_cast<BYTE*>(pData), iLength);
      }
      return m_pContext->FireRawReceive(m_pSocket, pData, iLength);
    }

    // A head still open from an earlier receive: its clock started at the end of the first one.
    if (m_bHeadTimed && m_limits.dwMaxHeadTime != 0 && ElapsedMillis32(m_dwHeadTick) > m_limits.dwMaxHeadTime &&
        m_parser.error == HPE_OK) {
      m_parser.error = HPE_USER;
      llhttp_set_error_reason(&m_parser, "Message head took too long");
      m_pContext->FireParseError(m_pSocket, m_parser.error, ErrorReason());
      return HR_ERROR;
    }

    const llhttp_errno_t enCode =
        llhttp_execute(&m_parser, reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength));
    if (m_bHeadOpen && !m_bHeadTimed) {
      m_dwHeadTick = CurrentMillis32();
      m_bHeadTimed = TRUE;
    }
    if (enCode == HPE_OK) return HR_OK;
    if (enCode == HPE_PAUSED_UPGRADE) {
      const int iPos = m_parser.error_pos != nullptr
                           ? static_cast<int>(m_parser.error_pos - reinterpret_cast<const char*>(pData))
                           : iLength;
      return HandleUpgrade(pData, iLength, iPos);
    }
    m_pContext->FireParseError(m_pSocket, m_parser.error, ErrorReason());
    return HR_ERROR;
  }

  // At connection close: a message whose body ends with the connection completes.
  void FinishParse() {
    if (!m_parser.upgrade) llhttp_finish(&m_parser);
  }

  EnHandleResult OnWSMessageHeader(BOOL bFinal, BYTE iReserved, BYTE iOperationCode, const BYTE* lpszMask,
                                   ULONGLONG ullBodyLen) {
    return m_pContext->FireWSMessageHeader(m_pSocket, bFinal, iReserved, iOperationCode, lpszMask, ullBodyLen);
  }
  EnHandleResult OnWSMessageBody(const BYTE* pData, int iLength) {
    return m_pContext->FireWSMessageBody(m_pSocket, pData, iLength);
  }
  EnHandleResult OnWSMessageComplete() { return m_pContext->FireWSMessageComplete(m_pSocket); }

  /* -------------------------------------- headers ---------------------------------------- */

  BOOL GetHeader(LPCSTR lpszName, LPCSTR* lpszValue) const {
    ATLASSERT(lpszName);
    auto it = m_headers.find(lpszName);
    if (it == m_headers.end()) return FALSE;
    if (lpszValue) *lpszValue = it->second;
    return TRUE;
  }

  BOOL GetHeaders(LPCSTR lpszName, LPCSTR lpszValue[], DWORD& dwCount) const {
    ATLASSERT(lpszName);
    auto range = m_headers.equal_range(lpszName);
    const DWORD dwFound = static_cast<DWORD>(std::distance(range.first, range.second));
    BOOL bOK = FALSE;
    if (lpszValue != nullptr && dwCount > 0) {
      DWORD i = 0;
      for (auto it = range.first; it != range.second && i < dwCount; ++it) lpszValue[i++] = it->second;
      bOK = dwFound > 0 && dwFound <= dwCount;
    }
    dwCount = dwFound;
    return bOK;
  }

  BOOL GetAllHeaders(THttpNameValue lpHeaders[], DWORD& dwCount) const {
    const DWORD dwSize = static_cast<DWORD>(m_headers.size());
    BOOL bOK = FALSE;
    if (lpHeaders != nullptr && dwCount > 0 && dwSize > 0 && dwCount >= dwSize) {
      DWORD i = 0;
      for (const auto& [name, value] : m_headers) lpHeaders[i++] = {name, value};
      bOK = TRUE;
    }
    dwCount = dwSize;
    return bOK;
  }

  BOOL GetAllHeaderNames(LPCSTR lpszName[], DWORD& dwCount) const {
    const DWORD dwSize = static_cast<DWORD>(m_headers.size());
    BOOL bOK = FALSE;
    if (lpszName != nullptr && dwCount > 0 && dwSize > 0 && dwCount >= dwSize) {
      DWORD i = 0;
      for (const auto& kv : m_headers) lpszName[i++] = kv.first;
      bOK = TRUE;
    }
    dwCount = dwSize;
    return bOK;
  }

  LPCSTR GetContentType() const { return FirstHeader("Content-Type"); }
  LPCSTR GetContentEncoding() const { return FirstHeader("Content-Encoding"); }
  LPCSTR GetTransferEncoding() const { return FirstHeader("Transfer-Encoding"); }
  LPCSTR GetHost() const { return FirstHeader("Host"); }

  /* -------------------------------------- cookies ---------------------------------------- */

  BOOL AddCookie(LPCSTR lpszName, LPCSTR lpszValue, BOOL bReplace = TRUE) {
    ATLASSERT(lpszName);
    auto [it, bNew] = m_cookies.emplace(lpszName, lpszValue);
    if (bNew) return TRUE;
    if (!bReplace) return FALSE;
    it->second = lpszValue;
    return TRUE;
  }
  BOOL DeleteCookie(LPCSTR lpszName) {
    ATLASSERT(lpszName);
    return m_cookies.erase(lpszName) > 0 ? TRUE : FALSE;
  }
  BOOL GetCookie(LPCSTR lpszName, LPCSTR* lpszValue) const {
    ATLASSERT(lpszName);
    auto it = m_cookies.find(lpszName);
    if (it == m_cookies.end()) return FALSE;
    if (lpszValue) *lpszValue = it->second;
    return TRUE;
  }
  BOOL GetAllCookies(THttpNameValue lpCookies[], DWORD& dwCount) const {
    const DWORD dwSize = static_cast<DWORD>(m_cookies.size());
    BOOL bOK = FALSE;
    if (lpCookies != nullptr && dwCount > 0 && dwSize > 0 && dwCount >= dwSize) {
      DWORD i = 0;
      for (const auto& [name, value] : m_cookies) lpCookies[i++] = {name, value};
      bOK = TRUE;
    }
    dwCount = dwSize;
    return bOK;
  }
  void ClearCookieMap() { m_cookies.clear(); }
  const CHttpCookieMap& GetCookieMap() const { return m_cookies; }

  /* ------------------------------- URL, method, path, host -------------------------------- */

  USHORT GetUrlFieldSet() const { return m_bRequest ? m_usUrlFieldSet : 0; }
  LPCSTR GetUrlField(EnUrlField enField) const {
    if (!m_bRequest || enField < 0 || enField >= HUF_MAX) return nullptr;
    return m_pstrFields[enField];
  }
  int GetMethod() const { return m_bRequest ? static_cast<int>(m_parser.method) : m_sRequestMethod; }
  LPCSTR GetMethodStr() const {
    const int iMethod = GetMethod();
    if (iMethod < 0 || iMethod > kMaxHttpMethod) return nullptr;
    return llhttp_method_name(static_cast<llhttp_method_t>(iMethod));
  }
  LPCSTR GetRequestPath() const { return m_bRequest ? GetUrlField(HUF_PATH) : m_pstrFields[0].GetString(); }
  // Records the request being sent on this connection (agents and clients).
  void SetRequestPath(LPCSTR lpszMethod, LPCSTR lpszPath) {
    if (m_bRequest) return;
    m_pstrFields[0] = lpszPath;
    m_sRequestMethod = -1;
    if (IsStrEmptyA(lpszMethod)) return;
    for (int i = 0; i <= kMaxRecordedMethod; i++) {
      if (CStringA(lpszMethod).CompareNoCase(llhttp_method_name(static_cast<llhttp_method_t>(i))) == 0) {
        m_sRequestMethod = static_cast<SHORT>(i);
        break;
      }
    }
  }
  LPCSTR GetRequestHost() const { return m_bRequest ? nullptr : T::GetRequestHost(m_pContext, m_pSocket); }

  /* ------------------------------------ message state ------------------------------------ */

  USHORT GetVersion() const { return static_cast<USHORT>(m_parser.http_major | (m_parser.http_minor << 8)); }
  // The body length the headers announced.
  ULONGLONG GetContentLength() const { return m_ullContentLength; }
  USHORT GetStatusCode() const { return m_parser.status_code; }
  // Keep-alive of the current message, as decided when its headers and then its end were read.
  BOOL IsKeepAlive() const { return m_bKeepAlive; }
  BOOL IsUpgrade() const { return m_parser.upgrade ? TRUE : FALSE; }
  EnUpgradeKind GetUpgradeType() const { return m_enUpgrade; }

  // The parser's error code; the description is never null (the error's name when it has no reason).
  USHORT GetParseErrorCode(LPCSTR* lpszErrorDesc = nullptr) const {
    if (lpszErrorDesc) *lpszErrorDesc = m_parser.error == HPE_OK ? ErrorName(HPE_OK) : ErrorReason();
    return static_cast<USHORT>(m_parser.error);
  }

  BOOL GetWSMessageState(BOOL* lpbFinal, BYTE* lpiReserved, BYTE* lpiOperationCode, const BYTE** lpszMask,
                         ULONGLONG* lpullBodyLen, ULONGLONG* lpullBodyRemain) const {
    if (!m_pwsContext) return FALSE;
    return m_pwsContext->GetMessageState(lpbFinal, lpiReserved, lpiOperationCode, lpszMask, lpullBodyLen,
                                         lpullBodyRemain);
  }

  /* ------------------------------------- sending side ------------------------------------ */

  // Fills the cookie map with the stored cookies of the request about to be sent.
  BOOL ReloadCookies() {
    CHttpCookieMgr* pMgr = T::GetCookieMgr(m_pContext);
    if (pMgr == nullptr) return TRUE;
    ClearCookieMap();
    LPCSTR lpszHost = GetRequestHost();
    LPCSTR lpszPath = GetRequestPath();
    if (IsStrEmptyA(lpszHost) || lpszPath == nullptr) return FALSE;
    CCookieSet cookies;
    if (!pMgr->GetCookies(cookies, lpszHost, lpszPath, TRUE, m_pContext->IsEncrypted())) return FALSE;
    for (const CHttpCookie& c : cookies) AddCookie(c.name, c.value, TRUE);
    return TRUE;
  }

  /* ---------------------------------------- copies --------------------------------------- */

  BOOL CopyData(const THttpObjT& src) {
    if (&src == this || src.m_bRequest != m_bRequest) return FALSE;
    void* pData = m_parser.data;
    m_parser = src.m_parser;
    m_parser.data = pData;
    m_headers = src.m_headers;
    m_cookies = src.m_cookies;
    if (m_bRequest)
      m_usUrlFieldSet = src.m_usUrlFieldSet;
    else
      m_sRequestMethod = src.m_sRequestMethod;
    for (int i = 0, n = m_bRequest ? HUF_MAX : 1; i < n; i++) m_pstrFields[i] = src.m_pstrFields[i];
    m_enUpgrade = src.m_enUpgrade;
    m_bKeepAlive = src.m_bKeepAlive;
    m_ullContentLength = src.m_ullContentLength;
    return TRUE;
  }

  BOOL CopyWSContext(const THttpObjT& src) {
    if (&src == this || src.m_bRequest != m_bRequest) return FALSE;
    if (!src.m_pwsContext) {
      DeleteWSContext();
      return TRUE;
    }
    if (!m_pwsContext) {
      m_pwsContext.reset(new (std::nothrow) CWSContext(this));
      if (!m_pwsContext) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
      }
    }
    return m_pwsContext->CopyFrom(*src.m_pwsContext);
  }

  THttpObjT(const THttpObjT&) = delete;
  THttpObjT& operator=(const THttpObjT&) = delete;

 private:
  void InitParser() {
    llhttp_init(&m_parser, m_bRequest ? HTTP_REQUEST : HTTP_RESPONSE, &sm_settings);
    m_parser.data = this;
    m_bKeepAlive = FALSE;
    m_ullContentLength = 0;
    m_bHeadOpen = FALSE;
    m_bHeadTimed = FALSE;
  }

  LPCSTR FirstHeader(LPCSTR lpszName) const {
    LPCSTR lpszValue = nullptr;
    return GetHeader(lpszName, &lpszValue) ? lpszValue : nullptr;
  }

  static LPCSTR ErrorName(int iCode) { return llhttp_errno_name(static_cast<llhttp_errno_t>(iCode)); }
  // The parser leaves no reason for some errors (a callback result it does not know, for one).
  LPCSTR ErrorReason() const {
    LPCSTR lpszReason = llhttp_get_error_reason(&m_parser);
    return IsStrEmptyA(lpszReason) ? ErrorName(m_parser.error) : lpszReason;
  }

  // Fails the parse from inside a callback with the reason given.
  int Refuse(LPCSTR lpszReason) {
    llhttp_set_error_reason(&m_parser, lpszReason);
    return HPE_USER;
  }
  int AppendToken(const char* at, size_t length, LPCSTR lpszTooLong) {
    if (static_cast<size_t>(m_strBuffer.GetLength()) + length > m_limits.dwMaxTokenSize) return Refuse(lpszTooLong);
    AppendBuffer(at, static_cast<int>(length));
    return 0;
  }
  int AppendHeaderToken(const char* at, size_t length, LPCSTR lpszTooLong) {
    m_ullHeaderBytes += length;
    if (m_ullHeaderBytes > m_limits.dwMaxHeaderBlockSize) return Refuse("Header block too large");
    return AppendToken(at, length, lpszTooLong);
  }

  void CheckUpgrade() {
    if (!m_parser.upgrade) return;
    if (m_bRequest && m_parser.method == HTTP_CONNECT) {
      m_enUpgrade = UPG_TUNNEL;
      return;
    }
    LPCSTR lpszValue = nullptr;
    if (GetHeader("Upgrade", &lpszValue) && CStringA(lpszValue).CompareNoCase("WebSocket") == 0)
      m_enUpgrade = UPG_WEBSOCKET;
    else
      m_enUpgrade = UPG_UNKNOWN;
  }

  EnHandleResult HandleUpgrade(const BYTE* pData, int iLength, int iPos) {
    m_bAwaitingResponse = FALSE;
    if (m_pContext->FireUpgrade(m_pSocket, m_enUpgrade) != PARSE_OK) return HR_ERROR;
    ResetMessage(TRUE, TRUE);
    if (m_enUpgrade == UPG_WEBSOCKET) {
      m_pwsContext.reset(new (std::nothrow) CWSContext(this));
      if (!m_pwsContext) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return HR_ERROR;
      }
    }
    m_bUpgradeAccepted = TRUE;
    if (iPos < iLength) return Execute(pData + iPos, iLength - iPos);
    return HR_OK;
  }

  int ParseRequestUrl() {
    USHORT usFieldSet = 0;
    TUrlFieldSpan fields[HUF_MAX];
    if (!SplitRequestTarget(m_strBuffer, static_cast<size_t>(m_strBuffer.GetLength()), m_parser.method == HTTP_CONNECT,
                            usFieldSet, fields))
      return PARSE_ERROR;
    m_usUrlFieldSet = usFieldSet;
    for (int i = 0; i < HUF_MAX; i++)
      if (usFieldSet & (1 << i))
        m_pstrFields[i].SetString(m_strBuffer.GetString() + fields[i].usOffset, fields[i].usLength);
    return PARSE_OK;
  }

  // "a=1; b=2": a later duplicate wins; tokens without a name are skipped.
  int ParseCookieHeader(const CStringA& strValue) {
    int iStart = 0;
    for (CStringA strToken = strValue.Tokenize(";", iStart); iStart >= 0; strToken = strValue.Tokenize(";", iStart)) {
      strToken.Trim();
      const int iEqual = strToken.Find('=');
      if (iEqual >= 1) AddCookie(strToken.Left(iEqual), strToken.Mid(iEqual + 1), TRUE);
    }
    return PARSE_OK;
  }

  // A Set-Cookie that cannot be read, or that the request host may not set, is ignored alone.
  int ParseSetCookieHeader(const CStringA& strValue) {
    CHttpCookieMgr* pMgr = T::GetCookieMgr(m_pContext);
    if (pMgr == nullptr) return PARSE_OK;
    LPCSTR lpszHost = GetRequestHost();
    LPCSTR lpszPath = GetRequestPath();
    std::unique_ptr<CHttpCookie> pCookie(CHttpCookie::FromSetCookie(strValue, lpszHost, lpszPath));
    if (!pCookie) return PARSE_OK;
    const BOOL bSecure = m_pContext->IsEncrypted();
    if (!pCookie->IsAllowedFrom(lpszHost, bSecure)) return PARSE_OK;
    if (pCookie->Match(lpszHost, lpszPath, TRUE, bSecure)) {
      if (pCookie->IsExpired())
        DeleteCookie(pCookie->name);
      else
        AddCookie(pCookie->name, pCookie->value, TRUE);
    }
    if (!pMgr->IsEnableThirdPartyCookie() && !pCookie->IsSameDomain(lpszHost)) return PARSE_OK;
    pMgr->SetCookieLocked(*pCookie, TRUE);
    return PARSE_OK;
  }

  /* ----------------------------------- parser callbacks ----------------------------------- */

  static int on_message_begin(llhttp_t* p) {
    THttpObjT* self = FromParser(p);
    self->ResetMessage(FALSE, FALSE);
    self->m_bKeepAlive = FALSE;
    self->m_ullContentLength = 0;
    self->m_bHeadOpen = TRUE;
    self->m_bHeadTimed = FALSE;
    return self->m_pContext->FireMessageBegin(self->m_pSocket);
  }
  static int on_url(llhttp_t* p, const char* at, size_t length) {
    return FromParser(p)->AppendToken(at, length, "Request target too long");
  }
  static int on_status(llhttp_t* p, const char* at, size_t length) {
    return FromParser(p)->AppendToken(at, length, "Reason phrase too long");
  }
  static int on_header_field(llhttp_t* p, const char* at, size_t length) {
    THttpObjT* self = FromParser(p);
    if (self->m_strBuffer.IsEmpty() && self->m_dwHeaderCount >= self->m_limits.dwMaxHeaderCount)
      return self->Refuse("Too many header lines");
    return self->AppendHeaderToken(at, length, "Header name too long");
  }
  static int on_header_value(llhttp_t* p, const char* at, size_t length) {
    return FromParser(p)->AppendHeaderToken(at, length, "Header value too long");
  }
  static int on_headers_complete(llhttp_t* p) {
    THttpObjT* self = FromParser(p);
    self->m_bHeadOpen = FALSE;
    self->m_bHeadTimed = FALSE;
    self->CheckUpgrade();
    self->ClearBuffers();
    self->m_bKeepAlive = llhttp_should_keep_alive(p) ? TRUE : FALSE;
    self->m_ullContentLength = p->content_length;
    const EnHttpParseResult rs = self->m_pContext->FireHeadersComplete(self->m_pSocket);
    if (!self->m_bRequest && self->m_sRequestMethod == HTTP_HEAD && rs == PARSE_OK) return PARSE_SKIP_BODY;
    return rs;
  }
  static int on_body(llhttp_t* p, const char* at, size_t length) {
    THttpObjT* self = FromParser(p);
    return self->m_pContext->FireBody(self->m_pSocket, reinterpret_cast<const BYTE*>(at), static_cast<int>(length));
  }
  static int on_message_complete(llhttp_t* p) {
    THttpObjT* self = FromParser(p);
    self->m_bKeepAlive = llhttp_should_keep_alive(p) ? TRUE : FALSE;
    // Before the event: a listener may send the next request from inside it.
    if (!self->m_bRequest && (p->status_code < 100 || p->status_code > 199 || p->status_code == 101))
      self->m_bAwaitingResponse = FALSE;
    return self->m_pContext->FireMessageComplete(self->m_pSocket);
  }
  static int on_url_complete(llhttp_t* p) {
    THttpObjT* self = FromParser(p);
    if (self->ParseRequestUrl() != PARSE_OK) return PARSE_ERROR;
    const EnHttpParseResult rs = self->m_pContext->FireRequestLine(
        self->m_pSocket, llhttp_method_name(static_cast<llhttp_method_t>(p->method)), self->m_strBuffer);
    self->ClearBuffer();
    return rs;
  }
  static int on_status_complete(llhttp_t* p) {
    THttpObjT* self = FromParser(p);
    const EnHttpParseResult rs = self->m_pContext->FireStatusLine(self->m_pSocket, p->status_code, self->m_strBuffer);
    self->ClearBuffer();
    return rs;
  }
  static int on_header_field_complete(llhttp_t* p) {
    THttpObjT* self = FromParser(p);
    self->m_strCurHeader = self->m_strBuffer;
    self->ClearBuffer();
    return 0;
  }
  static int on_header_value_complete(llhttp_t* p) {
    THttpObjT* self = FromParser(p);
    auto range = self->m_headers.equal_range(self->m_strCurHeader);
    if (range.first == range.second) {
      self->m_headers.emplace(self->m_strCurHeader, self->m_strBuffer);
    } else {
      // After the last line of the same name, so equal names stay in arrival order.
      auto last = range.first;
      for (auto it = range.first; it != range.second; ++it) last = it;
      self->m_headers.emplace_hint(last, self->m_strCurHeader, self->m_strBuffer);
    }
    self->m_dwHeaderCount++;
    int rs = self->m_pContext->FireHeader(self->m_pSocket, self->m_strCurHeader, self->m_strBuffer);
    if (rs != PARSE_ERROR && !self->m_strBuffer.IsEmpty()) {
      if (self->m_bRequest && self->m_strCurHeader.Compare("Cookie") == 0)
        rs = self->ParseCookieHeader(self->m_strBuffer);
      else if (!self->m_bRequest && self->m_strCurHeader.Compare("Set-Cookie") == 0)
        rs = self->ParseSetCookieHeader(self->m_strBuffer);
    }
    self->ClearBuffer();
    return rs;
  }
  static int on_chunk_header(llhttp_t* p) {
    THttpObjT* self = FromParser(p);
    const int iSize = p->content_length > INT_MAX ? INT_MAX : static_cast<int>(p->content_length);
    return self->m_pContext->FireChunkHeader(self->m_pSocket, iSize);
  }
  static int on_chunk_complete(llhttp_t* p) {
    THttpObjT* self = FromParser(p);
    return self->m_pContext->FireChunkComplete(self->m_pSocket);
  }

  // llhttp's table of callbacks, all 23 slots in its order.
  static constexpr llhttp_settings_t sm_settings = {
      .on_message_begin = &on_message_begin,
      .on_url = &on_url,
      .on_status = &on_status,
      .on_method = nullptr,
      .on_version = nullptr,
      .on_header_field = &on_header_field,
      .on_header_value = &on_header_value,
      .on_chunk_extension_name = nullptr,
      .on_chunk_extension_value = nullptr,
      .on_headers_complete = &on_headers_complete,
      .on_body = &on_body,
      .on_message_complete = &on_message_complete,
      .on_url_complete = &on_url_complete,
      .on_status_complete = &on_status_complete,
      .on_method_complete = nullptr,
      .on_version_complete = nullptr,
      .on_header_field_complete = &on_header_field_complete,
      .on_header_value_complete = &on_header_value_complete,
      .on_chunk_extension_name_complete = nullptr,
      .on_chunk_extension_value_complete = nullptr,
      .on_chunk_header = &on_chunk_header,
      .on_chunk_complete = &on_chunk_complete,
      .on_reset = nullptr,
  };
  static_assert(sizeof(llhttp_settings_t) == 23 * sizeof(void*));

  BOOL m_bValid = FALSE;
  const BOOL m_bRequest;
  volatile LONG m_bReleased = FALSE;  // atomic
  T* m_pContext;
  S* m_pSocket;
  llhttp_t m_parser;
  CHttpHeaderMap m_headers;
  CHttpCookieMap m_cookies;
  CStringA m_strBuffer;
  CStringA m_strCurHeader;
  union {
    USHORT m_usUrlFieldSet;  // request side
    SHORT m_sRequestMethod;  // response side: the method of the request last sent, -1 for none
  };
  // Request side: the HUF_MAX URL fields; response side: the path of the request last sent.
  std::unique_ptr<CStringA[]> m_pstrFields;
  EnUpgradeKind m_enUpgrade = UPG_NONE;
  DWORD m_dwFreeTime = 0;
  std::unique_ptr<CWSContext> m_pwsContext;
  // The upgrade event accepted the upgrade: bytes now bypass the parser.
  BOOL m_bUpgradeAccepted = FALSE;
  BOOL m_bKeepAlive = FALSE;
  ULONGLONG m_ullContentLength = 0;
  THttpParseLimits m_limits;
  ULONGLONG m_ullHeaderBytes = 0;
  DWORD m_dwHeaderCount = 0;
  // A message has begun and its headers are not complete yet; once a receive has ended with it open,
  // the tick of that end.
  BOOL m_bHeadOpen = FALSE;
  BOOL m_bHeadTimed = FALSE;
  DWORD m_dwHeadTick = 0;
  BOOL m_bAwaitingResponse = FALSE;  // response side only
};

}  // namespace tw::http
