// The pull model of the TCP server and agent: each connection's received bytes pile up in a keyed
// buffer registered under its id, and the application fetches or peeks them by id. The accept side
// (server) and the connect side (agent) differ only in the event after which the buffer is taken.
#pragma once

#include "common/BufferPool.h"
#include "tcp/TcpModelSocket.h"
#include "tcp/TcpPullHelper.h"
#include "tcp/TcpServer.h"

template <class T>
class CTcpPullSocketT : public CTcpModelSocketT<IPullSocket, T, TKeyedBuffer> {
  using Base = CTcpModelSocketT<IPullSocket, T, TKeyedBuffer>;

 public:
  template <class TListener>
  explicit CTcpPullSocketT(TListener* pListener) : Base(pListener) {}

  // An id with no buffer (unknown, closed, or not yet accepted) fails with ERROR_OBJECT_NOT_FOUND.
  EnFetchResult Fetch(CONNID dwConnID, BYTE* pData, int iLength) override {
    return FetchBufferedData(FindBuffer(dwConnID), pData, iLength);
  }
  EnFetchResult Peek(CONNID dwConnID, BYTE* pData, int iLength) override {
    return PeekBufferedData(FindBuffer(dwConnID), pData, iLength);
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
    pBuffer->AppendData(pData, iLength);
    return T::NotifyReceive(pSocketObj, pBuffer->Length());
  }

 private:
  TKeyedBuffer* FindBuffer(CONNID dwConnID) {
    return dwConnID != 0 ? this->m_bfPool.LookupBuffer(dwConnID) : nullptr;
  }
};

template <class T>
using CTcpPullServerT = CTcpModelServerT<CTcpPullSocketT<T>, T>;

using CTcpPullServer = CTcpPullServerT<CTcpServer>;
TW_ASSERT_DUAL_LAYOUT(CTcpPullServer, IPullSocket, ITcpServer);
