// Pressure on the TLS components: a thousand TLS connections handshaking at once with one server;
// a stop of the server and of an agent while handshakes are in flight; ten thousand connections
// opened and closed (whole handshakes, ClientHellos cut short, bare connects) with every descriptor
// given back, which the asan build also checks for leaks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Tarnwell.h"
#include "support/Subprocess.h"
#include "support/client_peer.h"
#include "support/tcp_fixture.h"
#include "support/tls_fixture.h"

using namespace tw;
using namespace tw::test;

namespace {

// argv: port, CA, count, parallel, release file. asyncio clients: with parallel 0 all COUNT
// connect at once, each hand-shakes, sends 1000 bytes and reads the echo; "up N" once all are
// through, then they stay until the release file exists, and close. With parallel P, COUNT
// connections P at a time, in turn: a whole handshake with 100 bytes echoed, a ClientHello and
// then the close, a bare connect and close; "done F H B" counts each kind that went as planned.
const char* const kAsyncClientsPy = R"PY(
import asyncio, os, ssl, sys
port, ca, count, par, release = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT); ctx.load_verify_locations(ca)
async def close(w):
    w.close()
    try: await w.wait_closed()
    except Exception: pass
async def whole(size):
    r, w = await asyncio.open_connection('127.0.0.1', port, ssl=ctx, server_hostname='localhost')
    w.write(b'e' * size); await w.drain()
    return r, w, await r.readexactly(size) == b'e' * size
async def at_once():
    conns = await asyncio.gather(*[whole(1000) for _ in range(count)], return_exceptions=True)
    good = [c for c in conns if not isinstance(c, Exception) and c[2]]
    print('up', len(good), flush=True)
    for _ in range(600):
        if os.path.exists(release): break
        await asyncio.sleep(0.05)
    await asyncio.gather(*[close(c[1]) for c in good])
async def one(i, sem, done):
    async with sem:
        try:
            if i % 3 == 0:
                r, w, ok = await whole(100)
                await close(w); done[0] += ok
            elif i % 3 == 1:
                r, w = await asyncio.open_connection('127.0.0.1', port)
                out = ssl.MemoryBIO(); o = ctx.wrap_bio(ssl.MemoryBIO(), out, server_hostname='localhost')
                try: o.do_handshake()
                except ssl.SSLWantReadError: pass
                w.write(out.read()); await w.drain(); await close(w); done[1] += 1
            else:
                r, w = await asyncio.open_connection('127.0.0.1', port)
                await close(w); done[2] += 1
        except Exception:
            pass
async def churn():
    sem = asyncio.Semaphore(par); done = [0, 0, 0]
    await asyncio.gather(*[one(i, sem, done) for i in range(count)])
    print('done', *done, flush=True)
asyncio.run(at_once() if par == 0 else churn())
)PY";

// argv: count. Raw clients that each send a ClientHello and then stall; "sent N" once all did.
const char* const kStalledHellosPy = R"PY(
import socket, ssl, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
socks = []
for i in range(count):
    s = socket.create_connection(('127.0.0.1', port)); out = ssl.MemoryBIO()
    o = ctx.wrap_bio(ssl.MemoryBIO(), out)
    try: o.do_handshake()
    except ssl.SSLWantReadError: pass
    s.sendall(out.read()); socks.append(s)
print('sent', len(socks), flush=True)
time.sleep(60)
)PY";

// A TCP server that accepts and never answers: an agent's ClientHellos wait there. Prints its port.
const char* const kSilentServerPy = R"PY(
import socket, time
s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1024)
print(s.getsockname()[1], flush=True)
conns = []
s.settimeout(60)
try:
    while True:
        c, _ = s.accept(); conns.append(c)
except OSError:
    pass
)PY";

class TlsPressure : public ::testing::Test {
 protected:
  void SetUp() override {
    m_listener.KeepData(false);
    m_pServer = TW_Create_SSLServer(&m_listener);
    m_pServer->SetWorkerThreadCount(4);
    m_pServer->SetSocketObjRecycleDelay(1000);
    m_pServer->SetPendingAcceptCount(64);
    ASSERT_TRUE(InitServerComponent(m_pServer));
    // One start and stop first: the platform layer opens its process-wide descriptors on first use.
    ASSERT_TRUE(m_pServer->Start("127.0.0.1", 0));
    ASSERT_TRUE(m_pServer->Stop());
    m_iFdsBefore = OpenDescriptorCount();
  }
  void TearDown() override { TW_Destroy_SSLServer(m_pServer); }

  std::string Args(const std::string& rest) {
    return std::to_string(ListenPort(m_pServer)) + " " + ShellQuote(TestPki().root.path) + " " + rest;
  }

  CRecordingServerListener m_listener;
  ITcpServer* m_pServer = nullptr;
  int m_iFdsBefore = 0;
};

