// The pull model of the TCP client: received bytes pile up in one buffer and the application
// fetches or peeks them; OnReceive reports how many bytes are buffered.
#pragma once

#include "common/BufferPool.h"
#include "frame/DualLayout.h"
#include "tcp/TcpClient.h"
#include "tcp/TcpPullHelper.h"

namespace tw {

template <class T>
class CTcpPullClientT : public IPullClient, public T {
 public:
  explicit CTcpPullClientT(ITcpClientListener* pListener) : T(pListener), m_lsBuffer(this->m_bpBufferObj) {}
  ~CTcpPullClientT() override { this->StopAndWait(); }

  EnFetchResult Fetch(BYTE* pData, int iLength) override { return FetchBufferedData(&m_lsBuffer, pData, iLength); }
  EnFetchResult Peek(BYTE* pData, int iLength) override { return PeekBufferedData(&m_lsBuffer, pData, iLength); }

 protected:
  using T::NotifyReceive;

  // The listener hears the total now buffered, not the size of this piece.
  EnHandleResult NotifyReceive(ITcpClient* pSender, const BYTE* pData, int iLength) override {
    m_lsBuffer.AppendData(pData, iLength);
    return T::NotifyReceive(pSender, m_lsBuffer.Length());
  }

  // Runs after OnClose, so bytes still buffered can be fetched there and are dropped here.
  void Reset() override {
    m_lsBuffer.Clear();
    T::Reset();
  }

 private:
  TItemListEx m_lsBuffer;
};

using CTcpPullClient = CTcpPullClientT<CTcpClient>;
TW_ASSERT_DUAL_LAYOUT(CTcpPullClient, IPullClient, ITcpClient);

}  // namespace tw
