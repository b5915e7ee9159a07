// The TLS state of one connection, driven through two memory BIOs: the session never sees a
// socket. Ciphertext from the network goes in (WriteCiphertext), plaintext comes out (ReadPlaintext),
// application data is encrypted (WritePlaintext) and whatever the TLS library wants to send is handed
// to the transport where it lies in the send BIO (ReadCiphertext), all of it in one raw send. The pool recycles
// sessions for servers and agents; a client holds one session of its own.
//
// The three routines at the end run data through a session for an endpoint, which hands them its
// plug-ins for one connection (see SSLSessionPlugins): the raw send of its TCP base, its handshake
// notification and its receive notification.
//
// Locks. The session lock serialises every use of the SSL object: opening, closing, every read and
// write, and the pumping of what each of them produced, so the send BIO is empty whenever the lock
// is free and records reach the raw send in the order the TLS library made them. The listener's
// events run outside it. Order everywhere: the connection's receive lock, then the session lock,
// then the connection's send lock (taken by the raw send); never the session lock while holding
// only the send lock.
#pragma once

#include <openssl/ssl.h>

#include <concepts>

#include "Tarnwell.h"
#include "common/BufferPool.h"
#include "common/CriticalSection.h"
#include "common/DeferredRelease.h"
#include "common/RingPool.h"
#include "common/SpinQueue.h"
#include "frame/SocketObject.h"
#include "platform/WinTypes.h"
#include "tls/SSLContext.h"

namespace tw {

enum EnSSLSessionStatus : int32_t {
  SSS_NONE = 0,         // not open: no SSL object, no buffer item
  SSS_HANDSHAKING = 1,  // open, handshake running
  SSS_READY = 2,        // handshake finished; application data flows
};

// The TLS state of one connection. Its CSafeCounterT base is its use count: raised around each
// receive and send that works on it (CSocketObjRefGuard), read by the pool's deferred release.
class CSSLSession : public CSafeCounterT<int> {
 public:
  explicit CSSLSession(CItemPool& itemPool) : CSafeCounterT<int>(0), m_itemPool(itemPool), m_csLock(0) {}
  ~CSSLSession() override { Close(); }

  // A session on the heap; its plaintext block comes from the pool. DeleteSSLSession closes and frees it.
  static CSSLSession* NewSSLSession(CItemPool& itemPool) { return new CSSLSession(itemPool); }
  static void DeleteSSLSession(CSSLSession* pSession) { delete pSession; }

  // Makes the SSL object and its BIOs from the context's default SSL_CTX and starts the handshake:
  // a client session writes its ClientHello into the send BIO (PumpHandshake sends it), a server
  // session waits for one. A client's host name is sent as the server name and the server's
  // certificate must match it (when the context verifies the peer); an IP literal is sent as no
  // server name and the certificate must hold that address. FALSE with the reason in the last
  // error leaves the session closed.
  BOOL Open(CSSLContext& context, LPCSTR lpszHostName = nullptr);
  // TRUE when this call closed an open session. No close_notify is sent.
  BOOL Close();

  // The steps below are the session's own; they expect the caller to hold the session lock (the
  // routines at the end of this file do) and the session to be open.

  // Received ciphertext into the receive BIO.
  BOOL WriteCiphertext(const BYTE* pData, int iLength);
  // One SSL_read into the receive buffer (its length 0 when nothing is ready); the step that can
  // finish the handshake. FALSE on a TLS failure (ERROR_INVALID_DATA) and once the peer's
  // close_notify was read (ERROR_GRACEFUL_DISCONNECT).
  BOOL ReadPlaintext();
  // Points the send buffer at everything the send BIO holds, in place (length 0 when it is empty).
  // The view stays valid until DiscardCiphertext or the next step of the TLS library.
  BOOL ReadCiphertext();
  // Encrypts the bytes as records into the send BIO; FALSE (ERROR_INVALID_DATA) when the TLS
  // library did not take them all.
  BOOL WritePlaintext(const BYTE* pData, int iLength);
  // Drops whatever the send BIO holds (the bytes the send buffer shows once they were sent).
  void DiscardCiphertext();
  // TRUE when the error behind a result of SSL_read or SSL_write ends the session: the last error
  // is ERROR_GRACEFUL_DISCONNECT for the peer's close_notify, else ERROR_INVALID_DATA (the TLS
  // library's error queue is traced).
  BOOL CheckSslError(int iResult);

