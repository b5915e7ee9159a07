// The reliable-UDP client: a UDP client whose one connection carries one ARQ session. OnConnect
// fires when the socket is connected and starts the session, whose first handshake is queued at
// once; OnHandshake fires only when the server's answer has paired the conversation ids; then
// OnReceive fires once per whole message and OnSend once per datagram written (segments and
// handshakes, not messages). The worker ticks the session on a waitable timer every update interval
// (handshake resends, the handshake deadline, engine updates); resolution, binding, connecting,
// detection and the close marker are the UDP client's.
//
// Every datagram the engine produces, on whatever thread, is queued through the UDP client's send
// queue and written by the worker. Messages are reassembled in the client's own buffer, used only
// on the worker, so a message handed to OnReceive is valid only during that call.
#pragma once

#include "Tarnwell.h"
#include "arq/ArqComponent.h"
#include "arq/ArqSession.h"
#include "common/BufferPtr.h"
#include "common/Event.h"
#include "frame/DualLayout.h"
#include "udp/UdpClient.h"

namespace tw {

class CUdpArqClient : public CArqComponentT<IArqClient, CUdpClient> {
  using Base = CArqComponentT<IArqClient, CUdpClient>;

 public:
  explicit CUdpArqClient(IUdpClientListener* pListener);
  ~CUdpArqClient() override;

  // One message of 1 to GetMaxMessageSize() bytes into the session: ERROR_INVALID_PARAMETER,
  // ERROR_INVALID_STATE (not connected, or handshake not complete) or ERROR_INCORRECT_SIZE (the
  // engine refused it).
  BOOL Send(const BYTE* pBuffer, int iLength, int iOffset = 0) override;
  // The buffers joined into one message (ERROR_INCORRECT_SIZE when it would be empty or larger
  // than the maximum message size).
  BOOL SendPackets(const WSABUF pBuffers[], int iCount) override;
  BOOL GetWaitingSendMessageCount(int& iCount) override;

 protected:
  EnHandleResult FirePrepareConnect(SOCKET socket) override;
  EnHandleResult FireConnect() override;
  EnHandleResult FireReceive(const BYTE* pData, int iLength) override;
  using CUdpClient::FireReceive;
  BOOL CheckParams() override;
  void Reset() override;
  void OnStartHook(DWORD dwThreadID) override;
  void OnStopHook(DWORD dwThreadID) override;
  HANDLE GetExtraWaitHandle() override { return m_wtUpdate.Handle(); }
  BOOL OnExtraWaitSignal() override { return m_arqSession.Check(); }

 private:
  using CSession = CArqSessionT<CUdpArqClient, CUdpArqClient>;
  friend class CArqSessionT<CUdpArqClient, CUdpArqClient>;

  // --- what the session needs of its owner ------------------------------------------------------------
  EnHandleResult NotifyArqHandshake(CUdpArqClient*) { return NotifyHandshake(this); }
  EnHandleResult NotifyArqReceive(CUdpArqClient*, const BYTE* pData, int iLength) {
    return NotifyReceive(this, pData, iLength);
  }
  // Queues one datagram for the worker (the UDP client's own Send).
  BOOL SendArqHandshake(CUdpArqClient*, const BYTE* pData, int iLength) { return CUdpClient::Send(pData, iLength, 0); }
  static int OutputProc(const char* pData, int iLength, TArqSegEngine* pEngine, void* pUser);

  BOOL SendMessage(const BYTE* pData, int iLength);

  CGrowableBuffer m_bfRecvMessage;  // worker only: allocated at its start, freed at its end
  CWaitableTimerObj m_wtUpdate;     // set and cancelled by the worker
  CSession m_arqSession;
};

TW_ASSERT_DUAL_LAYOUT(CUdpArqClient, IArqClient, IUdpClient);

}  // namespace tw
