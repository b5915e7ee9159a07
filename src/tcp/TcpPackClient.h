// The pack model of the TCP client: every message travels behind a 4-byte header and arrives as
// one receive event with exactly its body.
#pragma once

#include "common/BufferPool.h"
#include "frame/DualLayout.h"
#include "tcp/TcpClient.h"
#include "tcp/TcpPackHelper.h"

namespace tw {

// Frames outgoing buffers and cuts the incoming byte stream back into bodies over the transport T.
// Received pieces collect in m_lsBuffer, while m_state remembers whether a header or a body comes
// next. Both a receive and a resume run the same parse loop, and Reset clears buffer and state for
// the next connection.
template <class T>
class CTcpPackClientT : public IPackClient, public T {
 public:
  explicit CTcpPackClientT(ITcpClientListener* pListener)
      : T(pListener),
        m_dwMaxPackSize(TW_PACK_DEFAULT_MAX_SIZE),
        m_usHeaderFlag(0),
        m_state{true, TW_PACK_HEADER_LEN, nullptr},
        m_lsBuffer(this->m_bpBufferObj) {}
  // Stops while the overrides and m_lsBuffer still exist; T's own destructor runs only after they
  // are gone.
  ~CTcpPackClientT() override { this->StopAndWait(); }

  void SetMaxPackSize(DWORD dwMaxPackSize) override { this->SetIfStopped(m_dwMaxPackSize, dwMaxPackSize); }
  void SetPackHeaderFlag(USHORT usHeaderFlag) override { this->SetIfStopped(m_usHeaderFlag, usHeaderFlag); }
  DWORD GetMaxPackSize() override { return m_dwMaxPackSize; }
  USHORT GetPackHeaderFlag() override { return m_usHeaderFlag; }

  // One frame per call: the header, then all the buffers as one body.
  BOOL SendPackets(const WSABUF pBuffers[], int iCount) override {
    return SendPackFrame(pBuffers, iCount, m_dwMaxPackSize, m_usHeaderFlag,
                         [this](const WSABUF* pOut, int iOut) { return T::SendPackets(pOut, iOut); });
  }

 protected:
  using T::NotifyReceive;

  EnHandleResult NotifyReceive(ITcpClient* pSender, const BYTE* pData, int iLength) override {
    // A piece may end anywhere: with 6 bytes whose header announces 10, the header is consumed and
    // 2 bytes wait for 8 more.
    m_lsBuffer.AppendData(pData, iLength);
    return ParseBuffered(pSender);
  }

  // Parses what a pause left buffered, since no new data need arrive to trigger it.
  BOOL BeforeResumeReceive() override { return ParseBuffered(this) != HR_ERROR; }

  BOOL CheckParams() override {
    if (!IsPackSettingValid(m_dwMaxPackSize, m_usHeaderFlag)) {
      this->ReportError(SEC_INVALID_PARAM, kPackCheckParamsName<T>, static_cast<int>(ERROR_INVALID_PARAMETER));
      return FALSE;
    }
    return T::CheckParams();
  }

  void Reset() override {
    // Cleared together: a state still expecting a body would take the next connection's header for
    // body bytes.
    m_lsBuffer.Clear();
    m_state.Reset();
    T::Reset();
  }

 private:
  EnHandleResult ParseBuffered(ITcpClient* pSender) {
    // The qualified T::NotifyReceive bypasses the override above, which would append the body to
    // the buffer again.
    return ParsePackBuffer(
        m_state, m_lsBuffer, m_dwMaxPackSize, m_usHeaderFlag,
        [&](const BYTE* pBody, int iBody) { return T::NotifyReceive(pSender, pBody, iBody); },
        [this] { return this->IsReceivingPaused() != FALSE; }, [this] { return this->IsConnected() == FALSE; });
  }

  DWORD m_dwMaxPackSize;
  // Zero turns off the flag check on received headers.
  USHORT m_usHeaderFlag;
  TPackState m_state;
  TItemListEx m_lsBuffer;
};

using CTcpPackClient = CTcpPackClientT<CTcpClient>;
TW_ASSERT_DUAL_LAYOUT(CTcpPackClient, IPackClient, ITcpClient);

}  // namespace tw