  // One of the values of EnSessionInfoKind, read under the session lock; FALSE with
  // ERROR_INVALID_PARAMETER for another kind, ERROR_INVALID_STATE when the session is not open.
  // The result is null on failure and is the TLS library's own, borrowed while the session is open.
  BOOL GetInfo(int iInfoKind, PVOID* ppInfo);

  EnSSLSessionStatus GetStatus() const { return __atomic_load_n(&m_enStatus, __ATOMIC_ACQUIRE); }
  BOOL IsValid() const { return GetStatus() != SSS_NONE; }
  BOOL IsHandshaking() const { return GetStatus() == SSS_HANDSHAKING; }
  BOOL IsReady() const { return GetStatus() == SSS_READY; }
  DWORD GetFreeTime() const { return __atomic_load_n(&m_dwFreeTime, __ATOMIC_ACQUIRE); }
  const WSABUF* GetSendBuffer() const { return &m_bufSend; }
  const WSABUF* GetRecvBuffer() const { return &m_bufRecv; }
  CCriticalSectionObj& GetLock() { return m_csLock; }

  CSSLSession(const CSSLSession&) = delete;
  CSSLSession& operator=(const CSSLSession&) = delete;

 private:
  void SetStatus(EnSSLSessionStatus enStatus) { __atomic_store_n(&m_enStatus, enStatus, __ATOMIC_RELEASE); }
  BOOL SetPeerName(LPCSTR lpszHostName);
  void FreeSSL();

  CItemPool& m_itemPool;
  CCriticalSectionObj m_csLock;
  volatile DWORD m_dwFreeTime = 0;                    // written under m_csLock, read by the pool
  volatile EnSSLSessionStatus m_enStatus = SSS_NONE;  // written under m_csLock
  SSL* m_ssl = nullptr;                               // guarded by m_csLock; owns both BIOs
  BIO* m_bioSend = nullptr;                           // guarded by m_csLock: ciphertext to send
  BIO* m_bioRecv = nullptr;                           // guarded by m_csLock: ciphertext received
  TBufferItem* m_pitRecv = nullptr;                   // used by the receive path only (one at a time)
  WSABUF m_bufSend = {0, nullptr};                    // guarded by m_csLock: view of what m_bioSend holds
  WSABUF m_bufRecv = {0, nullptr};                    // receive path only: view of m_pitRecv
};

// How the pools' containers delete and date sessions.
struct TSSLSessionTraits : TPoolObjectTraits<CSSLSession> {
  static void Delete(CSSLSession* pSession) { CSSLSession::DeleteSSLSession(pSession); }
};

// The sessions of a server or an agent: taken when a connection starts its handshake, given back
// when it closes, reused only after the lock time. Acquire and release run on any thread at once.
class CSSLSessionPool {
 public:
  static constexpr DWORD DEFAULT_POOL_SIZE = 600;
  static constexpr DWORD DEFAULT_LOCK_TIME = 30000;

  explicit CSSLSessionPool(CSSLContext& context, DWORD dwPoolSize = DEFAULT_POOL_SIZE,
                           DWORD dwLockTime = DEFAULT_LOCK_TIME)
      : m_bpItemPool(CItemPool::DEFAULT_RING_SIZE, CItemPool::DEFAULT_RESERVE, 4096),
        m_pSSLCtx(&context),
        m_dwLockTime(dwLockTime),
        m_dwPoolSize(dwPoolSize) {}
  ~CSSLSessionPool() { Clear(); }

  // An opened session (a free one that rested for the lock time and nobody holds, or a new one);
  // null with the reason in the last error when it could not be opened.
  CSSLSession* AcquireSession(LPCSTR lpszHostName = nullptr);
  // Closes the session and keeps it for reuse; a session that was not open (or null) is left alone.
  void ReleaseSession(CSSLSession* pSession);
  void PurgeDeferred(BOOL bForce = FALSE);
  // Before every start: sizes the item pool and the free ring.
  void Prepare();
  // At every reset, after all connections closed: deletes every session and frees the items.
  void Clear();

  // The five settings, taken from the endpoint before every start (then Prepare).
  template <class TEndpoint>
  void PrepareFor(TEndpoint& endpoint) {
    SetItemCapacity(endpoint.GetSocketBufferSize());
    SetItemPoolSize(endpoint.GetFreeBufferRingSize());
    SetItemPoolHold(endpoint.GetFreeBufferReserve());
    SetSessionLockTime(endpoint.GetSocketObjRecycleDelay());
    SetSessionPoolSize(endpoint.GetFreeSocketRingSize());
    Prepare();
  }

