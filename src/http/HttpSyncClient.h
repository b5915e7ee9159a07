// The blocking HTTP client: the asynchronous client listening to itself. Start and every request (and,
// after a WebSocket upgrade, every frame) wait on one event for the result that the client's own
// listener events record on the worker thread; an optional user listener hears every event first.
//
// One call is pending at a time. Its result is published in m_enRequestState: the calling thread first
// clears the event, the copy, the body and the view, then stores SRS_PENDING; the worker sets the one
// result by a compare-and-swap from SRS_PENDING. m_csResult guards the copy, the body and the view
// against the calling thread's reset. Body bytes are kept only while a call is pending.
#pragma once

#include "Tarnwell.h"
#include "common/BufferPtr.h"
#include "common/CriticalSection.h"
#include "common/Event.h"
#include "common/WaitFor.h"
#include "frame/DualLayout.h"
#include "frame/SocketAddress.h"
#include "http/HttpClient.h"
#include "platform/Files.h"

namespace tw::http {

enum EnSyncRequestState : LONG {
  SRS_DONE = 0,     // connection ready, response complete, WebSocket upgrade accepted or frame complete
  SRS_PENDING = 1,  // a call waits
  SRS_ERROR = 2,    // parse error, or an upgrade other than WebSocket
  SRS_CLOSED = 3,   // the connection closed
};

template <class T, USHORT default_port>
class CHttpSyncClientT : public CHttpClientT<IHttpSyncRequester, T, default_port>, public CHttpClientListener {
  using Base = CHttpClientT<IHttpSyncRequester, T, default_port>;
  using typename Base::THttpObj;

 public:
  explicit CHttpSyncClientT(IHttpClientListener* pListener = nullptr)
      : Base(), m_evWait(FALSE, FALSE), m_objResponseCopy(FALSE, this, this), m_pUserListener(pListener) {
    // Both views of this object's listener exist only now.
    this->SetHttpListener(this);
  }
  ~CHttpSyncClientT() override { this->StopAndWait(); }

  // --- blocking operations ---------------------------------------------------------------------------

  // The connect is always asynchronous; the call waits for the handshake event.
  BOOL Start(LPCSTR lpszRemoteAddress, USHORT usPort, BOOL /*bAsyncConnect*/ = TRUE, LPCSTR lpszBindAddress = nullptr,
             USHORT usLocalPort = 0) override {
    ResetRequestResult();
    if (!Base::Start(lpszRemoteAddress, usPort, TRUE, lpszBindAddress, usLocalPort)) return FALSE;
    const LONG lState = WaitForResult(m_dwConnectTimeout);
    if (lState == SRS_DONE) return TRUE;
    const DWORD dwCode = lState == SRS_PENDING ? WSAETIMEDOUT : WSAECONNREFUSED;
    if (lState == SRS_PENDING) this->Stop();
    this->ReportError(SEC_CONNECT_SERVER, MakeName("::Start"), dwCode);
    return FALSE;
  }

  BOOL SendRequest(LPCSTR lpszMethod, LPCSTR lpszPath, const THttpNameValue* lpHeaders = nullptr, int iHeaderCount = 0,
                   const BYTE* pBody = nullptr, int iLength = 0) override {
    ResetRequestResult();
    if (!Base::SendRequest(lpszMethod, lpszPath, lpHeaders, iHeaderCount, pBody, iLength)) return FALSE;
    return WaitForResponse("::SendRequest");
  }

  BOOL SendWSMessage(BOOL bFinal, BYTE iReserved, BYTE iOperationCode, const BYTE lpszMask[4] = nullptr,
                     const BYTE* pData = nullptr, int iLength = 0, ULONGLONG ullBodyLen = 0) override {
    ResetRequestResult();
    if (!Base::SendWSMessage(bFinal, iReserved, iOperationCode, lpszMask, pData, iLength, ullBodyLen)) return FALSE;
    return WaitForResponse("::SendWSMessage");
  }

