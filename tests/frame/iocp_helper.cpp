// Completion-port commands and overlapped posts: the result convention of each helper and its
// use-count rule, checked against a real port and loopback sockets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "frame/IocpHelper.h"
#include "frame/SocketOption.h"

using namespace tw;

namespace {

// Posts commands and overlapped socket operations to a real completion port, takes the packets off
// again and checks what they carry. The fixture owns the port, the pool, the sockets and the
// socket objects; many tests build a connected pair and post on its accepted end, whose socket
// object is the completion key. Two counts matter: the socket object's use count, held by a post
// until its completion is handled, and the send buffer's release count. A buffer contains the
// overlapped structure of its operation, so it goes back to the pool once the completion has been
// dequeued or when none is due.
struct TPacket {
  BOOL bOk = FALSE;
  DWORD dwBytes = 0;
  ULONG_PTR ulKey = 0;
  LPOVERLAPPED pOverlapped = nullptr;
  DWORD dwError = 0;
};

// A FALSE result has two meanings, told apart by the overlapped pointer: null means no packet was
// taken, for example because the wait ran out, and non-null means the packet of a failed operation
// was taken. The error is read at once, before another call can overwrite it. A wait of 0 polls
// without blocking.
TPacket Dequeue(HANDLE hPort, DWORD dwWait) {
  TPacket p;
  p.bOk = ::GetQueuedCompletionStatus(hPort, &p.dwBytes, &p.ulKey, &p.pOverlapped, dwWait);
  if (!p.bOk) p.dwError = ::GetLastError();
  return p;
}

class IocpHelperTest : public ::testing::Test {
 protected:
  IocpHelperTest() : m_pool(8, 8, 256) {
    m_pool.Setup();
    // With INVALID_HANDLE_VALUE and no existing port the call makes a new port tied to no handle;
    // sockets are associated later through the same function.
    m_hPort = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  }
  // Sockets are closed before the objects whose addresses serve as their completion keys are
  // destroyed. The heap and the pool are members, so they are still alive while this body destroys
  // the objects made from them.
  ~IocpHelperTest() override {
    for (SOCKET s : m_sockets) ::closesocket(s);
    for (TSocketObj* p : m_objects) TSocketObj::Destroy(p);
    ::CloseHandle(m_hPort);
  }

  // Hands the socket back so that a creating call can be wrapped in place; from here on the
  // destructor closes it.
  SOCKET Track(SOCKET s) {
    m_sockets.push_back(s);
    return s;
  }

  // A connected loopback pair: the accepted end comes back non-blocking and associated with the
  // port (key: its socket object).
  void MakePair(TSocketObj*& pAccepted, SOCKET& soPeer) {
    // ASSERT macros return without a value, so they need a void function, and the results travel
    // through reference parameters. A failed ASSERT leaves this helper but not the calling test.
    SOCKET soListen = Track(WSASocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED));
    TSocketAddress addr(AF_INET, TRUE);
    // Port 0 lets the system choose a free port; getsockname below writes the chosen one into
    // addr, which connect then uses.
    ASSERT_TRUE(StringToSocketAddress("127.0.0.1", 0, addr));
    ASSERT_EQ(::bind(soListen, addr.SockAddr(), addr.AddrSize()), 0);
    ASSERT_EQ(::listen(soListen, 4), 0);
    int iLen = addr.AddrSize();
    ASSERT_EQ(::getsockname(soListen, addr.SockAddr(), &iLen), 0);
    soPeer = Track(WSASocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED));
    // The handshake is completed by the listen backlog, so a blocking connect followed by accept
    // on the same thread does not deadlock.
    ASSERT_EQ(::connect(soPeer, addr.SockAddr(), addr.AddrSize()), 0);
    SOCKET soAccepted = Track(::accept(soListen, nullptr, nullptr));
    ASSERT_NE(soAccepted, INVALID_SOCKET);
    // Without this the immediate receive on an empty socket would hang instead of reporting
    // WSAEWOULDBLOCK.
    ASSERT_EQ(SSO_NoBlock(soAccepted, TRUE), 0);
    pAccepted = TSocketObj::Create(m_heap, m_pool);
    m_objects.push_back(pAccepted);
    pAccepted->Reset(1, soAccepted);
    ASSERT_NE(::CreateIoCompletionPort(reinterpret_cast<HANDLE>(soAccepted), m_hPort,
                                       reinterpret_cast<ULONG_PTR>(pAccepted), 0),
              nullptr);
  }

  HANDLE m_hPort;
  CDedicatedHeap m_heap;
  CBufferObjPool m_pool;
  std::vector<SOCKET> m_sockets;
  std::vector<TSocketObj*> m_objects;
};

