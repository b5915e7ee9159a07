// A CONNECT tunnel built on the HTTP server and a TCP agent: curl goes through it to python's
// http.server, and the tunnel forwards every byte both ways unchanged.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "Tarnwell.h"
#include "support/Subprocess.h"
#include "support/http_endpoint_fixture.h"
#include "support/tcp_fixture.h"

using namespace tw::test;

namespace {

// The proxy: a CONNECT request opens an agent connection to its target; once that is up the request
// is answered with 200, and from then on the bytes of each side go to the other.
class CTunnel {
 public:
  CTunnel() : m_pServer(TW_Create_HttpServer(&m_server)), m_pAgent(TW_Create_TcpAgent(&m_agent)) {
    m_server.Set("upgrade", [this](CONNID id) {
      if (m_pServer->GetUpgradeType(id) != UPG_TUNNEL) return PARSE_ERROR;
      const std::string host = m_pServer->GetUrlField(id, HUF_HOST);
      const USHORT port = static_cast<USHORT>(std::stoi(m_pServer->GetUrlField(id, HUF_PORT)));
      CONNID agentId = 0;
      std::lock_guard<std::mutex> lock(m_mutex);
      if (!Cross([&] { return m_pAgent->Connect(host.c_str(), port, &agentId); })) return PARSE_ERROR;
      m_toServer[agentId] = id;
      m_toAgent[id] = agentId;
      return PARSE_OK;
    });
    m_server.Set("receive", [this](CONNID id) {
      const std::string data = TakeRaw(m_server, id);
      return Cross([&] {
        return m_pAgent->Send(Peer(m_toAgent, id), reinterpret_cast<const BYTE*>(data.data()),
                              static_cast<int>(data.size()));
      })
                 ? HR_OK
                 : HR_ERROR;
    });
    m_server.Set("close", [this](CONNID id) {
      Cross([&] { return m_pAgent->Disconnect(Peer(m_toAgent, id)); });
      return HR_OK;
    });
    m_agent.hooks.onHandshake = [this](ITcpAgent*, CONNID id) {
      return Cross([&] { return m_pServer->SendResponse(Peer(m_toServer, id), 200, "Connection Established"); })
                 ? HR_OK
                 : HR_ERROR;
    };
    m_agent.hooks.onReceive = [this](ITcpAgent*, CONNID id, const BYTE* pData, int iLength) {
      return Cross([&] { return m_pServer->Send(Peer(m_toServer, id), pData, iLength); }) ? HR_OK : HR_ERROR;
    };
    m_agent.hooks.onClose = [this](ITcpAgent*, CONNID id, EnSocketOp, int) {
      Cross([&] { return m_pServer->Disconnect(Peer(m_toServer, id)); });
    };
    m_agent.KeepData(false);
    EXPECT_TRUE(m_pAgent->Start());
    EXPECT_TRUE(m_pServer->Start("127.0.0.1", 0));
  }
  // No event of one side calls the other once either may be stopping: a call into a component that is
  // clearing its connection table at the stop would race with it.
  ~CTunnel() {
    m_closing = true;
    while (m_inCrossCalls.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m_pServer->Stop();
    m_pAgent->Stop();
    TW_Destroy_HttpServer(m_pServer);
    TW_Destroy_TcpAgent(m_pAgent);
  }
  USHORT Port() { return HttpListenPort(m_pServer); }
  CHttpServerRecorder& Server() { return m_server; }

 private:
  CONNID Peer(const std::map<CONNID, CONNID>& map, CONNID id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = map.find(id);
    return it == map.end() ? 0 : it->second;
  }
  // A call from one side's event into the other side, or FALSE once the tunnel is closing.
  template <class F>
  BOOL Cross(F&& f) {
    ++m_inCrossCalls;
    const BOOL bResult = m_closing ? FALSE : f();
    --m_inCrossCalls;
    return bResult;
  }
  // What arrived raw since the last call.
  std::string TakeRaw(CHttpServerRecorder& rec, CONNID id) {
    const std::string all = rec.Raw(id);
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t& taken = m_taken[id];
    const std::string fresh = all.substr(taken);
    taken = all.size();
    return fresh;
  }

  CHttpServerRecorder m_server;
  CRecordingAgentListener m_agent;
  IHttpServer* m_pServer;
  ITcpAgent* m_pAgent;
  std::mutex m_mutex;
  std::map<CONNID, CONNID> m_toServer;
  std::map<CONNID, CONNID> m_toAgent;
  std::map<CONNID, size_t> m_taken;
  std::atomic<bool> m_closing{false};
  std::atomic<int> m_inCrossCalls{0};
};

TEST(HttpConnect, CurlTunnelsThroughTheServerByteForByte) {
  CTempDir dir;
  const std::string upload = PatternBytes(1 << 20, 11);
  const std::string file = dir.Write("upload.bin", upload);
  CPythonHttpServer target(dir.Path(), kEchoHandlerPy);
  CTunnel tunnel;
  const std::string out = dir.Path() + "/answer";
  const std::string url = "http://127.0.0.1:" + std::to_string(target.Port()) + "/up";
  bool ok = false;
  const std::string log =
      RunCommand("curl -sS -v --max-time 30 -p -x http://127.0.0.1:" + std::to_string(tunnel.Port()) +
                     " --data-binary @'" + file + "' -o '" + out + "' " + url + " 2>&1",
                 "", &ok);
  ASSERT_TRUE(ok) << log;
  EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(target.Port()) + " HTTP/1.1"), std::string::npos) << log;
  EXPECT_NE(log.find("200 Connection Established"), std::string::npos) << log;
  // The answer echoes the request the target read, the whole upload at its end.
  const std::string answer = RunCommand("cat '" + out + "'", "");
  ASSERT_GT(answer.size(), upload.size());
  EXPECT_NE(answer.find("POST /up HTTP/1.1\n"), std::string::npos);
  EXPECT_EQ(Sha256Hex(answer.substr(answer.size() - upload.size())), Sha256Hex(upload));
  // The CONNECT itself was parsed; everything after it went through raw.
  EXPECT_EQ(tunnel.Server().Count("request"), 1u);
  EXPECT_EQ(tunnel.Server().Count("upgrade"), 1u);
}

}  // namespace
