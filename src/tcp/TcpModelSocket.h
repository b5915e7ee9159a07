// What the pull and pack models of the TCP server and agent share: a keyed buffer pool set up from
// the component's settings, a per-connection state kept in the connection's reserved slot and
// released on a failed handshake, on close and on shutdown, and the accept side (server) and
// connect side (agent) that attach the state after a successful accept or connect event.
//
// TInterface is the mix-in interface (the first base), T the transport class (the second base),
// TState what the reserved slot points at. The model class derived from this one supplies
// AttachConnectionState(pSocketObj, enResult) and an overload of
// RecycleConnectionState(CKeyedBufferPool&, TState*) that frees one state.
#pragma once

#include "common/BufferPool.h"
#include "tcp/TcpEngine.h"
#include "tcp/TcpPackHelper.h"
#include "tcp/TcpPullHelper.h"

namespace tw {

template <class TInterface, class T, class TState>
class CTcpModelSocketT : public TInterface, public T {
 public:
  template <class TListener>
  explicit CTcpModelSocketT(TListener* pListener) : T(pListener), m_bfPool() {}
  ~CTcpModelSocketT() override { this->StopAndWait(); }

 protected:
  EnHandleResult NotifyHandshake(TSocketObj* pSocketObj) override {
    EnHandleResult enResult = T::NotifyHandshake(pSocketObj);
    if (enResult == HR_ERROR) ReleaseConnectionBuffer(pSocketObj);
    return enResult;
  }

  // OnClose runs while the state still exists, so what is buffered can still be read there.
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

  TState* ConnectionState(TSocketObj* pSocketObj) {
    PVOID pv = nullptr;
    if (!this->GetConnectionReserved(pSocketObj, &pv)) return nullptr;
    return static_cast<TState*>(pv);
  }

  void StoreConnectionState(TSocketObj* pSocketObj, TState* pState) {
    if (!this->SetConnectionReserved(pSocketObj, pState)) RaiseConnectionBufferFailure("SetConnectionReserved");
  }

  void ReleaseConnectionBuffer(TSocketObj* pSocketObj) {
    TState* pState = ConnectionState(pSocketObj);
    if (pState == nullptr) return;
    RecycleConnectionState(m_bfPool, pState);
    StoreConnectionState(pSocketObj, nullptr);
  }

  CKeyedBufferPool m_bfPool;
};

// The accept side: TModel is a pull or pack model over the server transport T.
template <class TModel, class T>
class CTcpModelServerT : public TModel {
 public:
  explicit CTcpModelServerT(ITcpServerListener* pListener) : TModel(pListener) {}
  // Stopped here, before the object's type starts to unwind, since the workers still call its
  // hooks until the stop has ended.
  ~CTcpModelServerT() override { this->StopAndWait(); }

 protected:
  EnHandleResult NotifyAccept(TSocketObj* pSocketObj) override {
    return this->AttachConnectionState(pSocketObj, T::NotifyAccept(pSocketObj));
  }
};

// The connect side: TModel is a pull or pack model over the agent transport T.
template <class TModel, class T>
class CTcpModelAgentT : public TModel {
 public:
  explicit CTcpModelAgentT(ITcpAgentListener* pListener) : TModel(pListener) {}
  // Stopped here, before the object's type starts to unwind, since the workers still call its
  // hooks until the stop has ended.
  ~CTcpModelAgentT() override { this->StopAndWait(); }

 protected:
  EnHandleResult NotifyConnect(TSocketObj* pSocketObj) override {
    return this->AttachConnectionState(pSocketObj, T::NotifyConnect(pSocketObj));
  }
};

}  // namespace tw