TEST_F(IocpHelperTest, CommandsRideInTheByteCountWithTheConnectionInTheKey) {
  struct TCase {
    const char* name;
    // Lambdas without captures convert to this pointer type, so helpers with fewer or more
    // parameters fit the same table.
    BOOL (*post)(HANDLE, CONNID);
    DWORD dwBytes;
    CONNID key;
  };
  // The command codes 0xFFFFFFF1 to 0xFFFFFFF5 sit at the top of the DWORD range, while a close
  // carries its error code unchanged: 10054 arrives as byte count 10054. Exit and accept concern
  // no single connection and have key 0.
  const TCase cases[] = {
      {"exit", [](HANDLE h, CONNID) { return PostIocpExit(h); }, 0x00000000u, 0},
      {"accept", [](HANDLE h, CONNID) { return PostIocpAccept(h); }, 0xFFFFFFF1u, 0},
      {"disconnect", PostIocpDisconnect, 0xFFFFFFF2u, 11},
      {"send", PostIocpSend, 0xFFFFFFF3u, 12},
      {"unpause", PostIocpUnpause, 0xFFFFFFF4u, 13},
      {"timeout", PostIocpTimeout, 0xFFFFFFF5u, 14},
      {"close 10054", [](HANDLE h, CONNID id) { return PostIocpClose(h, id, 10054); }, 10054u, 15},
      {"command", [](HANDLE h, CONNID id) { return PostIocpCommand(h, IOCP_CMD_SEND, id); }, 0xFFFFFFF3u, 16},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.post(m_hPort, c.key));
    TPacket p = Dequeue(m_hPort, 1000);
    EXPECT_TRUE(p.bOk);
    EXPECT_EQ(p.pOverlapped, nullptr);
    EXPECT_EQ(p.dwBytes, c.dwBytes);
    EXPECT_EQ(p.ulKey, c.key);
  }
}

TEST_F(IocpHelperTest, CloseWithCodeZeroIsRefusedBecauseItWouldReadAsExit) {
  ::SetLastError(0);
  EXPECT_FALSE(PostIocpClose(m_hPort, 5, 0));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // A posted packet would already be queued, so an empty poll shows that the refusal posted
  // nothing.
  TPacket p = Dequeue(m_hPort, 0);
  EXPECT_FALSE(p.bOk);
  EXPECT_EQ(p.pOverlapped, nullptr);
}

// A reader of the port has to look at the overlapped pointer before the byte count: 0xFFFFFFF3 is
// the send command only when that pointer is null.
TEST_F(IocpHelperTest, SendCommandCodeWithAnOverlappedIsACompletedOperation) {
  OVERLAPPED ov{};
  ASSERT_TRUE(::PostQueuedCompletionStatus(m_hPort, 0xFFFFFFF3u, 7, &ov));
  TPacket p = Dequeue(m_hPort, 1000);
  EXPECT_EQ(p.pOverlapped, &ov);
  EXPECT_EQ(p.dwBytes, 0xFFFFFFF3u);
}

