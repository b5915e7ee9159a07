// The interfaces' virtual-table slots are the calling interface: an application compiled against
// Tarnwell.h calls the library's objects by slot. These tests read each operation's slot from its
// member-function pointer (Itanium C++ ABI: a virtual member pointer holds 1 + the slot's byte
// offset; a virtual destructor takes two slots) and compare it with the documented order.
#include "Tarnwell.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// One row of an expected table. The row's position states where the operation should be, while
// slot holds what was read from the compiled interface; the name only labels a failure.
struct Slot {
  std::string name;
  long slot;  // kDtor for the destructor
};
// C++ does not allow taking a destructor's address, so its slot cannot be read and this marker
// stands in its place. Real slots start at 0, so a negative value cannot be mistaken for one.
constexpr long kDtor = -1;
// Never equal to an expected position, so an operation that stops being virtual fails the
// comparison instead of passing by chance.
constexpr long kNotVirtual = -2;

// With 8-byte pointers, slot 3 is stored as 1 + 24 = 25, and (25 - 1) / 8 gives 3 again. For an
// inherited operation, &C::m has the type of the class that declares it, so the slot is counted in
// that class's table. It matches C's own table as long as that class is on C's first-base chain.
template <class M>
long SlotOf(M pmf) {
  // A member-function pointer is expected to be two words, the function or slot value and an
  // adjustment to the object address. Another representation stops the build here instead of
  // giving meaningless slots.
  static_assert(sizeof(M) == 2 * sizeof(void*));
  uintptr_t words[2];
  // Copying the bytes reads the representation without breaking the aliasing rules, as a cast to
  // an integer pointer would.
  std::memcpy(words, &pmf, sizeof words);
  // A non-virtual member pointer holds the function's address, whose low bit is clear when code is
  // aligned. This depends on the ABI form that keeps the virtual flag in the first word rather
  // than in the adjustment.
  if ((words[0] & 1) == 0) return kNotVirtual;
  return static_cast<long>((words[0] - 1) / sizeof(void*));
}

