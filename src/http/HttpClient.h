// The asynchronous HTTP client over a TCP or TLS client transport: one response-side message object
// for its one connection, the requests, chunks and masked WebSocket frames it sends, and the cookies
// of the process-wide store (or none).
//
// R is the requester interface (IHttpRequester, or IHttpSyncRequester under the blocking client), T the
// transport class. The message object is used under m_csHttp: the worker parses into it there, the
// close and the reset touch it there, and StartHttp and the requests sent from application threads
// take the same lock. Lock order: m_csHttp, then the transport's (TLS session lock, send lock).
#pragma once

#include <type_traits>

#include "Tarnwell.h"
#include "common/CriticalSection.h"
#include "frame/DualLayout.h"
#include "http/HttpCookie.h"
#include "http/HttpEndpoint.h"
#include "http/HttpObj.h"
#include "tcp/TcpClient.h"
#include "tls/SSLClient.h"

namespace tw::http {

// Joins a transport and an HTTP message object into one client by overriding the transport's event
// hooks. Received bytes enter at NotifyReceive and are parsed by m_objHttp, which calls back into
// the Fire methods here, and these pass the events to the listener. Requests go the other way
// through SendRequest, which builds a head, marks a response as awaited and sends. HTTP is active
// only while m_objHttp is valid: NotifyConnect sets that with auto-start on, StartHttp with it
// off, and until then bytes go to the listener unparsed. The version, cookie, auto-start and parse
// limit settings are fixed while the client runs.
template <class R, class T, USHORT default_port>
class CHttpClientT : public R, public T {
 public:
  using THttpObj = THttpObjT<CHttpClientT, CHttpClientT>;

  explicit CHttpClientT(IHttpClientListener* pListener) : CHttpClientT() { SetHttpListener(pListener); }
  // Stops here, while m_objHttp, the lock and the overrides still exist. In a base destructor the
  // worker's events would no longer reach this class, and its members would already be gone.
  ~CHttpClientT() override { this->StopAndWait(); }

  // --- IHttp -----------------------------------------------------------------------------------------

  BOOL SendWSMessage(BOOL bFinal, BYTE iReserved, BYTE iOperationCode, const BYTE lpszMask[4] = nullptr,
                     const BYTE* pData = nullptr, int iLength = 0, ULONGLONG ullBodyLen = 0) override {
    return SendWSFrame(TRUE, bFinal, iReserved, iOperationCode, lpszMask, pData, iLength, ullBodyLen,
                       [&](const WSABUF* pBuffers, int iCount) { return this->SendPackets(pBuffers, iCount); });
  }

  // Turns HTTP on by hand for a connection made with auto-start off; with auto-start on it is
  // refused, because NotifyConnect has already done the work.
  BOOL StartHttp() override {
    if (m_bHttpAutoStart) return FailWith(ERROR_INVALID_OPERATION);
    if (!this->IsConnected()) return FailWith(ERROR_INVALID_STATE);
    CCriSecLock lock(m_csHttp);
    // Asked again because the connection may have closed while this thread waited for the lock;
    // the first test only spares the lock in the plain case.
    if (!this->IsConnected()) return FailWith(ERROR_INVALID_STATE);
    if (m_objHttp.IsValid()) return FailWith(ERROR_ALREADY_INITIALIZED);
    // Valid before the handshake begins: SendRequest refuses to work with an object that is not
    // valid, and NotifyReceive would hand the bytes on unparsed.
    m_objHttp.SetValid(TRUE);
    if (this->IsEncrypted()) {
      // Without auto-handshake the application starts TLS with BeginHandshake.
      if (this->IsAutoHandshake()) this->StartSessionHandshake();
    } else {
      // A plain connection has no TLS handshake to wait for, so its handshake event is raised at
      // once.
      this->FireHandshake();
    }
    return TRUE;
  }