TEST_F(IocpHelperTest, PendingReceiveKeepsTheUseCountUntilItsCompletion) {
  TSocketObj* pObj = nullptr;
  SOCKET soPeer = INVALID_SOCKET;
  MakePair(pObj, soPeer);
  TBufferObj* b = m_pool.TakeItem();
  b->m_buff.len = static_cast<ULONG>(b->Capacity());
  // The peer has sent nothing yet, so the receive must pend. This form returns the raw
  // ERROR_IO_PENDING, and the use count stays at 1 on behalf of the completion still to come.
  EXPECT_EQ(PostReceiveNow(pObj, b), ERROR_IO_PENDING);
  EXPECT_EQ(pObj->Get(), 1);
  EXPECT_EQ(b->m_enOperation, SOP_RECEIVE);
  EXPECT_EQ(b->m_socket, pObj->GetSocket());
  EXPECT_FALSE(Dequeue(m_hPort, 0).bOk);

  ASSERT_EQ(::send(soPeer, "hello", 5, 0), 5);
  TPacket p = Dequeue(m_hPort, 5000);
  ASSERT_TRUE(p.bOk);
  EXPECT_EQ(p.pOverlapped, &b->m_ov);
  EXPECT_EQ(p.dwBytes, 5u);
  EXPECT_EQ(p.ulKey, reinterpret_cast<ULONG_PTR>(pObj));
  EXPECT_EQ(std::string(b->m_buff.buf, 5), "hello");
  EXPECT_EQ(pObj->Get(), 1);  // the completion's handler lowers it

  // The short form reports a pending receive as 0.
  b->ResetBuffer();
  b->m_buff.len = static_cast<ULONG>(b->Capacity());
  EXPECT_EQ(PostReceive(pObj, b), NO_ERROR);
  // Nothing lowered the count for the first completion, so the second post takes it from 1 to 2.
  EXPECT_EQ(pObj->Get(), 2);
  ::closesocket(pObj->TakeSocket());
  // Closing the socket cancels the receive, yet a packet still arrives for it, with the overlapped
  // pointer set. Until then the buffer is in use and must not return to the pool.
  p = Dequeue(m_hPort, 5000);
  EXPECT_FALSE(p.bOk);
  EXPECT_EQ(p.pOverlapped, &b->m_ov);
  EXPECT_EQ(p.dwError, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  m_pool.ReturnItem(b);
}

TEST_F(IocpHelperTest, FailedPostsLeaveTheUseCountAsItWasAndQueueNothing) {
  TSocketObj* pObj = nullptr;
  SOCKET soPeer = INVALID_SOCKET;
  MakePair(pObj, soPeer);
  // The handle is detached, closed and then put back by value, so the object names something that
  // is no longer a socket.
  SOCKET sock = pObj->TakeSocket();
  ::closesocket(sock);
  pObj->m_socket = sock;  // a stale handle

  TBufferObj* b = m_pool.TakeItem();
  b->AppendData("abc", 3);
  EXPECT_EQ(PostSend(pObj, b), WSAENOTSOCK);
  // No completion will come to lower the count, so it has to be 0 again by the time the failed
  // post returns.
  EXPECT_EQ(pObj->Get(), 0);
  EXPECT_EQ(b->ReleaseSendRef(), 1);  // the poster's reference; no completion holds the other
  b->m_buff.len = 16;
  EXPECT_EQ(PostReceive(pObj, b), WSAENOTSOCK);
  EXPECT_EQ(pObj->Get(), 0);
  EXPECT_FALSE(Dequeue(m_hPort, 50).bOk);
  // Clears the stale number, which the system may give to a new socket, so that nothing later acts
  // on it through this object.
  pObj->m_socket = INVALID_SOCKET;
  m_pool.ReturnItem(b);
}

TEST_F(IocpHelperTest, SendSetsTheReleaseCountAndCompletesOnce) {
  TSocketObj* pObj = nullptr;
  SOCKET soPeer = INVALID_SOCKET;
  MakePair(pObj, soPeer);
  TBufferObj* b = m_pool.TakeItem();
  b->AppendData("payload", 7);
  int rs = PostSendNow(pObj, b);
  // A loopback send may finish at once or pend; both are successes, and either way one packet
  // comes through the port.
  EXPECT_TRUE(rs == NO_ERROR || rs == ERROR_IO_PENDING) << rs;
  EXPECT_EQ(b->m_enOperation, SOP_SEND);
  EXPECT_EQ(pObj->Get(), 1);
  // A send buffer has two holders, the poster and the completion. Each release returns what is
  // left: 2 becomes 1 here and 1 becomes 0 after the packet, and the one that reaches 0 is the
  // last user.
  EXPECT_EQ(b->ReleaseSendRef(), 1);
  TPacket p = Dequeue(m_hPort, 5000);
  ASSERT_TRUE(p.bOk);
  EXPECT_EQ(p.dwBytes, 7u);
  EXPECT_EQ(b->ReleaseSendRef(), 0);
  char buf[16] = {};
  EXPECT_EQ(::recv(soPeer, buf, static_cast<int>(sizeof(buf)), 0), 7);
  EXPECT_EQ(std::string(buf, 7), "payload");
  m_pool.ReturnItem(b);
}

TEST_F(IocpHelperTest, ImmediateReceiveResults) {
  TSocketObj* pObj = nullptr;
  SOCKET soPeer = INVALID_SOCKET;
  MakePair(pObj, soPeer);
  TBufferObj* b = m_pool.TakeItem();
  // ReceiveNow gets no socket object and takes the handle from the buffer, so it is set by hand.
  b->m_socket = pObj->GetSocket();

  b->m_buff.len = 64;
  EXPECT_EQ(ReceiveNow(b), WSAEWOULDBLOCK);
  b->m_buff.len = 64;
  // The same empty socket that gives WSAEWOULDBLOCK from ReceiveNow counts as success here.
  EXPECT_EQ(ReceiveAvailable(b), NO_ERROR);

  ASSERT_EQ(::send(soPeer, "xyz", 3, 0), 3);
  b->m_buff.len = 64;
  int rs = WSAEWOULDBLOCK;
  // Data may take a moment to cross the loopback, so the receive is tried up to 200 times with 5
  // ms pauses, about one second in all.
  for (int i = 0; i < 200 && rs == WSAEWOULDBLOCK; ++i) {
    rs = ReceiveNow(b);
    if (rs == WSAEWOULDBLOCK) ::Sleep(5);
  }
  EXPECT_EQ(rs, NO_ERROR);
  EXPECT_EQ(b->Length(), 3);

  ::shutdown(soPeer, SD_SEND);
  rs = WSAEWOULDBLOCK;
  for (int i = 0; i < 200 && rs == WSAEWOULDBLOCK; ++i) {
    b->m_buff.len = 64;
    rs = ReceiveNow(b);
    if (rs == WSAEWOULDBLOCK) ::Sleep(5);
  }
  // After the peer's shutdown a receive yields 0 bytes; reporting that as WSAEDISCON keeps the end
  // of the stream apart from a socket that is merely empty.
  EXPECT_EQ(rs, WSAEDISCON);
  m_pool.ReturnItem(b);
}

TEST_F(IocpHelperTest, AcceptAndConnectPostsCompleteThroughThePort) {
  SOCKET soListen = Track(WSASocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED));
  TSocketAddress addr(AF_INET, TRUE);
  ASSERT_TRUE(StringToSocketAddress("127.0.0.1", 0, addr));
  ASSERT_EQ(::bind(soListen, addr.SockAddr(), addr.AddrSize()), 0);
  ASSERT_EQ(::listen(soListen, 4), 0);
  int iLen = addr.AddrSize();
  ASSERT_EQ(::getsockname(soListen, addr.SockAddr(), &iLen), 0);
  ASSERT_NE(::CreateIoCompletionPort(reinterpret_cast<HANDLE>(soListen), m_hPort, soListen, 0), nullptr);

  LPFN_ACCEPTEX pfnAcceptEx = GetAcceptExPtr(soListen);
  LPFN_GETACCEPTEXSOCKADDRS pfnSockaddrs = GetAcceptExSockaddrsPtr(soListen);
  ASSERT_NE(pfnAcceptEx, nullptr);
  ASSERT_NE(pfnSockaddrs, nullptr);
  EXPECT_NE(GetDisconnectExPtr(soListen), nullptr);
  EXPECT_NE(GetTransmitFilePtr(soListen), nullptr);
  // The extension functions are looked up at run time through a socket, so an invalid one yields
  // null instead of a pointer.
  EXPECT_EQ(GetExtensionFuncPtr(INVALID_SOCKET, WSAID_ACCEPTEX), nullptr);
  EXPECT_EQ(GetConnectExPtr(INVALID_SOCKET), nullptr);

  SOCKET soAccept = Track(WSASocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED));
  TBufferObj* bAccept = m_pool.TakeItem();
  // No client has connected yet, so the accept is pending, which this helper reports as NO_ERROR.
  EXPECT_EQ(PostAccept(pfnAcceptEx, soListen, soAccept, bAccept, AF_INET), NO_ERROR);
  EXPECT_EQ(bAccept->m_enOperation, SOP_ACCEPT);
  EXPECT_EQ(bAccept->m_socket, soAccept);

  SOCKET soConnect = Track(WSASocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED));
  TSocketAddress any(AF_INET, TRUE);
  // ConnectEx requires a socket that is already bound; the any address with port 0 is enough.
  ASSERT_EQ(::bind(soConnect, any.SockAddr(), any.AddrSize()), 0);
  ASSERT_NE(::CreateIoCompletionPort(reinterpret_cast<HANDLE>(soConnect), m_hPort, 99, 0), nullptr);
  LPFN_CONNECTEX pfnConnectEx = GetConnectExPtr(soConnect);
  ASSERT_NE(pfnConnectEx, nullptr);
  TBufferObj* bConnect = m_pool.TakeItem();
  EXPECT_EQ(PostConnect(pfnConnectEx, soConnect, addr, bConnect), NO_ERROR);
  EXPECT_EQ(bConnect->m_enOperation, SOP_CONNECT);

  bool bAccepted = false, bConnected = false;
  // The two completions may arrive in either order, so each is recognised by its overlapped
  // pointer, and the flags show that both came.
  for (int i = 0; i < 2; ++i) {
    TPacket p = Dequeue(m_hPort, 5000);
    ASSERT_TRUE(p.bOk) << p.dwError;
    if (p.pOverlapped == &bAccept->m_ov) {
      bAccepted = true;
      EXPECT_EQ(p.ulKey, soListen);
      SOCKADDR *pLocal = nullptr, *pRemote = nullptr;
      int iLocal = 0, iRemote = 0;
      // The sizes must match those the accept was posted with. AcceptEx wants 16 bytes more than
      // the address itself, so an IPv4 address takes 16 + 16 = 32.
      pfnSockaddrs(bAccept->m_buff.buf, 0, 32, 32, &pLocal, &iLocal, &pRemote, &iRemote);
      ASSERT_NE(pLocal, nullptr);
      ASSERT_NE(pRemote, nullptr);
      EXPECT_EQ(pLocal->sa_family, AF_INET);
      EXPECT_EQ(reinterpret_cast<SOCKADDR_IN*>(pLocal)->sin_port, addr.addr4.sin_port);
    } else if (p.pOverlapped == &bConnect->m_ov) {
      bConnected = true;
      EXPECT_EQ(p.ulKey, 99u);
    }
  }
  EXPECT_TRUE(bAccepted);
  EXPECT_TRUE(bConnected);
  m_pool.ReturnItem(bAccept);
  m_pool.ReturnItem(bConnect);
}

