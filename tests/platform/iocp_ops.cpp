// Overlapped socket operations on a completion port: one completion per operation, order,
// aborts on close, whole sends, datagram truncation, accept and connect.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/net.h"

using namespace twtest;

namespace {

// One overlapped operation with its own buffer. `ov` has to stay the first member, because a
// worker casts the OVERLAPPED pointer of a completion back to the Op. `wsa` points into the same
// object, so a copied Op would still refer to the buffer of its source. The object must stay in
// place until its completion has been taken.
struct Op {
  OVERLAPPED ov{};
  char buf[256];
  WSABUF wsa{sizeof(buf), buf};
};

// Returns 0 when the receive finished inside the call, otherwise the Winsock code. Both 0 and
// WSA_IO_PENDING mean that a completion will follow; any other code means none will. The
// OVERLAPPED is cleared first, so an Op may be reused, but only after its previous completion was
// dequeued.
int PostRecv(SOCKET s, Op& op, ULONG len = sizeof(Op::buf)) {
  op.ov = OVERLAPPED{};
  op.wsa = {len, op.buf};
  DWORD bytes = 0, flags = 0;
  return WSARecv(s, &op.wsa, 1, &bytes, &flags, &op.ov, nullptr) == 0 ? 0 : WSAGetLastError();
}

// Returns codes the same way as PostRecv. The WSABUF may live on the stack, since Winsock captures
// it before the call returns, but `ov` and the bytes at `data` must stay valid until the
// completion. The cast is needed because WSABUF holds a non-const pointer; a send only reads
// through it.
int PostSend(SOCKET s, OVERLAPPED* ov, const char* data, ULONG len) {
  WSABUF b{len, const_cast<char*>(data)};
  DWORD bytes = 0;
  return WSASend(s, &b, 1, &bytes, 0, ov, nullptr) == 0 ? 0 : WSAGetLastError();
}

// Gives each test a fresh connected pair. Only `sock` is tied to the port, under key 42, so
// operations on `peer` never produce packets there.
class IocpPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ConnectedPair(&peer, &sock);
    ASSERT_TRUE(port.Associate(sock, 42));
  }
  void TearDown() override {
    // A test that closes `sock` itself sets it to INVALID_SOCKET to avoid a second close. `peer`
    // has no such check, so a test that closes it must put another socket in its place.
    if (sock != INVALID_SOCKET) closesocket(sock);
    closesocket(peer);
  }
  // No further packet within a short wait.
  void ExpectNoMore() {
    Completion c = Dequeue(port.h, 150);
    // A time-out and a failed operation both have `ok` false. The null OVERLAPPED and WAIT_TIMEOUT
    // show that no packet was taken at all.
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.ov, nullptr);
    EXPECT_EQ(c.error, static_cast<DWORD>(WAIT_TIMEOUT));
  }
  Port port;
  SOCKET sock = INVALID_SOCKET;
  SOCKET peer = INVALID_SOCKET;
};

}  // namespace

TEST_F(IocpPair, ImmediateSuccessStillGivesExactlyOneCompletion) {
  ASSERT_EQ(send(peer, "hello", 5, 0), 5);
  // Let the bytes arrive so the receive finishes inside the call.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Op r;
  DWORD bytes = 0, flags = 0;
  ASSERT_EQ(WSARecv(sock, &r.wsa, 1, &bytes, &flags, &r.ov, nullptr), 0) << WSAGetLastError();
  // The byte count is known twice: here from the call and again in the packet. Success inside the
  // call does not suppress the packet.
  EXPECT_EQ(bytes, 5u);
  Completion c = Dequeue(port.h);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.ov, &r.ov);
  EXPECT_EQ(c.bytes, 5u);
  EXPECT_EQ(c.key, 42u);
  EXPECT_EQ(std::string(r.buf, 5), "hello");

  OVERLAPPED sov{};
  ASSERT_EQ(PostSend(sock, &sov, "world", 5), 0);
  c = Dequeue(port.h);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.ov, &sov);
  EXPECT_EQ(c.bytes, 5u);
  // A second packet for either the receive or the send would turn up here.
  ExpectNoMore();
}

TEST_F(IocpPair, CallThatFailsAtOnceQueuesNothing) {
  Op r;
  // Keeps the old handle value for the calls below, while `sock` is invalidated so that TearDown
  // does not close it again.
  SOCKET stale = sock;
  closesocket(sock);
  sock = INVALID_SOCKET;
  // An error other than WSA_IO_PENDING is the whole answer. If a packet followed as well, a caller
  // that had already released the operation would be handed a dangling pointer.
  EXPECT_EQ(PostRecv(stale, r), WSAENOTSOCK);
  OVERLAPPED ov{};
  EXPECT_EQ(PostSend(stale, &ov, "x", 1), WSAENOTSOCK);
  ExpectNoMore();
}

TEST_F(IocpPair, CloseAbortsEveryPendingOperationWith995) {
  Op ops[3];
  // The peer sends nothing, so all three receives are sure to be pending when the socket closes.
  for (Op& op : ops) ASSERT_EQ(PostRecv(sock, op), WSA_IO_PENDING);
  ASSERT_EQ(closesocket(sock), 0);
  SOCKET closed = sock;
  sock = INVALID_SOCKET;
  for (Op& op : ops) {
    Completion c = Dequeue(port.h);
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.ov, &op.ov);
    EXPECT_EQ(c.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    // Starting at 1 makes the later check for 0 meaningful: the call has to write the count even
    // when it reports a failure.
    DWORD bytes = 1, flags = 1;
    // The socket is closed by now, so the outcome has to come from what the completion left in the
    // OVERLAPPED.
    EXPECT_FALSE(WSAGetOverlappedResult(closed, c.ov, &bytes, FALSE, &flags));
    EXPECT_EQ(WSAGetLastError(), WSA_OPERATION_ABORTED);
    EXPECT_EQ(bytes, 0u);
  }
  ExpectNoMore();
}

