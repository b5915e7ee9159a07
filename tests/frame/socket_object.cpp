// Socket objects and buffer objects: exactly-once invalidation, the send-idle token, the send
// release count, reset and release, and the per-connection helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "frame/SocketObject.h"

using namespace tw;

namespace {

// Owns what the tests share. NewObj records each object it hands out, and the destructor body
// destroys them; members go only after that body has run, so the heap and the pool are still alive
// while Destroy works.
class SocketObjectTest : public ::testing::Test {
 protected:
  // Setup runs before a test can take an item. The last argument shows up as the capacity of one
  // buffer object, 64 bytes, which the append tests below count on.
  SocketObjectTest() : m_pool(16, 16, 64) { m_pool.Setup(); }
  ~SocketObjectTest() override {
    for (TSocketObj* p : m_objects) TSocketObj::Destroy(p);
  }

  // Reset runs straight after Create, so a test gets an object that already carries its id and
  // socket. The fixture destroys it later, so a test must not do so itself.
  TSocketObj* NewObj(CONNID id = 1, SOCKET sock = INVALID_SOCKET) {
    TSocketObj* p = TSocketObj::Create(m_heap, m_pool);
    p->Reset(id, sock);
    m_objects.push_back(p);
    return p;
  }

  CDedicatedHeap m_heap;
  CBufferObjPool m_pool;
  std::vector<TSocketObj*> m_objects;
};

TEST_F(SocketObjectTest, ResetClearsConnectionStateAndKeepsAddressAndTimes) {
  TSocketObj* p = NewObj(7);
  p->m_pExtra = p;
  p->m_pReserved = p;
  p->m_pReserved2 = p;
  p->m_iPending = 5;
  p->m_iInFlight = 6;
  p->m_bPaused = TRUE;
  p->m_bReceiving = TRUE;
  p->SetConnected(TRUE);
  p->m_strHost = "host";
  p->m_dwActiveTime = 1234;
  p->m_remoteAddr.family = AF_INET;
  p->m_remoteAddr.SetPort(80);
  p->Increment();
  p->SetSendIdle(FALSE);
  // The object has to be invalid at this point, or the IsValid check after Reset would prove
  // nothing.
  ASSERT_TRUE(p->Invalidate());

  // Every field checked below was first moved away from its cleared value, so a field that Reset
  // skipped would show. The active time and the remote address are the two that must keep their
  // old values.
  p->Reset(9, 42);
  EXPECT_EQ(p->m_connID, 9u);
  EXPECT_EQ(p->GetSocket(), 42u);
  EXPECT_TRUE(TSocketObj::IsValid(p));
  EXPECT_TRUE(p->IsSendIdle());
  EXPECT_FALSE(p->HasConnected());
  EXPECT_FALSE(p->IsPaused());
  EXPECT_FALSE(p->m_bReceiving);
  EXPECT_EQ(p->GetPendingLength(), 0);
  EXPECT_EQ(p->GetInFlight(), 0);
  EXPECT_EQ(p->Get(), 0);
  EXPECT_EQ(p->m_pExtra, nullptr);
  EXPECT_EQ(p->m_pReserved, nullptr);
  EXPECT_EQ(p->m_pReserved2, nullptr);
  EXPECT_TRUE(p->m_strHost.IsEmpty());
  EXPECT_EQ(p->m_dwActiveTime, 1234u);
  EXPECT_EQ(p->m_remoteAddr.GetPort(), 80);
  // 42 is only a number, not a socket this test opened, so it is taken out of the object before
  // the fixture destroys it.
  p->TakeSocket();
}

// Eight threads spin on one flag so that their calls to Invalidate fall close together, and fifty
// rounds with a new object each give a race many chances to show. Exactly one call per object may
// return true.
TEST_F(SocketObjectTest, InvalidateSucceedsForExactlyOneOfManyCallers) {
  for (int round = 0; round < 50; ++round) {
    TSocketObj* p = NewObj(round + 1);
    p->SetConnected(TRUE);
    std::atomic<int> winners{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        if (p->Invalidate()) winners.fetch_add(1);
      });
    go.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    // Invalidate also drops the connected state set at the start of the round, and a later call
    // without any rivals still returns false.
    EXPECT_FALSE(p->HasConnected());
    EXPECT_FALSE(TSocketObj::IsValid(p));
    EXPECT_FALSE(p->Invalidate());
  }
  EXPECT_FALSE(TSocketObj::IsValid(nullptr));
  EXPECT_FALSE(TSocketObj::IsExist(nullptr));
}