  // With the default arguments the chunk has length zero, which in HTTP/1.1 chunked coding marks
  // the end of the body.
  BOOL SendChunk(const BYTE* pData = nullptr, int iLength = 0, LPCSTR lpszExtensions = nullptr) override {
    return SendHttpChunk(pData, iLength, lpszExtensions,
                         [&](const WSABUF* pBuffers, int iCount) { return this->SendPackets(pBuffers, iCount); });
  }

  // The value is not checked here; CheckParams rejects anything but 1.0 and 1.1 at the start.
  void SetLocalVersion(EnHttpVersion enLocalVersion) override { this->SetIfStopped(m_enLocalVersion, enLocalVersion); }
  EnHttpVersion GetLocalVersion() override { return m_enLocalVersion; }

  // This and the response queries below go through ResponseView instead of reading m_objHttp, so
  // overriding that one method redirects them all.
  BOOL IsUpgrade() override { return ResponseView().IsUpgrade(); }
  BOOL IsKeepAlive() override { return ResponseView().IsKeepAlive(); }
  USHORT GetVersion() override { return ResponseView().GetVersion(); }
  ULONGLONG GetContentLength() override { return ResponseView().GetContentLength(); }
  LPCSTR GetContentType() override { return ResponseView().GetContentType(); }
  LPCSTR GetContentEncoding() override { return ResponseView().GetContentEncoding(); }
  LPCSTR GetTransferEncoding() override { return ResponseView().GetTransferEncoding(); }
  EnUpgradeKind GetUpgradeType() override { return ResponseView().GetUpgradeType(); }
  USHORT GetParseErrorCode(LPCSTR* lpszErrorDesc = nullptr) override {
    return ResponseView().GetParseErrorCode(lpszErrorDesc);
  }
  USHORT GetStatusCode() override { return ResponseView().GetStatusCode(); }
  BOOL GetHeader(LPCSTR lpszName, LPCSTR* lpszValue) override { return ResponseView().GetHeader(lpszName, lpszValue); }
  BOOL GetHeaders(LPCSTR lpszName, LPCSTR lpszValue[], DWORD& dwCount) override {
    return ResponseView().GetHeaders(lpszName, lpszValue, dwCount);
  }
  BOOL GetAllHeaders(THttpNameValue lpHeaders[], DWORD& dwCount) override {
    return ResponseView().GetAllHeaders(lpHeaders, dwCount);
  }
  BOOL GetAllHeaderNames(LPCSTR lpszName[], DWORD& dwCount) override {
    return ResponseView().GetAllHeaderNames(lpszName, dwCount);
  }
  BOOL GetCookie(LPCSTR lpszName, LPCSTR* lpszValue) override { return ResponseView().GetCookie(lpszName, lpszValue); }
  BOOL GetAllCookies(THttpNameValue lpCookies[], DWORD& dwCount) override {
    return ResponseView().GetAllCookies(lpCookies, dwCount);
  }
  BOOL GetWSMessageState(BOOL* lpbFinal, BYTE* lpiReserved, BYTE* lpiOperationCode, const BYTE** lpszMask,
                         ULONGLONG* lpullBodyLen, ULONGLONG* lpullBodyRemain) override {
    return ResponseView().GetWSMessageState(lpbFinal, lpiReserved, lpiOperationCode, lpszMask, lpullBodyLen,
                                            lpullBodyRemain);
  }

  // The setting selects the branch in FireConnect and decides whether StartHttp is allowed, so it
  // must not change during a connection.
  void SetHttpAutoStart(BOOL bAutoStart) override { this->SetIfStopped(m_bHttpAutoStart, bAutoStart); }
  BOOL IsHttpAutoStart() override { return m_bHttpAutoStart; }

  // --- IHttpRequester --------------------------------------------------------------------------------

