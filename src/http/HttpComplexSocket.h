// What the HTTP server and the HTTP agent share: one pooled HTTP message object per connection, kept
// in the connection's reserved slot (attached at accept or connect, or by StartHttp, given back at the
// close or when the accept, connect or handshake event refuses the connection); the forwarding of the
// object's events to the listener; the connection-addressed queries; StartHttp, SendChunk and the
// settings both have.
//
// Derived is the component (CRTP: it is the owner type of its message objects and supplies
// GetCookieMgr and GetRequestHost), TInterface its HTTP interface (the first base), T the transport
// class (the second base), TSender the sender type of the HTTP events and TListener the listener.
//
// A connection's message object is used under the connection's receive lock: the worker parses into it
// there, the close gives it back there, and StartHttp and a request sent from an application thread
// take the same lock, so no two threads touch one object at once. The receive lock comes before the
// TLS session lock and the send lock, as everywhere.
#pragma once

#include "Tarnwell.h"
#include "common/CriticalSection.h"
#include "frame/SocketObject.h"
#include "http/HttpEndpoint.h"
#include "http/HttpObj.h"
#include "http/HttpObjPool.h"
#include "tcp/TcpEngine.h"

namespace tw::http {

template <class Derived, class TInterface, class T, class TSender, class TListener>
class CHttpComplexSocketT : public TInterface, public T {
 public:
  using THttpObj = THttpObjT<Derived, TSocketObj>;

  // --- IComplexHttp --------------------------------------------------------------------------------

  BOOL StartHttp(CONNID dwConnID) override {
    if (m_bHttpAutoStart) return FailWith(ERROR_INVALID_OPERATION);
    auto pSocketObj = this->FindSocketObj(dwConnID);
    if (!TSocketObj::IsValid(pSocketObj)) return FailWith(ERROR_OBJECT_NOT_FOUND);
    if (!pSocketObj->HasConnected()) return FailWith(ERROR_INVALID_STATE);
    CSocketObjRefGuard guard(pSocketObj.Get());
    // The receive lock: a close that invalidates the connection takes it too and gives the object
    // back under it, so the object is either attached before the close goes on or not at all.
    CCriSecLock lock(pSocketObj->m_csRecv);
    if (!TSocketObj::IsValid(pSocketObj)) return FailWith(ERROR_OBJECT_NOT_FOUND);
    if (!pSocketObj->HasConnected()) return FailWith(ERROR_INVALID_STATE);
    if (FindHttpObj(pSocketObj) != nullptr) return FailWith(ERROR_ALREADY_INITIALIZED);
    if (AttachHttpObj(pSocketObj) == nullptr) return FailWith(ERROR_NOT_ENOUGH_MEMORY);

    if (this->IsEncrypted()) {
      // Without auto-handshake the application starts TLS with BeginHandshake.
      if (this->IsAutoHandshake() && !this->StartSessionHandshake(pSocketObj)) {
        const DWORD dwError = ::GetLastError();
        DetachHttpObj(pSocketObj);
        return FailWith(dwError);
      }
    } else if (this->FireHandshake(pSocketObj) == HR_ERROR) {
      // As at accept or connect: a refused handshake closes the connection.
      this->Disconnect(dwConnID);
    }
    return TRUE;
  }

  BOOL SendChunk(CONNID dwConnID, const BYTE* pData = nullptr, int iLength = 0,
                 LPCSTR lpszExtensions = nullptr) override {
    return SendHttpChunk(pData, iLength, lpszExtensions, [&](const WSABUF* pBuffers, int iCount) {
      return this->SendPackets(dwConnID, pBuffers, iCount);
    });
  }

  void SetLocalVersion(EnHttpVersion enLocalVersion) override { this->SetIfStopped(m_enLocalVersion, enLocalVersion); }
  EnHttpVersion GetLocalVersion() override { return m_enLocalVersion; }