// The main thread holds one of the two locks while another thread tries to invalidate. The first
// round takes the receive lock and the second the send lock, so an Invalidate that took just one
// of them would fail a round.
TEST_F(SocketObjectTest, InvalidateWaitsForAHolderOfEitherLock) {
  for (int lockNo = 0; lockNo < 2; ++lockNo) {
    TSocketObj* p = NewObj(lockNo + 1);
    CCriticalSectionObj& cs = lockNo == 0 ? p->m_csRecv : p->m_csSend;
    std::atomic<bool> done{false};
    cs.Lock();
    std::thread closer([&] {
      p->Invalidate();
      done.store(true);
    });
    // Gives the closer time to reach the lock. A closer that starts late also leaves done false,
    // so a slow machine cannot make this test fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A handler holding the lock still sees the object valid.
    EXPECT_TRUE(TSocketObj::IsValid(p));
    EXPECT_FALSE(done.load());
    cs.Unlock();
    closer.join();
    EXPECT_FALSE(TSocketObj::IsValid(p));
  }
}

TEST_F(SocketObjectTest, SendIdleTokenIsHeldByOneDrainerAtATime) {
  TSocketObj* p = NewObj();
  EXPECT_TRUE(p->TryBeginSend());
  EXPECT_FALSE(p->TryBeginSend());
  p->EndSend();
  EXPECT_TRUE(p->TryBeginSend());
  p->EndSend();

  // Each holder counts itself in after taking the token. If two threads ever held it together, one
  // would see 2 and leave that in maxInside.
  std::atomic<int> inside{0}, maxInside{0}, drains{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int n = 0; n < 20000; ++n) {
        // A failed attempt is dropped, not repeated, so the number of drains depends on timing and
        // the test can only ask for more than zero.
        if (!p->TryBeginSend()) continue;
        int now = inside.fetch_add(1) + 1;
        int seen = maxInside.load();
        // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once
        // the stored value is at least now.
        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
        }
        drains.fetch_add(1);
        // Must come before EndSend: once the token is free another thread may enter, and it would
        // count 2 although only one holder is left.
        inside.fetch_sub(1);
        p->EndSend();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(maxInside.load(), 1);
  EXPECT_GT(drains.load(), 0);
  EXPECT_TRUE(p->IsSendIdle());
}

// After PrepareSend the count takes two releases to reach zero, here one from each thread in
// either order. Just one of them may see 0, since that is the caller entitled to free the buffer.
TEST_F(SocketObjectTest, SendReleaseCountFreesTheBufferOnTheSecondRelease) {
  for (int round = 0; round < 200; ++round) {
    TBufferObj* b = m_pool.TakeItem();
    b->PrepareSend();
    std::atomic<int> zeros{0};
    std::thread completion([&] {
      if (b->ReleaseSendRef() == 0) zeros.fetch_add(1);
    });
    if (b->ReleaseSendRef() == 0) zeros.fetch_add(1);
    completion.join();
    EXPECT_EQ(zeros.load(), 1);
    // The buffer goes back only after the join, when neither thread can still touch it.
    m_pool.ReturnItem(b);
  }
}

TEST_F(SocketObjectTest, BufferAppendDataFillsUpToCapacity) {
  TBufferObj* b = m_pool.TakeItem();
  ASSERT_EQ(b->Capacity(), 64);
  EXPECT_EQ(b->Length(), 0);
  std::string data(100, 'x');
  EXPECT_EQ(b->AppendData(data.data(), 10), 10);
  EXPECT_EQ(b->Remain(), 54);
  // 100 bytes are offered but 54 are free after the first 10, so 54 are taken and the caller
  // learns from the result how much is left over. A full buffer then takes 0.
  EXPECT_EQ(b->AppendData(data.data(), 100), 54);
  EXPECT_TRUE(b->IsFull());
  EXPECT_EQ(b->AppendData(data.data(), 5), 0);
  b->ResetBuffer();
  EXPECT_EQ(b->Length(), 0);
  // The data area starts right behind the object itself, and after ResetBuffer the pointer is at
  // that start again.
  EXPECT_EQ(reinterpret_cast<BYTE*>(b->m_buff.buf), reinterpret_cast<BYTE*>(b) + sizeof(TBufferObj));
  m_pool.ReturnItem(b);
}

TEST_F(SocketObjectTest, SendQueueCoalescesAndSpillsIntoNewBufferObjects) {
  TSocketObj* p = NewObj();
  std::string data(150, 'a');
  // The letters repeat every 26 bytes, which does not divide 64, so blocks joined in the wrong
  // order would not match the source.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(p->m_lsSend.AppendData(reinterpret_cast<const BYTE*>(data.data()), 0), 0);
  EXPECT_EQ(p->m_lsSend.Size(), 0);
  EXPECT_EQ(p->m_lsSend.AppendData(reinterpret_cast<const BYTE*>(data.data()), 20), 20);
  // 44 of these bytes top up the first buffer object (20 + 44 = 64), the next 64 fill a second and
  // the last 22 open a third.
  EXPECT_EQ(p->m_lsSend.AppendData(reinterpret_cast<const BYTE*>(data.data()) + 20, 130), 130);
  ASSERT_EQ(p->m_lsSend.Size(), 3);  // 64 + 64 + 22
  std::string joined;
  for (TBufferObj* b = p->m_lsSend.Front(); b != nullptr; b = b->Next()) joined.append(b->m_buff.buf, b->m_buff.len);
  EXPECT_EQ(joined, data);

  // Release hands the queue back to the pool and stamps the free time.
  p->Release();
  EXPECT_TRUE(p->m_lsSend.IsEmpty());
  EXPECT_LT(::timeGetTime() - p->GetFreeTime(), 1000u);
}