  // One request at a time: each response is read against its own request.
  BOOL SendRequest(LPCSTR lpszMethod, LPCSTR lpszPath, const THttpNameValue* lpHeaders = nullptr, int iHeaderCount = 0,
                   const BYTE* pBody = nullptr, int iLength = 0) override {
    if (!IsBodyValid(pBody, iLength)) return FailWith(ERROR_INVALID_PARAMETER);
    // A negative length that passed the check counts as no body, so the head and the buffer count
    // below both work with 0.
    if (iLength < 0) iLength = 0;
    // Held from the state test to the end of the send. Otherwise two threads could both find no
    // response awaited and both send.
    CCriSecLock lock(m_csHttp);
    // Refused when there is no connection, when HTTP has not been started on it, or while the
    // response to an earlier request is still awaited.
    if (!this->IsConnected() || !m_objHttp.IsValid() || m_objHttp.IsAwaitingResponse())
      return FailWith(ERROR_INVALID_STATE);
    LPCSTR lpszHost = nullptr;
    USHORT usPort = 0;
    this->GetRemoteHost(&lpszHost, &usPort);
    CStringA strHead;
    // A failure here returns before the awaiting flag is set and before anything is sent, so it
    // does not block the next request.
    if (!BuildRequestHead(m_objHttp, lpszMethod, lpszPath, lpHeaders, iHeaderCount, iLength, m_enLocalVersion, lpszHost,
                          usPort, default_port, strHead))
      return FALSE;
    WSABUF szBuffers[2];
    BuildMessageBuffers(strHead, pBody, iLength, szBuffers);
    // Set before the send and taken back if the send fails; a flag left standing would make the
    // next SendRequest fail with ERROR_INVALID_STATE.
    m_objHttp.SetAwaitingResponse(TRUE);
    // The second buffer counts only when there is a body: a GET with length 0 sends one buffer,
    // the head, and a POST of 5 bytes sends two.
    if (this->SendPackets(szBuffers, iLength > 0 ? 2 : 1)) return TRUE;
    m_objHttp.SetAwaitingResponse(FALSE);
    return FALSE;
  }

  BOOL SendLocalFile(LPCSTR lpszFileName, LPCSTR lpszMethod, LPCSTR lpszPath, const THttpNameValue* lpHeaders = nullptr,
                     int iHeaderCount = 0) override {
    // The request is sent inside the callback, where the file's bytes are at hand, and its result
    // is what the callback returns.
    return WithSmallFileBody(lpszFileName, [&](const BYTE* pData, int iLength) {
      return this->SendRequest(lpszMethod, lpszPath, lpHeaders, iHeaderCount, pData, iLength);
    });
  }

  // The verb helpers from here on only fix the method name. They call the virtual SendRequest, so
  // its checks and the rule of one request at a time hold for them, and an override of it takes
  // effect in them too.
  BOOL SendPost(LPCSTR lpszPath, const THttpNameValue* lpHeaders, int iHeaderCount, const BYTE* pBody,
                int iLength) override {
    return this->SendRequest("POST", lpszPath, lpHeaders, iHeaderCount, pBody, iLength);
  }
  BOOL SendPut(LPCSTR lpszPath, const THttpNameValue* lpHeaders, int iHeaderCount, const BYTE* pBody,
               int iLength) override {
    return this->SendRequest("PUT", lpszPath, lpHeaders, iHeaderCount, pBody, iLength);
  }
  BOOL SendPatch(LPCSTR lpszPath, const THttpNameValue* lpHeaders, int iHeaderCount, const BYTE* pBody,
                 int iLength) override {
    return this->SendRequest("PATCH", lpszPath, lpHeaders, iHeaderCount, pBody, iLength);
  }
  BOOL SendGet(LPCSTR lpszPath, const THttpNameValue* lpHeaders = nullptr, int iHeaderCount = 0) override {
    // No body is passed, so the defaults of SendRequest apply and the head goes out alone.
    return this->SendRequest("GET", lpszPath, lpHeaders, iHeaderCount);
  }
  BOOL SendDelete(LPCSTR lpszPath, const THttpNameValue* lpHeaders = nullptr, int iHeaderCount = 0) override {
    return this->SendRequest("DELETE", lpszPath, lpHeaders, iHeaderCount);
  }
  BOOL SendHead(LPCSTR lpszPath, const THttpNameValue* lpHeaders = nullptr, int iHeaderCount = 0) override {
    return this->SendRequest("HEAD", lpszPath, lpHeaders, iHeaderCount);
  }
  BOOL SendTrace(LPCSTR lpszPath, const THttpNameValue* lpHeaders = nullptr, int iHeaderCount = 0) override {
    return this->SendRequest("TRACE", lpszPath, lpHeaders, iHeaderCount);
  }
  BOOL SendOptions(LPCSTR lpszPath, const THttpNameValue* lpHeaders = nullptr, int iHeaderCount = 0) override {
    return this->SendRequest("OPTIONS", lpszPath, lpHeaders, iHeaderCount);
  }
  // The host takes the place of the path, because the target of a CONNECT request is an authority
  // such as host:443 and not a path.
  BOOL SendConnect(LPCSTR lpszHost, const THttpNameValue* lpHeaders = nullptr, int iHeaderCount = 0) override {
    return this->SendRequest("CONNECT", lpszHost, lpHeaders, iHeaderCount);
  }