  BOOL IsUpgrade(CONNID dwConnID) override {
    return Query(dwConnID, FALSE, [](THttpObj* p) { return p->IsUpgrade(); });
  }
  BOOL IsKeepAlive(CONNID dwConnID) override {
    return Query(dwConnID, FALSE, [](THttpObj* p) { return p->IsKeepAlive(); });
  }
  USHORT GetVersion(CONNID dwConnID) override {
    return Query(dwConnID, USHORT(0), [](THttpObj* p) { return p->GetVersion(); });
  }
  ULONGLONG GetContentLength(CONNID dwConnID) override {
    return Query(dwConnID, ULONGLONG(0), [](THttpObj* p) { return p->GetContentLength(); });
  }
  LPCSTR GetContentType(CONNID dwConnID) override {
    return Query(dwConnID, LPCSTR(nullptr), [](THttpObj* p) { return p->GetContentType(); });
  }
  LPCSTR GetContentEncoding(CONNID dwConnID) override {
    return Query(dwConnID, LPCSTR(nullptr), [](THttpObj* p) { return p->GetContentEncoding(); });
  }
  LPCSTR GetTransferEncoding(CONNID dwConnID) override {
    return Query(dwConnID, LPCSTR(nullptr), [](THttpObj* p) { return p->GetTransferEncoding(); });
  }
  EnUpgradeKind GetUpgradeType(CONNID dwConnID) override {
    return Query(dwConnID, UPG_NONE, [](THttpObj* p) { return p->GetUpgradeType(); });
  }
  USHORT GetParseErrorCode(CONNID dwConnID, LPCSTR* lpszErrorDesc = nullptr) override {
    return Query(dwConnID, USHORT(0), [&](THttpObj* p) { return p->GetParseErrorCode(lpszErrorDesc); });
  }
  BOOL GetHeader(CONNID dwConnID, LPCSTR lpszName, LPCSTR* lpszValue) override {
    return Query(dwConnID, FALSE, [&](THttpObj* p) { return p->GetHeader(lpszName, lpszValue); });
  }
  BOOL GetHeaders(CONNID dwConnID, LPCSTR lpszName, LPCSTR lpszValue[], DWORD& dwCount) override {
    return Query(dwConnID, FALSE, [&](THttpObj* p) { return p->GetHeaders(lpszName, lpszValue, dwCount); });
  }
  BOOL GetAllHeaders(CONNID dwConnID, THttpNameValue lpHeaders[], DWORD& dwCount) override {
    return Query(dwConnID, FALSE, [&](THttpObj* p) { return p->GetAllHeaders(lpHeaders, dwCount); });
  }
  BOOL GetAllHeaderNames(CONNID dwConnID, LPCSTR lpszName[], DWORD& dwCount) override {
    return Query(dwConnID, FALSE, [&](THttpObj* p) { return p->GetAllHeaderNames(lpszName, dwCount); });
  }
  BOOL GetCookie(CONNID dwConnID, LPCSTR lpszName, LPCSTR* lpszValue) override {
    return Query(dwConnID, FALSE, [&](THttpObj* p) { return p->GetCookie(lpszName, lpszValue); });
  }
  BOOL GetAllCookies(CONNID dwConnID, THttpNameValue lpCookies[], DWORD& dwCount) override {
    return Query(dwConnID, FALSE, [&](THttpObj* p) { return p->GetAllCookies(lpCookies, dwCount); });
  }
  BOOL GetWSMessageState(CONNID dwConnID, BOOL* lpbFinal, BYTE* lpiReserved, BYTE* lpiOperationCode,
                         const BYTE** lpszMask, ULONGLONG* lpullBodyLen, ULONGLONG* lpullBodyRemain) override {
    return Query(dwConnID, FALSE, [&](THttpObj* p) {
      return p->GetWSMessageState(lpbFinal, lpiReserved, lpiOperationCode, lpszMask, lpullBodyLen, lpullBodyRemain);
    });
  }

  void SetHttpAutoStart(BOOL bAutoStart) override { this->SetIfStopped(m_bHttpAutoStart, bAutoStart); }
  BOOL IsHttpAutoStart() override { return m_bHttpAutoStart; }

  // The limits every message object of the next start parses with; only while stopped.
  void SetParseLimits(const THttpParseLimits& limits) {
    if (this->m_core.MayChangeSettings("SetParseLimits")) m_parseLimits = limits;
  }

  // --- the endpoint side of the message objects ----------------------------------------------------

