// What the TLS server and the TLS agent share: one TLS session per connection between the
// completion-port engine and the listener. The class overrides only the transport layer of the
// TCP hooks (the Fire hooks, the raw send underneath SendPackets, start and reset), so the pull,
// pack and HTTP classes built on a TLS server or agent see plaintext through the Notify hooks.
//
// Per connection the session sits in the socket object's second reserved slot: empty until the
// handshake starts (at accept or connect with auto-handshake on, at BeginHandshake with it off),
// then the connection's session until the object is reused. A connection's receive lock
// serialises the session's start, every decryption and its release at close; the session lock
// serialises every use of the TLS library's object; the raw send takes the send lock inside it.
// Locks are taken in this order only: receive lock, session lock, send lock. No listener event
// runs under the session lock or the send lock, so an event may send, start a handshake or
// disconnect: for that reason a start with OSSP_CLOSE (OnSend under the send lock) is refused.
#pragma once

#include "Tarnwell.h"
#include "frame/IocpHelper.h"
#include "frame/SocketObject.h"
#include "tcp/TcpEngine.h"
#include "tls/SSLContext.h"
#include "tls/SSLSession.h"

namespace tw {

template <class TBase>
class CSSLEngineT : public TBase {
 public:
  BOOL IsEncrypted() override { return TRUE; }

  // With a session, every buffer is encrypted as one unit of the connection's stream. A connection
  // whose handshake has not finished refuses the data (ERROR_INVALID_STATE); so does one whose
  // handshake has not started while auto-handshake is on (inside OnAccept or OnConnect). With
  // auto-handshake off, a connection without a session sends the bytes as they are.
  BOOL SendPackets(CONNID dwConnID, const WSABUF pBuffers[], int iCount) override {
    ATLASSERT(pBuffers && iCount > 0);
    auto pSocketObj = this->FindSocketObj(dwConnID);
    if (!TSocketObj::IsValid(pSocketObj)) return Fail(ERROR_OBJECT_NOT_FOUND);
    CSSLSession* pSession = SessionOf(pSocketObj);
    if (pSession == nullptr) {
      if (m_bAutoHandshake) return Fail(ERROR_INVALID_STATE);
      return this->SendToSocketObj(pSocketObj, pBuffers, iCount);
    }
    CSocketObjRefGuard guard(pSession);
    TSessionPlugins plugins{this, pSocketObj};
    return EncryptAndSend(plugins, pSession, pBuffers, iCount);
  }

  // Only while stopped: running connections hold sessions made from the context. Otherwise
  // nothing changes and the thread's last error is ERROR_INVALID_STATE.
  void ReleaseSSLContext() override {
    if (this->GetState() != SS_STOPPED) {
      TRACE("%s::ReleaseSSLContext --> refused while the component runs\n", m_lpszClassName);
      ::SetLastError(ERROR_INVALID_STATE);
      return;
    }
    m_sslCtx.Cleanup();
  }

  BOOL BeginHandshake(CONNID dwConnID) override {
    if (IsAutoHandshake()) return Fail(ERROR_INVALID_OPERATION);
    auto pSocketObj = this->FindSocketObj(dwConnID);
    if (!TSocketObj::IsValid(pSocketObj)) return Fail(ERROR_OBJECT_NOT_FOUND);
    CSocketObjRefGuard guard(pSocketObj.Get());
    return StartSessionHandshake(pSocketObj);
  }

  void SetAutoHandshake(BOOL bAutoHandshake) override { this->SetIfStopped(m_bAutoHandshake, bAutoHandshake); }
  BOOL IsAutoHandshake() override { return m_bAutoHandshake; }
  // Takes effect for the contexts initialised after it, and only while stopped.
  void SetCipherList(LPCSTR lpszCipherList) override {
    if (this->m_core.MayChangeSettings("SetCipherList")) m_sslCtx.SetCipherList(lpszCipherList);
  }
  LPCSTR GetCipherList() override { return m_sslCtx.GetCipherList(); }