  // Switches between the process-wide store and none; a client has no store of its own, so clients
  // that use cookies share them.
  void SetUseCookie(BOOL bUseCookie) override {
    this->SetIfStopped(m_pCookieMgr, bUseCookie ? &g_HttpCookieMgr : nullptr);
  }
  BOOL IsUseCookie() override { return m_pCookieMgr != nullptr; }

  // The limits the message object parses with; only while stopped.
  void SetParseLimits(const THttpParseLimits& limits) {
    // Written straight into the one message object, which stays with the client from start to
    // start, so no separate copy is kept for later.
    if (this->m_core.MayChangeSettings("SetParseLimits")) m_objHttp.SetParseLimits(limits);
  }

  // --- the endpoint side of the message object -----------------------------------------------------

  EnHttpParseResult FireMessageBegin(CHttpClientT*) { return m_pHttpListener->OnMessageBegin(Sender(), ConnId()); }
  // The Fire methods are what the message object calls while it parses, so they run under
  // m_csHttp, taken in NotifyReceive or NotifyClose. The unnamed first argument is the connection;
  // a client has just one and has no use for it, while the server and agent find their connection
  // ID through it.
  EnHttpParseResult FireRequestLine(CHttpClientT*, LPCSTR lpszMethod, LPCSTR lpszUrl) {
    return m_pHttpListener->OnRequestLine(Sender(), ConnId(), lpszMethod, lpszUrl);
  }
  EnHttpParseResult FireStatusLine(CHttpClientT*, USHORT usStatusCode, LPCSTR lpszDesc) {
    return m_pHttpListener->OnStatusLine(Sender(), ConnId(), usStatusCode, lpszDesc);
  }
  EnHttpParseResult FireHeader(CHttpClientT*, LPCSTR lpszName, LPCSTR lpszValue) {
    return m_pHttpListener->OnHeader(Sender(), ConnId(), lpszName, lpszValue);
  }
  EnHttpParseResult FireHeadersComplete(CHttpClientT*) {
    return m_pHttpListener->OnHeadersComplete(Sender(), ConnId());
  }
  EnHttpParseResult FireBody(CHttpClientT*, const BYTE* pData, int iLength) {
    return m_pHttpListener->OnBody(Sender(), ConnId(), pData, iLength);
  }
  EnHttpParseResult FireChunkHeader(CHttpClientT*, int iLength) {
    return m_pHttpListener->OnChunkHeader(Sender(), ConnId(), iLength);
  }
  EnHttpParseResult FireChunkComplete(CHttpClientT*) { return m_pHttpListener->OnChunkComplete(Sender(), ConnId()); }
  EnHttpParseResult FireMessageComplete(CHttpClientT*) {
    return m_pHttpListener->OnMessageComplete(Sender(), ConnId());
  }
  EnHttpParseResult FireUpgrade(CHttpClientT*, EnUpgradeKind enUpgradeType) {
    return m_pHttpListener->OnUpgrade(Sender(), ConnId(), enUpgradeType);
  }
  EnHttpParseResult FireParseError(CHttpClientT*, int iErrorCode, LPCSTR lpszErrorDesc) {
    return m_pHttpListener->OnParseError(Sender(), ConnId(), iErrorCode, lpszErrorDesc);
  }
  // The WebSocket events return EnHandleResult, as transport events do, and not the parse result
  // of the HTTP events above.
  EnHandleResult FireWSMessageHeader(CHttpClientT*, BOOL bFinal, BYTE iReserved, BYTE iOperationCode,
                                     const BYTE* lpszMask, ULONGLONG ullBodyLen) {
    return m_pHttpListener->OnWSMessageHeader(Sender(), ConnId(), bFinal, iReserved, iOperationCode, lpszMask,
                                              ullBodyLen);
  }
  EnHandleResult FireWSMessageBody(CHttpClientT*, const BYTE* pData, int iLength) {
    return m_pHttpListener->OnWSMessageBody(Sender(), ConnId(), pData, iLength);
  }
  EnHandleResult FireWSMessageComplete(CHttpClientT*) {
    return m_pHttpListener->OnWSMessageComplete(Sender(), ConnId());
  }
  // Bytes after an upgrade that is not WebSocket: the transport OnReceive.
  EnHandleResult FireRawReceive(CHttpClientT*, const BYTE* pData, int iLength) {
    // The call names T to bypass the override in this class, which would feed the same bytes to
    // the message object again.
    return T::NotifyReceive(this, pData, iLength);
  }