  BOOL OpenUrl(LPCSTR lpszMethod, LPCSTR lpszUrl, const THttpNameValue* lpHeaders = nullptr, int iHeaderCount = 0,
               const BYTE* pBody = nullptr, int iLength = 0, BOOL bForceReconnect = FALSE) override {
    const CStringA strName = MakeName("::OpenUrl");
    if (!this->IsHttpAutoStart()) {
      this->ReportError(SEC_INVALID_PARAM, strName, ERROR_NOT_SUPPORTED);
      return FALSE;
    }
    BOOL bHttps = FALSE;
    CStringA strHost, strPath;
    USHORT usPort = 0;
    if (lpszUrl == nullptr || !SplitHttpUrl(lpszUrl, bHttps, strHost, usPort, strPath)) {
      this->ReportError(SEC_CONNECT_SERVER, strName, WSAEADDRNOTAVAIL);
      return FALSE;
    }
    if (bHttps != this->IsEncrypted()) {
      this->ReportError(SEC_CONNECT_SERVER, strName, WSAEPROTOTYPE);
      return FALSE;
    }

    if (this->HasStarted()) {
      LPCSTR lpszRunningHost = nullptr;
      USHORT usRunningPort = 0;
      this->GetRemoteHost(&lpszRunningHost, &usRunningPort);
      TAddressSplit split(strHost);
      const BOOL bSameHost = split.IsValid() && lstrcmpiA(split.lpszHost, lpszRunningHost) == 0;
      if (bForceReconnect || usPort != usRunningPort || !bSameHost) this->Stop();
    }

    // A connection still coming up or going down is waited for; a stopped client connects. A failed
    // start is the call's failure, whatever state its close has reached.
    for (EnServiceState enState = this->GetState(); enState != SS_STARTED; enState = this->GetState()) {
      if (enState != SS_STOPPED) {
        PauseMillis(10);
      } else {
        if (!Start(strHost, usPort, TRUE, nullptr, 0)) return FALSE;
        break;
      }
    }

    if (iLength < 0 && pBody != nullptr && *reinterpret_cast<LPCSTR>(pBody) != '\0')
      return this->SendLocalFile(reinterpret_cast<LPCSTR>(pBody), lpszMethod, strPath, lpHeaders, iHeaderCount);
    if (iLength < 0) {
      pBody = nullptr;
      iLength = 0;
    }
    return SendRequest(lpszMethod, strPath, lpHeaders, iHeaderCount, pBody, iLength);
  }

  BOOL ResetRequestResult() override {
    m_evWait.Reset();
    {
      CCriSecLock lock(m_csResult);
      m_objResponseCopy.Reset(FALSE);
      m_bfResponseBody.Free();
      __atomic_store_n(&m_pResponseView, &this->m_objHttp, __ATOMIC_RELEASE);
    }
    AtomicStore(&m_enRequestState, static_cast<LONG>(SRS_PENDING));
    return TRUE;
  }

  void SetConnectTimeout(DWORD dwConnectTimeout) override { this->SetIfStopped(m_dwConnectTimeout, dwConnectTimeout); }
  void SetRequestTimeout(DWORD dwRequestTimeout) override { this->SetIfStopped(m_dwRequestTimeout, dwRequestTimeout); }
  DWORD GetConnectTimeout() override { return m_dwConnectTimeout; }
  DWORD GetRequestTimeout() override { return m_dwRequestTimeout; }

