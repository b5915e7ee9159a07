// The pack model of the TCP server and agent: each connection keeps its parse state and unparsed
// bytes, and every whole body is one receive event. The accept side (server) and the connect side
// (agent) differ only in the event after which the state is bound.
#pragma once

#include "common/BufferPool.h"
#include "frame/DualLayout.h"
#include "tcp/TcpModelSocket.h"
#include "tcp/TcpPackHelper.h"
#include "tcp/TcpPullHelper.h"
#include "tcp/TcpServer.h"

namespace tw {

template <class T>
class CTcpPackSocketT : public CTcpModelSocketT<IPackSocket, T, TPackState> {
  using Base = CTcpModelSocketT<IPackSocket, T, TPackState>;

 public:
  template <class TListener>
  explicit CTcpPackSocketT(TListener* pListener)
      : Base(pListener), m_dwMaxPackSize(TW_PACK_DEFAULT_MAX_SIZE), m_usHeaderFlag(0) {}

  void SetMaxPackSize(DWORD dwMaxPackSize) override { this->SetIfStopped(m_dwMaxPackSize, dwMaxPackSize); }
  void SetPackHeaderFlag(USHORT usHeaderFlag) override { this->SetIfStopped(m_usHeaderFlag, usHeaderFlag); }
  DWORD GetMaxPackSize() override { return m_dwMaxPackSize; }
  USHORT GetPackHeaderFlag() override { return m_usHeaderFlag; }

  // One frame per call: the header, then all the buffers as one body, under the connection's send lock.
  BOOL SendPackets(CONNID dwConnID, const WSABUF pBuffers[], int iCount) override {
    return SendPackFrame(pBuffers, iCount, m_dwMaxPackSize, m_usHeaderFlag,
                         [&](const WSABUF* pOut, int iOut) { return T::SendPackets(dwConnID, pOut, iOut); });
  }

 protected:
  using T::NotifyReceive;

  // After a successful accept or connect event: the connection's parse state and buffer.
  EnHandleResult AttachConnectionState(TSocketObj* pSocketObj, EnHandleResult enResult) {
    if (enResult != HR_ERROR) {
      TKeyedBuffer* pBuffer = this->m_bfPool.TakeIdleBuffer(pSocketObj->m_connID);
      this->StoreConnectionState(pSocketObj, TPackState::Construct(pBuffer, true, TW_PACK_HEADER_LEN));
    }
    return enResult;
  }

  EnHandleResult NotifyReceive(TSocketObj* pSocketObj, const BYTE* pData, int iLength) override {
    TPackState* pState = this->ConnectionState(pSocketObj);
    ATLASSERT(pState);
    ATLASSERT(pState && pState->pBuffer && pState->pBuffer->IsValid());
    if (pState == nullptr || pState->pBuffer == nullptr || !pState->pBuffer->IsValid()) return HR_IGNORE;
    pState->pBuffer->AppendData(pData, iLength);
    return ParseBuffered(pSocketObj, *pState);
  }

  // A resume may run on another worker than the receives: parse under the connection's receive lock.
  EnHandleResult BeforeResumeReceive(TSocketObj* pSocketObj) override {
    CCriSecLock lock(pSocketObj->m_csRecv);
    if (!TSocketObj::IsValid(pSocketObj)) return tw::tcp::HR_CLOSED;
    if (pSocketObj->IsPaused()) return HR_IGNORE;
    TPackState* pState = this->ConnectionState(pSocketObj);
    ATLASSERT(pState && pState->pBuffer && pState->pBuffer->IsValid());
    if (pState == nullptr || pState->pBuffer == nullptr) return HR_IGNORE;
    return ParseBuffered(pSocketObj, *pState);
  }

  BOOL CheckParams() override {
    if (!IsPackSettingValid(m_dwMaxPackSize, m_usHeaderFlag)) {
      this->ReportError(SEC_INVALID_PARAM, kPackCheckParamsName<T>, ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    return T::CheckParams();
  }

 private:
  EnHandleResult ParseBuffered(TSocketObj* pSocketObj, TPackState& state) {
    return ParsePackBuffer(
        state, *state.pBuffer, m_dwMaxPackSize, m_usHeaderFlag,
        [&](const BYTE* pBody, int iBody) { return T::NotifyReceive(pSocketObj, pBody, iBody); },
        [&] { return pSocketObj->IsPaused() != FALSE; }, [&] { return !TSocketObj::IsValid(pSocketObj); });
  }

  DWORD m_dwMaxPackSize;
  USHORT m_usHeaderFlag;
};

template <class T>
using CTcpPackServerT = CTcpModelServerT<CTcpPackSocketT<T>, T>;

using CTcpPackServer = CTcpPackServerT<CTcpServer>;
TW_ASSERT_DUAL_LAYOUT(CTcpPackServer, IPackSocket, ITcpServer);

}  // namespace tw