TEST_F(SocketObjectTest, SendBufferSizeAndCanSend) {
  TSocketObj* closed = NewObj(1, INVALID_SOCKET);
  // With no usable socket to ask, the size falls back to 16384. CanSend still agrees when exactly
  // that much is in flight and refuses one byte more.
  EXPECT_EQ(closed->GetSendBufferSize(), 16384);
  closed->m_iInFlight = 16384;
  EXPECT_TRUE(closed->CanSend());
  closed->m_iInFlight = 16385;
  EXPECT_FALSE(closed->CanSend());

  SOCKET sock = WSASocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  ASSERT_NE(sock, INVALID_SOCKET);
  int iSize = 65536;
  ASSERT_EQ(::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &iSize, sizeof(iSize)), 0);
  // The system may grant another size than the one asked for, so the object is compared with what
  // getsockopt reports, not with 65536.
  int iActual = 0, iLen = sizeof(iActual);
  ASSERT_EQ(::getsockopt(sock, SOL_SOCKET, SO_SNDBUF, &iActual, &iLen), 0);
  TSocketObj* open = NewObj(2, sock);
  EXPECT_EQ(open->GetSendBufferSize(), iActual);
  ::closesocket(open->TakeSocket());
}

TEST_F(SocketObjectTest, RemoteHostIsEmptyForAcceptedConnectionsButThePortIsReported) {
  TSocketObj* p = NewObj();
  p->m_remoteAddr.family = AF_INET;
  p->m_remoteAddr.SetPort(5555);
  LPCSTR lpszHost = "unset";
  USHORT usPort = 0;
  // The result tells only whether a host name is stored. The outputs are written even when it is
  // false: an empty string replaces "unset" and the port is filled in.
  EXPECT_FALSE(p->GetRemoteHost(&lpszHost, &usPort));
  EXPECT_STREQ(lpszHost, "");
  EXPECT_EQ(usPort, 5555);
  p->m_strHost = "example.test";
  EXPECT_TRUE(p->GetRemoteHost(&lpszHost));
  EXPECT_STREQ(lpszHost, "example.test");
}

// Each guard adds one use for as long as its scope lasts, so nested guards on one object add up to
// 2 and unwind to 0.
TEST_F(SocketObjectTest, RefGuardHoldsTheUseCount) {
  TSocketObj* p = NewObj();
  {
    CSocketObjRefGuard guard(p);
    EXPECT_EQ(p->Get(), 1);
    {
      CSocketObjRefGuard inner(p);
      EXPECT_EQ(p->Get(), 2);
    }
    EXPECT_EQ(p->Get(), 1);
  }
  EXPECT_EQ(p->Get(), 0);
}

// Stands outside the fixture, so it makes its own heap and pool, declared before the object is
// created, and has to call Destroy itself.
TEST(UdpSocketObject, InvalidateOnceAndResetClearsPeerState) {
  CDedicatedHeap heap;
  CUdpBufferObjPool pool(4, 4, 64);
  pool.Setup();
  TUdpSocketObj* p = TUdpSocketObj::Create(heap, pool);
  p->Reset(3);
  p->m_pOwner = p;
  p->m_iDetectFails = 4;
  EXPECT_EQ(TUdpSocketObj::GetSendBufferSize(), 65536);
  EXPECT_TRUE(p->Invalidate());
  EXPECT_FALSE(p->Invalidate());
  p->Reset(4);
  EXPECT_EQ(p->m_pOwner, nullptr);
  EXPECT_EQ(p->m_hTimer, nullptr);
  EXPECT_EQ(p->m_iDetectFails, 0);
  EXPECT_TRUE(TUdpSocketObj::IsValid(p));
  TUdpSocketObj::Destroy(p);
}

TEST(CloseRequest, ConstructAndReset) {
  TCloseRequest rq;
  EXPECT_EQ(rq.m_bFire, TRUE);
  EXPECT_EQ(rq.m_enOperation, SOP_CLOSE);
  EXPECT_EQ(rq.m_iErrorCode, 0);
  EXPECT_EQ(rq.m_bNotify, TRUE);
  // The arguments follow the order of the checks below: fire, operation, error code, notify. Each
  // differs from its default, so an argument that was ignored would show.
  rq.Reset(FALSE, SOP_RECEIVE, 10054, FALSE);
  EXPECT_EQ(rq.m_bFire, FALSE);
  EXPECT_EQ(rq.m_enOperation, SOP_RECEIVE);
  EXPECT_EQ(rq.m_iErrorCode, 10054);
  EXPECT_EQ(rq.m_bNotify, FALSE);
}

}  // namespace
