// Fixtures for the UDP tests: listeners of the server, the client and cast, and the node that
// record every event (with its bytes and the thread it ran on) and can be told how to answer, the
// python helpers the UDP peers share, and the private network namespace of the cast tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Tarnwell.h"
#include "frame/SocketAddress.h"
#include "support/client_peer.h"
#include "support/net.h"

namespace tw::test {

struct TUdpEvent {
  TUdpEvent() = default;
  TUdpEvent(std::string k, CONNID i = 0, int o = 0, int e = 0, std::string d = "", std::string a = "", USHORT p = 0)
      : kind(std::move(k)), id(i), op(o), error(e), data(std::move(d)), address(std::move(a)), port(p) {}

  std::string kind;  // prepare, accept, handshake, receive, send, close, shutdown, connect, error
  CONNID id = 0;
  int op = 0;
  int error = 0;
  std::string data;
  std::string address;  // the node's peer; the cast's sender (GetRemoteAddress inside OnReceive)
  USHORT port = 0;
  unsigned long thread = 0;
};

// The log every recorder keeps. Waits take the predicate under the log's lock; inside one, use
// the *Locked forms.
class CUdpEventLog {
 public:
  void Add(TUdpEvent ev);
  bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = 10000);
  bool WaitFor(const std::string& kind, size_t n = 1, int timeoutMs = 10000);
  std::vector<TUdpEvent> Events();
  std::vector<TUdpEvent> Of(const std::string& kind);
  std::vector<std::string> Kinds(CONNID id);
  size_t Count(const std::string& kind);
  size_t CountLocked(const std::string& kind) const;
  // Events of the kind for the connection (and, when given, with these bytes).
  size_t CountLocked(const std::string& kind, CONNID id, const std::string* pData = nullptr) const;
  bool WaitForConnection(const std::string& kind, CONNID id, int timeoutMs = 10000);
  TUdpEvent Last(const std::string& kind);

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<TUdpEvent> m_events;
};

// The UDP server's listener. The hooks run after the event was recorded (OnClose's before); their
// result is the event's result.
class CUdpServerRecorder : public IUdpServerListener, public CUdpEventLog {
 public:
  // FALSE: receive events are only counted (for floods), not logged.
  bool logReceives = true;
  std::atomic<size_t> receiveCount{0};
  std::function<EnHandleResult(IUdpServer*, SOCKET)> onPrepareListen;
  std::function<EnHandleResult(IUdpServer*, CONNID, const TSocketAddress*)> onAccept;
  std::function<EnHandleResult(IUdpServer*, CONNID)> onHandshake;
  std::function<EnHandleResult(IUdpServer*, CONNID, const BYTE*, int)> onReceive;
  std::function<void(IUdpServer*, CONNID, const BYTE*, int)> onSend;
  std::function<void(IUdpServer*, CONNID, EnSocketOp, int)> onClose;

  EnHandleResult OnPrepareListen(IUdpServer* pSender, SOCKET soListen) override;
  EnHandleResult OnAccept(IUdpServer* pSender, CONNID dwConnID, UINT_PTR soClient) override;
  EnHandleResult OnHandshake(IUdpServer* pSender, CONNID dwConnID) override;
  EnHandleResult OnSend(IUdpServer* pSender, CONNID dwConnID, const BYTE* pData, int iLength) override;
  EnHandleResult OnReceive(IUdpServer* pSender, CONNID dwConnID, int iLength) override;
  EnHandleResult OnReceive(IUdpServer* pSender, CONNID dwConnID, const BYTE* pData, int iLength) override;
  EnHandleResult OnClose(IUdpServer* pSender, CONNID dwConnID, EnSocketOp enOperation, int iErrorCode) override;
  EnHandleResult OnShutdown(IUdpServer* pSender) override;
};

// The listener of a UDP client (I = IUdpClient) or cast (I = IUdpCast). A cast's receive events
// carry the sender that GetRemoteAddress gave inside OnReceive.
template <class I, class L>
class CUdpClientRecorderT : public L, public CUdpEventLog {
 public:
  std::function<EnHandleResult(I*, SOCKET)> onPrepare;
  std::function<EnHandleResult(I*)> onConnect;
  std::function<EnHandleResult(I*)> onHandshake;
  std::function<EnHandleResult(I*, const BYTE*, int)> onReceive;
  std::function<void(I*, const BYTE*, int)> onSend;
  std::function<void(I*, EnSocketOp, int)> onClose;

