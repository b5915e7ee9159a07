// The reliable-UDP server: a UDP server whose every connection carries one ARQ session, so that
// each peer gets an ordered, unduplicated message channel. A peer's first datagram makes the
// connection (OnAccept) and starts its session, which answers with handshakes; OnHandshake fires
// once the two conversation ids are paired, and from then on OnReceive fires once per whole message
// and OnSend once per datagram written (segments and handshakes, not messages). Everything else
// (the socket, the workers, connections keyed by address, detection, the close marker, send
// policies, Disconnect and the connection queries) is the UDP server's.
//
// Sessions live in the connections' reserved slot and come from a pool that reuses one only after
// the socket-object lock time; each ticks on a timer of the pool's timer queue (handshake resends,
// the handshake deadline, engine updates). Received messages are reassembled in one buffer per
// worker thread, so a message handed to OnReceive is valid only during that call.
//
// Locks: the UDP server's locks of a connection (m_rwLock, then m_csSend) come before a session's
// locks on the receive and close paths; the session's engine output (on receive, send and tick)
// takes the connection's m_csSend inside the session's locks. OnSend therefore never runs under
// m_csSend here: the OSSP_CLOSE policy, which would fire it there, is refused at start.
#pragma once

#include <unordered_map>

#include "Tarnwell.h"
#include "arq/ArqComponent.h"
#include "arq/ArqSession.h"
#include "common/BufferPtr.h"
#include "common/CriticalSection.h"
#include "frame/DualLayout.h"
#include "udp/UdpServer.h"

namespace tw {

class CUdpArqServer : public CArqComponentT<IArqSocket, CUdpServer> {
  using Base = CArqComponentT<IArqSocket, CUdpServer>;

 public:
  using CSession = CArqSessionExT<CUdpArqServer, TUdpSocketObj>;

  explicit CUdpArqServer(IUdpServerListener* pListener);
  ~CUdpArqServer() override;

  // One message of 1 to GetMaxMessageSize() bytes into the connection's session, sent at once when
  // its locks are free, else at the next tick. ERROR_INVALID_PARAMETER, ERROR_OBJECT_NOT_FOUND
  // (no such connection, or no session), ERROR_INVALID_STATE (handshake not complete or session
  // ended) or ERROR_INCORRECT_SIZE (the engine refused it).
  BOOL Send(CONNID dwConnID, const BYTE* pBuffer, int iLength, int iOffset = 0) override;
  // The buffers joined into one message (ERROR_INCORRECT_SIZE when it would be empty or larger
  // than the maximum message size).
  BOOL SendPackets(CONNID dwConnID, const WSABUF pBuffers[], int iCount) override;
  BOOL GetWaitingSendMessageCount(CONNID dwConnID, int& iCount) override;

  // Disconnect is the UDP server's; the session's tick calls it.
  using CUdpServer::Disconnect;

 protected:
  EnHandleResult FirePrepareListen(SOCKET soListen) override;
  EnHandleResult FireAccept(TUdpSocketObj* pSocketObj) override;
  EnHandleResult FireReceive(TUdpSocketObj* pSocketObj, const BYTE* pData, int iLength) override;
  using CUdpServer::FireReceive;
  EnHandleResult FireClose(TUdpSocketObj* pSocketObj, EnSocketOp enOperation, int iErrorCode) override;
  BOOL CheckParams() override;
  void PrepareStart() override;
  void Reset() override;
  void OnWorkerThreadStart(DWORD dwThreadID) override;

 private:
  friend class CArqSessionT<CUdpArqServer, TUdpSocketObj>;
  friend class CArqSessionExT<CUdpArqServer, TUdpSocketObj>;

  // --- what the sessions need of their owner ------------------------------------------------------
  EnHandleResult NotifyArqHandshake(TUdpSocketObj* pSocketObj) { return NotifyHandshake(pSocketObj); }
  EnHandleResult NotifyArqReceive(TUdpSocketObj* pSocketObj, const BYTE* pData, int iLength) {
    return NotifyReceive(pSocketObj, pData, iLength);
  }
  BOOL SendArqHandshake(TUdpSocketObj* pSocketObj, const BYTE* pData, int iLength) {
    return SendBuffer(pSocketObj, pData, iLength, 0);
  }
  // The engine's output: one datagram to the peer of connection (TUdpSocketObj*) pUser, by the
  // send policy; ERROR_OBJECT_NOT_FOUND once the connection is gone.
  static int OutputProc(const char* pData, int iLength, TArqSegEngine* pEngine, void* pUser);

  // The session in the connection's reserved slot, or null.
  CSession* SessionOf(TUdpSocketObj* pSocketObj);
  // The session of a valid connection (the caller holds its reference from FindSocketObj); null
  // with ERROR_OBJECT_NOT_FOUND.
  CSession* FindSession(TUdpSocketObj* pSocketObj);
  BOOL SendMessage(CSession* pSession, const BYTE* pData, int iLength);

  using TThreadBufferMap = std::unordered_map<DWORD, CGrowableBuffer*>;

  CCriticalSectionObj m_csThreadBuffers;
  // Written only by the workers at their start, under m_csThreadBuffers; each worker then reads
  // its own entry without the lock (every worker has registered before any handles a datagram).
  TThreadBufferMap m_mpThreadBuffers;
  CArqSessionPoolT<CUdpArqServer, TUdpSocketObj> m_ssPool;
};

TW_ASSERT_DUAL_LAYOUT(CUdpArqServer, IArqSocket, IUdpServer);

}  // namespace tw
