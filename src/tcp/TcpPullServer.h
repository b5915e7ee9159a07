// The pull model of the TCP server and agent: each connection's received bytes pile up in a keyed
// buffer registered under its id, and the application fetches or peeks them by id. The accept side
// (server) and the connect side (agent) differ only in the event after which the buffer is taken.
#pragma once

#include "common/BufferPool.h"
#include "tcp/TcpPullHelper.h"
#include "tcp/TcpServer.h"

template <class T>
class CTcpPullSocketT : public IPullSocket, public T {
 public:
  template <class TListener>
  explicit CTcpPullSocketT(TListener* pListener) : T(pListener), m_bfPool() {}
  ~CTcpPullSocketT() override { StopAndWait(); }

  // An id with no buffer (unknown, closed, or not yet accepted) fails with ERROR_OBJECT_NOT_FOUND.
  EnFetchResult Fetch(CONNID dwConnID, BYTE* pData, int iLength) override {
    return FetchBufferedData(FindBuffer(dwConnID), pData, iLength);
  }
  EnFetchResult Peek(CONNID dwConnID, BYTE* pData, int iLength) override {
    return PeekBufferedData(FindBuffer(dwConnID), pData, iLength);
  }

 protected:
  using T::NotifyReceive;

  void StopAndWait() {
    if (this->GetState() != SS_STOPPED) this->Stop();
    this->Wait(INFINITE);
  }

  // After a successful accept or connect event: a buffer registered under the connection's id.
  EnHandleResult AttachConnectionBuffer(TSocketObj* pSocketObj, EnHandleResult enResult) {
    if (enResult != HR_ERROR) {
      TKeyedBuffer* pBuffer = m_bfPool.AcquireBuffer(pSocketObj->m_connID);
      if (!this->SetConnectionReserved(pSocketObj, pBuffer)) RaiseConnectionBufferFailure("SetConnectionReserved");
    }
    return enResult;
  }

  EnHandleResult NotifyHandshake(TSocketObj* pSocketObj) override {
    EnHandleResult enResult = T::NotifyHandshake(pSocketObj);
    if (enResult == HR_ERROR) ReleaseConnectionBuffer(pSocketObj);
    return enResult;
  }

  // The listener hears the total now buffered for the connection.
  EnHandleResult NotifyReceive(TSocketObj* pSocketObj, const BYTE* pData, int iLength) override {
    TKeyedBuffer* pBuffer = ConnectionBuffer(pSocketObj);
    ATLASSERT(pBuffer && pBuffer->IsValid());
    if (pBuffer == nullptr || !pBuffer->IsValid()) return HR_IGNORE;
    pBuffer->AppendData(pData, iLength);
    return T::NotifyReceive(pSocketObj, pBuffer->Length());
  }

  // OnClose runs while the buffer still exists, so the rest can be fetched there.
  EnHandleResult NotifyClose(TSocketObj* pSocketObj, EnSocketOp enOperation, int iErrorCode) override {
    EnHandleResult enResult = T::NotifyClose(pSocketObj, enOperation, iErrorCode);
    ReleaseConnectionBuffer(pSocketObj);
    return enResult;
  }

  EnHandleResult NotifyShutdown() override {
    EnHandleResult enResult = T::NotifyShutdown();
    m_bfPool.Purge();
    return enResult;
  }

  void PrepareStart() override {
    T::PrepareStart();
    SetupConnectionBufferPool(m_bfPool, *this);
  }

 private:
  TKeyedBuffer* FindBuffer(CONNID dwConnID) { return dwConnID != 0 ? m_bfPool.LookupBuffer(dwConnID) : nullptr; }

  TKeyedBuffer* ConnectionBuffer(TSocketObj* pSocketObj) {
    PVOID pv = nullptr;
    if (!this->GetConnectionReserved(pSocketObj, &pv)) return nullptr;
    return static_cast<TKeyedBuffer*>(pv);
  }

  void ReleaseConnectionBuffer(TSocketObj* pSocketObj) {
    TKeyedBuffer* pBuffer = ConnectionBuffer(pSocketObj);
    if (pBuffer == nullptr) return;
    m_bfPool.RecycleBuffer(pBuffer);
    if (!this->SetConnectionReserved(pSocketObj, nullptr)) RaiseConnectionBufferFailure("SetConnectionReserved");
  }

  CKeyedBufferPool m_bfPool;
};

template <class T>
class CTcpPullServerT : public CTcpPullSocketT<T> {
 public:
  explicit CTcpPullServerT(ITcpServerListener* pListener) : CTcpPullSocketT<T>(pListener) {}
  // Stopped here, before the object's type starts to unwind, since the workers still call its
  // hooks until the stop has ended.
  ~CTcpPullServerT() override { this->StopAndWait(); }

 protected:
  EnHandleResult NotifyAccept(TSocketObj* pSocketObj) override {
    return this->AttachConnectionBuffer(pSocketObj, T::NotifyAccept(pSocketObj));
  }
};

using CTcpPullServer = CTcpPullServerT<CTcpServer>;
TW_ASSERT_DUAL_LAYOUT(CTcpPullServer, IPullSocket, ITcpServer);