  EnHttpParseResult FireMessageBegin(TSocketObj* pSocketObj) {
    return m_pHttpListener->OnMessageBegin(Sender(), pSocketObj->m_connID);
  }
  EnHttpParseResult FireRequestLine(TSocketObj* pSocketObj, LPCSTR lpszMethod, LPCSTR lpszUrl) {
    return m_pHttpListener->OnRequestLine(Sender(), pSocketObj->m_connID, lpszMethod, lpszUrl);
  }
  EnHttpParseResult FireStatusLine(TSocketObj* pSocketObj, USHORT usStatusCode, LPCSTR lpszDesc) {
    return m_pHttpListener->OnStatusLine(Sender(), pSocketObj->m_connID, usStatusCode, lpszDesc);
  }
  EnHttpParseResult FireHeader(TSocketObj* pSocketObj, LPCSTR lpszName, LPCSTR lpszValue) {
    return m_pHttpListener->OnHeader(Sender(), pSocketObj->m_connID, lpszName, lpszValue);
  }
  EnHttpParseResult FireHeadersComplete(TSocketObj* pSocketObj) {
    return m_pHttpListener->OnHeadersComplete(Sender(), pSocketObj->m_connID);
  }
  EnHttpParseResult FireBody(TSocketObj* pSocketObj, const BYTE* pData, int iLength) {
    return m_pHttpListener->OnBody(Sender(), pSocketObj->m_connID, pData, iLength);
  }
  EnHttpParseResult FireChunkHeader(TSocketObj* pSocketObj, int iLength) {
    return m_pHttpListener->OnChunkHeader(Sender(), pSocketObj->m_connID, iLength);
  }
  EnHttpParseResult FireChunkComplete(TSocketObj* pSocketObj) {
    return m_pHttpListener->OnChunkComplete(Sender(), pSocketObj->m_connID);
  }
  EnHttpParseResult FireMessageComplete(TSocketObj* pSocketObj) {
    return m_pHttpListener->OnMessageComplete(Sender(), pSocketObj->m_connID);
  }
  EnHttpParseResult FireUpgrade(TSocketObj* pSocketObj, EnUpgradeKind enUpgradeType) {
    return m_pHttpListener->OnUpgrade(Sender(), pSocketObj->m_connID, enUpgradeType);
  }
  EnHttpParseResult FireParseError(TSocketObj* pSocketObj, int iErrorCode, LPCSTR lpszErrorDesc) {
    return m_pHttpListener->OnParseError(Sender(), pSocketObj->m_connID, iErrorCode, lpszErrorDesc);
  }
  EnHandleResult FireWSMessageHeader(TSocketObj* pSocketObj, BOOL bFinal, BYTE iReserved, BYTE iOperationCode,
                                     const BYTE* lpszMask, ULONGLONG ullBodyLen) {
    return m_pHttpListener->OnWSMessageHeader(Sender(), pSocketObj->m_connID, bFinal, iReserved, iOperationCode,
                                              lpszMask, ullBodyLen);
  }
  EnHandleResult FireWSMessageBody(TSocketObj* pSocketObj, const BYTE* pData, int iLength) {
    return m_pHttpListener->OnWSMessageBody(Sender(), pSocketObj->m_connID, pData, iLength);
  }
  EnHandleResult FireWSMessageComplete(TSocketObj* pSocketObj) {
    return m_pHttpListener->OnWSMessageComplete(Sender(), pSocketObj->m_connID);
  }
  // Bytes after an upgrade that is not WebSocket: the transport OnReceive.
  EnHandleResult FireRawReceive(TSocketObj* pSocketObj, const BYTE* pData, int iLength) {
    return T::NotifyReceive(pSocketObj, pData, iLength);
  }

 protected:
  using T::NotifyReceive;

  CHttpComplexSocketT(TListener* pListener, BOOL bRequest)
      : T(pListener), m_pHttpListener(pListener), m_objPool(bRequest) {}
  // Stopped here, while the hooks below are still this class's.
  ~CHttpComplexSocketT() override { this->StopAndWait(); }

  TSender* Sender() { return reinterpret_cast<TSender*>(static_cast<TInterface*>(this)); }

  // The start-time check of the local version, under the component's own name.
  BOOL CheckLocalVersion(LPCSTR lpszCheckParamsName) {
    if (m_enLocalVersion == HV_1_1 || m_enLocalVersion == HV_1_0) return TRUE;
    this->ReportError(SEC_INVALID_PARAM, lpszCheckParamsName, ERROR_INVALID_PARAMETER);
    return FALSE;
  }

