// The two hook layers of an event-select client, stated once for the TCP client and the UDP client
// and cast. The worker calls only the Fire layer: the transport layer, which a TLS client overrides
// to put its session between the socket and the events. Each Fire hook calls the Notify layer: the
// model layer, which the pull, pack and HTTP clients override to turn bytes into their own events.
// The Notify layer calls the listener with the sender it is given (so a derived class may present
// another interface) and the sender's GetConnectionID().
#pragma once

#include <utility>

#include "Tarnwell.h"
#include "platform/Platform.h"

namespace tw {

// TBase is the client's component base (a CComponentT<TInterface>, or a mix-in over one).
template <class TInterface, class TBase>
class CClientHooksT : public TBase {
 public:
  using TListener = IClientListenerT<TInterface>;

 protected:
  template <class... TArgs>
  explicit CClientHooksT(TListener* pListener, TArgs&&... args)
      : TBase(std::forward<TArgs>(args)...), m_pListener(pListener) {}
  ~CClientHooksT() override = default;

  virtual EnHandleResult FirePrepareConnect(SOCKET socket) { return NotifyPrepareConnect(this, socket); }
  // OnConnect, then OnHandshake unless OnConnect rejected or stopped the connection. Runs with the
  // socket connected, IsConnected() TRUE, the state SS_STARTED and the last error cleared: on the
  // thread of Start for a synchronous connect (before the worker exists), else on the worker.
  virtual EnHandleResult FireConnect() {
    EnHandleResult enResult = NotifyConnect(this);
    // No handshake event for a connection that the listener ended inside OnConnect.
    if (enResult != HR_ERROR && this->IsConnected() && this->HasStarted()) enResult = FireHandshake();
    return enResult;
  }
  virtual EnHandleResult FireHandshake() { return NotifyHandshake(this); }
  virtual EnHandleResult FireSend(const BYTE* pData, int iLength) { return NotifySend(this, pData, iLength); }
  // The length form (the pull model's); the UDP clients never call it.
  virtual EnHandleResult FireReceive(int iLength) { return NotifyReceive(this, iLength); }
  // On the worker for each block or datagram received; the data lies in the worker's receive buffer
  // and is valid only during the call. HR_ERROR closes (SOP_RECEIVE).
  virtual EnHandleResult FireReceive(const BYTE* pData, int iLength) { return NotifyReceive(this, pData, iLength); }
  virtual EnHandleResult FireClose(EnSocketOp enOperation, int iErrorCode) {
    return NotifyClose(this, enOperation, iErrorCode);
  }

  virtual EnHandleResult NotifyPrepareConnect(TInterface* pSender, SOCKET socket) {
    return m_pListener->OnPrepareConnect(pSender, pSender->GetConnectionID(), socket);
  }
  virtual EnHandleResult NotifyConnect(TInterface* pSender) {
    return m_pListener->OnConnect(pSender, pSender->GetConnectionID());
  }
  virtual EnHandleResult NotifyHandshake(TInterface* pSender) {
    return m_pListener->OnHandshake(pSender, pSender->GetConnectionID());
  }
  virtual EnHandleResult NotifySend(TInterface* pSender, const BYTE* pData, int iLength) {
    return m_pListener->OnSend(pSender, pSender->GetConnectionID(), pData, iLength);
  }
  virtual EnHandleResult NotifyReceive(TInterface* pSender, int iLength) {
    return m_pListener->OnReceive(pSender, pSender->GetConnectionID(), iLength);
  }
  virtual EnHandleResult NotifyReceive(TInterface* pSender, const BYTE* pData, int iLength) {
    return m_pListener->OnReceive(pSender, pSender->GetConnectionID(), pData, iLength);
  }
  virtual EnHandleResult NotifyClose(TInterface* pSender, EnSocketOp enOperation, int iErrorCode) {
    return m_pListener->OnClose(pSender, pSender->GetConnectionID(), enOperation, iErrorCode);
  }

  // For a derived client that listens to itself: its listener views exist only once its own bases
  // are built, so it is constructed with none and sets it here, before any Start.
  void SetListener(TListener* pListener) { m_pListener = pListener; }

  TListener* m_pListener;  // set at construction (or by SetListener before any Start)
};

}  // namespace tw
