// The HTTP agent over a TCP or TLS agent transport: a response-side message object per connection (see
// HttpComplexSocket.h), the requests, chunks and masked WebSocket frames it sends, and the cookies of
// the process-wide store (or none) that go with each request and come back with each response.
#pragma once

#include "Tarnwell.h"
#include "frame/DualLayout.h"
#include "http/HttpComplexSocket.h"
#include "http/HttpCookie.h"
#include "tcp/TcpAgent.h"
#include "tls/SSLAgent.h"

namespace tw::http {

// Turns a transport T into an HTTP client by overriding its event hooks and sending through its
// SendPackets. The verb methods and SendLocalFile all end in SendRequest, which builds the head,
// marks the connection's message object as awaiting a response and sends. Received bytes then
// reach that same object through NotifyReceive, and NotifyClose finishes the parse before
// detaching it. The connection's receive lock keeps a new request and the parsing of a response
// apart. A connection without a message object passes its bytes through as plain transport data.
template <class T, USHORT default_port>
class CHttpAgentT : public CHttpComplexSocketT<CHttpAgentT<T, default_port>, IComplexHttpRequester, T, IHttpAgent,
                                               IHttpAgentListener> {
  using Base =
      CHttpComplexSocketT<CHttpAgentT<T, default_port>, IComplexHttpRequester, T, IHttpAgent, IHttpAgentListener>;
  using typename Base::THttpObj;

 public:
  explicit CHttpAgentT(IHttpAgentListener* pListener) : Base(pListener, FALSE) {}
  // Stops here and not in a base destructor: once this body ends, virtual calls no longer reach
  // the overrides below, and a late close event would miss NotifyClose.
  ~CHttpAgentT() override { this->StopAndWait(); }

  // --- IComplexHttpRequester -----------------------------------------------------------------------

  BOOL SendWSMessage(CONNID dwConnID, BOOL bFinal, BYTE iReserved, BYTE iOperationCode,
                     const BYTE lpszMask[4] = nullptr, const BYTE* pData = nullptr, int iLength = 0,
                     ULONGLONG ullBodyLen = 0) override {
    // The lambda captures by reference, so it is valid only while SendWSFrame runs and must not be
    // kept for later.
    return SendWSFrame(
        TRUE, bFinal, iReserved, iOperationCode, lpszMask, pData, iLength, ullBodyLen,
        [&](const WSABUF* pBuffers, int iCount) { return this->SendPackets(dwConnID, pBuffers, iCount); });
  }

  // Under the connection's receive lock, which its worker holds while it parses the response into the
  // same object; one request at a time, so each response is read against its own request.
  BOOL SendRequest(CONNID dwConnID, LPCSTR lpszMethod, LPCSTR lpszPath, const THttpNameValue* lpHeaders = nullptr,
                   int iHeaderCount = 0, const BYTE* pBody = nullptr, int iLength = 0) override {
    // Checked before the lookup, so a bad body reports ERROR_INVALID_PARAMETER even when the
    // connection does not exist.
    if (!IsBodyValid(pBody, iLength)) return FailWith(ERROR_INVALID_PARAMETER);
    // A negative length that passed the check counts as no body, so the head and the buffer count
    // below both see 0.
    if (iLength < 0) iLength = 0;
    auto pSocketObj = this->FindSocketObj(dwConnID);
    if (!TSocketObj::IsValid(pSocketObj)) return FailWith(ERROR_OBJECT_NOT_FOUND);
    // Holds a reference while this thread waits for the lock, so the socket object is not
    // reclaimed meanwhile.
    CSocketObjRefGuard guard(pSocketObj.Get());
    CCriSecLock lock(pSocketObj->m_csRecv);
    THttpObj* pHttpObj = this->FindHttpObj(pSocketObj);
    // Tested again because the connection may have closed, and its message object been detached,
    // during the wait for the lock.
    if (!TSocketObj::IsValid(pSocketObj) || pHttpObj == nullptr) return FailWith(ERROR_OBJECT_NOT_FOUND);
    // A second request is refused, not queued: the caller has to send it again once the response
    // is in.
    if (pHttpObj->IsAwaitingResponse()) return FailWith(ERROR_INVALID_STATE);

    LPCSTR lpszHost = nullptr;
    USHORT usPort = 0;
    pSocketObj->GetRemoteHost(&lpszHost, &usPort);
    CStringA strHead;
    // A failure here returns before the awaiting flag is set, so the connection can still take
    // another request.
    if (!BuildRequestHead(*pHttpObj, lpszMethod, lpszPath, lpHeaders, iHeaderCount, iLength, this->m_enLocalVersion,
                          lpszHost, usPort, default_port, strHead))
      return FALSE;
    WSABUF szBuffers[2];
    // A WSABUF holds a pointer and a length, not a copy, so strHead and pBody have to stay alive
    // and unchanged until SendPackets returns.
    BuildMessageBuffers(strHead, pBody, iLength, szBuffers);
    // Taken back if the send fails; left set, it would make later requests on this connection fail
    // with ERROR_INVALID_STATE.
    pHttpObj->SetAwaitingResponse(TRUE);
    // Without a body only the head is sent: iLength 0 gives one buffer, iLength 5 gives two.
    if (this->SendPackets(dwConnID, szBuffers, iLength > 0 ? 2 : 1)) return TRUE;
    pHttpObj->SetAwaitingResponse(FALSE);
    return FALSE;
  }

  BOOL SendLocalFile(CONNID dwConnID, LPCSTR lpszFileName, LPCSTR lpszMethod, LPCSTR lpszPath,
                     const THttpNameValue* lpHeaders = nullptr, int iHeaderCount = 0) override {
    // The request goes out from inside the callback, while the file's bytes are available, and its
    // result becomes the result of the whole call.
    return WithSmallFileBody(lpszFileName, [&](const BYTE* pData, int iLength) {
      return SendRequest(dwConnID, lpszMethod, lpszPath, lpHeaders, iHeaderCount, pData, iLength);
    });
  }

  BOOL SendPost(CONNID dwConnID, LPCSTR lpszPath, const THttpNameValue* lpHeaders, int iHeaderCount, const BYTE* pBody,
                int iLength) override {
    return SendRequest(dwConnID, "POST", lpszPath, lpHeaders, iHeaderCount, pBody, iLength);
  }
  BOOL SendPut(CONNID dwConnID, LPCSTR lpszPath, const THttpNameValue* lpHeaders, int iHeaderCount, const BYTE* pBody,
               int iLength) override {
    return SendRequest(dwConnID, "PUT", lpszPath, lpHeaders, iHeaderCount, pBody, iLength);
  }
  BOOL SendPatch(CONNID dwConnID, LPCSTR lpszPath, const THttpNameValue* lpHeaders, int iHeaderCount, const BYTE* pBody,
                 int iLength) override {
    return SendRequest(dwConnID, "PATCH", lpszPath, lpHeaders, iHeaderCount, pBody, iLength);
  }
  BOOL SendGet(CONNID dwConnID, LPCSTR lpszPath, const THttpNameValue* lpHeaders = nullptr,
               int iHeaderCount = 0) override {
    return SendRequest(dwConnID, "GET", lpszPath, lpHeaders, iHeaderCount);
  }
  BOOL SendDelete(CONNID dwConnID, LPCSTR lpszPath, const THttpNameValue* lpHeaders = nullptr,
                  int iHeaderCount = 0) override {
    return SendRequest(dwConnID, "DELETE", lpszPath, lpHeaders, iHeaderCount);
  }
  BOOL SendHead(CONNID dwConnID, LPCSTR lpszPath, const THttpNameValue* lpHeaders = nullptr,
                int iHeaderCount = 0) override {
    // A response to HEAD can carry a Content-Length with no body after it, so its end can be found
    // only by knowing which request it answers.
    return SendRequest(dwConnID, "HEAD", lpszPath, lpHeaders, iHeaderCount);
  }
  BOOL SendTrace(CONNID dwConnID, LPCSTR lpszPath, const THttpNameValue* lpHeaders = nullptr,
                 int iHeaderCount = 0) override {
    return SendRequest(dwConnID, "TRACE", lpszPath, lpHeaders, iHeaderCount);
  }
  BOOL SendOptions(CONNID dwConnID, LPCSTR lpszPath, const THttpNameValue* lpHeaders = nullptr,
                   int iHeaderCount = 0) override {
    return SendRequest(dwConnID, "OPTIONS", lpszPath, lpHeaders, iHeaderCount);
  }
  BOOL SendConnect(CONNID dwConnID, LPCSTR lpszHost, const THttpNameValue* lpHeaders = nullptr,
                   int iHeaderCount = 0) override {
    // The target of CONNECT is a host and port, not a path, but it takes the same place in the
    // request line.
    return SendRequest(dwConnID, "CONNECT", lpszHost, lpHeaders, iHeaderCount);
  }

  USHORT GetStatusCode(CONNID dwConnID) override {
    // 0 is the fallback and no valid HTTP status; its USHORT type matches the declared return
    // type.
    return this->Query(dwConnID, USHORT(0), [](THttpObj* p) { return p->GetStatusCode(); });
  }
  void SetUseCookie(BOOL bUseCookie) override {
    // Agents with cookies on share the one process-wide store. Nothing is returned, so IsUseCookie
    // is the way to see whether a change was accepted.
    this->SetIfStopped(m_pCookieMgr, bUseCookie ? &g_HttpCookieMgr : nullptr);
  }
  BOOL IsUseCookie() override { return m_pCookieMgr != nullptr; }

  // --- the endpoint side of the message objects ----------------------------------------------------

  static CHttpCookieMgr* GetCookieMgr(CHttpAgentT* pAgent) { return pAgent->m_pCookieMgr; }
  // The host name the connection was opened with: the default domain of the cookies it receives.
  static LPCSTR GetRequestHost(CHttpAgentT*, TSocketObj* pSocketObj) { return pSocketObj->m_strHost; }

 protected:
  BOOL CheckParams() override {
    // Runs ahead of the transport's own checks, so a bad local version is reported first.
    if (!this->CheckLocalVersion(MakeName("::CheckParams"))) return FALSE;
    return T::CheckParams();
  }

  // Auto-start off: the connect event alone, no message object and no handshake.
  EnHandleResult FireConnect(TSocketObj* pSocketObj) override {
    // Both calls name T and so are not virtual. The second therefore passes by the NotifyConnect
    // override below, the one that attaches a message object.
    if (this->m_bHttpAutoStart) return T::FireConnect(pSocketObj);
    return T::NotifyConnect(pSocketObj);
  }

  EnHandleResult NotifyConnect(TSocketObj* pSocketObj) override {
    return this->AttachAround(pSocketObj, [&] { return T::NotifyConnect(pSocketObj); });
  }

  EnHandleResult NotifyReceive(TSocketObj* pSocketObj, const BYTE* pData, int iLength) override {
    THttpObj* pHttpObj = this->FindHttpObj(pSocketObj);
    // With no message object there is nothing to parse into, so the listener gets the raw bytes.
    if (pHttpObj == nullptr) return T::NotifyReceive(pSocketObj, pData, iLength);
    return this->ParseReceived(pSocketObj, pHttpObj, pData, iLength);
  }
  using Base::NotifyReceive;

  // A response whose body ends with the connection completes before the close event.
  EnHandleResult NotifyClose(TSocketObj* pSocketObj, EnSocketOp enOperation, int iErrorCode) override {
    if (THttpObj* pHttpObj = this->FindHttpObj(pSocketObj)) pHttpObj->FinishParse();
    const EnHandleResult enResult = T::NotifyClose(pSocketObj, enOperation, iErrorCode);
    // Detached only after the close event, so a listener can still query the last response in its
    // handler; the event's result is kept for the return.
    this->DetachHttpObj(pSocketObj);
    return enResult;
  }

 private:
  static CStringA MakeName(LPCSTR lpszMember) {
    CStringA strName;
    // For CHttpAgent and "::CheckParams" the name ends in ",80>::CheckParams". The cast matches
    // %u, since a USHORT passed through varargs would arrive as an int.
    strName.Format("CHttpAgentT<class %s,%u>%s", TransportName<T>(), static_cast<unsigned>(default_port), lpszMember);
    return strName;
  }

  CHttpCookieMgr* m_pCookieMgr = &g_HttpCookieMgr;  // set only while stopped; null: no cookies
};

using CHttpAgent = CHttpAgentT<CTcpAgent, 80>;
using CHttpsAgent = CHttpAgentT<CSSLAgent, 443>;
// Checked for each alias, because the two transports are different classes and the layout of one
// proves nothing about the other. Both name ITcpAgent, the TLS agent included.
TW_ASSERT_DUAL_LAYOUT(CHttpAgent, IComplexHttpRequester, ITcpAgent);
TW_ASSERT_DUAL_LAYOUT(CHttpsAgent, IComplexHttpRequester, ITcpAgent);

}  // namespace tw::http
