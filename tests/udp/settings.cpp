// Settings, start checks and state rules of the UDP server, client, cast and node (loopback only,
// no outside peer).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "support/udp_fixture.h"
#include "udp/UdpCast.h"
#include "udp/UdpClient.h"
#include "udp/UdpNode.h"
#include "udp/UdpServer.h"

using namespace tw;
using namespace tw::test;

namespace {

// Each row of a settings table pairs one change to a component with the verdict its start must
// give. CheckParamCases builds a new component per row, runs set on it while it is still stopped,
// then starts it and compares the result with valid. The setters themselves report nothing to
// these tests, so an out-of-range value shows up only when the start refuses it. name labels the
// row in a failure message.
template <class C>
struct TParamCase {
  const char* name;
  std::function<void(C&)> set;
  bool valid;
};

// Starts with the setting: a valid one starts (and is stopped again), an invalid one fails with
// SEC_INVALID_PARAM and ERROR_INVALID_PARAMETER and leaves the component stopped.
template <class C, class L, class Start>
void CheckParamCases(const std::vector<TParamCase<C>>& cases, Start&& start) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder is declared before the component that holds a pointer to it, so it is destroyed
    // after it and can still take callbacks raised during destruction. New objects for each row
    // keep one row's setting out of the next.
    L rec;
    C component(&rec);
    c.set(component);
    BOOL bStarted = start(component);
    EXPECT_EQ(bStarted != FALSE, c.valid) << component.GetLastError();
    if (c.valid) {
      EXPECT_TRUE(component.Stop());
    } else {
      EXPECT_EQ(component.GetLastError(), SEC_INVALID_PARAM);
      // The thread's error code is read after the component's own code, so this also requires that
      // GetLastError() on the component leaves it untouched. An API call added between the start
      // and this line could overwrite it.
      EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
      EXPECT_EQ(component.GetState(), SS_STOPPED);
    }
  }
}

}  // namespace

TEST(UdpSettings, ServerStartChecksEverySetting) {
  using S = CUdpServer;
  // Several rows sit on both sides of a limit: a datagram size of 65536 starts and 65537 does not;
  // a detect interval of 999 is refused while 1000 is accepted. Zero depends on the setting: it is
  // valid for the detect interval but refused for sizes, workers, connections and posted receives.
  // 0x80000000 is the first value that no longer fits a signed 32-bit integer.
  std::vector<TParamCase<S>> cases = {
      {"defaults", [](S&) {}, true},
      {"OSSP_RECEIVE", [](S& s) { s.SetOnSendSyncPolicy(OSSP_RECEIVE); }, false},
      {"OSSP_CLOSE", [](S& s) { s.SetOnSendSyncPolicy(OSSP_CLOSE); }, true},
      {"send policy 3", [](S& s) { s.SetSendPolicy(static_cast<EnSendPolicy>(3)); }, false},
      {"detect interval 999", [](S& s) { s.SetDetectInterval(999); }, false},
      {"detect interval 0", [](S& s) { s.SetDetectInterval(0); }, true},
      {"detect interval 1000", [](S& s) { s.SetDetectInterval(1000); }, true},
      {"detect attempts 2^31", [](S& s) { s.SetDetectAttempts(0x80000000u); }, false},
      {"datagram 65536", [](S& s) { s.SetMaxDatagramSize(65536); }, true},
      {"datagram 65537", [](S& s) { s.SetMaxDatagramSize(65537); }, false},
      {"datagram 0", [](S& s) { s.SetMaxDatagramSize(0); }, false},
      {"workers 0", [](S& s) { s.SetWorkerThreadCount(0); }, false},
      {"workers 513", [](S& s) { s.SetWorkerThreadCount(513); }, false},
      {"connections 0", [](S& s) { s.SetMaxConnectionCount(0); }, false},
      {"connections 5000001", [](S& s) { s.SetMaxConnectionCount(5000001); }, false},
      {"recycle delay 999", [](S& s) { s.SetSocketObjRecycleDelay(999); }, false},
      {"post receives 0", [](S& s) { s.SetPostReceiveCount(0); }, false},
      {"socket ring 2^31", [](S& s) { s.SetFreeSocketRingSize(0x80000000u); }, false},
      {"buffer reserve 2^31", [](S& s) { s.SetFreeBufferReserve(0x80000000u); }, false},
  };
  // Port 0 lets the system pick a free port, so the rows cannot collide with each other or with
  // another process.
  CheckParamCases<S, CUdpServerRecorder>(cases, [](S& s) { return s.Start("127.0.0.1", 0); });
}

