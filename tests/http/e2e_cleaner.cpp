// The HTTP server's connection cleaner: released connections close once their delay has passed and
// nothing is left to send, at once when the peer sends more, never across a stop; the release rules; a
// cleaner that cannot start.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>

#include "Tarnwell.h"
#include "http/HttpServer.h"
#include "platform/Kernel.h"
#include "support/Subprocess.h"
#include "support/http_endpoint_fixture.h"

using namespace tw;
using namespace tw::test;

namespace {

using Clock = std::chrono::steady_clock;

// Reads the response slowly through a small receive window: prints the body's length and digest.
const char* const kSlowReaderPy = R"PY(
import hashlib, socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.connect(('127.0.0.1', int(sys.argv[1])))
s.sendall(b'GET /big HTTP/1.1\r\nHost: x\r\n\r\n')
data = b''
while True:
    d = s.recv(4096)
    if not d:
        break
    data += d
    time.sleep(0.004)
head, _, body = data.partition(b'\r\n\r\n')
print(len(body), hashlib.sha256(body).hexdigest(), flush=True)
)PY";

class HttpCleanerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_pServer = TW_Create_HttpServer(&m_rec);
    ASSERT_NE(m_pServer, nullptr);
    m_pServer->SetWorkerThreadCount(2);
    m_pServer->SetSocketObjRecycleDelay(1000);
    // Every request is answered (the body names the path, /big gets 1 MiB) and released at once.
    m_rec.Set("complete", [this](CONNID id) {
      const std::string path = m_pServer->GetUrlField(id, HUF_PATH);
      const std::string body = path == "/big" ? m_big : "path " + path;
      m_pServer->SendResponse(id, 200, nullptr, nullptr, 0, reinterpret_cast<const BYTE*>(body.data()),
                              static_cast<int>(body.size()));
      if (m_bRelease) {
        m_released.With([&](auto& m) { m[id] = Clock::now(); });
        EXPECT_TRUE(m_pServer->ReleaseConnection(id));
        EXPECT_FALSE(m_pServer->ReleaseConnection(id));
        m_releases.fetch_add(1);
      }
      return PARSE_OK;
    });
    m_rec.Set("close", [this](CONNID id) {
      m_closed.With([&](auto& m) { m[id] = Clock::now(); });
      return HR_OK;
    });
  }
  void TearDown() override { TW_Destroy_HttpServer(m_pServer); }

  void StartServer(DWORD dwDelay) {
    m_pServer->SetReleaseDelay(dwDelay);
    ASSERT_TRUE(m_pServer->Start("127.0.0.1", 0)) << SYS_GetLastError();
    m_port = HttpListenPort(m_pServer);
  }

  // Milliseconds from the release of the connection to its close, -1 while it has not closed.
  long long ReleasedFor(CONNID id) {
    auto released = m_released.Get();
    auto closed = m_closed.Get();
    if (!released.count(id) || !closed.count(id)) return -1;
    return std::chrono::duration_cast<std::chrono::milliseconds>(closed[id] - released[id]).count();
  }

  CHttpServerRecorder m_rec;
  IHttpServer* m_pServer = nullptr;
  USHORT m_port = 0;
  bool m_bRelease = true;
  std::string m_big = PatternBytes(1 << 20, 3);
  CLocked<std::map<CONNID, Clock::time_point>> m_released;
  CLocked<std::map<CONNID, Clock::time_point>> m_closed;
  std::atomic<int> m_releases{0};  // releases made, counted after the calls return
};

TEST_F(HttpCleanerTest, AnIdleReleasedConnectionClosesAfterTheDelayAndOnePeriod) {
  // A delay of 100 ms gives the shortest period, 1000 ms.
  StartServer(100);
  auto peer = StartSystemPython(R"PY(
import socket, sys, time
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.sendall(b'GET /idle HTTP/1.1\r\nHost: x\r\n\r\n')
while s.recv(65536):
    pass
print('closed', flush=True)
)PY",
                                std::to_string(m_port));
  EXPECT_EQ(peer->FirstLine(15000), "closed");
  ASSERT_TRUE(m_rec.WaitForCount("close", 1));
  const long long ms = ReleasedFor(m_rec.LastId("close"));
  EXPECT_GE(ms, 100);
  EXPECT_LE(ms, 100 + 1000 + 2000);  // delay, one period, slack for a loaded machine
}

