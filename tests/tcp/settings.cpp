// Settings, the parameter check at start, the state machine and start failures of the TCP
// server and agent.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Tarnwell.h"
#include "platform/Platform.h"
#include "support/tcp_fixture.h"

using namespace tw::test;

namespace {

// Drives the setters, Start and Stop through table rows and checks both error channels: the
// component's own code and the thread's system error. In the range tests a row applies its bad
// value, expects Start to refuse, then applies its good value to the same object and runs a real
// start and stop. The object is shared by all rows, so a good value must undo the bad one before
// the next row. Recording listeners count shutdown callbacks, which shows which starts got far
// enough to need a stop.
struct TSettingCase {
  const char* name;
  std::function<void(IComplexSocket*, DWORD)> set;
  DWORD bad;
  DWORD good;
};

// Settings both components share, with a value the check refuses and the nearest it accepts.
std::vector<TSettingCase> SharedCases() {
  // Most pairs sit on either side of a limit: 5000000 connections pass and 5000001 do not, while 0
  // and 1 probe the lower end. 0x80000000 is negative when read as a signed 32-bit number, which
  // is what the rows marked signed test.
  return {
      {"send policy", [](IComplexSocket* p, DWORD v) { p->SetSendPolicy(static_cast<EnSendPolicy>(v)); }, 3, 2},
      {"on-send policy", [](IComplexSocket* p, DWORD v) { p->SetOnSendSyncPolicy(static_cast<EnOnSendSyncPolicy>(v)); },
       3, 2},
      {"max connections", [](IComplexSocket* p, DWORD v) { p->SetMaxConnectionCount(v); }, 5000001, 5000000},
      {"max connections 0", [](IComplexSocket* p, DWORD v) { p->SetMaxConnectionCount(v); }, 0, 1},
      {"workers", [](IComplexSocket* p, DWORD v) { p->SetWorkerThreadCount(v); }, 513, 2},
      {"recycle delay", [](IComplexSocket* p, DWORD v) { p->SetSocketObjRecycleDelay(v); }, 999, 1000},
      {"free socket ring (signed)", [](IComplexSocket* p, DWORD v) { p->SetFreeSocketRingSize(v); }, 0x80000000u, 0},
      {"free buffer reserve (signed)", [](IComplexSocket* p, DWORD v) { p->SetFreeBufferReserve(v); }, 0x80000000u, 0},
  };
}

// T must be an interface the tested object really implements: the cast yields null otherwise, and
// the setter call would go through it.
template <class T>
std::vector<TSettingCase> TransportCases() {
  // The rows outlive this function, so each lambda captures this helper by copy; a reference would
  // dangle.
  auto as = [](IComplexSocket* p) { return dynamic_cast<T*>(p); };
  return {
      {"buffer size", [as](IComplexSocket* p, DWORD v) { as(p)->SetSocketBufferSize(v); }, 87, 88},
      {"keep-alive time", [as](IComplexSocket* p, DWORD v) { as(p)->SetKeepAliveTime(v); }, 500, 0},
      {"keep-alive interval", [as](IComplexSocket* p, DWORD v) { as(p)->SetKeepAliveInterval(v); }, 999, 1000},
  };
}

TEST(TcpServerSettings, EachRangeIsCheckedAtStart) {
  CRecordingServerListener listener;
  ITcpServer* pServer = TW_Create_TcpServer(&listener);
  std::vector<TSettingCase> cases = SharedCases();
  for (auto& c : TransportCases<ITcpServer>()) cases.push_back(c);
  cases.push_back({"pending accepts",
                   [](IComplexSocket* p, DWORD v) { dynamic_cast<ITcpServer*>(p)->SetPendingAcceptCount(v); }, 0, 1});
  cases.push_back({"backlog (signed)",
                   [](IComplexSocket* p, DWORD v) { dynamic_cast<ITcpServer*>(p)->SetListenBacklog(v); }, 0x80000000u,
                   1});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the row's own value, so that the workers row can still replace 2 with 513.
    pServer->SetWorkerThreadCount(2);
    c.set(pServer, c.bad);
    ::SetLastError(0);
    // The thread error was cleared just above, so a stale code from an earlier row cannot satisfy
    // the check below.
    EXPECT_FALSE(pServer->Start("127.0.0.1", 0));
    EXPECT_EQ(pServer->GetLastError(), SEC_INVALID_PARAM);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(pServer->GetState(), SS_STOPPED);
    // Without this the bad value would stay in the server and make every later row fail too.
    c.set(pServer, c.good);
    EXPECT_TRUE(pServer->Start("127.0.0.1", 0)) << ::GetLastError();
    EXPECT_TRUE(pServer->Stop());
  }
  // Eight shared, three transport and two server-only rows give 13 accepted starts, hence 13
  // shutdowns.
  EXPECT_EQ(listener.Count("shutdown"), cases.size());  // none from the refused starts
  TW_Destroy_TcpServer(pServer);
}