TEST(UdpSettings, ClientCastAndNodeStartChecks) {
  using C = CUdpClient;
  // Connecting a UDP socket only fixes its peer address, so the valid rows can start with nobody
  // listening on port 9.
  CheckParamCases<C, CUdpClientRecorder>(
      {
          {"defaults", [](C&) {}, true},
          {"datagram 0", [](C& c) { c.SetMaxDatagramSize(0); }, false},
          {"datagram 65537", [](C& c) { c.SetMaxDatagramSize(65537); }, false},
          {"ring 2^31", [](C& c) { c.SetFreeBufferRingSize(0x80000000u); }, false},
          {"detect interval 999", [](C& c) { c.SetDetectInterval(999); }, false},
          {"detect interval 0", [](C& c) { c.SetDetectInterval(0); }, true},
          {"detect attempts 2^31", [](C& c) { c.SetDetectAttempts(0x80000000u); }, false},
      },
      [](C& c) { return c.Start("127.0.0.1", 9, FALSE); });

  // A cast that passes the checks needs a multicast route (the cast tests have one): only the
  // refusals here.
  using K = CUdpCast;
  // A TTL occupies one byte in the IP header, so 256 and -1 are the nearest values that do not
  // fit. Both must reach the start check unclipped for these rows to be refused.
  CheckParamCases<K, CUdpCastRecorder>(
      {
          {"ttl 256", [](K& k) { k.SetMultiCastTtl(256); }, false},
          {"ttl -1", [](K& k) { k.SetMultiCastTtl(-1); }, false},
          {"mode 2", [](K& k) { k.SetCastMode(static_cast<EnCastMode>(2)); }, false},
          {"mode unicast", [](K& k) { k.SetCastMode(CM_UNICAST); }, false},
          {"loop 2", [](K& k) { k.SetMultiCastLoop(2); }, false},
          {"datagram 0", [](K& k) { k.SetMaxDatagramSize(0); }, false},
      },
      [](K& k) { return k.Start("239.1.2.3", 40200); });

  using N = CUdpNode;
  CheckParamCases<N, CUdpNodeRecorder>(
      {
          {"defaults", [](N&) {}, true},
          {"workers 0", [](N& n) { n.SetWorkerThreadCount(0); }, false},
          {"workers 513", [](N& n) { n.SetWorkerThreadCount(513); }, false},
          {"post receives 0", [](N& n) { n.SetPostReceiveCount(0); }, false},
          {"ttl 256", [](N& n) { n.SetMultiCastTtl(256); }, false},
          {"datagram 65537", [](N& n) { n.SetMaxDatagramSize(65537); }, false},
      },
      [](N& n) { return n.Start("127.0.0.1", 0); });
  // The node takes its cast mode as an argument of Start, not through a setter, so the table's set
  // callback cannot supply it and these modes get their own loop.
  for (int mode : {2, -2}) {
    CUdpNodeRecorder rec;
    CUdpNode node(&rec);
    EXPECT_FALSE(node.Start("127.0.0.1", 0, static_cast<EnCastMode>(mode)));
    EXPECT_EQ(node.GetLastError(), SEC_INVALID_PARAM);
    EXPECT_EQ(rec.Count("shutdown"), 0u);  // refused before any state change
  }
}