  void SetItemCapacity(DWORD dwCapacity) { m_bpItemPool.SetItemCapacity(dwCapacity); }
  void SetItemPoolSize(DWORD dwSize) { m_bpItemPool.SetRingSize(dwSize); }
  void SetItemPoolHold(DWORD dwHold) { m_bpItemPool.SetReserve(dwHold); }
  void SetSessionLockTime(DWORD dwLockTime) { m_dwLockTime = dwLockTime; }
  void SetSessionPoolSize(DWORD dwPoolSize) { m_dwPoolSize = dwPoolSize; }
  DWORD GetItemCapacity() const { return m_bpItemPool.GetItemCapacity(); }
  DWORD GetItemPoolSize() const { return m_bpItemPool.GetRingSize(); }
  DWORD GetItemPoolHold() const { return m_bpItemPool.GetReserve(); }
  DWORD GetSessionLockTime() const { return m_dwLockTime; }
  DWORD GetSessionPoolSize() const { return m_dwPoolSize; }
  DWORD GetFreeSessionCount() const { return m_rpFreeSessions.Count(); }
  LONG GetDeferredSessionCount() const { return m_qDeferredSessions.Size(); }

  CSSLSessionPool(const CSSLSessionPool&) = delete;
  CSSLSessionPool& operator=(const CSSLSessionPool&) = delete;

 private:
  CItemPool m_bpItemPool;
  CSSLContext* m_pSSLCtx;
  DWORD m_dwLockTime;  // set while the endpoint is stopped
  DWORD m_dwPoolSize;  // set while the endpoint is stopped
  CLockFreeRingPool<CSSLSession, TSSLSessionTraits> m_rpFreeSessions;
  CSpinLockQueue<CSSLSession> m_qDeferredSessions;
};

// ---------------------------------------------------------------------------------------------
// Running data through a session for an endpoint
// ---------------------------------------------------------------------------------------------

// What an endpoint hands the routines below for one connection: a small struct of its own (nested
// in the endpoint class, so it reaches the endpoint's protected hooks) holding the endpoint and
// the connection. For a server or agent: RawSend = SendToSocketObj(connection, buffer, 1),
// NotifyHandshake / NotifyReceive = the Notify hooks of the connection; for a client the same
// with SendToServer and its own Notify hooks. RawSend must copy the bytes before it returns and
// must not wait for the network.
template <class P>
concept SSLSessionPlugins = requires(P& plugins, const WSABUF* pBuffer, const BYTE* pData, int iLength) {
  { plugins.RawSend(pBuffer) } -> std::convertible_to<BOOL>;
  { plugins.NotifyHandshake() } -> std::convertible_to<EnHandleResult>;
  { plugins.NotifyReceive(pData, iLength) } -> std::convertible_to<EnHandleResult>;
};

namespace tls_detail {

// Leaves a held lock for a scope and takes it again at its end.
class CUnlockScope {
 public:
  explicit CUnlockScope(CCriticalSectionObj& cs) : m_cs(cs) { m_cs.Unlock(); }
  ~CUnlockScope() { m_cs.Lock(); }
  CUnlockScope(const CUnlockScope&) = delete;
  CUnlockScope& operator=(const CUnlockScope&) = delete;

