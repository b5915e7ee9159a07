// The HTTP server over a TCP or TLS server transport: a request-side message object per connection
// (see HttpComplexSocket.h), the responses, chunks and WebSocket frames it sends, and the connection
// cleaner: a thread per started server that disconnects released connections once their delay has
// passed and nothing is left to send.
#pragma once

#include "Tarnwell.h"
#include "common/CriticalSection.h"
#include "common/Event.h"
#include "common/SpinQueue.h"
#include "common/WaitFor.h"
#include "frame/Component.h"
#include "frame/DualLayout.h"
#include "http/HttpComplexSocket.h"
#include "tcp/TcpServer.h"
#include "tls/SSLServer.h"

namespace tw::http {

template <class T, USHORT default_port>
class CHttpServerT : public CHttpComplexSocketT<CHttpServerT<T, default_port>, IComplexHttpResponder, T, IHttpServer,
                                                IHttpServerListener> {
  using Base =
      CHttpComplexSocketT<CHttpServerT<T, default_port>, IComplexHttpResponder, T, IHttpServer, IHttpServerListener>;
  using typename Base::THttpObj;

 public:
  explicit CHttpServerT(IHttpServerListener* pListener)
      : Base(pListener, TRUE), m_evCleaner(FALSE, FALSE), m_strName(MakeName("")) {}
  ~CHttpServerT() override {
    this->StopAndWait();
    StopCleanerThread();
    ClearDyingQueue();
  }

  // --- transport: start ------------------------------------------------------------------------------

  // The transport's start, then the cleaner; a cleaner that cannot start stops the server again.
  BOOL Start(LPCSTR lpszBindAddress, USHORT usPort) override {
    if (!T::Start(lpszBindAddress, usPort)) return FALSE;
    if (StartCleanerThread()) return TRUE;
    TRACE("%s::Start --> connection cleaner not started (EC: %d)\n", m_strName.GetString(),
          static_cast<int>(::GetLastError()));
    this->Stop();
    this->ReportError(SEC_WORKER_THREAD_CREATE, MakeName("::Start"), ERROR_CREATE_FAILED);
    return FALSE;
  }

  // --- IComplexHttpResponder ---------------------------------------------------------------------------

  BOOL SendWSMessage(CONNID dwConnID, BOOL bFinal, BYTE iReserved, BYTE iOperationCode, const BYTE* pData = nullptr,
                     int iLength = 0, ULONGLONG ullBodyLen = 0) override {
    return SendWSFrame(
        FALSE, bFinal, iReserved, iOperationCode, nullptr, pData, iLength, ullBodyLen,
        [&](const WSABUF* pBuffers, int iCount) { return this->SendPackets(dwConnID, pBuffers, iCount); });
  }

  BOOL SendResponse(CONNID dwConnID, USHORT usStatusCode, LPCSTR lpszDesc = nullptr,
                    const THttpNameValue* lpHeaders = nullptr, int iHeaderCount = 0, const BYTE* pData = nullptr,
                    int iLength = 0) override {
    if (iLength < 0 || !IsBodyValid(pData, iLength)) return FailWith(ERROR_INVALID_PARAMETER);
    CStringA strHead;
    if (!BuildStatusLine(static_cast<USHORT>(this->m_enLocalVersion), usStatusCode, lpszDesc, strHead)) return FALSE;
    const int iConnFlag = this->IsKeepAlive(dwConnID) ? kConnectionKeepAlive : kConnectionClose;
    if (!BuildHeaderLines(lpHeaders, iHeaderCount, nullptr, iLength, FALSE, iConnFlag, nullptr, 0, strHead))
      return FALSE;
    WSABUF szBuffers[2];
    BuildMessageBuffers(strHead, pData, iLength, szBuffers);
    return this->SendPackets(dwConnID, szBuffers, iLength > 0 ? 2 : 1);
  }

  BOOL SendLocalFile(CONNID dwConnID, LPCSTR lpszFileName, USHORT usStatusCode = 200, LPCSTR lpszDesc = nullptr,
                     const THttpNameValue* lpHeaders = nullptr, int iHeaderCount = 0) override {
    return WithSmallFileBody(lpszFileName, [&](const BYTE* pData, int iLength) {
      return SendResponse(dwConnID, usStatusCode, lpszDesc, lpHeaders, iHeaderCount, pData, iLength);
    });
  }

  // The record is made before the mark, so a failed allocation leaves the connection as it was; the
  // queue lock keeps a release that races with a stop from leaving its record behind the stop's sweep.
  BOOL ReleaseConnection(CONNID dwConnID) override {
    if (!this->HasStarted()) return FALSE;
    auto pSocketObj = this->FindSocketObj(dwConnID);
    THttpObj* pHttpObj = this->FindHttpObj(pSocketObj);
    if (pHttpObj == nullptr || pHttpObj->IsReleased()) return FALSE;
    TDyingConnection* pDying = TDyingConnection::Construct(dwConnID);
    if (pDying == nullptr) return FailWith(ERROR_NOT_ENOUGH_MEMORY);
    {
      CReadLock lock(m_rwDying);
      if (this->HasStarted() && pHttpObj->MarkReleased()) {
        m_lsDyingQueue.Enqueue(pDying);
        return TRUE;
      }
    }
    TDyingConnection::Destruct(pDying);
    return FALSE;
  }

  LPCSTR GetHost(CONNID dwConnID) override {
    return this->Query(dwConnID, LPCSTR(nullptr), [](THttpObj* p) { return p->GetHost(); });
  }
  void SetReleaseDelay(DWORD dwReleaseDelay) override { this->SetIfStopped(m_dwReleaseDelay, dwReleaseDelay); }
  DWORD GetReleaseDelay() override { return m_dwReleaseDelay; }
  USHORT GetUrlFieldSet(CONNID dwConnID) override {
    return this->Query(dwConnID, USHORT(0), [](THttpObj* p) { return p->GetUrlFieldSet(); });
  }
  LPCSTR GetUrlField(CONNID dwConnID, EnUrlField enField) override {
    return this->Query(dwConnID, LPCSTR(nullptr), [&](THttpObj* p) { return p->GetUrlField(enField); });
  }
  LPCSTR GetMethod(CONNID dwConnID) override {
    return this->Query(dwConnID, LPCSTR(nullptr), [](THttpObj* p) { return p->GetMethodStr(); });
  }

  // --- the endpoint side of the message objects: a server keeps no cookies and sent no request ----

  static CHttpCookieMgr* GetCookieMgr(CHttpServerT*) { return nullptr; }
  static LPCSTR GetRequestHost(CHttpServerT*, TSocketObj*) { return nullptr; }

  static constexpr DWORD kMinReleaseDelay = 100;
  static constexpr DWORD kMaxReleaseDelay = 60000;
  static constexpr DWORD kDefaultReleaseDelay = 3000;

 protected:
  BOOL CheckParams() override {
    if (!this->CheckLocalVersion(MakeName("::CheckParams"))) return FALSE;
    if (m_dwReleaseDelay < kMinReleaseDelay || m_dwReleaseDelay > kMaxReleaseDelay) {
      this->ReportError(SEC_INVALID_PARAM, MakeName("::CheckParams"), ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    return T::CheckParams();
  }

  // Auto-start off: the accept event alone, no message object and no handshake.
  EnHandleResult FireAccept(TSocketObj* pSocketObj) override {
    if (this->m_bHttpAutoStart) return T::FireAccept(pSocketObj);
    return T::NotifyAccept(pSocketObj);
  }

  EnHandleResult NotifyAccept(TSocketObj* pSocketObj) override {
    return this->AttachAround(pSocketObj, [&] { return T::NotifyAccept(pSocketObj); });
  }

  EnHandleResult NotifyReceive(TSocketObj* pSocketObj, const BYTE* pData, int iLength) override {
    THttpObj* pHttpObj = this->FindHttpObj(pSocketObj);
    if (pHttpObj == nullptr) return T::NotifyReceive(pSocketObj, pData, iLength);
    // Released: whatever the peer sends now ends the connection at once.
    if (pHttpObj->IsReleased()) return HR_ERROR;
    return this->ParseReceived(pSocketObj, pHttpObj, pData, iLength);
  }
  using Base::NotifyReceive;

  EnHandleResult NotifyClose(TSocketObj* pSocketObj, EnSocketOp enOperation, int iErrorCode) override {
    const EnHandleResult enResult = T::NotifyClose(pSocketObj, enOperation, iErrorCode);
    this->DetachHttpObj(pSocketObj);
    return enResult;
  }

  // The cleaner ends first: its passes look connections up in the table that the transport's stop
  // clears once the connections are closed.
  void StopComponent() override {
    StopCleanerThread();
    T::StopComponent();
  }

  // The listener's shutdown event and the pool's release, then the records the cleaner left (and
  // those of releases that raced with the stop) are freed: connection ids repeat across runs, and a
  // record kept over a restart could close a connection of the next run.
  EnHandleResult NotifyShutdown() override {
    const EnHandleResult enResult = Base::NotifyShutdown();
    ClearDyingQueue();
    return enResult;
  }

  // --- connection cleaner --------------------------------------------------------------------------

  virtual BOOL StartCleanerThread() {
    CCriSecLock lock(m_csCleaner);
    // A cleaner of an earlier run that ended by itself is joined first.
    m_thCleaner.Join(INFINITE);
    m_evCleaner.Reset();
    return m_thCleaner.Start(this->m_core, [this] { CleanerThreadProc(); });
  }

  void StopCleanerThread() {
    CCriSecLock lock(m_csCleaner);
    if (!m_thCleaner.IsValid()) return;
    m_evCleaner.Set();
    m_thCleaner.Join(INFINITE);
    m_evCleaner.Reset();
  }

  void CleanerThreadProc() {
    TRACE("---------------> Connection Cleaner Thread 0x%08X started <---------------\n",
          static_cast<unsigned>(::GetCurrentThreadId()));
    const DWORD dwPeriod = m_dwReleaseDelay - 50 < 1000 ? 1000 : m_dwReleaseDelay - 50;
    while (this->HasStarted()) {
      const DWORD rs = ::WaitForSingleObject(m_evCleaner, dwPeriod);
      if (rs == WAIT_TIMEOUT) {
        DisconnectDyingConnections();
      } else if (rs == WAIT_OBJECT_0) {
        break;
      } else {
        ATLASSERT(!"cleaner wait");
        PauseMillis(dwPeriod);
      }
    }
    ClearDyingQueue();
    TRACE("---------------> Connection Cleaner Thread 0x%08X stoped <---------------\n",
          static_cast<unsigned>(::GetCurrentThreadId()));
  }

  // One pass: the records in front whose delay has passed, in release order. A connection with bytes
  // still queued or in flight goes to the back; the pass ends at the first record not yet due, or
  // when the first record it put back comes round again.
  void DisconnectDyingConnections() {
    const DWORD dwNow = CurrentMillis32();
    TDyingConnection* pMark = nullptr;
    TDyingConnection* pDying = nullptr;
    while (m_lsDyingQueue.Front(&pDying)) {
      if (static_cast<int>(dwNow - pDying->dwReleaseTick) < static_cast<int>(m_dwReleaseDelay)) break;
      m_lsDyingQueue.PopFront();

      auto pSocketObj = this->FindSocketObj(pDying->idConnection);
      if (!TSocketObj::IsValid(pSocketObj)) {
        if (pDying == pMark) pMark = nullptr;
        TDyingConnection::Destruct(pDying);
      } else if (pSocketObj->GetPendingLength() + pSocketObj->GetInFlight() > 0) {
        m_lsDyingQueue.Enqueue(pDying);
        if (pMark == nullptr)
          pMark = pDying;
        else if (pMark == pDying)
          break;
      } else {
        this->Disconnect(pDying->idConnection, TRUE);
        if (pDying == pMark) pMark = nullptr;
        TDyingConnection::Destruct(pDying);
      }
    }
  }

  void ClearDyingQueue() {
    CWriteLock lock(m_rwDying);
    TDyingConnection* pDying = nullptr;
    while (m_lsDyingQueue.Dequeue(&pDying)) TDyingConnection::Destruct(pDying);
    ATLASSERT(m_lsDyingQueue.IsEmpty());
  }

 private:
  static CStringA MakeName(LPCSTR lpszMember) {
    CStringA strName;
    strName.Format("CHttpServerT<class %s,%u>%s", TransportName<T>(), static_cast<unsigned>(default_port), lpszMember);
    return strName;
  }

  CEventObj m_evCleaner;  // auto-reset; set only to end the cleaner
  CComponentThread m_thCleaner;
  CCriticalSectionObj m_csCleaner;                // serialises the cleaner's start and stop
  DWORD m_dwReleaseDelay = kDefaultReleaseDelay;  // set only while stopped
  // Released connections in release order: any thread adds (under the read side of m_rwDying, which
  // the stop's sweep takes for writing), only the cleaner and the sweeps remove.
  CSpinLockQueue<TDyingConnection> m_lsDyingQueue;
  CSrwLock m_rwDying;
  CStringA m_strName;
};

using CHttpServer = CHttpServerT<CTcpServer, 80>;
using CHttpsServer = CHttpServerT<CSSLServer, 443>;
TW_ASSERT_DUAL_LAYOUT(CHttpServer, IComplexHttpResponder, ITcpServer);
TW_ASSERT_DUAL_LAYOUT(CHttpsServer, IComplexHttpResponder, ITcpServer);

}  // namespace tw::http