TEST(UdpSettings, SettersChangeNothingWhileStarted) {
  CUdpServerRecorder srec;
  CUdpServer server(&srec);
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  // Nothing was set before the start, so the getters below must still return the defaults. The
  // calls are ignored without an error the caller could see here.
  server.SetMaxDatagramSize(100);
  server.SetDetectAttempts(9);
  server.SetSendPolicy(SENDP_DIRECT);
  server.SetWorkerThreadCount(3);
  EXPECT_EQ(server.GetMaxDatagramSize(), 1432u);
  EXPECT_EQ(server.GetDetectAttempts(), 3u);
  EXPECT_EQ(server.GetSendPolicy(), SENDP_BATCH);
  // The default worker count is not spelled out; the check only shows that 3 was not taken over.
  EXPECT_NE(server.GetWorkerThreadCount(), 3u);
  EXPECT_TRUE(server.Stop());
  // The same call that was ignored above takes effect once the server has stopped.
  server.SetMaxDatagramSize(100);
  EXPECT_EQ(server.GetMaxDatagramSize(), 100u);

  CUdpClientRecorder crec;
  CUdpClient client(&crec);
  ASSERT_TRUE(client.Start("127.0.0.1", 9, FALSE));
  client.SetDetectInterval(5000);
  client.SetMaxDatagramSize(10);
  EXPECT_EQ(client.GetDetectInterval(), 60000u);
  EXPECT_EQ(client.GetMaxDatagramSize(), 1432u);
  EXPECT_TRUE(client.Stop());
  client.SetDetectInterval(5000);
  EXPECT_EQ(client.GetDetectInterval(), 5000u);

  CUdpNodeRecorder nrec;
  CUdpNode node(&nrec);
  ASSERT_TRUE(node.Start("127.0.0.1", 0));
  node.SetMultiCastTtl(9);
  node.SetPostReceiveCount(1);
  EXPECT_EQ(node.GetMultiCastTtl(), 1);
  EXPECT_EQ(node.GetPostReceiveCount(), 300u);
}

TEST(UdpSettings, ServerStatesAndStartFailures) {
  CUdpServerRecorder rec;
  // Held by pointer so the test can destroy the server at a chosen point while the recorder lives
  // on to count the shutdown.
  auto server = std::make_unique<CUdpServer>(&rec);
  EXPECT_FALSE(server->Stop());
  EXPECT_EQ(server->GetLastError(), SEC_ILLEGAL_STATE);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_STATE));
  EXPECT_TRUE(server->Wait(0));

  ASSERT_TRUE(server->Start("", 0));
  char szAddress[64];
  int iLen = sizeof(szAddress);
  USHORT port = 0;
  ASSERT_TRUE(server->GetListenAddress(szAddress, iLen, port));
  EXPECT_STREQ(szAddress, "0.0.0.0");
  // A second start is refused without disturbing the running server: it stays SS_STARTED, and the
  // prepare count below remains 1.
  EXPECT_FALSE(server->Start("", 0));
  EXPECT_EQ(server->GetLastError(), SEC_ILLEGAL_STATE);
  EXPECT_EQ(server->GetState(), SS_STARTED);
  // Wait succeeds at once on a stopped server, as above, but here the server is still running, so
  // the 10 ms run out.
  EXPECT_FALSE(server->Wait(10));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(rec.Count("prepare"), 1u);
  // Destroying a started server stops it first.
  server.reset();
  EXPECT_EQ(rec.Count("shutdown"), 1u);

  struct Case {
    const char* name;
    LPCSTR address;
    EnReusePolicy reuse;
    DWORD prepareError;  // ~0: OnPrepareListen answers HR_OK
    EnSocketError code;
    DWORD error;
  };
  // A listener's refusal passes its own error on: setting 5 gives 5. If it refuses with error 0,
  // the start supplies ERROR_CANCELLED, so a failure never reports success. The last row expects a
  // successful start and needs IPv6 loopback on the host.
  const Case cases[] = {
      {"not an IP literal", "localhost", RAP_DEFAULT, ~0u, SEC_SOCKET_CREATE, WSAEADDRNOTAVAIL},
      {"reuse policy out of range", "127.0.0.1", static_cast<EnReusePolicy>(7), ~0u, SEC_SOCKET_CREATE,
       ERROR_INVALID_PARAMETER},
      {"prepare refused with 5", "127.0.0.1", RAP_DEFAULT, 5, SEC_SOCKET_PREPARE, 5},
      {"prepare refused without an error", "127.0.0.1", RAP_DEFAULT, 0, SEC_SOCKET_PREPARE, ERROR_CANCELLED},
      {"IPv6", "::1", RAP_DEFAULT, ~0u, SEC_SUCCESS, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CUdpServerRecorder local;
    CUdpServer udp(&local);
    udp.SetReusePolicy(c.reuse);
    if (c.prepareError != ~0u) {
      local.onPrepareListen = [&](IUdpServer*, SOCKET) {
        ::SetLastError(c.prepareError);
        return HR_ERROR;
      };
    }
    BOOL bStarted = udp.Start(c.address, 0);
    EXPECT_EQ(bStarted != FALSE, c.code == SEC_SUCCESS);
    if (!bStarted) {
      EXPECT_EQ(udp.GetLastError(), c.code);
      // The original cause must still be readable here, although the failed start has also run its
      // shutdown.
      EXPECT_EQ(::GetLastError(), c.error);
      EXPECT_EQ(local.Count("shutdown"), 1u);  // the stop that undoes the start
    }
  }
}

