// The rows of the load table are in place before the first test runs. The objects of rows 4 and 5
// are private to their sources; their work is what shows: the TLS library's error strings are
// loaded, and a component constructs (its constructor checks its Winsock guard in debug builds).
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/Globals.h"
#include "common/WaitFor.h"
#include "frame/SocketObject.h"
#include "http/HttpCookie.h"
#include "tcp/TcpAgent.h"
#include "tcp/TcpClient.h"
#include "tcp/TcpServer.h"
#include "support/tcp_fixture.h"
#include "tls/SSLContext.h"

using namespace tw;
using tw::test::CRecordingAgentListener;
using tw::test::CRecordingServerListener;

namespace {

struct TClientListener : ITcpClientListener {
  EnHandleResult OnHandshake(ITcpClient*, CONNID) override { return HR_OK; }
  EnHandleResult OnSend(ITcpClient*, CONNID, const BYTE*, int) override { return HR_OK; }
  EnHandleResult OnReceive(ITcpClient*, CONNID, int) override { return HR_OK; }
  EnHandleResult OnReceive(ITcpClient*, CONNID, const BYTE*, int) override { return HR_OK; }
  EnHandleResult OnClose(ITcpClient*, CONNID, EnSocketOp, int) override { return HR_OK; }
  EnHandleResult OnPrepareConnect(ITcpClient*, CONNID, SOCKET) override { return HR_OK; }
  EnHandleResult OnConnect(ITcpClient*, CONNID) override { return HR_OK; }
};

TEST(LoadTable, EveryRowIsConstructedBeforeTheProgramRuns) {
  // 1: the pause event exists and is not set.
  ASSERT_NE(g_evWaitFor.Handle(), nullptr);
  EXPECT_EQ(::WaitForSingleObject(g_evWaitFor.Handle(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // 2: the buffer-object pools' default item capacity.
  EXPECT_EQ(CBufferObjPool::DEFAULT_ITEM_CAPACITY, 4096u);
  EXPECT_EQ(CUdpBufferObjPool::DEFAULT_ITEM_CAPACITY, 4096u);
  // 3: the cookie manager, third-party cookies enabled.
  EXPECT_TRUE(http::g_HttpCookieMgr.IsEnableThirdPartyCookie());
  // 4: the TLS library is initialised with its error strings.
  CSSLContext context;
  EXPECT_NE(ERR_reason_error_string(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_WRONG_VERSION_NUMBER)), nullptr);
  // 5: the TCP components construct (each checks its Winsock guard).
  {
    CRecordingServerListener serverListener;
    CRecordingAgentListener agentListener;
    TClientListener clientListener;
    CTcpServer server(&serverListener);
    CTcpAgent agent(&agentListener);
    CTcpClient client(&clientListener);
    EXPECT_EQ(server.GetState(), SS_STOPPED);
  }
  // 6: the timer resolution was raised.
  EXPECT_TRUE(g_trTimerResolution.IsValid());
  EXPECT_GT(g_trTimerResolution.Period(), 0u);
}

}  // namespace
