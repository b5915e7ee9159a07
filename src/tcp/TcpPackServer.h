// The pack model of the TCP server and agent: each connection keeps its parse state and unparsed
// bytes, and every whole body is one receive event. The accept side (server) and the connect side
// (agent) differ only in the event after which the state is bound.
#pragma once

#include "common/BufferPool.h"
#include "tcp/TcpPackHelper.h"
#include "tcp/TcpPullHelper.h"
#include "tcp/TcpServer.h"

template <class T>
class CTcpPackSocketT : public IPackSocket, public T {
 public:
  template <class TListener>
  explicit CTcpPackSocketT(TListener* pListener)
      : T(pListener), m_dwMaxPackSize(TCP_PACK_DEFAULT_MAX_SIZE), m_usHeaderFlag(0), m_bfPool() {}
  ~CTcpPackSocketT() override { StopAndWait(); }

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

  void StopAndWait() {
    if (this->GetState() != SS_STOPPED) this->Stop();
    this->Wait(INFINITE);
  }

  // After a successful accept or connect event: the connection's parse state and buffer.
  EnHandleResult AttachPackState(TSocketObj* pSocketObj, EnHandleResult enResult) {
    if (enResult != HR_ERROR) {
      TKeyedBuffer* pBuffer = m_bfPool.TakeIdleBuffer(pSocketObj->m_connID);
      TPackState* pState = TPackState::Construct(pBuffer, true, TCP_PACK_HEADER_LEN);
      if (!this->SetConnectionReserved(pSocketObj, pState)) RaiseConnectionBufferFailure("SetConnectionReserved");
    }
    return enResult;
  }

  EnHandleResult NotifyHandshake(TSocketObj* pSocketObj) override {
    EnHandleResult enResult = T::NotifyHandshake(pSocketObj);
    if (enResult == HR_ERROR) ReleaseConnectionBuffer(pSocketObj);
    return enResult;
  }

  EnHandleResult NotifyReceive(TSocketObj* pSocketObj, const BYTE* pData, int iLength) override {
    TPackState* pState = ConnectionState(pSocketObj);
    ATLASSERT(pState);
    ATLASSERT(pState && pState->pBuffer && pState->pBuffer->IsValid());
    if (pState == nullptr || pState->pBuffer == nullptr || !pState->pBuffer->IsValid()) return HR_IGNORE;
    pState->pBuffer->AppendData(pData, iLength);
    return ParseBuffered(pSocketObj, *pState);
  }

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

  // A resume may run on another worker than the receives: parse under the connection's receive lock.
  EnHandleResult BeforeResumeReceive(TSocketObj* pSocketObj) override {
    CCriSecLock lock(pSocketObj->m_csRecv);
    if (!TSocketObj::IsValid(pSocketObj)) return tw::tcp::HR_CLOSED;
    if (pSocketObj->IsPaused()) return HR_IGNORE;
    TPackState* pState = ConnectionState(pSocketObj);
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

  void PrepareStart() override {
    T::PrepareStart();
    SetupConnectionBufferPool(m_bfPool, *this);
  }

 private:
  EnHandleResult ParseBuffered(TSocketObj* pSocketObj, TPackState& state) {
    return ParsePackBuffer(
        state, *state.pBuffer, m_dwMaxPackSize, m_usHeaderFlag,
        [&](const BYTE* pBody, int iBody) { return T::NotifyReceive(pSocketObj, pBody, iBody); },
        [&] { return pSocketObj->IsPaused() != FALSE; }, [&] { return !TSocketObj::IsValid(pSocketObj); });
  }

  TPackState* ConnectionState(TSocketObj* pSocketObj) {
    PVOID pv = nullptr;
    if (!this->GetConnectionReserved(pSocketObj, &pv)) return nullptr;
    return static_cast<TPackState*>(pv);
  }

  void ReleaseConnectionBuffer(TSocketObj* pSocketObj) {
    TPackState* pState = ConnectionState(pSocketObj);
    if (pState == nullptr) return;
    if (pState->pBuffer != nullptr) m_bfPool.RecycleBuffer(pState->pBuffer);
    TPackState::Destruct(pState);
    if (!this->SetConnectionReserved(pSocketObj, nullptr)) RaiseConnectionBufferFailure("SetConnectionReserved");
  }

  DWORD m_dwMaxPackSize;
  USHORT m_usHeaderFlag;
  CKeyedBufferPool m_bfPool;
};

template <class T>
class CTcpPackServerT : public CTcpPackSocketT<T> {
 public:
  explicit CTcpPackServerT(ITcpServerListener* pListener) : CTcpPackSocketT<T>(pListener) {}
  // Stopped here, before the object's type starts to unwind, since the workers still call its
  // hooks until the stop has ended.
  ~CTcpPackServerT() override { this->StopAndWait(); }

 protected:
  EnHandleResult NotifyAccept(TSocketObj* pSocketObj) override {
    return this->AttachPackState(pSocketObj, T::NotifyAccept(pSocketObj));
  }
};

using CTcpPackServer = CTcpPackServerT<CTcpServer>;
TW_ASSERT_DUAL_LAYOUT(CTcpPackServer, IPackSocket, ITcpServer);