  // The pool follows the socket objects' settings: as many objects rest, as long.
  void PrepareStart() override {
    T::PrepareStart();
    m_objPool.SetHttpObjLockTime(this->GetSocketObjRecycleDelay());
    m_objPool.SetHttpObjPoolSize(this->GetFreeSocketRingSize());
    m_objPool.SetHttpObjPoolHold(this->GetFreeSocketReserve());
    m_objPool.Prepare();
  }

  EnHandleResult NotifyHandshake(TSocketObj* pSocketObj) override {
    const EnHandleResult enResult = T::NotifyHandshake(pSocketObj);
    if (enResult == HR_ERROR) DetachHttpObj(pSocketObj);
    return enResult;
  }

  EnHandleResult NotifyShutdown() override {
    const EnHandleResult enResult = T::NotifyShutdown();
    m_objPool.Clear();
    return enResult;
  }

  // A message object for the connection before its accept or connect event, so HTTP queries already
  // work inside it; given back when the event refuses the connection. No object to be had refuses it.
  template <class FnNotify>
  EnHandleResult AttachAround(TSocketObj* pSocketObj, FnNotify&& fnNotify) {
    if (AttachHttpObj(pSocketObj) == nullptr) {
      ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return HR_ERROR;
    }
    const EnHandleResult enResult = fnNotify();
    if (enResult == HR_ERROR) DetachHttpObj(pSocketObj);
    return enResult;
  }

  // Bytes of a connection: parsed when it has a message object, else the transport OnReceive. When the
  // parse ends the connection, what the listener sent meanwhile (an answer to the parse error) is
  // handed to the socket first, whichever thread is draining the queue, so the close does not drop it.
  EnHandleResult ParseReceived(TSocketObj* pSocketObj, THttpObj* pHttpObj, const BYTE* pData, int iLength) {
    const EnHandleResult enResult = pHttpObj->Execute(pData, iLength);
    if (enResult == HR_ERROR) {
      const DWORD dwError = ::GetLastError();
      this->FlushBeforeClose(pSocketObj);
      ::SetLastError(dwError);
    }
    return enResult;
  }

  THttpObj* AttachHttpObj(TSocketObj* pSocketObj) {
    THttpObj* pHttpObj = m_objPool.PickFreeHttpObj(static_cast<Derived*>(this), pSocketObj);
    if (pHttpObj == nullptr) return nullptr;
    pHttpObj->SetParseLimits(m_parseLimits);
    if (!this->SetConnectionReserved(pSocketObj, pHttpObj)) {
      ATLASSERT(!"SetConnectionReserved");
      AtlThrow(E_FAIL);
    }
    return pHttpObj;
  }

  void DetachHttpObj(TSocketObj* pSocketObj) {
    THttpObj* pHttpObj = FindHttpObj(pSocketObj);
    if (pHttpObj == nullptr) return;
    this->SetConnectionReserved(pSocketObj, nullptr);
    m_objPool.PutFreeHttpObj(pHttpObj);
  }

  THttpObj* FindHttpObj(TSocketObj* pSocketObj) {
    PVOID pv = nullptr;
    if (!this->GetConnectionReserved(pSocketObj, &pv)) return nullptr;
    return static_cast<THttpObj*>(pv);
  }
  // A query of the connection's message object, the connection held meanwhile. An unknown
  // connection leaves ERROR_OBJECT_NOT_FOUND; one without HTTP gives rNone alone.
  template <class R, class FnQuery>
  R Query(CONNID dwConnID, R rNone, FnQuery&& fnQuery) {
    auto pSocketObj = this->FindSocketObj(dwConnID);
    THttpObj* pHttpObj = FindHttpObj(pSocketObj);
    return pHttpObj != nullptr ? static_cast<R>(fnQuery(pHttpObj)) : rNone;
  }

  TListener* m_pHttpListener;
  EnHttpVersion m_enLocalVersion = HV_1_1;  // set only while stopped
  BOOL m_bHttpAutoStart = TRUE;             // set only while stopped
  THttpParseLimits m_parseLimits;           // set only while stopped
  CHttpObjPool<THttpObj> m_objPool;
};

}  // namespace tw::http