TEST(TcpServerSettings, SettersChangeNothingWhileStartedAndStatesAreChecked) {
  CRecordingServerListener listener;
  ITcpServer* pServer = TW_Create_TcpServer(&listener);
  EXPECT_EQ(pServer->GetState(), SS_STOPPED);
  // Defaults have to be read before the first setter call on this server.
  EXPECT_EQ(pServer->GetSocketBufferSize(), 4096u);
  EXPECT_EQ(pServer->GetMaxConnectionCount(), 10000u);
  EXPECT_EQ(pServer->GetPendingAcceptCount(), 300u);
  EXPECT_FALSE(pServer->IsEncrypted());
  EXPECT_FALSE(pServer->InitSSLContext());
  EXPECT_TRUE(pServer->Wait(0));
  EXPECT_FALSE(pServer->Stop());
  EXPECT_EQ(pServer->GetLastError(), SEC_ILLEGAL_STATE);
  EXPECT_STREQ(pServer->GetLastErrorDesc(), "Illegal State");

  // Takes effect because the server is still stopped; the refused change to 9 below must leave
  // this 2 in place.
  pServer->SetWorkerThreadCount(2);
  ASSERT_TRUE(pServer->Start(nullptr, 0));  // the IPv4 any-address
  CHAR szAddr[64];
  int iLen = sizeof(szAddr);
  USHORT usPort = 0;
  EXPECT_TRUE(pServer->GetListenAddress(szAddr, iLen, usPort));
  EXPECT_STREQ(szAddr, "0.0.0.0");
  // Port 0 asked the system to choose, so the address query has to report the port really bound.
  EXPECT_NE(usPort, 0);
  EXPECT_FALSE(pServer->Wait(10));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(WAIT_TIMEOUT));
  // The setters return nothing, so a refusal shows only in the getters and, in builds with debug
  // checks, in this captured trace.
  testing::internal::CaptureStderr();
  pServer->SetSocketBufferSize(8192);
  pServer->SetWorkerThreadCount(9);
  std::string trace = testing::internal::GetCapturedStderr();
  EXPECT_EQ(pServer->GetSocketBufferSize(), 4096u);
  EXPECT_EQ(pServer->GetWorkerThreadCount(), 2u);
#if defined(TW_DEBUG_CHECKS)
  // The trace names the setter that was refused.
  EXPECT_NE(trace.find("CTcpServer::SetSocketBufferSize"), std::string::npos) << trace;
  EXPECT_NE(trace.find("CTcpServer::SetWorkerThreadCount"), std::string::npos) << trace;
#endif
  // A second Start must fail without disturbing the running server, whose state is checked
  // afterwards.
  EXPECT_FALSE(pServer->Start("127.0.0.1", 0));
  EXPECT_EQ(pServer->GetLastError(), SEC_ILLEGAL_STATE);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_STATE));
  EXPECT_EQ(pServer->GetState(), SS_STARTED);
  // Destroying a started server stops it first.
  TW_Destroy_TcpServer(pServer);
  // Exactly one also proves that the refused Stop and the refused second Start raised no shutdown.
  EXPECT_EQ(listener.Count("shutdown"), 1u);
}