  static CHttpCookieMgr* GetCookieMgr(CHttpClientT* pClient) { return pClient->m_pCookieMgr; }
  // The host name the client was started with: the default domain of the cookies it receives.
  static LPCSTR GetRequestHost(CHttpClientT* pClient, CHttpClientT*) {
    LPCSTR lpszHost = nullptr;
    pClient->GetRemoteHost(&lpszHost);
    return lpszHost;
  }

 protected:
  using T::NotifyReceive;

  // For a client that is its own listener (the blocking client): the listener is set once the object's
  // own bases exist, before any start.
  CHttpClientT() : T(nullptr), m_objHttp(FALSE, this, this) {}
  // One listener is stored twice: m_pHttpListener receives the HTTP events, and SetListener gives
  // the transport its own pointer for the connection events.
  void SetHttpListener(IHttpClientListener* pListener) {
    ATLASSERT(pListener);
    m_pHttpListener = pListener;
    this->SetListener(pListener);
  }

  // IHttpClient is not a base of this class, so the cast relies on memory layout: R must be the
  // first base and T the second. Reordering the bases would break every event's sender.
  IHttpClient* Sender() { return reinterpret_cast<IHttpClient*>(static_cast<R*>(this)); }
  CONNID ConnId() { return this->GetConnectionID(); }

  // What the getters read; the blocking client reads a copy once a call has its result.
  virtual const THttpObj& ResponseView() { return m_objHttp; }