// Taking &C::m without a cast works only for a name that is not overloaded. An operation that
// gains an overload has to move to OPX.
#define OP(C, m) \
  Slot { #m, SlotOf(&C::m) }
// The cast to an exact signature selects one overload, which a bare &C::m cannot do. Both
// overloads then appear under the same name in a failure message, told apart by their expected
// slot.
#define OPX(C, m, Sig) \
  Slot { #m, SlotOf(static_cast <Sig>(&C::m)) }
#define DTOR \
  Slot { "~", kDtor }

using Slots = std::vector<Slot>;

// Joins tables in declaration order, base interface first. Order is the whole meaning of a table,
// so the operands cannot be swapped. Taking the left side by value lets chained sums build on the
// temporary.
Slots operator+(Slots a, const Slots& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Walks the table with a running count. For Fetch, Peek and a destructor it expects slots 0 and 1,
// then reserves 2 and 3, so an operation added by a derived interface would be expected at 4.
void ExpectOrder(const char* iface, const Slots& slots) {
  long expected = 0;
  for (const auto& s : slots) {
    if (s.slot == kDtor) {
      // The destructor's own position is not read. It is checked through the operations after it,
      // each of which must sit two slots further on.
      expected += 2;  // complete-object and deleting destructor
      continue;
    }
    // The count advances even after a mismatch, so one inserted or removed operation makes the
    // later rows fail too. The first failure reported is the place to look.
    EXPECT_EQ(s.slot, expected) << iface << "::" << s.name;
    ++expected;
  }
}

// Common start of the server and agent tables. Its 46 operations take slots 0 to 45 and the
// destructor 46 and 47, so whatever a derived interface adds begins at 48. Inserting an operation
// here moves every slot of those interfaces.
template <class C>
Slots ComplexSocketSlots() {
  return {OP(C, Stop),
          OP(C, Send),
          OP(C, SendPackets),
          OP(C, PauseReceive),
          OP(C, Disconnect),
          OP(C, DisconnectLongConnections),
          OP(C, DisconnectSilenceConnections),
          OP(C, Wait),
          OP(C, SetConnectionExtra),
          OP(C, GetConnectionExtra),
          OP(C, IsEncrypted),
          OP(C, HasStarted),
          OP(C, GetState),
          OP(C, GetConnectionCount),
          OP(C, GetAllConnectionIDs),
          OP(C, GetConnectPeriod),
          OP(C, GetSilencePeriod),
          OP(C, GetLocalAddress),
          OP(C, GetRemoteAddress),
          OP(C, GetLastError),
          OP(C, GetLastErrorDesc),
          OP(C, GetPendingDataLength),
          OP(C, IsPauseReceive),
          OP(C, IsConnected),
          OP(C, SetReusePolicy),
          OP(C, SetSendPolicy),
          OP(C, SetOnSendSyncPolicy),
          OP(C, SetMaxConnectionCount),
          OP(C, SetSocketObjRecycleDelay),
          OP(C, SetFreeSocketRingSize),
          OP(C, SetFreeBufferRingSize),
          OP(C, SetFreeSocketReserve),
          OP(C, SetFreeBufferReserve),
          OP(C, SetWorkerThreadCount),
          OP(C, SetTrackSilence),
          OP(C, GetReusePolicy),
          OP(C, GetSendPolicy),
          OP(C, GetOnSendSyncPolicy),
          OP(C, GetMaxConnectionCount),
          OP(C, GetSocketObjRecycleDelay),
          OP(C, GetFreeSocketRingSize),
          OP(C, GetFreeBufferRingSize),
          OP(C, GetFreeSocketReserve),
          OP(C, GetFreeBufferReserve),
          OP(C, GetWorkerThreadCount),
          OP(C, IsTrackSilence),
          DTOR};
}

// Start lands at 48 and GetListenAddress at 49, after the base's destructor pair. A concrete
// server's own operations therefore begin at 50.
template <class C>
Slots ServerSlots() {
  return ComplexSocketSlots<C>() + Slots{OP(C, Start), OP(C, GetListenAddress)};
}

// Start is at 48 as in a server, but Connect and GetRemoteHost follow, so a concrete agent's own
// operations begin at 51.
template <class C>
Slots AgentSlots() {
  return ComplexSocketSlots<C>() + Slots{OP(C, Start), OP(C, Connect), OP(C, GetRemoteHost)};
}

// Client interfaces do not share the server and agent base: Start comes first, at slot 0, rather
// than after a destructor. The 25 operations end at slot 24, the destructor takes 25 and 26, and a
// concrete client continues at 27.
template <class C>
Slots ClientSlots() {
  return {OP(C, Start),
          OP(C, Stop),
          OP(C, Send),
          OP(C, SendPackets),
          OP(C, PauseReceive),
          OP(C, Wait),
          OP(C, SetExtra),
          OP(C, GetExtra),
          OP(C, IsEncrypted),
          OP(C, HasStarted),
          OP(C, GetState),
          OP(C, GetLastError),
          OP(C, GetLastErrorDesc),
          OP(C, GetConnectionID),
          OP(C, GetLocalAddress),
          OP(C, GetRemoteHost),
          OP(C, GetPendingDataLength),
          OP(C, IsPauseReceive),
          OP(C, IsConnected),
          OP(C, SetReusePolicy),
          OP(C, SetFreeBufferRingSize),
          OP(C, SetFreeBufferReserve),
          OP(C, GetReusePolicy),
          OP(C, GetFreeBufferRingSize),
          OP(C, GetFreeBufferReserve),
          DTOR};
}

// The TLS block and TCP settings that ITcpAgent and ITcpClient share (ITcpServer has more).
template <class C>
Slots TcpTailSlots() {
  // No destructor closes this list, because a derived interface's destructor overrides the
  // inherited one and reuses its two slots. The 13 entries sit at different absolute slots in each
  // user: from 56 in ITcpAgent and from 32 in ITcpClient.
  return {OP(C, SetSocketBufferSize), OP(C, SetKeepAliveTime), OP(C, SetKeepAliveInterval), OP(C, SetNoDelay),
          OP(C, GetSocketBufferSize), OP(C, GetKeepAliveTime), OP(C, GetKeepAliveInterval), OP(C, IsNoDelay),
          OP(C, SetAutoHandshake),    OP(C, IsAutoHandshake),  OP(C, SetCipherList),        OP(C, GetCipherList),
          OP(C, GetSessionInfo)};
}

// Eleven setters at slots 0 to 10 are followed by their getters in the same order, so each getter
// is 11 slots after its setter: SetMtuSize is 8 and GetMtuSize 19. A new setting put in the middle
// would break that spacing and move the slots after it.
template <class C>
Slots ArqSlots() {
  return {OP(C, SetFastRtoMode),
          OP(C, SetNoCongestionWindow),
          OP(C, SetUpdateInterval),
          OP(C, SetFastResendAcks),
          OP(C, SetSendWindow),
          OP(C, SetRecvWindow),
          OP(C, SetMinRto),
          OP(C, SetFastResendLimit),
          OP(C, SetMtuSize),
          OP(C, SetMaxMessageSize),
          OP(C, SetHandshakeTimeout),
          OP(C, IsFastRtoMode),
          OP(C, IsNoCongestionWindow),
          OP(C, GetUpdateInterval),
          OP(C, GetFastResendAcks),
          OP(C, GetSendWindow),
          OP(C, GetRecvWindow),
          OP(C, GetMinRto),
          OP(C, GetFastResendLimit),
          OP(C, GetMtuSize),
          OP(C, GetMaxMessageSize),
          OP(C, GetHandshakeTimeout),
          OP(C, GetWaitingSendMessageCount),
          DTOR};
}

TEST(InterfaceSlots, ServersAndAgents) {
  ExpectOrder("IComplexSocket", ComplexSocketSlots<IComplexSocket>());
  // The shared TCP tail cannot be used here, since the pending-accept and backlog settings are
  // interleaved with the common ones. SendSmallFile is the first own operation, at slot 50.
  ExpectOrder("ITcpServer", ServerSlots<ITcpServer>() + Slots{OP(ITcpServer, SendSmallFile),
                                                              OP(ITcpServer, InitSSLContext),
                                                              OP(ITcpServer, InitSSLContextFromMemory),
                                                              OP(ITcpServer, AddSNIContext),
                                                              OP(ITcpServer, AddSNIContextFromMemory),
                                                              OP(ITcpServer, MapSNIServerName),
                                                              OP(ITcpServer, ReleaseSSLContext),
                                                              OP(ITcpServer, BeginHandshake),
                                                              OP(ITcpServer, SetPendingAcceptCount),
                                                              OP(ITcpServer, SetSocketBufferSize),
                                                              OP(ITcpServer, SetListenBacklog),
                                                              OP(ITcpServer, SetKeepAliveTime),
                                                              OP(ITcpServer, SetKeepAliveInterval),
                                                              OP(ITcpServer, SetNoDelay),
                                                              OP(ITcpServer, GetPendingAcceptCount),
                                                              OP(ITcpServer, GetSocketBufferSize),
                                                              OP(ITcpServer, GetListenBacklog),
                                                              OP(ITcpServer, GetKeepAliveTime),
                                                              OP(ITcpServer, GetKeepAliveInterval),
                                                              OP(ITcpServer, IsNoDelay),
                                                              OP(ITcpServer, SetAutoHandshake),
                                                              OP(ITcpServer, IsAutoHandshake),
                                                              OP(ITcpServer, SetCipherList),
                                                              OP(ITcpServer, GetCipherList),
                                                              OP(ITcpServer, GetSessionInfo)});
  ExpectOrder("IUdpServer", ServerSlots<IUdpServer>() +
                                Slots{OP(IUdpServer, SetMaxDatagramSize), OP(IUdpServer, GetMaxDatagramSize),
                                      OP(IUdpServer, SetPostReceiveCount), OP(IUdpServer, GetPostReceiveCount),
                                      OP(IUdpServer, SetDetectAttempts), OP(IUdpServer, SetDetectInterval),
                                      OP(IUdpServer, GetDetectAttempts), OP(IUdpServer, GetDetectInterval)});
  // The five operations listed here take slots 51 to 55, so they have to come before the shared
  // tail.
  ExpectOrder("ITcpAgent", AgentSlots<ITcpAgent>() +
                               Slots{OP(ITcpAgent, SendSmallFile), OP(ITcpAgent, InitSSLContext),
                                     OP(ITcpAgent, InitSSLContextFromMemory), OP(ITcpAgent, ReleaseSSLContext),
                                     OP(ITcpAgent, BeginHandshake)} +
                               TcpTailSlots<ITcpAgent>());
}

TEST(InterfaceSlots, Clients) {
  ExpectOrder("ITcpClient", ClientSlots<ITcpClient>() +
                                Slots{OP(ITcpClient, SendSmallFile), OP(ITcpClient, InitSSLContext),
                                      OP(ITcpClient, InitSSLContextFromMemory), OP(ITcpClient, ReleaseSSLContext),
                                      OP(ITcpClient, BeginHandshake)} +
                                TcpTailSlots<ITcpClient>());
  ExpectOrder("IUdpClient",
              ClientSlots<IUdpClient>() + Slots{OP(IUdpClient, SetMaxDatagramSize), OP(IUdpClient, GetMaxDatagramSize),
                                                OP(IUdpClient, SetDetectAttempts), OP(IUdpClient, SetDetectInterval),
                                                OP(IUdpClient, GetDetectAttempts), OP(IUdpClient, GetDetectInterval)});
  // GetRemoteAddress is at slot 35, after the cast settings, although other address getters are in
  // the common client part. Moving it beside them would shift the slots in between.
  ExpectOrder("IUdpCast",
              ClientSlots<IUdpCast>() +
                  Slots{OP(IUdpCast, SetMaxDatagramSize), OP(IUdpCast, GetMaxDatagramSize), OP(IUdpCast, SetCastMode),
                        OP(IUdpCast, GetCastMode), OP(IUdpCast, SetMultiCastTtl), OP(IUdpCast, GetMultiCastTtl),
                        OP(IUdpCast, SetMultiCastLoop), OP(IUdpCast, IsMultiCastLoop), OP(IUdpCast, GetRemoteAddress)});
  using N = IUdpNode;
  // Written out in full because the node departs from the client order early: slot 4 is SendCast,
  // where a client has PauseReceive. Reusing the client table would misplace everything from there
  // on.
  ExpectOrder("IUdpNode", {OP(N, Start),
                           OP(N, Stop),
                           OP(N, Send),
                           OP(N, SendPackets),
                           OP(N, SendCast),
                           OP(N, SendCastPackets),
                           OP(N, Wait),
                           OP(N, SetExtra),
                           OP(N, GetExtra),
                           OP(N, HasStarted),
                           OP(N, GetState),
                           OP(N, GetLastError),
                           OP(N, GetLastErrorDesc),
                           OP(N, GetLocalAddress),
                           OP(N, GetCastAddress),
                           OP(N, GetCastMode),
                           OP(N, GetPendingDataLength),
                           OP(N, SetMaxDatagramSize),
                           OP(N, GetMaxDatagramSize),
                           OP(N, SetMultiCastTtl),
                           OP(N, GetMultiCastTtl),
                           OP(N, SetMultiCastLoop),
                           OP(N, IsMultiCastLoop),
                           OP(N, SetReusePolicy),
                           OP(N, SetWorkerThreadCount),
                           OP(N, SetPostReceiveCount),
                           OP(N, SetFreeBufferRingSize),
                           OP(N, SetFreeBufferReserve),
                           OP(N, GetReusePolicy),
                           OP(N, GetWorkerThreadCount),
                           OP(N, GetPostReceiveCount),
                           OP(N, GetFreeBufferRingSize),
                           OP(N, GetFreeBufferReserve),
                           DTOR});
}

TEST(InterfaceSlots, MixIns) {
  // A mix-in's table counts from its own slot 0, independent of the transport interface it is
  // combined with, so no transport operations appear in these lists.
  ExpectOrder("IPullSocket", {OP(IPullSocket, Fetch), OP(IPullSocket, Peek), DTOR});
  ExpectOrder("IPullClient", {OP(IPullClient, Fetch), OP(IPullClient, Peek), DTOR});
  ExpectOrder("IPackSocket", {OP(IPackSocket, SetMaxPackSize), OP(IPackSocket, SetPackHeaderFlag),
                              OP(IPackSocket, GetMaxPackSize), OP(IPackSocket, GetPackHeaderFlag), DTOR});
  ExpectOrder("IPackClient", {OP(IPackClient, SetMaxPackSize), OP(IPackClient, SetPackHeaderFlag),
                              OP(IPackClient, GetMaxPackSize), OP(IPackClient, GetPackHeaderFlag), DTOR});
  ExpectOrder("IArqSocket", ArqSlots<IArqSocket>());
  ExpectOrder("IArqClient", ArqSlots<IArqClient>());
}

// Common start of the TCP and UDP listener tables other than the node's. The three-argument
// OnReceive must be at slot 2 and the one taking a data pointer at 3, so swapping the two
// declarations is caught. The casts name ISocketListenerT<T> because that is where both are
// declared. The destructor takes 5 and 6.
template <class L, class T>
Slots SocketListenerSlots() {
  return {OP(L, OnHandshake),
          OP(L, OnSend),
          OPX(L, OnReceive, EnHandleResult(ISocketListenerT<T>::*)(T*, CONNID, int)),
          OPX(L, OnReceive, EnHandleResult(ISocketListenerT<T>::*)(T*, CONNID, const BYTE*, int)),
          OP(L, OnClose),
          DTOR};
}

// The added handlers continue at slot 7 with OnShutdown, then OnPrepareListen at 8 and OnAccept at
// 9.
template <class L, class T>
Slots ServerListenerSlots() {
  return SocketListenerSlots<L, T>() + Slots{OP(L, OnShutdown), OP(L, OnPrepareListen), OP(L, OnAccept)};
}

// Same slots as the server's three, 7 to 9, but 8 and 9 are the connect handlers. A server
// listener and an agent listener are therefore not interchangeable by slot.
template <class L, class T>
Slots AgentListenerSlots() {
  return SocketListenerSlots<L, T>() + Slots{OP(L, OnShutdown), OP(L, OnPrepareConnect), OP(L, OnConnect)};
}

// Clients have no OnShutdown, which puts OnPrepareConnect at 7 and OnConnect at 8, one slot
// earlier than in an agent listener.
template <class L, class T>
Slots ClientListenerSlots() {
  return SocketListenerSlots<L, T>() + Slots{OP(L, OnPrepareConnect), OP(L, OnConnect)};
}

TEST(InterfaceSlots, Listeners) {
  ExpectOrder("ITcpServerListener", ServerListenerSlots<ITcpServerListener, ITcpServer>());
  ExpectOrder("IUdpServerListener", ServerListenerSlots<IUdpServerListener, IUdpServer>());
  ExpectOrder("ITcpAgentListener", AgentListenerSlots<ITcpAgentListener, ITcpAgent>());
  ExpectOrder("ITcpClientListener", ClientListenerSlots<ITcpClientListener, ITcpClient>());
  ExpectOrder("IUdpClientListener", ClientListenerSlots<IUdpClientListener, IUdpClient>());
  ExpectOrder("IUdpCastListener", ClientListenerSlots<IUdpCastListener, IUdpCast>());
  using L = IUdpNodeListener;
  // The node listener starts with OnPrepareListen and has a single OnReceive, so it neither fits
  // the common listener table nor needs a cast.
  ExpectOrder("IUdpNodeListener",
              {OP(L, OnPrepareListen), OP(L, OnSend), OP(L, OnReceive), OP(L, OnError), OP(L, OnShutdown), DTOR});
}

// StartHttp is at slot 0, so this table is counted separately from the transport's. The 22
// operations end at slot 21 and the destructor takes 22 and 23, which puts the first responder or
// requester operation at 24.
template <class C>
Slots ComplexHttpSlots() {
  return {OP(C, StartHttp),
          OP(C, SendChunk),
          OP(C, SetLocalVersion),
          OP(C, GetLocalVersion),
          OP(C, IsUpgrade),
          OP(C, IsKeepAlive),
          OP(C, GetVersion),
          OP(C, GetContentLength),
          OP(C, GetContentType),
          OP(C, GetContentEncoding),
          OP(C, GetTransferEncoding),
          OP(C, GetUpgradeType),
          OP(C, GetParseErrorCode),
          OP(C, GetHeader),
          OP(C, GetHeaders),
          OP(C, GetAllHeaders),
          OP(C, GetAllHeaderNames),
          OP(C, GetCookie),
          OP(C, GetAllCookies),
          OP(C, GetWSMessageState),
          OP(C, SetHttpAutoStart),
          OP(C, IsHttpAutoStart),
          DTOR};
}

// Close to the complex table but not the same. SendWSMessage comes first and moves everything by
// one slot, and GetStatusCode after the parse error adds another, so GetHeader is at 15 here and
// at 13 there. The destructor takes 24 and 25.
template <class C>
Slots HttpSlots() {
  return {OP(C, SendWSMessage),
          OP(C, StartHttp),
          OP(C, SendChunk),
          OP(C, SetLocalVersion),
          OP(C, GetLocalVersion),
          OP(C, IsUpgrade),
          OP(C, IsKeepAlive),
          OP(C, GetVersion),
          OP(C, GetContentLength),
          OP(C, GetContentType),
          OP(C, GetContentEncoding),
          OP(C, GetTransferEncoding),
          OP(C, GetUpgradeType),
          OP(C, GetParseErrorCode),
          OP(C, GetStatusCode),
          OP(C, GetHeader),
          OP(C, GetHeaders),
          OP(C, GetAllHeaders),
          OP(C, GetAllHeaderNames),
          OP(C, GetCookie),
          OP(C, GetAllCookies),
          OP(C, GetWSMessageState),
          OP(C, SetHttpAutoStart),
          OP(C, IsHttpAutoStart),
          DTOR};
}

// The request operations begin at slot 26 and IsUseCookie ends them at 38, so the synchronous
// requester's own additions start at 39.
template <class C>
Slots HttpRequesterSlots() {
  return HttpSlots<C>() + Slots{OP(C, SendRequest), OP(C, SendLocalFile), OP(C, SendPost),    OP(C, SendPut),
                                OP(C, SendPatch),   OP(C, SendGet),       OP(C, SendDelete),  OP(C, SendHead),
                                OP(C, SendTrace),   OP(C, SendOptions),   OP(C, SendConnect), OP(C, SetUseCookie),
                                OP(C, IsUseCookie)};
}

TEST(InterfaceSlots, HttpComponents) {
  using R = IComplexHttpResponder;
  ExpectOrder("IComplexHttpResponder",
              ComplexHttpSlots<R>() + Slots{OP(R, SendWSMessage), OP(R, SendResponse), OP(R, SendLocalFile),
                                            OP(R, ReleaseConnection), OP(R, GetHost), OP(R, SetReleaseDelay),
                                            OP(R, GetReleaseDelay), OP(R, GetUrlFieldSet), OP(R, GetUrlField),
                                            OP(R, GetMethod)});
  using Q = IComplexHttpRequester;
  // GetStatusCode comes after the send operations here, at slot 36, whereas HttpSlots has it at
  // 14. This is why the two requester kinds cannot share one table.
  ExpectOrder(
      "IComplexHttpRequester",
      ComplexHttpSlots<Q>() + Slots{OP(Q, SendWSMessage), OP(Q, SendRequest), OP(Q, SendLocalFile), OP(Q, SendPost),
                                    OP(Q, SendPut), OP(Q, SendPatch), OP(Q, SendGet), OP(Q, SendDelete),
                                    OP(Q, SendHead), OP(Q, SendTrace), OP(Q, SendOptions), OP(Q, SendConnect),
                                    OP(Q, GetStatusCode), OP(Q, SetUseCookie), OP(Q, IsUseCookie)});
  ExpectOrder("IHttpRequester", HttpRequesterSlots<IHttpRequester>());
  using S = IHttpSyncRequester;
  ExpectOrder("IHttpSyncRequester",
              HttpRequesterSlots<S>() + Slots{OP(S, OpenUrl), OP(S, ResetRequestResult), OP(S, SetConnectTimeout),
                                              OP(S, SetRequestTimeout), OP(S, GetConnectTimeout),
                                              OP(S, GetRequestTimeout), OP(S, GetResponseBody)});
  using L = IHttpListenerT<IHttpServer>;
  // The template argument supplies the sender type in the handler signatures and is needed only to
  // name a concrete interface. The 14 handlers take slots 0 to 13.
  ExpectOrder("IHttpListenerT", {OP(L, OnMessageBegin), OP(L, OnRequestLine), OP(L, OnStatusLine), OP(L, OnHeader),
                                 OP(L, OnHeadersComplete), OP(L, OnBody), OP(L, OnChunkHeader), OP(L, OnChunkComplete),
                                 OP(L, OnMessageComplete), OP(L, OnUpgrade), OP(L, OnParseError),
                                 OP(L, OnWSMessageHeader), OP(L, OnWSMessageBody), OP(L, OnWSMessageComplete), DTOR});
  // Each listener is its HTTP half at its address and the transport listener after it.
  static_assert(sizeof(IHttpServerListener) == 2 * sizeof(void*));
  static_assert(sizeof(IHttpClientListener) == 2 * sizeof(void*));
}

// A mix-in component in miniature: the same base order as the pull, pack and ARQ components. The
// mix-in is the object's address, the transport interface the next pointer, and both reach the one
// object; deleting through the mix-in runs the whole destructor.
class MiniPullPack : public DualInterface<IPullClient, IPackClient> {
 public:
  // The counter belongs to the caller and must outlive the object, because the destructor writes
  // to it.
  explicit MiniPullPack(int* destroyed) : m_destroyed(destroyed) {}
  ~MiniPullPack() override { ++*m_destroyed; }
  // The limit is set through the pack interface and read through the pull interface, so the result
  // shows whether both views reach the same object. The buffer is never touched, which is why null
  // can be passed.
  EnFetchResult Fetch(BYTE*, int iLength) override { return iLength <= (int)m_dwMax ? FR_OK : FR_NOT_ENOUGH_DATA; }
  EnFetchResult Peek(BYTE* p, int n) override { return Fetch(p, n); }
  void SetMaxPackSize(DWORD dw) override { m_dwMax = dw; }
  void SetPackHeaderFlag(USHORT) override {}
  DWORD GetMaxPackSize() override { return m_dwMax; }
  USHORT GetPackHeaderFlag() override { return 0; }

 private:
  int* m_destroyed;
  // Starting at 0 means any positive length is refused until SetMaxPackSize has been called.
  DWORD m_dwMax = 0;
};

TEST(InterfaceLayout, MixInAtObjectAddressTransportSecond) {
  int destroyed = 0;
  auto* obj = new MiniPullPack(&destroyed);
  IPullClient* first = obj;
  IPackClient* second = obj;
  // Both sides are turned into void pointers so that raw addresses are compared. Comparing the
  // typed pointers would let the compiler adjust one of them first.
  EXPECT_EQ(static_cast<void*>(first), static_cast<void*>(obj));
  // The first interface contributes only its table pointer, so the second begins one pointer
  // further on, at offset 8 on a 64-bit target. Data added to the first base would move it.
  EXPECT_EQ(reinterpret_cast<char*>(second), reinterpret_cast<char*>(obj) + sizeof(void*));

  // What an application does with the factory's pointer: view it as the dual interface.
  auto* dual = static_cast<DualInterface<IPullClient, IPackClient>*>(first);
  // This conversion moves the address by one pointer, which the compiler can do only from the dual
  // type. Reinterpreting first as an IPackClient would call through the pull interface's table.
  IPackClient* viaDual = dual;
  viaDual->SetMaxPackSize(10);
  // With the limit at 10, a length of 10 is just accepted and 11 is the first one refused, so a
  // value that never arrived would fail here.
  EXPECT_EQ(first->Fetch(nullptr, 10), FR_OK);
  EXPECT_EQ(first->Fetch(nullptr, 11), FR_NOT_ENOUGH_DATA);

  // The virtual destructor leads from the first interface to the complete object, and the count of
  // 1 shows it ran exactly once. Every pointer taken above dangles from here on, so only the
  // counter is read afterwards.
  delete first;
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