TEST_F(IocpHelperTest, RefusedConnectCompletesWithTheError) {
  // A port nobody listens on: bind and close a listener to learn a free one.
  SOCKET soProbe = WSASocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  TSocketAddress addr(AF_INET, TRUE);
  ASSERT_TRUE(StringToSocketAddress("127.0.0.1", 0, addr));
  ASSERT_EQ(::bind(soProbe, addr.SockAddr(), addr.AddrSize()), 0);
  int iLen = addr.AddrSize();
  ASSERT_EQ(::getsockname(soProbe, addr.SockAddr(), &iLen), 0);
  ::closesocket(soProbe);

  SOCKET soConnect = Track(WSASocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED));
  TSocketAddress any(AF_INET, TRUE);
  ASSERT_EQ(::bind(soConnect, any.SockAddr(), any.AddrSize()), 0);
  ASSERT_NE(::CreateIoCompletionPort(reinterpret_cast<HANDLE>(soConnect), m_hPort, 5, 0), nullptr);
  TBufferObj* b = m_pool.TakeItem();
  int rs = PostConnect(GetConnectExPtr(soConnect), soConnect, addr, b);
  // The refusal may show at once as the return value or later as a failed packet, and both are
  // accepted.
  if (rs == NO_ERROR) {
    TPacket p = Dequeue(m_hPort, 5000);
    EXPECT_FALSE(p.bOk);
    EXPECT_EQ(p.pOverlapped, &b->m_ov);
    DWORD dwTrans = 0, dwFlags = 0;
    // Asking again through the same overlapped structure gives the failure as a Winsock code,
    // which can be compared with WSAECONNREFUSED.
    EXPECT_FALSE(::WSAGetOverlappedResult(soConnect, &b->m_ov, &dwTrans, FALSE, &dwFlags));
    EXPECT_EQ(::WSAGetLastError(), WSAECONNREFUSED);
  } else {
    EXPECT_EQ(rs, WSAECONNREFUSED);
  }
  m_pool.ReturnItem(b);
}

}  // namespace
