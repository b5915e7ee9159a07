// The HTTP server and agent when memory runs out: a connection whose message object cannot be made is
// refused at accept or connect without any event, StartHttp reports ERROR_NOT_ENOUGH_MEMORY and leaves
// the connection as it was, and a release whose record cannot be made leaves the connection unreleased.
// Allocations fail through this program's own nothrow operator new: by size (the message objects,
// made on the workers) or once on the calling thread.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <string>
#include <utility>

#include "Tarnwell.h"
#include "frame/SocketObject.h"
#include "http/HttpAgent.h"
#include "http/HttpServer.h"
#include "support/http_endpoint_fixture.h"
#include "support/net.h"

namespace {

std::atomic<size_t> g_failSize{0};     // nothrow allocations of this many bytes fail
thread_local bool t_failNext = false;  // the next nothrow allocation of this thread fails

}  // namespace

void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (std::exchange(t_failNext, false) || (n != 0 && n == g_failSize.load())) return nullptr;
  try {
    return ::operator new(n);
  } catch (...) {
    return nullptr;
  }
}

using namespace tw;
using namespace tw::test;

namespace {

constexpr size_t kServerObjSize = sizeof(http::THttpObjT<http::CHttpServer, TSocketObj>);
constexpr size_t kAgentObjSize = sizeof(http::THttpObjT<http::CHttpAgent, TSocketObj>);

// While it lives, the message objects of one size cannot be made.
struct CFailSize {
  explicit CFailSize(size_t n) { g_failSize = n; }
  ~CFailSize() { g_failSize = 0; }
};

// Whether the peer sees the connection end (close or reset) within the time.
bool PeerSeesEnd(SOCKET s, DWORD ms = 10000) {
  DWORD timeout = ms;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof(timeout));
  char c;
  return recv(s, &c, 1, 0) <= 0 && WSAGetLastError() != WSAETIMEDOUT;
}

std::string Answer(SOCKET s, const std::string& request) {
  send(s, request.data(), static_cast<int>(request.size()), 0);
  DWORD timeout = 10000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof(timeout));
  char buf[4096];
  const int n = recv(s, buf, sizeof(buf), 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

class HttpOutOfMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_pServer = TW_Create_HttpServer(&m_rec);
    m_pServer->SetWorkerThreadCount(2);
    m_pServer->SetReleaseDelay(100);
    m_rec.Set("complete", [this](CONNID id) {
      return m_pServer->SendResponse(id, 200, nullptr, nullptr, 0, reinterpret_cast<const BYTE*>("ok"), 2)
                 ? PARSE_OK
                 : PARSE_ERROR;
    });
  }
  void TearDown() override { TW_Destroy_HttpServer(m_pServer); }

  USHORT Start() {
    EXPECT_TRUE(m_pServer->Start("127.0.0.1", 0));
    return HttpListenPort(m_pServer);
  }

  CHttpServerRecorder m_rec;
  IHttpServer* m_pServer = nullptr;
};

TEST_F(HttpOutOfMemoryTest, AConnectionWithoutAMessageObjectIsRefusedAtAccept) {
  const USHORT port = Start();
  {
    CFailSize fail(kServerObjSize);
    SOCKET s = twtest::ConnectTo(AF_INET, port);
    EXPECT_TRUE(PeerSeesEnd(s));
    closesocket(s);
  }
  EXPECT_EQ(m_rec.Count("accept"), 0u);
  EXPECT_EQ(m_rec.Count("close"), 0u);
  // Memory back, the next connection is served.
  SOCKET s = twtest::ConnectTo(AF_INET, port);
  EXPECT_EQ(Answer(s, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  closesocket(s);
}

TEST_F(HttpOutOfMemoryTest, StartHttpReportsItAndCanBeCalledAgain) {
  m_pServer->SetHttpAutoStart(FALSE);
  const USHORT port = Start();
  SOCKET s = twtest::ConnectTo(AF_INET, port);
  ASSERT_TRUE(m_rec.WaitForCount("accept", 1));
  const CONNID id = m_rec.LastId("accept");
  {
    CFailSize fail(kServerObjSize);
    EXPECT_FALSE(m_pServer->StartHttp(id));
    EXPECT_EQ(SYS_GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  }
  EXPECT_EQ(m_rec.Count("handshake"), 0u);
  ASSERT_TRUE(m_pServer->StartHttp(id)) << SYS_GetLastError();
  EXPECT_EQ(Answer(s, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  closesocket(s);
}

TEST_F(HttpOutOfMemoryTest, AReleaseWithoutItsRecordLeavesTheConnectionUnreleased) {
  const USHORT port = Start();
  SOCKET s = twtest::ConnectTo(AF_INET, port);
  ASSERT_FALSE(Answer(s, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").empty());
  const CONNID id = m_rec.LastId("complete");
  t_failNext = true;
  EXPECT_FALSE(m_pServer->ReleaseConnection(id));
  EXPECT_EQ(SYS_GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  t_failNext = false;
  // Not marked: the connection still parses, and a release now takes.
  EXPECT_EQ(Answer(s, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_TRUE(m_pServer->ReleaseConnection(id));
  EXPECT_TRUE(PeerSeesEnd(s));
  closesocket(s);
}

TEST(HttpAgentOutOfMemory, AConnectionWithoutAMessageObjectIsRefusedAtConnect) {
  SOCKET listener = twtest::Listen();
  const USHORT port = twtest::PortOf(listener);
  CHttpAgentRecorder rec;
  IHttpAgent* agent = TW_Create_HttpAgent(&rec);
  agent->SetWorkerThreadCount(1);
  ASSERT_TRUE(agent->Start());
  {
    CFailSize fail(kAgentObjSize);
    CONNID id = 0;
    ASSERT_TRUE(agent->Connect("127.0.0.1", port, &id));
    SOCKET peer = accept(listener, nullptr, nullptr);
    EXPECT_TRUE(PeerSeesEnd(peer));
    closesocket(peer);
  }
  EXPECT_EQ(rec.Count("connect"), 0u);
  EXPECT_EQ(rec.Count("handshake"), 0u);
  EXPECT_EQ(rec.Count("close"), 0u);
  TW_Destroy_HttpAgent(agent);
  closesocket(listener);
}

}  // namespace