TEST(TcpServerSettings, StartFailuresReportTheirStepAndStopAgain) {
  CRecordingServerListener listener;
  ITcpServer* pServer = TW_Create_TcpServer(&listener);
  pServer->SetWorkerThreadCount(2);
  ASSERT_TRUE(pServer->Start("127.0.0.1", 0));
  // The first server stays started until the end of the test, which keeps this port occupied for
  // the address-in-use row.
  USHORT usBusy = ListenPort(pServer);

  // A separate listener keeps the second server's shutdown count apart from the first one's.
  CRecordingServerListener other;
  ITcpServer* pSecond = TW_Create_TcpServer(&other);
  pSecond->SetWorkerThreadCount(2);
  struct TCase {
    const char* name;
    LPCSTR bind;
    USHORT port;
    EnHandleResult prepare;
    DWORD setError;
    EnSocketError code;
    DWORD error;
  };
  // When the listener rejects without setting an error (0), Start reports ERROR_CANCELLED; when it
  // sets 4242, that value comes through unchanged.
  const TCase cases[] = {
      {"host name", "localhost", 0, HR_OK, 0, SEC_SOCKET_CREATE, WSAEADDRNOTAVAIL},
      {"address in use", "127.0.0.1", usBusy, HR_OK, 0, SEC_SOCKET_BIND, WSAEADDRINUSE},
      {"prepare rejects", "127.0.0.1", 0, HR_ERROR, 0, SEC_SOCKET_PREPARE, ERROR_CANCELLED},
      {"prepare rejects with error", "127.0.0.1", 0, HR_ERROR, 4242, SEC_SOCKET_PREPARE, 4242},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both fields are rewritten in each round, since the listener would otherwise carry over the
    // previous row's answer.
    other.prepareListenResult = c.prepare;
    other.prepareListenError = c.setError;
    size_t shutdowns = other.Count("shutdown");
    EXPECT_FALSE(pSecond->Start(c.bind, c.port));
    EXPECT_EQ(pSecond->GetLastError(), c.code);
    EXPECT_EQ(::GetLastError(), c.error);
    EXPECT_EQ(pSecond->GetState(), SS_STOPPED);
    EXPECT_TRUE(pSecond->Wait(0));
    // A start that failed after the parameter and state checks ran the stop: one OnShutdown.
    EXPECT_EQ(other.Count("shutdown"), shutdowns + 1);
  }
  // The last row left the listener rejecting. Once it accepts again, the same server must start,
  // so earlier failures leave nothing behind that blocks it.
  other.prepareListenResult = HR_OK;
  EXPECT_TRUE(pSecond->Start("127.0.0.1", 0));
  TW_Destroy_TcpServer(pSecond);
  TW_Destroy_TcpServer(pServer);
}

TEST(TcpAgentSettings, EachRangeIsCheckedAtStartAndBindAddressesAreValidated) {
  CRecordingAgentListener listener;
  ITcpAgent* pAgent = TW_Create_TcpAgent(&listener);
  std::vector<TSettingCase> cases = SharedCases();
  for (auto& c : TransportCases<ITcpAgent>()) cases.push_back(c);
  // Same cycle as for the server, without the pending-accept and backlog rows, which need
  // ITcpServer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pAgent->SetWorkerThreadCount(2);
    c.set(pAgent, c.bad);
    EXPECT_FALSE(pAgent->Start(nullptr, TRUE));
    EXPECT_EQ(pAgent->GetLastError(), SEC_INVALID_PARAM);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    c.set(pAgent, c.good);
    EXPECT_TRUE(pAgent->Start(nullptr, TRUE)) << ::GetLastError();
    EXPECT_TRUE(pAgent->Stop());
  }
  struct TBindCase {
    LPCSTR bind;
    EnSocketError code;
    DWORD error;
  };
  const TBindCase binds[] = {
      {"localhost", SEC_SOCKET_CREATE, WSAEADDRNOTAVAIL},
      {"192.0.2.1", SEC_SOCKET_BIND, WSAEADDRNOTAVAIL},
  };
  for (const auto& b : binds) {
    SCOPED_TRACE(b.bind);
    EXPECT_FALSE(pAgent->Start(b.bind, TRUE));
    EXPECT_EQ(pAgent->GetLastError(), b.code);
    EXPECT_EQ(::GetLastError(), b.error);
    EXPECT_EQ(pAgent->GetState(), SS_STOPPED);
  }
  // Binding to IPv6 loopback fixes the address family, so the IPv4 target below must be refused.
  // The host needs IPv6 loopback for this test.
  ASSERT_TRUE(pAgent->Start("::1", TRUE));
  // Starts at 1 so that the later check for 0 proves the failed Connect cleared it.
  CONNID id = 1;
  EXPECT_FALSE(pAgent->Connect("127.0.0.1", 80, &id));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(WSAEAFNOSUPPORT));
  EXPECT_EQ(id, 0u);
  // Stop is expected to take at least 100 ms even though no connection was made; the steady clock
  // keeps system time changes out of the measurement.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(pAgent->Stop());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  TW_Destroy_TcpAgent(pAgent);
}

}  // namespace