 private:
  CCriticalSectionObj& m_cs;
};

}  // namespace tls_detail

// Sends whatever the TLS library has produced, all of it in one raw send straight from the send
// BIO, which is empty afterwards: HR_OK when it was handed over (or there was nothing), HR_ERROR
// when the raw send failed (its error kept; the bytes are dropped) or the session is not open
// (ERROR_INVALID_STATE). Used after Open to send a client's ClientHello, and by the two routines
// below after every step.
template <SSLSessionPlugins P>
EnHandleResult PumpHandshake(P& plugins, CSSLSession& session) {
  CCriSecLock lock(session.GetLock());
  if (!session.IsValid()) {
    ::SetLastError(ERROR_INVALID_STATE);
    return HR_ERROR;
  }
  if (!session.ReadCiphertext()) {
    ATLASSERT(!"PumpHandshake: a memory BIO refused a read");
    AtlThrow(E_FAIL);
  }
  const WSABUF* pBuffer = session.GetSendBuffer();
  if (pBuffer->len == 0) return HR_OK;
  const BOOL bSent = plugins.RawSend(pBuffer);
  const DWORD dwError = ::GetLastError();
  session.DiscardCiphertext();
  ::SetLastError(dwError);
  return bSent ? HR_OK : HR_ERROR;
}

// Feeds received ciphertext in and delivers what it carries: every SSL_read and what it produced
// to send (handshake flights, alerts, answers to the peer's handshake messages on a ready session)
// run under the session lock, and what it produced is handed to the raw send at once;
// when the handshake completes, its final flight has been handed to the raw send before the
// handshake notification fires, and plaintext arriving with it follows that notification. Each
// receive notification carries at most one buffer block. HR_ERROR on a TLS failure (last error
// ERROR_INVALID_DATA; the alert the TLS library made for it is handed to the raw send first), once
// the peer's close_notify was read (ERROR_GRACEFUL_DISCONNECT), on a failed raw send, or when a
// notification returned it; a notification that returns HR_ERROR ends the delivery of the rest.
template <SSLSessionPlugins P>
EnHandleResult DecryptAndDeliver(P& plugins, CSSLSession& session, const BYTE* pData, int iLength) {
  CCriSecLock lock(session.GetLock());
  if (!session.IsValid()) {
    ::SetLastError(ERROR_INVALID_STATE);
    return HR_ERROR;
  }
  if (!session.WriteCiphertext(pData, iLength)) return HR_ERROR;

  EnHandleResult enResult = HR_OK;
  BOOL bHandshaking = session.IsHandshaking();
  for (;;) {
    if (!session.ReadPlaintext()) {
      const DWORD dwError = ::GetLastError();
      PumpHandshake(plugins, session);
      ::SetLastError(dwError);
      return HR_ERROR;
    }
    if (PumpHandshake(plugins, session) == HR_ERROR) return HR_ERROR;

    if (bHandshaking && session.IsReady()) {
      bHandshaking = FALSE;
      tls_detail::CUnlockScope unlocked(session.GetLock());
      enResult = plugins.NotifyHandshake();
    }
    // A listener may have ended the connection meanwhile (a client's Stop closes its session).
    if (enResult == HR_ERROR || !session.IsValid()) break;

    const WSABUF* pPlain = session.GetRecvBuffer();
    if (pPlain->len == 0) break;
    {
      tls_detail::CUnlockScope unlocked(session.GetLock());
      enResult = plugins.NotifyReceive(reinterpret_cast<const BYTE*>(pPlain->buf), static_cast<int>(pPlain->len));
    }
    if (enResult == HR_ERROR || !session.IsValid()) break;
  }
  return enResult;
}

// The most plaintext encrypted before the records made so far are handed to the raw send: one
// record's worth, so the send BIO never grows beyond about one record whatever the caller sends.
inline constexpr int kMaxPlaintextPerPump = 16 * 1024;

// Encrypts the buffers as one unit of the connection's stream and hands the records to the raw
// send in order, under the session lock: concurrent callers never interleave their records. The
// records of up to kMaxPlaintextPerPump bytes of plaintext (a call's small buffers together, or
// one full record of a large one) leave in one raw send. FALSE
// with ERROR_INVALID_STATE while the session is not ready (nothing is sent), ERROR_INVALID_PARAMETER
// for no buffers, ERROR_INVALID_DATA when the TLS library refused the data (what it made of the
// refused part is dropped), or the raw send's error.
template <SSLSessionPlugins P>
BOOL EncryptAndSend(P& plugins, CSSLSession* pSession, const WSABUF pBuffers[], int iCount) {
  if (pSession == nullptr || !pSession->IsReady()) {
    ::SetLastError(ERROR_INVALID_STATE);
    return FALSE;
  }
  if (pBuffers == nullptr || iCount < 1) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  CCriSecLock lock(pSession->GetLock());
  if (!pSession->IsReady()) {
    ::SetLastError(ERROR_INVALID_STATE);
    return FALSE;
  }
  int iRoom = kMaxPlaintextPerPump;  // plaintext the send BIO may still take before the next pump
  for (int i = 0; i < iCount; ++i) {
    const BYTE* pData = reinterpret_cast<const BYTE*>(pBuffers[i].buf);
    for (ULONG ulRemain = pBuffers[i].len; ulRemain > 0;) {
      const int iChunk = ulRemain < static_cast<ULONG>(iRoom) ? static_cast<int>(ulRemain) : iRoom;
      if (!pSession->WritePlaintext(pData, iChunk)) {
        pSession->DiscardCiphertext();
        return FALSE;
      }
      pData += iChunk;
      ulRemain -= static_cast<ULONG>(iChunk);
      iRoom -= iChunk;
      if (iRoom == 0) {
        if (PumpHandshake(plugins, *pSession) != HR_OK) return FALSE;
        iRoom = kMaxPlaintextPerPump;
      }
    }
  }
  return iRoom == kMaxPlaintextPerPump || PumpHandshake(plugins, *pSession) == HR_OK;
}

}  // namespace tw