  BOOL GetResponseBody(const BYTE** lpszBody, int* iLength) override {
    ATLASSERT(lpszBody && iLength);
    if (lpszBody == nullptr || iLength == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
    CCriSecLock lock(m_csResult);
    *lpszBody = m_bfResponseBody.Data();
    *iLength = static_cast<int>(m_bfResponseBody.Size());
    return TRUE;
  }

  // --- the listener of its own base: the user's listener first, then the call's result --------------

  EnHttpParseResult OnMessageBegin(IHttpClient* pSender, CONNID dwConnID) override {
    return m_pUserListener ? m_pUserListener->OnMessageBegin(pSender, dwConnID) : PARSE_OK;
  }
  EnHttpParseResult OnStatusLine(IHttpClient* pSender, CONNID dwConnID, USHORT usStatusCode, LPCSTR lpszDesc) override {
    return m_pUserListener ? m_pUserListener->OnStatusLine(pSender, dwConnID, usStatusCode, lpszDesc) : PARSE_OK;
  }
  EnHttpParseResult OnHeader(IHttpClient* pSender, CONNID dwConnID, LPCSTR lpszName, LPCSTR lpszValue) override {
    return m_pUserListener ? m_pUserListener->OnHeader(pSender, dwConnID, lpszName, lpszValue) : PARSE_OK;
  }
  EnHttpParseResult OnHeadersComplete(IHttpClient* pSender, CONNID dwConnID) override {
    return m_pUserListener ? m_pUserListener->OnHeadersComplete(pSender, dwConnID) : PARSE_OK;
  }
  EnHttpParseResult OnBody(IHttpClient* pSender, CONNID dwConnID, const BYTE* pData, int iLength) override {
    const EnHttpParseResult r = m_pUserListener ? m_pUserListener->OnBody(pSender, dwConnID, pData, iLength) : PARSE_OK;
    if (r != PARSE_ERROR) AppendBody(pData, iLength);
    return r;
  }
  EnHttpParseResult OnChunkHeader(IHttpClient* pSender, CONNID dwConnID, int iLength) override {
    return m_pUserListener ? m_pUserListener->OnChunkHeader(pSender, dwConnID, iLength) : PARSE_OK;
  }
  EnHttpParseResult OnChunkComplete(IHttpClient* pSender, CONNID dwConnID) override {
    return m_pUserListener ? m_pUserListener->OnChunkComplete(pSender, dwConnID) : PARSE_OK;
  }
  EnHttpParseResult OnMessageComplete(IHttpClient* pSender, CONNID dwConnID) override {
    const EnHttpParseResult r = m_pUserListener ? m_pUserListener->OnMessageComplete(pSender, dwConnID) : PARSE_OK;
    if (r != PARSE_ERROR && this->m_objHttp.GetUpgradeType() == UPG_NONE) SetRequestResult(SRS_DONE);
    return r;
  }
  EnHttpParseResult OnUpgrade(IHttpClient* pSender, CONNID dwConnID, EnUpgradeKind enUpgradeType) override {
    const EnHttpParseResult r =
        m_pUserListener ? m_pUserListener->OnUpgrade(pSender, dwConnID, enUpgradeType) : PARSE_OK;
    if (r == PARSE_ERROR) return r;
    if (enUpgradeType == UPG_WEBSOCKET) {
      SetRequestResult(SRS_DONE);
      return PARSE_OK;
    }
    SetRequestResult(SRS_ERROR);
    return PARSE_ERROR;
  }
  EnHttpParseResult OnParseError(IHttpClient* pSender, CONNID dwConnID, int iErrorCode, LPCSTR lpszErrorDesc) override {
    const EnHttpParseResult r =
        m_pUserListener ? m_pUserListener->OnParseError(pSender, dwConnID, iErrorCode, lpszErrorDesc) : PARSE_OK;
    SetRequestResult(SRS_ERROR);
    return r;
  }
  EnHandleResult OnWSMessageHeader(IHttpClient* pSender, CONNID dwConnID, BOOL bFinal, BYTE iReserved,
                                   BYTE iOperationCode, const BYTE lpszMask[4], ULONGLONG ullBodyLen) override {
    return m_pUserListener ? m_pUserListener->OnWSMessageHeader(pSender, dwConnID, bFinal, iReserved, iOperationCode,
                                                                lpszMask, ullBodyLen)
                           : HR_OK;
  }
  EnHandleResult OnWSMessageBody(IHttpClient* pSender, CONNID dwConnID, const BYTE* pData, int iLength) override {
    const EnHandleResult r =
        m_pUserListener ? m_pUserListener->OnWSMessageBody(pSender, dwConnID, pData, iLength) : HR_OK;
    if (r != HR_ERROR) AppendBody(pData, iLength);
    return r;
  }
  EnHandleResult OnWSMessageComplete(IHttpClient* pSender, CONNID dwConnID) override {
    const EnHandleResult r = m_pUserListener ? m_pUserListener->OnWSMessageComplete(pSender, dwConnID) : HR_OK;
    if (r != HR_ERROR) SetRequestResult(SRS_DONE);
    return r;
  }

  EnHandleResult OnPrepareConnect(ITcpClient* pSender, CONNID dwConnID, SOCKET socket) override {
    return m_pUserListener ? m_pUserListener->OnPrepareConnect(pSender, dwConnID, socket) : HR_OK;
  }
  EnHandleResult OnConnect(ITcpClient* pSender, CONNID dwConnID) override {
    return m_pUserListener ? m_pUserListener->OnConnect(pSender, dwConnID) : HR_OK;
  }
  EnHandleResult OnHandshake(ITcpClient* pSender, CONNID dwConnID) override {
    const EnHandleResult r = m_pUserListener ? m_pUserListener->OnHandshake(pSender, dwConnID) : HR_OK;
    if (r != HR_ERROR) SetRequestResult(SRS_DONE);
    return r;
  }
  EnHandleResult OnSend(ITcpClient* pSender, CONNID dwConnID, const BYTE* pData, int iLength) override {
    return m_pUserListener ? m_pUserListener->OnSend(pSender, dwConnID, pData, iLength) : HR_OK;
  }
  EnHandleResult OnReceive(ITcpClient* pSender, CONNID dwConnID, const BYTE* pData, int iLength) override {
    return m_pUserListener ? m_pUserListener->OnReceive(pSender, dwConnID, pData, iLength) : HR_OK;
  }
  using CHttpClientListener::OnReceive;
  EnHandleResult OnClose(ITcpClient* pSender, CONNID dwConnID, EnSocketOp enOperation, int iErrorCode) override {
    const EnHandleResult r =
        m_pUserListener ? m_pUserListener->OnClose(pSender, dwConnID, enOperation, iErrorCode) : HR_OK;
    SetRequestResult(SRS_CLOSED);
    return r;
  }

 protected:
  const THttpObj& ResponseView() override { return *__atomic_load_n(&m_pResponseView, __ATOMIC_ACQUIRE); }

  // The first result of a pending call wins; results outside a call are dropped. Every result takes a
  // copy of the response as it stands, which the getters read from then on.
  void SetRequestResult(EnSyncRequestState enState) {
    CCriSecLock lock(m_csResult);
    LONG lExpected = SRS_PENDING;
    if (!__atomic_compare_exchange_n(&m_enRequestState, &lExpected, static_cast<LONG>(enState), false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST))
      return;
    m_objResponseCopy.CopyData(this->m_objHttp);
    m_objResponseCopy.CopyWSContext(this->m_objHttp);
    __atomic_store_n(&m_pResponseView, &m_objResponseCopy, __ATOMIC_RELEASE);
    m_evWait.Set();
  }

 private:
  void AppendBody(const BYTE* pData, int iLength) {
    CCriSecLock lock(m_csResult);
    if (AtomicLoad(&m_enRequestState) != SRS_PENDING || iLength <= 0) return;
    try {
      m_bfResponseBody.Append(pData, static_cast<size_t>(iLength));
    } catch (...) {
      TRACE("%s --> response body dropped: out of memory\n", MakeName("").GetString());
    }
  }

  // The call's state once its result came, or once the time ran out (then still SRS_PENDING, and a
  // result arriving later is dropped).
  LONG WaitForResult(DWORD dwTimeout) {
    m_evWait.Wait(dwTimeout == 0 ? INFINITE : dwTimeout);
    CCriSecLock lock(m_csResult);
    LONG lState = SRS_PENDING;
    // A result that came after the wait ended is still taken; a missing one is claimed as the time-out.
    if (__atomic_compare_exchange_n(&m_enRequestState, &lState, static_cast<LONG>(SRS_CLOSED), false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST))
      return SRS_PENDING;
    return lState;
  }

  BOOL WaitForResponse(LPCSTR lpszMember) {
    const LONG lState = WaitForResult(m_dwRequestTimeout);
    if (lState == SRS_DONE) return TRUE;
    DWORD dwCode = ERROR_INVALID_DATA;
    if (lState == SRS_PENDING) {
      dwCode = WSAETIMEDOUT;
      this->Stop();
    } else if (lState == SRS_CLOSED) {
      dwCode = WSAECONNABORTED;
    }
    this->ReportError(SEC_SEND_DATA, MakeName(lpszMember), dwCode);
    return FALSE;
  }

  static CStringA MakeName(LPCSTR lpszMember) {
    CStringA strName;
    strName.Format("CHttpSyncClientT<class %s,%u>%s", TransportName<T>(), static_cast<unsigned>(default_port),
                   lpszMember);
    return strName;
  }

  DWORD m_dwConnectTimeout = 5000;                       // set only while stopped
  DWORD m_dwRequestTimeout = 10000;                      // set only while stopped
  CEventObj m_evWait;                                    // auto-reset
  THttpObj m_objResponseCopy;                            // guarded by m_csResult
  const THttpObj* m_pResponseView = &m_objResponseCopy;  // written under m_csResult, read atomically
  IHttpClientListener* m_pUserListener;
  volatile LONG m_enRequestState = SRS_DONE;  // atomic
  CGrowableBufferT<BYTE> m_bfResponseBody;    // guarded by m_csResult
  CCriticalSectionObj m_csResult;
};

using CHttpSyncClient = CHttpSyncClientT<CTcpClient, 80>;
using CHttpsSyncClient = CHttpSyncClientT<CSSLClient, 443>;
TW_ASSERT_DUAL_LAYOUT(CHttpSyncClient, IHttpSyncRequester, ITcpClient);
TW_ASSERT_DUAL_LAYOUT(CHttpsSyncClient, IHttpSyncRequester, ITcpClient);

}  // namespace tw::http