  EnHandleResult OnPrepareConnect(I* pSender, CONNID dwConnID, SOCKET socket) override {
    Add({"prepare", dwConnID});
    return onPrepare ? onPrepare(pSender, socket) : HR_OK;
  }
  EnHandleResult OnConnect(I* pSender, CONNID dwConnID) override {
    Add({"connect", dwConnID});
    return onConnect ? onConnect(pSender) : HR_OK;
  }
  EnHandleResult OnHandshake(I* pSender, CONNID dwConnID) override {
    Add({"handshake", dwConnID});
    return onHandshake ? onHandshake(pSender) : HR_OK;
  }
  EnHandleResult OnSend(I* pSender, CONNID dwConnID, const BYTE* pData, int iLength) override {
    Add({"send", dwConnID, 0, 0, Bytes(pData, iLength)});
    if (onSend) onSend(pSender, pData, iLength);
    return HR_OK;
  }
  EnHandleResult OnReceive(I*, CONNID dwConnID, int iLength) override {
    Add({"receive-length", dwConnID, 0, iLength});
    return HR_OK;
  }
  EnHandleResult OnReceive(I* pSender, CONNID dwConnID, const BYTE* pData, int iLength) override {
    TUdpEvent ev{"receive", dwConnID, 0, 0, Bytes(pData, iLength)};
    Sender(pSender, ev);
    Add(ev);
    return onReceive ? onReceive(pSender, pData, iLength) : HR_OK;
  }
  EnHandleResult OnClose(I* pSender, CONNID dwConnID, EnSocketOp enOperation, int iErrorCode) override {
    if (onClose) onClose(pSender, enOperation, iErrorCode);
    Add({"close", dwConnID, enOperation, iErrorCode});
    return HR_OK;
  }

 private:
  static std::string Bytes(const BYTE* pData, int iLength) {
    return pData != nullptr && iLength > 0 ? std::string(reinterpret_cast<const char*>(pData), iLength) : "";
  }
  static void Sender(I* pSender, TUdpEvent& ev) {
    if constexpr (std::is_same_v<I, IUdpCast>) {
      char szAddress[64];
      int iLen = sizeof(szAddress);
      if (pSender->GetRemoteAddress(szAddress, iLen, ev.port)) ev.address = szAddress;
    }
  }
};

using CUdpClientRecorder = CUdpClientRecorderT<IUdpClient, IUdpClientListener>;
using CUdpCastRecorder = CUdpClientRecorderT<IUdpCast, IUdpCastListener>;

class CUdpNodeRecorder : public IUdpNodeListener, public CUdpEventLog {
 public:
  std::function<EnHandleResult(IUdpNode*, SOCKET)> onPrepareListen;
  std::function<void(IUdpNode*, const TUdpEvent&)> onReceive;

  EnHandleResult OnPrepareListen(IUdpNode* pSender, SOCKET soListen) override;
  EnHandleResult OnSend(IUdpNode* pSender, LPCSTR lpszRemoteAddress, USHORT usRemotePort, const BYTE* pData,
                        int iLength) override;
  EnHandleResult OnReceive(IUdpNode* pSender, LPCSTR lpszRemoteAddress, USHORT usRemotePort, const BYTE* pData,
                           int iLength) override;
  EnHandleResult OnError(IUdpNode* pSender, EnSocketOp enOperation, int iErrorCode, LPCSTR lpszRemoteAddress,
                         USHORT usRemotePort, const BYTE* pData, int iLength) override;
  EnHandleResult OnShutdown(IUdpNode* pSender) override;
};

// The UDP close marker, as bytes.
std::string UdpCloseMarker();

// Python definitions every UDP peer script starts with: MARKER (the close marker), udp4(port=0,
// addr='127.0.0.1') for a bound socket with a 4 MiB receive buffer, and recv_or_none(sock,
// seconds) giving (data, address) or None.
extern const char* const kPyUdp;

// The private network namespace of the multicast and broadcast tests: support/net.h.
using twtest::EnterCastNamespace;

}  // namespace tw::test