// Closing while workers are receiving and re-posting on the socket: every posted operation still
// gets exactly one completion, those left pending end with 995, and a socket that takes the
// descriptor next sees none of them.
TEST_F(IocpPair, CloseWhileWorkersAreMidIoCompletesEachOperationOnce) {
  constexpr int kOps = 4;
  Op ops[kOps];
  std::atomic<int> posted{0}, completed{0}, aborted{0};
  std::atomic<bool> stop{false};
  for (Op& op : ops) {
    int r = PostRecv(sock, op);
    ASSERT_TRUE(r == 0 || r == WSA_IO_PENDING) << r;
    // Only operations that were accepted are counted, because a refused call gets no completion
    // and would leave the two totals unequal.
    ++posted;
  }
  // Workers use this constant copy, since the main thread overwrites `sock` after closing it while
  // they are still running.
  const SOCKET target = sock;
  std::vector<std::thread> workers;
  for (int w = 0; w < 2; ++w)
    workers.emplace_back([&] {
      while (!stop) {
        Completion c = Dequeue(port.h, 50);
        // A null OVERLAPPED is the 50 ms time-out, which exists so that the loop looks at `stop`
        // regularly.
        if (!c.ov) continue;
        ++completed;
        if (c.error == ERROR_OPERATION_ABORTED) ++aborted;
        // Only a successful receive with data is posted again. An aborted one, or one that read
        // the end of the stream, retires its Op, so no Op has more than one receive outstanding.
        if (c.ok && c.bytes > 0) {
          // Valid because `ov` is the first member of Op, so both have the same address.
          int r = PostRecv(target, *reinterpret_cast<Op*>(c.ov));
          if (r == 0 || r == WSA_IO_PENDING)
            ++posted;
          else
            EXPECT_EQ(r, WSAENOTSOCK);
        }
      }
    });
  std::thread flood([&] {
    char data[512] = {};
    // With a blocking socket this thread could hang in send once the buffers fill up, and would
    // never see `stop`.
    u_long nb = 1;
    ioctlsocket(peer, FIONBIO, &nb);
    while (!stop) {
      if (send(peer, data, sizeof data, 0) == SOCKET_ERROR) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(closesocket(sock), 0);
  sock = INVALID_SOCKET;
  // A new socket on the same port may take the descriptor; nothing of the old one reaches it.
  SOCKET next = WSASocket(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
  ASSERT_NE(next, INVALID_SOCKET);
  // Associated with the same port under a different key, so the old socket's packets and the new
  // socket share one queue.
  ASSERT_TRUE(port.Associate(next, 7));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // A completion is counted before its Op is posted again, so the totals may meet only once the
  // socket is closed and re-posting is refused. The deadline keeps a lost completion from hanging
  // the test.
  while (completed < posted && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Leaves time for a surplus completion to arrive, which would push `completed` above `posted`.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  for (auto& t : workers) t.join();
  flood.join();
  EXPECT_EQ(completed.load(), posted.load());
  // Operations in a worker's hands at the close are re-posted and refused; the rest end aborted.
  EXPECT_LE(aborted.load(), kOps);
  ExpectNoMore();
  closesocket(next);
}

TEST_F(IocpPair, PendingReceivesFillInPostingOrder) {
  constexpr int kOps = 8;
  Op ops[kOps];
  // Eight receives of 4 bytes take exactly the 32 bytes sent below, so each one has to be filled
  // completely by its own slice.
  for (Op& op : ops) ASSERT_EQ(PostRecv(sock, op, 4), WSA_IO_PENDING);
  std::string sent;
  // The letters wrap after 'z': index 26 is 'a' again. Neighbouring slices still differ, so
  // swapped buffers would show in the comparison.
  for (int i = 0; i < kOps * 4; ++i) sent += static_cast<char>('a' + i % 26);
  ASSERT_EQ(send(peer, sent.data(), static_cast<int>(sent.size()), 0), static_cast<int>(sent.size()));
  std::string got;
  for (Op& op : ops) {
    Completion c = Dequeue(port.h);
    ASSERT_TRUE(c.ok);
    ASSERT_EQ(c.ov, &op.ov) << "receives must complete in the order they were posted";
    got.append(op.buf, c.bytes);
  }
  EXPECT_EQ(got, sent);
}

TEST_F(IocpPair, BigSendsToSlowReaderCompleteOnceWholeAndInOrder) {
  // A small send buffer keeps a 512 KiB send from fitting in at once, so sends have to be
  // continued piece by piece as the reader makes room.
  int small = 16384;
  ASSERT_EQ(setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  constexpr int kSends = 4;
  constexpr size_t kSize = 512 << 10;
  std::vector<std::string> data(kSends);
  OVERLAPPED ovs[kSends] = {};
  for (int i = 0; i < kSends; ++i) {
    // The string gets its full size before the send is posted and is not changed afterwards,
    // because the pending send reads straight from it.
    data[i].resize(kSize);
    // The pattern depends on the send as well as the offset: send 0 begins 0, 7, 14 and send 1
    // begins 31, 38, 45. Mixed-up or interleaved sends therefore do not compare equal.
    for (size_t j = 0; j < kSize; ++j) data[i][j] = static_cast<char>((i * 31 + j * 7) & 0xFF);
    int r = PostSend(sock, &ovs[i], data[i].data(), kSize);
    ASSERT_TRUE(r == 0 || r == WSA_IO_PENDING) << r;
  }
  // The reader starts late and reads in small pieces.
  std::string received;
  // Reading needs its own thread: the main thread blocks on completions that may not come until
  // the peer has drained 4 * 512 KiB = 2 MiB.
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<char> buf(1000);
    while (received.size() < kSends * kSize) {
      int n = recv(peer, buf.data(), static_cast<int>(buf.size()), 0);
      if (n <= 0) break;
      received.append(buf.data(), n);
    }
  });
  for (int i = 0; i < kSends; ++i) {
    Completion c = Dequeue(port.h, 20000);
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_EQ(c.ov, &ovs[i]);
    EXPECT_EQ(c.bytes, kSize) << "a send completes only when all its bytes are written";
  }
  // `received` is filled without a lock, so it may be looked at only after the join.
  reader.join();
  ExpectNoMore();
  ASSERT_EQ(received.size(), kSends * kSize);
  // Send i must occupy the range that starts at i * kSize, which proves the order on the wire and
  // not just the order of the completions.
  for (int i = 0; i < kSends; ++i) EXPECT_TRUE(received.compare(i * kSize, kSize, data[i]) == 0) << "send " << i;
}

TEST_F(IocpPair, ZeroByteCompletionOnlyAtOrderlyClose) {
  Op r;
  ASSERT_EQ(PostRecv(sock, r), WSA_IO_PENDING);
  ASSERT_EQ(send(peer, "x", 1, 0), 1);
  Completion c = Dequeue(port.h);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.bytes, 1u);
  // The same Op may be posted again because its completion was just taken. With no data and no
  // close, this receive must stay pending.
  ASSERT_EQ(PostRecv(sock, r), WSA_IO_PENDING);
  ExpectNoMore();
  // Closes only the sending direction of the peer. The end of the stream is a success with 0
  // bytes, not an error.
  ASSERT_EQ(shutdown(peer, SD_SEND), 0);
  c = Dequeue(port.h);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.ov, &r.ov);
  EXPECT_EQ(c.bytes, 0u);
}

TEST_F(IocpPair, EndOfStreamThatCameWithTheDataStillCompletesTheNextReceive) {
  // Data and the peer's FIN arrive together, the edge is consumed by a waiting worker while no
  // receive is pending, and the first receive then reads less than its buffer: the next receive
  // must still complete, with 0 bytes, though no further edge will come.
  ASSERT_EQ(send(peer, "abc", 3, 0), 3);
  ASSERT_EQ(shutdown(peer, SD_SEND), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ExpectNoMore();  // the worker takes the readiness edge; nothing is pending yet
  Op r;
  int rc = PostRecv(sock, r);
  // Whether the receive finishes inside the call or later is left open; both ways must lead to one
  // packet.
  ASSERT_TRUE(rc == 0 || rc == WSA_IO_PENDING) << rc;
  Completion c = Dequeue(port.h);
  ASSERT_TRUE(c.ok);
  // 3 bytes into a 256-byte buffer is a short read, which on its own would suggest that the socket
  // has nothing more to give.
  EXPECT_EQ(c.bytes, 3u);
  rc = PostRecv(sock, r);
  ASSERT_TRUE(rc == 0 || rc == WSA_IO_PENDING) << rc;
  // The end of the stream arrived before this receive was posted, so it has to be found by reading
  // again and not by waiting for new readiness.
  c = Dequeue(port.h, 2000);
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_EQ(c.ov, &r.ov);
  EXPECT_EQ(c.bytes, 0u);
}

// The immediate receive that follows a completed one: after a short read it answers would-block
// without losing what arrives next, and still reads the end of the stream once the peer hung up.
TEST_F(IocpPair, ImmediateReceiveAfterShortReadLosesNothingAndSeesEndOfStream) {
  Op r;
  ASSERT_EQ(PostRecv(sock, r), WSA_IO_PENDING);
  ASSERT_EQ(send(peer, "abc", 3, 0), 3);
  Completion c = Dequeue(port.h);
  ASSERT_TRUE(c.ok);
  ASSERT_EQ(c.bytes, 3u);

  char buf[64];
  WSABUF b{sizeof(buf), buf};
  // A value that no result here can have, so the 0 checked below must have been written by the
  // call.
  DWORD got = 99;
  // The code comes back as the return value, not through WSAGetLastError.
  EXPECT_EQ(tw::platform::ReceiveIfReadable(sock, &b, &got), WSAEWOULDBLOCK);
  EXPECT_EQ(got, 0u);

  // What comes next reaches either the immediate receive or the overlapped one posted after it.
  ASSERT_EQ(send(peer, "defg", 4, 0), 4);
  std::string seen;
  // Either answer is allowed, since the arrival may not have been noticed yet. What counts is that
  // the same four bytes come out whichever way they are read.
  int rc = tw::platform::ReceiveIfReadable(sock, &b, &got);
  if (rc == 0) {
    seen.assign(buf, got);
  } else {
    ASSERT_EQ(rc, WSAEWOULDBLOCK);
    // After would-block, an overlapped receive takes over the wait. It must find the bytes even if
    // they came in between the two calls.
    rc = PostRecv(sock, r);
    ASSERT_TRUE(rc == 0 || rc == WSA_IO_PENDING) << rc;
    c = Dequeue(port.h, 2000);
    ASSERT_TRUE(c.ok) << c.error;
    seen.assign(r.buf, c.bytes);
  }
  EXPECT_EQ(seen, "defg");

  // Data with the peer's FIN: the short read leaves the end of the stream for the immediate receive.
  ASSERT_EQ(send(peer, "hi", 2, 0), 2);
  ASSERT_EQ(shutdown(peer, SD_SEND), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  rc = PostRecv(sock, r);
  ASSERT_TRUE(rc == 0 || rc == WSA_IO_PENDING) << rc;
  c = Dequeue(port.h, 2000);
  ASSERT_TRUE(c.ok) << c.error;
  ASSERT_EQ(std::string(r.buf, c.bytes), "hi");
  got = 99;
  // Success with 0 bytes means the end of the stream, as distinct from WSAEWOULDBLOCK, which means
  // nothing to read yet.
  EXPECT_EQ(tw::platform::ReceiveIfReadable(sock, &b, &got), 0);
  EXPECT_EQ(got, 0u);
}

TEST(ReceiveIfReadable, SocketWithoutPortReadsTheSocket) {
  SOCKET a = INVALID_SOCKET, s = INVALID_SOCKET;
  ConnectedPair(&a, &s);
  u_long on = 1;
  // In non-blocking mode a read of the empty socket answers at once instead of waiting.
  ASSERT_EQ(ioctlsocket(s, FIONBIO, &on), 0);
  char buf[16];
  WSABUF b{sizeof(buf), buf};
  DWORD got = 0;
  EXPECT_EQ(tw::platform::ReceiveIfReadable(s, &b, &got), WSAEWOULDBLOCK);
  ASSERT_EQ(send(a, "xy", 2, 0), 2);
  int rc = WSAEWOULDBLOCK;
  // Retries for up to 200 * 10 ms = 2 s, because loopback data need not be readable the moment
  // send returns.
  for (int i = 0; i < 200 && rc == WSAEWOULDBLOCK; ++i) {
    rc = tw::platform::ReceiveIfReadable(s, &b, &got);
    if (rc == WSAEWOULDBLOCK) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(std::string(buf, got), "xy");
  EXPECT_EQ(tw::platform::ReceiveIfReadable(INVALID_SOCKET, &b, &got), WSAENOTSOCK);
  closesocket(a);
  closesocket(s);
}

TEST_F(IocpPair, ResetByPeerCompletesWithConnReset) {
  Op r;
  ASSERT_EQ(PostRecv(sock, r), WSA_IO_PENDING);
  // Linger switched on with a time of 0 makes closesocket reset the connection instead of ending
  // it in order.
  linger l{1, 0};
  ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
  closesocket(peer);
  // A new, unconnected socket takes the place of the closed one so that TearDown has something
  // valid to close.
  peer = WSASocket(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
  Completion c = Dequeue(port.h);
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.ov, &r.ov);
  // One failure has two codes: the port reports the Win32 code, and WSAGetOverlappedResult below
  // gives the Winsock code for the same operation.
  EXPECT_EQ(c.error, static_cast<DWORD>(ERROR_NETNAME_DELETED));
  DWORD bytes, flags;
  EXPECT_FALSE(WSAGetOverlappedResult(sock, c.ov, &bytes, FALSE, &flags));
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

// A worker keeps the completions of its own calls for its next wait; when it ends, or waits on
// another port instead, they must reach the port's other waiters.
TEST_F(IocpPair, CompletionsAWorkerHeldReachOthersWhenItLeaves) {
  for (bool switchPort : {false, true}) {
    SCOPED_TRACE(switchPort ? "worker turns to another port" : "worker ends");
    OVERLAPPED sov{};
    std::thread worker([&] {
      // The worker has to take one packet from the port first; that wait is what makes it a worker
      // of this port, so that the send below can leave a completion with it.
      ASSERT_TRUE(PostQueuedCompletionStatus(port.h, 1, 1, nullptr));
      Completion first = Dequeue(port.h);
      ASSERT_TRUE(first.ok);
      ASSERT_EQ(PostSend(sock, &sov, "held", 4), 0);  // finishes inside the call
      if (switchPort) {
        Port other;
        // A wait on the second port, even one of 0 ms, is what counts as turning away from the
        // first.
        Dequeue(other.h, 0);
      }
    });
    // Joined before the dequeue, so the completion can no longer be delivered by the worker
    // itself.
    worker.join();
    Completion c = Dequeue(port.h, 2000);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.ov, &sov);
    EXPECT_EQ(c.bytes, 4u);
    char buf[4];
    // Takes the bytes off the connection so that the next round starts with an empty one.
    ASSERT_TRUE(RecvAll(peer, buf, 4));
  }
}

// Completions a thread holds must not wait on it while it is busy elsewhere (a long listener
// callback, an application thread that dequeued once and never again) and another worker is
// idle: whether that worker was already waiting when the call finished or starts waiting later.
TEST_F(IocpPair, HeldCompletionsReachAnIdleWorkerWhileTheHolderIsBusy) {
  for (bool otherWaitsFirst : {true, false}) {
    SCOPED_TRACE(otherWaitsFirst ? "other worker already waiting" : "other worker starts later");
    OVERLAPPED sov{};
    std::atomic<bool> sent{false}, release{false};
    Completion got;
    std::thread other;
    // Started from the holder's thread in the first round and from the main thread in the second.
    // `sent` is set after the first kind of start, so the main thread never joins `other` before
    // it has been assigned.
    auto startOther = [&] { other = std::thread([&] { got = Dequeue(port.h, 3000); }); };
    std::thread holder([&] {
      ASSERT_TRUE(PostQueuedCompletionStatus(port.h, 1, 1, nullptr));
      ASSERT_TRUE(Dequeue(port.h).ok);
      if (otherWaitsFirst) {
        startOther();
        // Gives the other worker time to block in its wait before the send finishes.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      EXPECT_EQ(PostSend(sock, &sov, "held", 4), 0);  // finishes inside the call
      sent = true;
      // Busy in a callback until the other worker has had the completion (or gave up).
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    while (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!otherWaitsFirst) startOther();
    // `release` is set only after this join. The holder is therefore still busy when the
    // completion is taken, and cannot have passed it on by ending or waiting again.
    other.join();
    release = true;
    holder.join();
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.ov, &sov);
    EXPECT_EQ(got.bytes, 4u);
    char buf[4];
    ASSERT_TRUE(RecvAll(peer, buf, 4));
    ExpectNoMore();
  }
}

TEST(IocpPort, PostedPacketsCarryAnyByteCountAndKey) {
  Port port;
  // The byte count of a posted packet is plain data. Huge values, or one equal to a Winsock code
  // such as 10054 (WSAECONNRESET), must not be read as a failure.
  const DWORD counts[] = {0, 0xFFFFFFF1u, 0xFFFFFFF3u, 10054u};
  // The sum is computed in 32 bits and may wrap: 7000 + 0xFFFFFFF1 gives 6985. The check below
  // uses the same expression, so both sides agree.
  for (DWORD n : counts) ASSERT_TRUE(PostQueuedCompletionStatus(port.h, n, 7000 + n, nullptr));
  OVERLAPPED ov{};
  // A posted OVERLAPPED has no operation behind it, yet the packet must still come out as a
  // success.
  ASSERT_TRUE(PostQueuedCompletionStatus(port.h, 0xFFFFFFF3u, 1, &ov));
  for (DWORD n : counts) {
    Completion c = Dequeue(port.h);
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.bytes, n);
    EXPECT_EQ(c.key, 7000 + n);
    EXPECT_EQ(c.ov, nullptr);
  }
  Completion c = Dequeue(port.h);
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.ov, &ov);
  c = Dequeue(port.h, 20);
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.ov, nullptr);
  EXPECT_EQ(c.error, static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST_F(IocpPair, ZeroByteReceiveWaitsForData) {
  char none;
  // The buffer has length 0, so `none` is only there to supply an address and is not written.
  WSABUF b{0, &none};
  OVERLAPPED ov{};
  DWORD bytes = 0, flags = 0;
  ASSERT_EQ(WSARecv(sock, &b, 1, &bytes, &flags, &ov, nullptr), SOCKET_ERROR);
  ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
  // An empty receive does not complete at once; it stays pending until the socket becomes
  // readable.
  ExpectNoMore();
  ASSERT_EQ(send(peer, "d", 1, 0), 1);
  Completion c = Dequeue(port.h);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.ov, &ov);
  // The completion only signals readiness. It takes nothing from the stream, so the plain recv
  // below still finds the byte.
  EXPECT_EQ(c.bytes, 0u);
  char buf[4];
  EXPECT_EQ(recv(sock, buf, sizeof buf, 0), 1) << "the data is still there";
}

TEST(IocpPort, ClosingThePortReleasesItsWaiters) {
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  ASSERT_NE(port, nullptr);
  std::vector<std::thread> waiters;
  std::atomic<int> abandoned{0};
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      // The 20 s limit is far beyond the 100 ms before the close, so a waiter that returns in time
      // was released by the close. The error check excludes a time-out.
      Completion c = Dequeue(port, 20000);
      if (!c.ok && c.ov == nullptr && c.error == ERROR_ABANDONED_WAIT_0) abandoned.fetch_add(1);
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(CloseHandle(port));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(abandoned.load(), 3);
  // A wait begun after the close gets ERROR_INVALID_HANDLE, unlike the waits it interrupted, which
  // got ERROR_ABANDONED_WAIT_0.
  Completion c = Dequeue(port, 0);
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.error, static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(PostQueuedCompletionStatus(port, 1, 1, nullptr));
  SOCKET s = WSASocket(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
  // A closed port takes no new sockets either. The socket itself stays usable and is closed
  // separately.
  EXPECT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), port, 1, 0), nullptr);
  closesocket(s);
}

TEST(IocpPort, PostWakesAWaitingWorker) {
  Port port;
  std::atomic<int> got{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i)
    workers.emplace_back([&] {
      for (;;) {
        Completion c = Dequeue(port.h, 10000);
        // A byte count of 0 is this test's exit command; the packets that count carry 1.
        if (!c.ok || c.bytes == 0) return;
        got.fetch_add(1);
      }
    });
  for (int i = 0; i < 1000; ++i) PostQueuedCompletionStatus(port.h, 1, 0, nullptr);
  // One exit packet for each worker, since a worker leaves after taking one. They are posted last,
  // so they come out behind the 1000 counted packets.
  for (int i = 0; i < 3; ++i) PostQueuedCompletionStatus(port.h, 0, 0, nullptr);
  for (auto& t : workers) t.join();
  EXPECT_EQ(got.load(), 1000);
}

TEST(IocpDatagram, TruncatedDatagramCompletesWithMsgSize) {
  for (bool pendingFirst : {true, false}) {
    SCOPED_TRACE(pendingFirst ? "posted before the datagram" : "datagram already there");
    Port port;
    SOCKET rx = BoundUdp();
    SOCKET tx = BoundUdp();
    ASSERT_TRUE(port.Associate(rx, 5));
    int len = 0;
    sockaddr_storage to = Loopback(AF_INET, PortOf(rx), &len);
    std::string big(100, 'z');
    Op r;
    sockaddr_storage from{};
    int fromLen = sizeof from;
    // Only 10 bytes of room for a datagram of 100, so 90 bytes are cut off.
    r.wsa = {10, r.buf};
    DWORD bytes = 0, flags = 0;
    if (!pendingFirst) {
      ASSERT_EQ(sendto(tx, big.data(), 100, 0, reinterpret_cast<sockaddr*>(&to), len), 100);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    int rc = WSARecvFrom(rx, &r.wsa, 1, &bytes, &flags, reinterpret_cast<sockaddr*>(&from), &fromLen, &r.ov, nullptr);
    ASSERT_EQ(rc, SOCKET_ERROR);
    // The call reports pending even when the datagram is already there; the truncation is told
    // only by the completion.
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    if (pendingFirst) {
      ASSERT_EQ(sendto(tx, big.data(), 100, 0, reinterpret_cast<sockaddr*>(&to), len), 100);
    }
    Completion c = Dequeue(port.h);
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.ov, &r.ov);
    // Truncation counts as a failure, although the 10 bytes that fit are delivered. The port says
    // ERROR_MORE_DATA where WSAGetOverlappedResult says WSAEMSGSIZE.
    EXPECT_EQ(c.error, static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(c.bytes, 10u);
    EXPECT_FALSE(WSAGetOverlappedResult(rx, c.ov, &bytes, FALSE, &flags));
    EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
    // The sender's address is filled in despite the truncation. `from` and `fromLen` have to stay
    // alive until the completion for this.
    EXPECT_EQ(PortOf(tx), ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port));
    closesocket(rx);
    closesocket(tx);
  }
}

TEST(IocpDatagram, ManyPendingReceivesTakeDatagramsInOrder) {
  Port port;
  SOCKET rx = BoundUdp();
  SOCKET tx = BoundUdp();
  ASSERT_TRUE(port.Associate(rx, 5));
  constexpr int kOps = 300;
  // Sized once and never resized, because the pending receives hold pointers into the elements.
  std::vector<Op> ops(kOps);
  for (Op& op : ops) ASSERT_EQ(PostRecv(rx, op), WSA_IO_PENDING);
  // A worker waits on the port while the datagrams arrive, as in a server.
  std::vector<Completion> done;
  std::thread worker([&] {
    while (done.size() < kOps) {
      Completion c = Dequeue(port.h);
      // Any failure, including a time-out after a lost datagram, ends the loop, and the size check
      // after the join then reports it.
      if (!c.ok) break;
      done.push_back(c);
    }
  });
  int len = 0;
  sockaddr_storage to = Loopback(AF_INET, PortOf(rx), &len);
  for (int i = 0; i < kOps; ++i) {
    std::string d = std::to_string(i);
    ASSERT_EQ(sendto(tx, d.data(), static_cast<int>(d.size()), 0, reinterpret_cast<sockaddr*>(&to), len),
              static_cast<int>(d.size()));
    // A short pause after every 50 datagrams lets the worker catch up; UDP drops what does not fit
    // in the receive buffer.
    if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  worker.join();
  ASSERT_EQ(done.size(), static_cast<size_t>(kOps));
  for (int i = 0; i < kOps; ++i) {
    // The i-th completion must belong to the i-th receive and hold the i-th number, so both the
    // operations and the datagrams kept their order.
    ASSERT_EQ(done[i].ov, &ops[i].ov);
    EXPECT_EQ(std::string(ops[i].buf, done[i].bytes), std::to_string(i));
  }
  closesocket(rx);
  closesocket(tx);
}

namespace {

// AcceptEx wants room for the local and the remote address, each with 16 spare bytes. The IPv6
// size is used so that the buffer serves both families.
struct AcceptOp {
  OVERLAPPED ov{};
  char addrs[2 * (sizeof(sockaddr_in6) + 16)];
};

// Asks the socket's provider for an extension function by its GUID. Without an OVERLAPPED the call
// finishes before it returns. `fn` begins as null, so callers can check for a function that was
// not found.
template <typename Fn>
Fn Extension(SOCKET s, GUID id) {
  Fn fn = nullptr;
  DWORD n = 0;
  WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn, sizeof fn, &n, nullptr, nullptr);
  return fn;
}
LPFN_ACCEPTEX GetAcceptEx(SOCKET s) { return Extension<LPFN_ACCEPTEX>(s, WSAID_ACCEPTEX); }
LPFN_CONNECTEX GetConnectEx(SOCKET s) { return Extension<LPFN_CONNECTEX>(s, WSAID_CONNECTEX); }

// Binds to port 0 so that the system picks a free port. ConnectEx accepts only a socket that is
// already bound.
SOCKET BoundTcp(int family = AF_INET) {
  SOCKET s = WSASocket(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  int len = 0;
  sockaddr_storage a = Loopback(family, 0, &len);
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), len), 0);
  return s;
}

}  // namespace

TEST(IocpAcceptConnect, AcceptExAndConnectExMeetWithAddressesAndListenerSettings) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    Port port;
    SOCKET l = Listen(family);
    int one = 1;
    // Set on the listener alone, before the accept, so that finding it on the accepted socket
    // later proves it was taken over.
    ASSERT_EQ(setsockopt(l, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one), 0);
    ASSERT_TRUE(port.Associate(l, 1));
    SOCKET accepted = WSASocket(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    AcceptOp a;
    // For IPv4 this is 16 + 16 = 32 bytes and for IPv6 28 + 16 = 44. GetAcceptExSockaddrs must be
    // given the same lengths, since they determine where the two addresses lie.
    DWORD addrLen = family == AF_INET ? sizeof(sockaddr_in) + 16 : sizeof(sockaddr_in6) + 16;
    LPFN_ACCEPTEX acceptEx = GetAcceptEx(l);
    ASSERT_NE(acceptEx, nullptr);
    // A receive length of 0 makes the accept complete on the connection itself, without waiting
    // for the client's first data.
    ASSERT_FALSE(acceptEx(l, accepted, a.addrs, 0, addrLen, addrLen, nullptr, &a.ov));
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);

    SOCKET c = BoundTcp(family);
    ASSERT_TRUE(port.Associate(c, 2));
    OVERLAPPED cov{};
    int len = 0;
    sockaddr_storage to = Loopback(family, PortOf(l), &len);
    LPFN_CONNECTEX connectEx = GetConnectEx(c);
    ASSERT_NE(connectEx, nullptr);
    BOOL ok = connectEx(c, reinterpret_cast<sockaddr*>(&to), len, nullptr, 0, nullptr, &cov);
    ASSERT_TRUE(ok || WSAGetLastError() == WSA_IO_PENDING) << WSAGetLastError();

    // The two ends may complete in either order, so each packet is recognised by its OVERLAPPED
    // and then checked against the key of its own socket.
    bool sawAccept = false, sawConnect = false;
    for (int i = 0; i < 2; ++i) {
      Completion done = Dequeue(port.h);
      ASSERT_TRUE(done.ok) << done.error;
      if (done.ov == &a.ov) {
        sawAccept = true;
        EXPECT_EQ(done.key, 1u);
      } else {
        EXPECT_EQ(done.ov, &cov);
        EXPECT_EQ(done.key, 2u);
        sawConnect = true;
      }
    }
    ASSERT_TRUE(sawAccept && sawConnect);
    EXPECT_EQ(setsockopt(accepted, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, &l, sizeof l), 0);
    EXPECT_EQ(setsockopt(c, SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0), 0);

    sockaddr *local = nullptr, *remote = nullptr;
    int localLen = 0, remoteLen = 0;
    GetAcceptExSockaddrs(a.addrs, 0, addrLen, addrLen, &local, &localLen, &remote, &remoteLen);
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(remote->sa_family, family);
    USHORT remotePort = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(remote)->sin_port
                                                : reinterpret_cast<sockaddr_in6*>(remote)->sin6_port);
    // Seen from the accepting side, the remote address is the client's and the local one is the
    // listener's.
    EXPECT_EQ(remotePort, PortOf(c));
    USHORT localPort = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(local)->sin_port
                                               : reinterpret_cast<sockaddr_in6*>(local)->sin6_port);
    EXPECT_EQ(localPort, PortOf(l));

    // The pre-created socket is now the connection: non-blocking, with the listener's no-delay.
    int nodelay = 0, optLen = sizeof nodelay;
    ASSERT_EQ(getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &nodelay, &optLen), 0);
    EXPECT_NE(nodelay, 0);
    char buf[8];
    // Nothing has been sent yet, so a blocking socket would hang here.
    EXPECT_EQ(recv(accepted, buf, sizeof buf, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    ASSERT_EQ(send(c, "ping", 4, 0), 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(recv(accepted, buf, sizeof buf, 0), 4);
    closesocket(c);
    closesocket(accepted);
    closesocket(l);
  }
}

TEST(IocpAcceptConnect, ClosingListenerAbortsPendingAccepts) {
  Port port;
  SOCKET l = Listen();
  ASSERT_TRUE(port.Associate(l, 1));
  LPFN_ACCEPTEX acceptEx = GetAcceptEx(l);
  AcceptOp ops[3];
  SOCKET socks[3];
  DWORD addrLen = sizeof(sockaddr_in) + 16;
  for (int i = 0; i < 3; ++i) {
    socks[i] = WSASocket(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    ASSERT_FALSE(acceptEx(l, socks[i], ops[i].addrs, 0, addrLen, addrLen, nullptr, &ops[i].ov));
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
  }
  // The accept sockets are still open here, so it is the listener's close alone that ends the
  // operations, in the order they were posted.
  closesocket(l);
  for (int i = 0; i < 3; ++i) {
    Completion c = Dequeue(port.h);
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.ov, &ops[i].ov);
    EXPECT_EQ(c.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    closesocket(socks[i]);
  }
}

TEST(IocpAcceptConnect, ConnectExNeedsABoundSocket) {
  Port port;
  SOCKET c = WSASocket(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
  ASSERT_TRUE(port.Associate(c, 1));
  OVERLAPPED ov{};
  int len = 0;
  // The destination port is irrelevant, as the call is refused before any connection is tried.
  sockaddr_storage to = Loopback(AF_INET, 9, &len);
  EXPECT_FALSE(GetConnectEx(c)(c, reinterpret_cast<sockaddr*>(&to), len, nullptr, 0, nullptr, &ov));
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  closesocket(c);
}

// Refused: nobody listens on the port. Timed out: the listener's queue is full, so its SYNs are
// dropped, and TCP_SYNCNT keeps the retries short.
TEST(IocpAcceptConnect, FailedConnectsCompleteWithTheirCodes) {
  // A backlog of 0 leaves hardly any room, and nothing is ever accepted from this listener, so the
  // three connects below are enough to fill its queue.
  SOCKET full = Listen(AF_INET, 0);
  std::vector<SOCKET> fillers;
  for (int i = 0; i < 3; ++i) {
    SOCKET f = WSASocket(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    u_long nb = 1;
    // Non-blocking, because a connect that no longer fits in the queue would otherwise hold up the
    // test.
    ioctlsocket(f, FIONBIO, &nb);
    int len = 0;
    sockaddr_storage to = Loopback(AF_INET, PortOf(full), &len);
    connect(f, reinterpret_cast<sockaddr*>(&to), len);
    fillers.push_back(f);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Opened only to learn a port number that was free a moment ago; once it is closed, a connect to
  // it is refused.
  SOCKET gone = Listen();
  USHORT refusedPort = PortOf(gone);
  closesocket(gone);

  // Each failure is listed with both of its codes: `win32` is what the port reports, `wsa` what
  // the Winsock calls report.
  struct Case {
    const char* name;
    USHORT port;
    int wsa;
    DWORD win32;
  } cases[] = {
      {"refused", refusedPort, WSAECONNREFUSED, ERROR_CONNECTION_REFUSED},
      {"timed out", PortOf(full), WSAETIMEDOUT, ERROR_SEM_TIMEOUT},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Port port;
    SOCKET c = BoundTcp();
    int syn = 1;
    // Limits the connect to one repeated SYN, so the time-out comes within seconds and well inside
    // the 30 s wait below.
    ASSERT_EQ(setsockopt(c, IPPROTO_TCP, TCP_SYNCNT, &syn, sizeof syn), 0);
    ASSERT_TRUE(port.Associate(c, 3));
    OVERLAPPED ov{};
    int len = 0;
    sockaddr_storage to = Loopback(AF_INET, tc.port, &len);
    BOOL ok = GetConnectEx(c)(c, reinterpret_cast<sockaddr*>(&to), len, nullptr, 0, nullptr, &ov);
    ASSERT_FALSE(ok);
    // Even a refusal on loopback has to arrive through the port and not as an error of the call.
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    Completion done = Dequeue(port.h, 30000);
    EXPECT_FALSE(done.ok);
    EXPECT_EQ(done.ov, &ov);
    EXPECT_EQ(done.error, tc.win32);
    DWORD bytes, flags;
    EXPECT_FALSE(WSAGetOverlappedResult(c, &ov, &bytes, FALSE, &flags));
    EXPECT_EQ(WSAGetLastError(), tc.wsa);
    closesocket(c);

    // The blocking connect reports the same code.
    SOCKET b = WSASocket(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    setsockopt(b, IPPROTO_TCP, TCP_SYNCNT, &syn, sizeof syn);
    EXPECT_EQ(connect(b, reinterpret_cast<sockaddr*>(&to), len), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), tc.wsa);
    closesocket(b);
  }
  // The fillers stay open up to here, since they are what keeps the listener's queue full.
  for (SOCKET f : fillers) closesocket(f);
  closesocket(full);
}

// Several workers share one port, as the servers run it: an echo over many connections.
TEST(IocpWorkers, SeveralWorkersEchoOverManyConnections) {
  Port port;
  constexpr int kConns = 20;
  constexpr int kRounds = 50;
  // Each connection has one receive and one send operation that take turns. Only one is
  // outstanding at a time, so workers on different threads can use the same Conn without a lock.
  struct Conn {
    SOCKET s = INVALID_SOCKET, peer = INVALID_SOCKET;
    Op rx;
    OVERLAPPED tx{};
  };
  // Created at full size, since posted operations point into the elements and must not see them
  // move.
  std::vector<Conn> conns(kConns);
  for (int i = 0; i < kConns; ++i) {
    ConnectedPair(&conns[i].peer, &conns[i].s);
    // Keys are the index plus 1, so they run from 1 to 20 and the worker subtracts 1 to find the
    // connection.
    ASSERT_TRUE(port.Associate(conns[i].s, static_cast<ULONG_PTR>(i + 1)));
  }
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&] {
      for (;;) {
        Completion c = Dequeue(port.h, 20000);
        // Has to come before the key is used: an exit packet has key 0, which would index one
        // element before the start.
        if (c.ov == nullptr) return;  // exit command or time-out
        Conn& conn = conns[c.key - 1];
        if (!c.ok || c.bytes == 0) continue;
        if (c.ov == &conn.rx.ov) {
          // The receive buffer is sent back directly. The next receive is posted only once this
          // send has completed, so the buffer is not overwritten while it is being sent.
          int r = PostSend(conn.s, &conn.tx, conn.rx.buf, c.bytes);
          if (r != 0 && r != WSA_IO_PENDING) continue;
        } else {
          int r = PostRecv(conn.s, conn.rx);
          if (r != 0 && r != WSA_IO_PENDING) continue;
        }
      }
    });
  // Posted before any client starts, so there is nothing to read yet and each receive must be
  // pending.
  for (Conn& conn : conns) ASSERT_TRUE(PostRecv(conn.s, conn.rx) == WSA_IO_PENDING);
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (Conn& conn : conns)
    clients.emplace_back([&conn, &good] {
      for (int r = 0; r < kRounds; ++r) {
        std::string msg = "message " + std::to_string(r);
        if (send(conn.peer, msg.data(), static_cast<int>(msg.size()), 0) != static_cast<int>(msg.size())) return;
        std::string back(msg.size(), '\0');
        // The client waits for the whole echo before it sends the next message, so a mismatch
        // always belongs to the current round.
        if (!RecvAll(conn.peer, back.data(), back.size()) || back != msg) return;
      }
      good.fetch_add(1);
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), kConns);
  // Sent after all clients are done, one for each worker. The sockets are closed only after the
  // workers are joined, so no worker touches a closed connection.
  for (size_t i = 0; i < workers.size(); ++i) PostQueuedCompletionStatus(port.h, 0, 0, nullptr);
  for (auto& t : workers) t.join();
  for (Conn& conn : conns) {
    closesocket(conn.s);
    closesocket(conn.peer);
  }
}

TEST(IocpPort, PostedPacketReachesAnIdleWorkerWhoseWakeUpWasLost) {
  // The worker is asleep in the port when the packet comes, and the wake-up meant for it is lost:
  // it still takes the packet, a short while later, instead of sleeping until some other wake-up.
  Port port;
  std::atomic<bool> got{false};
  std::thread worker([&] {
    // With no time limit, the worker can return only if it finds the packet or is woken, never
    // through a time-out of the wait.
    Completion c = Dequeue(port.h, INFINITE);
    got = c.ok && c.bytes == 7;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the worker waits by now
  // Arms the loss of one wake-up, which the post on the next line then uses up.
  tw::platform::DropPortWakesForTest(1);
  ASSERT_TRUE(PostQueuedCompletionStatus(port.h, 7, 0, nullptr));
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!got && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Switched off before any second packet, so that the wake-up for that one is not lost as well.
  tw::platform::DropPortWakesForTest(0);
  // Recorded before the second packet, which would set `got` too and hide that the first one was
  // missed.
  const bool bTaken = got.load();
  // A worker that sleeps on is let go by a second packet.
  if (!bTaken) PostQueuedCompletionStatus(port.h, 7, 0, nullptr);
  worker.join();
  EXPECT_TRUE(bTaken);
}
