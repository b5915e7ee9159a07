// The pull client against python servers: running totals, fetch and peek across items, bytes
// left for OnClose, and a clean buffer after a restart.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "support/Subprocess.h"
#include "support/client_peer.h"
#include "tcp/TcpPullClient.h"

using namespace tw;

using namespace tw::test;

namespace {

// Sends argv[1] pattern bytes in random chunks with short pauses, waits for the client's "ok",
// then closes. Pattern byte k is k % 251.
const char* const kChunkedSender = R"PY(
import socket, sys, time, random
n = int(sys.argv[1]); random.seed(5)
data = bytes(k % 251 for k in range(n))
s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(4)
print(s.getsockname()[1])
for _ in range(int(sys.argv[2])):
    c, _ = s.accept()
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    off = 0
    while off < n:
        k = random.randint(1, 700)
        c.sendall(data[off:off + k]); off += k
        time.sleep(0.01)
    c.settimeout(10)
    try:
        c.recv(2)
    except OSError:
        pass
    c.close()
)PY";

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t k = 0; k < n; k++) s[k] = static_cast<char>(k % 251);
  return s;
}

}  // namespace

TEST(PullClient, RunningTotalsFetchAndPeek) {
  const int kBufferSize = 1000;
  const int kTotal = 3 * kBufferSize + 1;
  CPythonPeer server(kChunkedSender, std::to_string(kTotal) + " 2");
  USHORT port = server.Port();
  ASSERT_NE(port, 0);

  CClientRecorder rec;
  CTcpPullClient client(&rec);
  IPullClient* pull = &client;
  client.SetSocketBufferSize(kBufferSize);

  std::vector<int> totals;
  std::atomic<int> earlyFetchOK{0};
  std::string peeked, fetched;
  EnFetchResult afterAll = FR_OK;
  rec.onReceiveLength = [&](ITcpClient* pSender, int iLength) {
    totals.push_back(iLength);
    if (iLength < kTotal) {
      // Asking for more than is buffered changes nothing.
      std::vector<BYTE> buf(static_cast<size_t>(iLength) + 1);
      if (pull->Fetch(buf.data(), iLength + 1) != FR_NOT_ENOUGH_DATA) earlyFetchOK++;
      return HR_OK;
    }
    std::string a(static_cast<size_t>(kTotal), '\0'), b(static_cast<size_t>(kTotal), '\0');
    EXPECT_EQ(pull->Peek(reinterpret_cast<BYTE*>(a.data()), kTotal), FR_OK);
    EXPECT_EQ(pull->Fetch(reinterpret_cast<BYTE*>(b.data()), kTotal), FR_OK);
    peeked = a;
    fetched = b;
    BYTE one;
    afterAll = pull->Fetch(&one, 1);
    BYTE ok[2] = {'o', 'k'};
    pSender->Send(ok, 2);
    return HR_OK;
  };

  ASSERT_TRUE(client.Start("127.0.0.1", port, TRUE));
  ASSERT_TRUE(rec.WaitFor("close"));
  ASSERT_TRUE(client.Wait(10000));

  ASSERT_FALSE(totals.empty());
  EXPECT_EQ(totals.back(), kTotal);
  for (size_t i = 1; i < totals.size(); i++) EXPECT_GT(totals[i], totals[i - 1]);
  EXPECT_GT(totals.size(), 3u);
  EXPECT_EQ(earlyFetchOK.load(), 0);
  EXPECT_EQ(fetched, Pattern(kTotal));
  EXPECT_EQ(peeked, fetched);
  EXPECT_EQ(afterAll, FR_NOT_ENOUGH_DATA);
  EXPECT_EQ(rec.Count("receive"), 0u);

  // Stopped: nothing is buffered and nothing can be fetched.
  BYTE b;
  EXPECT_EQ(pull->Fetch(&b, 1), FR_NOT_ENOUGH_DATA);
  EXPECT_EQ(pull->Peek(&b, 1), FR_NOT_ENOUGH_DATA);
#if !defined(TW_DEBUG_CHECKS)
  EXPECT_EQ(pull->Fetch(nullptr, 1), FR_NOT_ENOUGH_DATA);
  EXPECT_EQ(::GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(pull->Peek(&b, 0), FR_NOT_ENOUGH_DATA);
#endif

  // A restart begins with an empty buffer; bytes never fetched are still there in OnClose when
  // the server closes after sending them.
  totals.clear();
  rec.onReceiveLength = [&](ITcpClient* pSender, int) {
    BYTE ok[2] = {'o', 'k'};
    pSender->Send(ok, 2);
    return HR_OK;
  };
  EnFetchResult atHandshake = FR_OK;
  rec.onHandshake = [&](ITcpClient*) {
    BYTE one;
    atHandshake = pull->Peek(&one, 1);
    return HR_OK;
  };
  std::atomic<int> leftAtClose{-1};
  rec.onClose = [&](ITcpClient*, EnSocketOp, int) {
    int n = 0;
    BYTE one;
    while (pull->Fetch(&one, 1) == FR_OK) n++;
    leftAtClose = n;
  };
  ASSERT_TRUE(client.Start("127.0.0.1", port, TRUE));
  ASSERT_TRUE(rec.WaitFor("close", 2));
  ASSERT_TRUE(client.Wait(10000));
  EXPECT_EQ(atHandshake, FR_NOT_ENOUGH_DATA);
  EXPECT_EQ(leftAtClose.load(), kTotal);
}