  BOOL GetSessionInfo(CONNID dwConnID, int iInfoKind, PVOID* ppInfo) override {
    ATLASSERT(ppInfo != nullptr);
    if (ppInfo == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    *ppInfo = nullptr;
    auto pSocketObj = this->FindSocketObj(dwConnID);
    if (!TSocketObj::IsValid(pSocketObj)) return Fail(ERROR_OBJECT_NOT_FOUND);
    CSSLSession* pSession = SessionOf(pSocketObj);
    if (pSession == nullptr) return Fail(ERROR_INVALID_STATE);
    // The use count keeps the session from being deleted; GetInfo reads it under its lock and
    // only while it is open.
    CSocketObjRefGuard guard(pSession);
    return pSession->GetInfo(iInfoKind, ppInfo);
  }

 protected:
  using TBase::NotifyClose;
  using TBase::NotifyHandshake;
  using TBase::NotifyReceive;

  template <class TListener>
  CSSLEngineT(TListener* pListener, LPCSTR lpszClassName, LPCSTR lpszCheckParamsName)
      : TBase(pListener),
        m_lpszClassName(lpszClassName),
        m_lpszCheckParamsName(lpszCheckParamsName),
        m_sslPool(m_sslCtx, CSSLSessionPool::DEFAULT_POOL_SIZE, CSSLSessionPool::DEFAULT_LOCK_TIME) {}
  // Stopped here, while the hooks below are still this class's.
  ~CSSLEngineT() override { this->StopAndWait(); }

  // The host name a session of the connection sends and verifies: none for a server.
  virtual LPCSTR GetSessionHostName(TSocketObj*) { return nullptr; }

  // --- the transport hooks ---------------------------------------------------------------------

  // The accept or connect event, then (auto-handshake on and the event did not refuse) the
  // session; the handshake event comes when the TLS handshake completes.
  EnHandleResult StartAfterEvent(TSocketObj* pSocketObj, EnHandleResult enResult) {
    if (enResult != HR_ERROR && m_bAutoHandshake && !StartSessionHandshakeImpl(pSocketObj)) {
      // No session could be made: the connection closes with the reason, after this event.
      TRACE("%s%Iu> TLS session not started, connection will be closed (EC: %d)\n", this->m_lpszTraceTag,
            static_cast<size_t>(pSocketObj->m_connID), static_cast<int>(::GetLastError()));
      PostIocpClose(this->m_hCompletePort, pSocketObj->m_connID, static_cast<int>(::GetLastError()));
    }
    return enResult;
  }

  EnHandleResult FireReceive(TSocketObj* pSocketObj, const BYTE* pData, int iLength) override {
    CSSLSession* pSession = SessionOf(pSocketObj);
    if (pSession == nullptr) {
      // With auto-handshake on, only a connection whose session could not be made has none.
      if (m_bAutoHandshake) {
        ::SetLastError(ERROR_INVALID_STATE);
        return HR_ERROR;
      }
      return NotifyReceive(pSocketObj, pData, iLength);
    }
    CSocketObjRefGuard guard(pSession);
    TSessionPlugins plugins{this, pSocketObj};
    EnHandleResult enResult = DecryptAndDeliver(plugins, *pSession, pData, iLength);
    if (enResult == HR_ERROR && !plugins.bEndedOutside) return EndWithSession(pSocketObj);
    return enResult;
  }
  using TBase::FireReceive;

  EnHandleResult FireClose(TSocketObj* pSocketObj, EnSocketOp enOperation, int iErrorCode) override {
    EnHandleResult enResult = NotifyClose(pSocketObj, enOperation, iErrorCode);
    m_sslPool.ReleaseSession(SessionOf(pSocketObj));
    return enResult;
  }

  // The handshake start behind BeginHandshake (and the HTTP layer's start of TLS by hand). It runs
  // under the connection's receive lock, as the start at accept or connect does, so it never
  // overlaps a receive or the close of the connection, and the session lock and the send lock
  // follow in their order.
  BOOL StartSessionHandshake(TSocketObj* pSocketObj) override {
    if (!pSocketObj->HasConnected()) return Fail(ERROR_INVALID_STATE);
    CCriSecLock lock(pSocketObj->m_csRecv);
    if (!TSocketObj::IsValid(pSocketObj)) return Fail(ERROR_OBJECT_NOT_FOUND);
    if (!pSocketObj->HasConnected()) return Fail(ERROR_INVALID_STATE);
    if (SessionOf(pSocketObj) != nullptr) return Fail(ERROR_ALREADY_INITIALIZED);
    return StartSessionHandshakeImpl(pSocketObj);
  }

  // --- start, reset and threads ----------------------------------------------------------------

  BOOL CheckParams() override {
    if (!m_sslCtx.IsValid()) {
      this->ReportError(SEC_SSL_ENV_NOT_READY, m_lpszCheckParamsName, ERROR_NOT_READY);
      return FALSE;
    }
    if (this->GetOnSendSyncPolicy() == OSSP_CLOSE) {
      TRACE(
          "%s --> OSSP_CLOSE runs OnSend under the send lock, which a TLS send takes after the session lock: "
          "use OSSP_RECEIVE (OnSend apart from OnReceive and OnClose) or OSSP_NONE\n",
          m_lpszCheckParamsName);
      this->ReportError(SEC_INVALID_PARAM, m_lpszCheckParamsName, ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    return TBase::CheckParams();
  }

  void PrepareStart() override {
    TBase::PrepareStart();
    m_sslPool.PrepareFor(*this);
  }

  void Reset() override {
    m_sslPool.Clear();
    CSSLContext::RemoveThreadLocalState(::GetCurrentThreadId());
    TBase::Reset();
  }

  void OnWorkerThreadEnd(DWORD dwThreadID) override {
    CSSLContext::RemoveThreadLocalState(dwThreadID);
    TBase::OnWorkerThreadEnd(dwThreadID);
  }

  CSSLSession* SessionOf(TSocketObj* pSocketObj) {
    PVOID pSession = nullptr;
    this->GetConnectionReserved2(pSocketObj, &pSession);
    return static_cast<CSSLSession*>(pSession);
  }

  LPCSTR m_lpszClassName;
  LPCSTR m_lpszCheckParamsName;
  BOOL m_bAutoHandshake = TRUE;  // set only while stopped
  CSSLContext m_sslCtx;
  CSSLSessionPool m_sslPool;

 private:
  // The session routines' view of one connection: its raw send and its Notify hooks.
  struct TSessionPlugins {
    CSSLEngineT* pEngine;
    TSocketObj* pSocketObj;
    // Set when the raw send failed or a notification returned HR_ERROR: a failure that is not
    // the session's own.
    BOOL bEndedOutside = FALSE;

    BOOL RawSend(const WSABUF* pBuffer) {
      if (pEngine->SendToSocketObj(pSocketObj, pBuffer, 1)) return TRUE;
      bEndedOutside = TRUE;
      return FALSE;
    }
    // The last error is cleared before each event, so a connection that an event ends reports the
    // event's own error (ERROR_CANCELLED when it set none).
    EnHandleResult NotifyHandshake() {
      ::SetLastError(ERROR_SUCCESS);
      return Note(pEngine->NotifyHandshake(pSocketObj));
    }
    EnHandleResult NotifyReceive(const BYTE* pData, int iLength) {
      ::SetLastError(ERROR_SUCCESS);
      return Note(pEngine->NotifyReceive(pSocketObj, pData, iLength));
    }
    EnHandleResult Note(EnHandleResult enResult) {
      if (enResult == HR_ERROR) bEndedOutside = TRUE;
      return enResult;
    }
  };

  // Takes a session, stores it in the connection and hands its first flight (an agent's
  // ClientHello) to the raw send. FALSE with the reason when no session could be opened; a
  // failed raw send means the connection is going away, and its close releases the session.
  BOOL StartSessionHandshakeImpl(TSocketObj* pSocketObj) {
    CSSLSession* pSession = m_sslPool.AcquireSession(GetSessionHostName(pSocketObj));
    if (pSession == nullptr) return FALSE;
    CSocketObjRefGuard guard(pSession);
    this->SetConnectionReserved2(pSocketObj, pSession);
    TSessionPlugins plugins{this, pSocketObj};
    PumpHandshake(plugins, *pSession);
    return TRUE;
  }

  // The session ended the connection (a TLS failure, or the peer's close_notify). What it made for
  // the peer, such as the alert that says why, is written out before the connection closes, where
  // the send queue allows. The peer's close_notify closes the connection as the peer's close does
  // (OnClose with SOP_CLOSE and 0); a failure closes it with SOP_RECEIVE and ERROR_INVALID_DATA.
  EnHandleResult EndWithSession(TSocketObj* pSocketObj) {
    const DWORD dwError = ::GetLastError();
    this->FlushBeforeClose(pSocketObj);
    if (dwError == ERROR_GRACEFUL_DISCONNECT) {
      this->RecycleConnection(pSocketObj, tw::tcp::CN_NORMAL, SOP_CLOSE, 0);
      return HR_IGNORE;
    }
    ::SetLastError(dwError);
    return HR_ERROR;
  }

  static BOOL Fail(DWORD dwError) {
    ::SetLastError(dwError);
    return FALSE;
  }
};

}  // namespace tw
