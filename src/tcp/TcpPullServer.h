// The pull model of the TCP server and agent: each connection's received bytes pile up in a keyed
// buffer registered under its id, and the application fetches or peeks them by id. The accept side
// (server) and the connect side (agent) differ only in the event after which the buffer is taken.
#pragma once

#include "common/BufferPool.h"
#include "frame/DualLayout.h"
#include "tcp/TcpModelSocket.h"
#include "tcp/TcpPullHelper.h"
#include "tcp/TcpServer.h"

namespace tw {

template <class T>
class CTcpPullSocketT : public CTcpModelSocketT<IPullSocket, T, TKeyedBuffer> {
  using Base = CTcpModelSocketT<IPullSocket, T, TKeyedBuffer>;

 public:
  template <class TListener>
  explicit CTcpPullSocketT(TListener* pListener) : Base(pListener) {}

  // An id with no buffer (unknown, closed, or not yet accepted) fails with ERROR_OBJECT_NOT_FOUND.
  EnFetchResult Fetch(CONNID dwConnID, BYTE* pData, int iLength) override {
    return CopyFromConnection(dwConnID, pData, iLength, true);
  }
  EnFetchResult Peek(CONNID dwConnID, BYTE* pData, int iLength) override {
    return CopyFromConnection(dwConnID, pData, iLength, false);
  }

 protected:
  using T::NotifyReceive;

  // After a successful accept or connect event: a buffer registered under the connection's id.
  EnHandleResult AttachConnectionState(TSocketObj* pSocketObj, EnHandleResult enResult) {
    if (enResult != HR_ERROR) {
      this->StoreConnectionState(pSocketObj, this->m_bfPool.AcquireBuffer(pSocketObj->m_connID));
    }
    return enResult;
  }

  // The listener hears the total now buffered for the connection.
  EnHandleResult NotifyReceive(TSocketObj* pSocketObj, const BYTE* pData, int iLength) override {
    TKeyedBuffer* pBuffer = this->ConnectionState(pSocketObj);
    ATLASSERT(pBuffer && pBuffer->IsValid());
    if (pBuffer == nullptr || !pBuffer->IsValid()) return HR_IGNORE;
    int iTotal;
    {
      CCriSecLock lock(pBuffer->cs);
      iTotal = pBuffer->AppendData(pData, iLength);
    }
    return T::NotifyReceive(pSocketObj, iTotal);
  }

 private:
  // The application may fetch from any thread, also while the connection closes on a worker or
  // the component stops: the pool's table is held meanwhile, so the buffer stays in memory; the
  // buffer's lock keeps the copy apart from appends and from the buffer's release, and the id is
  // checked under it, since the buffer may have gone back to the pool after the lookup.
  EnFetchResult CopyFromConnection(CONNID dwConnID, BYTE* pData, int iLength, bool bRemove) {
    if (dwConnID == 0) return CopyBufferedData<TKeyedBuffer>(nullptr, pData, iLength, bRemove);
    auto pFound = this->m_bfPool.FindBuffer(dwConnID);
    if (pFound == nullptr) return CopyBufferedData<TKeyedBuffer>(nullptr, pData, iLength, bRemove);
    CCriSecLock lock(pFound->cs);
    TKeyedBuffer* pBuffer = pFound->ID() == dwConnID ? pFound.Get() : nullptr;
    return CopyBufferedData(pBuffer, pData, iLength, bRemove);
  }
};

template <class T>
using CTcpPullServerT = CTcpModelServerT<CTcpPullSocketT<T>, T>;

using CTcpPullServer = CTcpPullServerT<CTcpServer>;
TW_ASSERT_DUAL_LAYOUT(CTcpPullServer, IPullSocket, ITcpServer);

}  // namespace tw