  // Tests the HTTP version first and leaves the rest to the transport, whose check must pass as
  // well.
  BOOL CheckParams() override {
    if (m_enLocalVersion != HV_1_1 && m_enLocalVersion != HV_1_0) {
      CStringA strName;
      // Spells out the template arguments, so for CHttpsClient the reported name ends in
      // ",443>::CheckParams".
      strName.Format("CHttpClientT<class %s,class %s,%u>::CheckParams", RequesterName(), TransportName<T>(),
                     static_cast<unsigned>(default_port));
      this->ReportError(SEC_INVALID_PARAM, strName, ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    return T::CheckParams();
  }

  // Auto-start off: the connect event alone; HTTP, and TLS, wait for StartHttp.
  EnHandleResult FireConnect() override {
    // The other branch calls the transport's NotifyConnect by name and so skips the override
    // below. The message object stays invalid, and received bytes reach the listener raw until
    // StartHttp.
    if (m_bHttpAutoStart) return T::FireConnect();
    return T::NotifyConnect(this);
  }

  EnHandleResult NotifyConnect(ITcpClient* pSender) override {
    ATLASSERT(pSender == this);
    {
      CCriSecLock lock(m_csHttp);
      // Valid before the listener hears of the connection, so it can already send a request from
      // its connect event. The lock is released again before the event is raised.
      m_objHttp.SetValid(TRUE);
    }
    const EnHandleResult enResult = T::NotifyConnect(pSender);
    // The listener refused the connection, so the step above is undone and later requests are
    // turned away.
    if (enResult == HR_ERROR) {
      CCriSecLock lock(m_csHttp);
      m_objHttp.SetValid(FALSE);
    }
    return enResult;
  }

  EnHandleResult NotifyReceive(ITcpClient* pSender, const BYTE* pData, int iLength) override {
    ATLASSERT(pSender == this);
    // Held through the whole parse, listener events included, so a slow handler delays a
    // SendRequest on another thread.
    CCriSecLock lock(m_csHttp);
    // HTTP is not active on this connection, so the bytes go to the listener as plain transport
    // data.
    if (!m_objHttp.IsValid()) return T::NotifyReceive(pSender, pData, iLength);
    return m_objHttp.Execute(pData, iLength);
  }

  // A response whose body ends with the connection completes before the close event.
  EnHandleResult NotifyClose(ITcpClient* pSender, EnSocketOp enOperation, int iErrorCode) override {
    ATLASSERT(pSender == this);
    CCriSecLock lock(m_csHttp);
    // An HTTP/1.0 response without a Content-Length, for example, ends only when the peer closes,
    // and this is where the parser learns of it. Skipped if HTTP was never started on the
    // connection.
    if (m_objHttp.IsValid()) m_objHttp.FinishParse();
    return T::NotifyClose(pSender, enOperation, iErrorCode);
  }

  void Reset() override {
    {
      // The inner scope frees the lock before T::Reset runs, so m_csHttp is not held during the
      // transport's own reset.
      CCriSecLock lock(m_csHttp);
      m_objHttp.Reset(FALSE);
    }
    T::Reset();
  }

  // Not owned: the client never deletes it. It must outlive the client's stop, since closing still
  // raises events on it.
  IHttpClientListener* m_pHttpListener = nullptr;
  CHttpCookieMgr* m_pCookieMgr = &g_HttpCookieMgr;  // set only while stopped; null: no cookies
  EnHttpVersion m_enLocalVersion = HV_1_1;          // set only while stopped
  BOOL m_bHttpAutoStart = TRUE;                     // set only while stopped
  CCriticalSectionObj m_csHttp;
  THttpObj m_objHttp;  // guarded by m_csHttp

 private:
  // Only supplies text for the error report in CheckParams; any R other than IHttpRequester is
  // named as the blocking one.
  static constexpr const char* RequesterName() {
    return std::is_same_v<R, IHttpRequester> ? "IHttpRequester" : "IHttpSyncRequester";
  }
};

using CHttpClient = CHttpClientT<IHttpRequester, CTcpClient, 80>;
using CHttpsClient = CHttpClientT<IHttpRequester, CSSLClient, 443>;
// Sender and the factory exports reinterpret the object as its sender type, which works only with
// this layout of the two bases.
TW_ASSERT_DUAL_LAYOUT(CHttpClient, IHttpRequester, ITcpClient);
TW_ASSERT_DUAL_LAYOUT(CHttpsClient, IHttpRequester, ITcpClient);

}  // namespace tw::http