TEST_F(TlsPressure, AThousandConnectionsHandshakingAtOnce) {
  const int kCount = 1000;
  m_listener.hooks.echo = true;
  ASSERT_TRUE(m_pServer->Start("127.0.0.1", 0));
  const std::string release = UniqueTempPath("tls-release");
  {
    CPythonPeer peer(kAsyncClientsPy, Args(std::to_string(kCount) + " 0 " + ShellQuote(release)));
    EXPECT_EQ(peer.ReadLine(240000), "up " + std::to_string(kCount));
    EXPECT_EQ(m_pServer->GetConnectionCount(), static_cast<DWORD>(kCount));
    EXPECT_EQ(m_listener.Count("handshake"), static_cast<size_t>(kCount));
    EXPECT_EQ(m_listener.ReceivedTotal(), 1000LL * kCount);
    // While every connection closes, an application thread keeps asking each one about its session:
    // it gets an answer or a refusal, never a session being freed.
    std::atomic<bool> closing{true};
    std::atomic<long> answers{0};
    std::thread asker([&] {
      const std::vector<CONNID> ids = m_listener.IdsOf("handshake");
      while (closing)
        for (CONNID id : ids) {
          PVOID pVersion = nullptr;
          if (m_pServer->GetSessionInfo(id, SIK_VERSION, &pVersion) && static_cast<LPCSTR>(pVersion)[0] == 'T')
            ++answers;
        }
    });
    std::ofstream(release).close();
    EXPECT_EQ(peer.Finish(nullptr, 120000), 0);
    EXPECT_TRUE(m_listener.WaitUntil([&] { return m_pServer->GetConnectionCount() == 0; }, 60000));
    closing = false;
    asker.join();
    EXPECT_GT(answers.load(), 0);
  }
  EXPECT_TRUE(m_listener.WaitUntil([&] { return m_pServer->GetConnectionCount() == 0; }, 60000));
  EXPECT_EQ(m_listener.Count("close"), static_cast<size_t>(kCount));
  std::remove(release.c_str());
  EXPECT_TRUE(m_pServer->Stop());
  EXPECT_EQ(OpenDescriptorCount(), m_iFdsBefore);
}

TEST_F(TlsPressure, StopWithHandshakesInFlight) {
  const int kCount = 200;
  ASSERT_TRUE(m_pServer->Start("127.0.0.1", 0));
  {
    CPythonPeer peer(kStalledHellosPy, std::to_string(ListenPort(m_pServer)) + " " + std::to_string(kCount));
    EXPECT_EQ(peer.ReadLine(60000), "sent " + std::to_string(kCount));
    // Every ClientHello has been answered: each handshake waits for the client's next flight.
    ASSERT_TRUE(m_listener.WaitForCount("accept", kCount, 60000));
    ASSERT_TRUE(m_listener.WaitUntil(
        [&] {
          for (CONNID id : m_listener.IdsOf("accept"))
            if (m_listener.SentTotal(id) == 0) return false;
          return true;
        },
        60000));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(m_pServer->Stop());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(m_listener.Count("close"), static_cast<size_t>(kCount));
    EXPECT_EQ(m_listener.Count("handshake"), 0u);
    EXPECT_EQ(m_listener.Events().back().kind, "shutdown");
  }
  EXPECT_EQ(OpenDescriptorCount(), m_iFdsBefore);

  // Started again, it serves as before.
  m_listener.hooks.echo = true;
  ASSERT_TRUE(m_pServer->Start("127.0.0.1", 0));
  {
    CPythonPeer peer(kPythonTlsClient, Args("echo any 5000 1"));
    std::string shaSent, shaEchoed;
    std::istringstream(peer.ReadLine()) >> shaSent >> shaEchoed;
    EXPECT_FALSE(shaSent.empty());
    EXPECT_EQ(shaSent, shaEchoed);
  }
  EXPECT_TRUE(m_pServer->Stop());

  // An agent whose ClientHellos nobody answers.
  CRecordingAgentListener agentListener;
  ITcpAgent* pAgent = TW_Create_SSLAgent(&agentListener);
  pAgent->SetSocketObjRecycleDelay(1000);
  ASSERT_TRUE(InitClientComponent(pAgent));
  CPythonPeer silent(kSilentServerPy);
  const USHORT port = silent.Port();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(pAgent->Start());
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(pAgent->Connect("127.0.0.1^localhost", port));
  ASSERT_TRUE(agentListener.WaitForCount("connect", kCount, 60000));
  EXPECT_TRUE(pAgent->Stop());
  EXPECT_EQ(agentListener.Count("close"), static_cast<size_t>(kCount));
  EXPECT_EQ(agentListener.Count("handshake"), 0u);
  TW_Destroy_SSLAgent(pAgent);
}

TEST_F(TlsPressure, TenThousandConnectionsOpenedAndClosedLeaveNoDescriptors) {
  const int kCount = 10000;
  m_listener.hooks.echo = true;
  ASSERT_TRUE(m_pServer->Start("127.0.0.1", 0));
  const int kWhole = (kCount + 2) / 3, kHellos = (kCount + 1) / 3, kBare = kCount / 3;
  {
    CPythonPeer peer(kAsyncClientsPy, Args(std::to_string(kCount) + " 50 none"));
    EXPECT_EQ(peer.ReadLine(280000),
              "done " + std::to_string(kWhole) + " " + std::to_string(kHellos) + " " + std::to_string(kBare));
  }
  ASSERT_TRUE(m_listener.WaitForCount("close", kCount, 60000)) << m_listener.Count("close");
  EXPECT_EQ(m_listener.Count("accept"), static_cast<size_t>(kCount));
  EXPECT_EQ(m_listener.Count("handshake"), static_cast<size_t>(kWhole));
  EXPECT_EQ(m_listener.ReceivedTotal(), 100LL * kWhole);
  EXPECT_TRUE(m_listener.WaitUntil([&] { return m_pServer->GetConnectionCount() == 0; }));
  EXPECT_TRUE(m_pServer->Stop());
  EXPECT_EQ(OpenDescriptorCount(), m_iFdsBefore);
}

}  // namespace