TEST(UdpSettings, ClientStartFailures) {
  struct Case {
    const char* name;
    LPCSTR remote, bind;
    EnReusePolicy reuse;
    int refuse;  // 0 none, 1 OnPrepareConnect, 2 OnConnect
    DWORD listenerError;
    EnSocketError code;
    DWORD error;
  };
  // The rows follow the start's stages: socket creation and binding, then OnPrepareConnect, then
  // OnConnect, each with its own component code. In the first row the IPv4 remote and the IPv6
  // bind address disagree, which gives WSAEAFNOSUPPORT.
  const Case cases[] = {
      {"bind family", "127.0.0.1", "::1", RAP_DEFAULT, 0, 0, SEC_SOCKET_CREATE, WSAEAFNOSUPPORT},
      {"reuse policy", "127.0.0.1", nullptr, static_cast<EnReusePolicy>(7), 0, 0, SEC_SOCKET_CREATE,
       ERROR_INVALID_PARAMETER},
      {"bind not a literal", "127.0.0.1", "localhost", RAP_DEFAULT, 0, 0, SEC_SOCKET_CREATE, WSAEADDRNOTAVAIL},
      {"prepare refused", "127.0.0.1", nullptr, RAP_DEFAULT, 1, 5, SEC_SOCKET_PREPARE, 5},
      {"prepare refused, no error", "127.0.0.1", nullptr, RAP_DEFAULT, 1, 0, SEC_SOCKET_PREPARE, ERROR_CANCELLED},
      {"connect refused", "127.0.0.1", nullptr, RAP_DEFAULT, 2, 7, SEC_CONNECT_SERVER, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CUdpClientRecorder rec;
    CUdpClient client(&rec);
    client.SetReusePolicy(c.reuse);
    if (c.refuse == 1)
      rec.onPrepare = [&](IUdpClient*, SOCKET) {
        ::SetLastError(c.listenerError);
        return HR_ERROR;
      };
    if (c.refuse == 2)
      rec.onConnect = [&](IUdpClient*) {
        ::SetLastError(c.listenerError);
        return HR_ERROR;
      };
    EXPECT_FALSE(client.Start(c.remote, 9, FALSE, c.bind));
    EXPECT_EQ(client.GetLastError(), c.code);
    EXPECT_EQ(::GetLastError(), c.error);
    EXPECT_EQ(client.GetState(), SS_STOPPED);
    // A client that never finished starting reports neither a close nor a handshake, even when
    // OnConnect itself was called and refused.
    EXPECT_EQ(rec.Count("close"), 0u);
    EXPECT_EQ(rec.Count("handshake"), 0u);
  }
  CUdpClientRecorder rec;
  CUdpClient client(&rec);
  EXPECT_FALSE(client.Stop());
  EXPECT_EQ(client.GetLastError(), SEC_ILLEGAL_STATE);
  // A local port: the socket is bound to it.
  ASSERT_TRUE(client.Start("127.0.0.1", 9, FALSE, "127.0.0.1", 0));
  char szAddress[64];
  int iLen = sizeof(szAddress);
  USHORT port = 0;
  ASSERT_TRUE(client.GetLocalAddress(szAddress, iLen, port));
  EXPECT_STREQ(szAddress, "127.0.0.1");
  // The bind port was passed as 0, so a nonzero value shows that the port chosen by the system is
  // reported, not the one requested.
  EXPECT_NE(port, 0);
  EXPECT_NE(client.GetConnectionID(), 0u);
}