TEST_F(HttpCleanerTest, ASlowReaderGetsAllOfAReleasedResponseWhileAnIdleOneCloses) {
  // A small send buffer keeps most of the response queued in the server while the peer reads.
  m_rec.acceptedSendBuffer = 4096;
  StartServer(100);
  auto slow = StartSystemPython(kSlowReaderPy, std::to_string(m_port));
  const std::string idle = RawExchange(m_port, "GET /idle HTTP/1.1\r\nHost: x\r\n\r\n", 15000);
  EXPECT_NE(idle.find("path /idle"), std::string::npos) << idle;
  EXPECT_EQ(idle.find("<timeout>"), std::string::npos);
  const std::string line = slow->FirstLine(60000);
  EXPECT_EQ(line, std::to_string(1 << 20) + " " + Sha256Hex(m_big));
  ASSERT_TRUE(m_rec.WaitForCount("close", 2));
  // The idle connection went first; the slow one was put back until its queue was empty.
  const std::vector<CONNID> closes = m_rec.Ids("close");
  EXPECT_EQ(m_rec.Joined(closes[0], {"request"}), "request GET /idle");
}

TEST_F(HttpCleanerTest, OneByteAfterTheReleaseClosesAtOnce) {
  StartServer(60000);
  const std::string out = RawExchange(m_port, std::string("GET /r HTTP/1.1\r\nHost: x\r\n\r\n") + "x", 20000, 30, 500);
  EXPECT_NE(out.find("path /r"), std::string::npos);
  EXPECT_EQ(out.find("<timeout>"), std::string::npos);
  ASSERT_TRUE(m_rec.WaitForCount("close", 1));
  const CONNID id = m_rec.LastId("close");
  EXPECT_LT(ReleasedFor(id), 10000);
  EXPECT_EQ(m_rec.Joined(id, {"close"}),
            "close " + std::to_string(SOP_RECEIVE) + " " + std::to_string(ERROR_CANCELLED));
}

TEST_F(HttpCleanerTest, RecordsDoNotOutliveAStop) {
  // The first run releases a connection and stops before the record is due.
  StartServer(100);
  auto first = StartSystemPython(R"PY(
import socket, sys
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.sendall(b'GET /first HTTP/1.1\r\nHost: x\r\n\r\n')
s.recv(65536)
print('answered', flush=True)
while s.recv(65536):
    pass
)PY",
                                 std::to_string(m_port));
  ASSERT_EQ(first->FirstLine(15000), "answered");
  // The response leaves before the release: a stop between the two would refuse the release.
  ASSERT_TRUE(m_rec.WaitUntil([&] { return m_releases.load() == 1; }));
  const CONNID firstId = m_rec.LastId("complete");
  ASSERT_TRUE(m_pServer->Stop());
  ASSERT_TRUE(first->Wait(15000) == 0);
  EXPECT_FALSE(m_pServer->ReleaseConnection(firstId));  // not started

  // The next run's connection gets the same id and is not released: it stays open across several
  // passes of the cleaner.
  m_bRelease = false;
  StartServer(100);
  auto second = StartSystemPython(R"PY(
import socket, sys
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.sendall(b'GET /second HTTP/1.1\r\nHost: x\r\n\r\n')
s.recv(65536)
s.settimeout(3.5)
try:
    print('closed' if not s.recv(65536) else 'data', flush=True)
except socket.timeout:
    print('open', flush=True)
)PY",
                                  std::to_string(m_port));
  EXPECT_EQ(second->FirstLine(15000), "open");
  ASSERT_TRUE(m_rec.WaitForCount("complete", 2));
  EXPECT_EQ(m_rec.LastId("complete"), firstId);
}

// A server whose cleaner thread cannot be started.
class CStarvedHttpServer : public http::CHttpServer {
 public:
  using http::CHttpServer::CHttpServer;

 protected:
  BOOL StartCleanerThread() override {
    platform::FailThreadStartsForTesting(1);
    const BOOL bOk = http::CHttpServer::StartCleanerThread();
    platform::FailThreadStartsForTesting(0);
    return bOk;
  }
};

TEST(HttpCleaner, ACleanerThatCannotStartFailsTheStart) {
  CHttpServerRecorder rec;
  CStarvedHttpServer server(&rec);
  server.SetWorkerThreadCount(1);
  EXPECT_FALSE(server.Start("127.0.0.1", 0));
  EXPECT_EQ(SYS_GetLastError(), static_cast<DWORD>(ERROR_CREATE_FAILED));
  EXPECT_EQ(server.GetLastError(), SEC_WORKER_THREAD_CREATE);
  EXPECT_EQ(server.GetState(), SS_STOPPED);
  EXPECT_EQ(rec.Count("shutdown"), 1u);
}

}  // namespace
