// The send queue of the event-select clients: stream and datagram appends with their pending
// counts and wake-ups, the worker's take, put-back and accounting, and a stop from inside an event
// that keeps the blocks' memory until the worker has left.
#include "frame/ClientSendQueue.h"

#include <gtest/gtest.h>

#include <string>

using namespace tw;

namespace {

WSABUF Buf(const char* p) {
  WSABUF b;
  b.len = static_cast<ULONG>(std::char_traits<char>::length(p));
  b.buf = const_cast<char*>(p);
  return b;
}

}  // namespace

TEST(ClientSendQueue, StreamAndDatagramAppends) {
  CItemPool pool(16, 16, 8);
  pool.Setup();
  CClientSendQueue queue(pool);
  {
    CCriSecLock lock(queue.Lock());
    WSABUF bufs[] = {Buf("hello "), Buf(""), Buf("world")};
    EXPECT_TRUE(queue.AppendStreamLocked(bufs, 3));  // empty before: wake the worker
    EXPECT_FALSE(queue.AppendStreamLocked(bufs, 1));
  }
  EXPECT_EQ(queue.Pending(), 17);
  // A stream fills the blocks one after the other.
  std::string out;
  while (TBufferItem* pItem = queue.TakeFront()) {
    out.append(reinterpret_cast<const char*>(pItem->ReadPtr()), pItem->DataLength());
    queue.MarkStreamSent(pItem->DataLength());
    queue.Recycle(pItem);
  }
  EXPECT_EQ(out, "hello worldhello ");
  EXPECT_EQ(queue.Pending(), 0);

  CItemPool datagrams(16, 16, 32);
  datagrams.Setup();
  CClientSendQueue dq(datagrams);
  {
    CCriSecLock lock(dq.Lock());
    WSABUF parts[] = {Buf("ab"), Buf("cd")};
    EXPECT_TRUE(dq.AppendDatagramLocked(parts, 2, 4));
    EXPECT_FALSE(dq.AppendDatagramLocked(parts, 0, 0));  // an empty datagram weighs 1
  }
  EXPECT_EQ(dq.Pending(), 5);
  TBufferItem* pFirst = dq.TakeFront();
  ASSERT_NE(pFirst, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pFirst->ReadPtr()), pFirst->DataLength()), "abcd");
  // The socket would block: back to the front, the count unchanged.
  dq.PutBackFront(pFirst);
  EXPECT_EQ(dq.Pending(), 5);
  pFirst = dq.TakeFront();
  dq.MarkDatagramSent(pFirst->DataLength());
  dq.Recycle(pFirst);
  TBufferItem* pEmpty = dq.TakeFront();
  ASSERT_NE(pEmpty, nullptr);
  EXPECT_EQ(pEmpty->DataLength(), 0);
  dq.MarkDatagramSent(0);
  dq.Recycle(pEmpty);
  EXPECT_EQ(dq.Pending(), 0);
  EXPECT_EQ(dq.TakeFront(), nullptr);
}

// The worker holds a block (an OnSend in progress) when the client is stopped from inside that
// event: the block's bytes stay readable until the worker has finished, and only then is the
// memory freed (the sanitizer build sees any use after that).
TEST(ClientSendQueue, StopFromInsideAnEventKeepsTheMemoryUntilTheWorkerLeaves) {
  CItemPool pool(16, 16, 64);
  pool.Setup();
  CClientSendQueue queue(pool);
  {
    CCriSecLock lock(queue.Lock());
    WSABUF bufs[] = {Buf("in the event"), Buf("still queued")};
    queue.AppendDatagramLocked(&bufs[0], 1, 12);
    queue.AppendDatagramLocked(&bufs[1], 1, 12);
  }
  TBufferItem* pHeld = queue.TakeFront();
  ASSERT_NE(pHeld, nullptr);
  queue.Reset(TRUE);  // the stop, on the worker inside the event
  EXPECT_EQ(queue.Pending(), 0);
  EXPECT_EQ(queue.TakeFront(), nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pHeld->ReadPtr()), pHeld->DataLength()), "in the event");
  queue.Recycle(pHeld);
  queue.FinishDeferredPurge();  // the worker has left its loop
  EXPECT_EQ(pool.FreeCount(), 0u);

  // A stop from another thread frees at once; nothing is left for the worker to do.
  {
    CCriSecLock lock(queue.Lock());
    WSABUF b = Buf("x");
    queue.AppendDatagramLocked(&b, 1, 1);
  }
  queue.Reset(FALSE);
  EXPECT_EQ(pool.FreeCount(), 0u);
  queue.FinishDeferredPurge();
}
