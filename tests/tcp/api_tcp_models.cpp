// The nine TCP factories through the public header alone: plain, pull and pack servers, agents
// and clients created, used across loopback and destroyed through the pointer they were made as.
#include "Tarnwell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

// One listener for every kind of sender: it records bodies and buffered totals per connection,
// and hands the events to optional callbacks.
template <class TSender, class TBase>
class CApiListener : public TBase {
 public:
  // Both hooks are read without the lock, so set them before the component starts.
  std::function<EnHandleResult(TSender*, CONNID, const BYTE*, int)> onData;
  std::function<EnHandleResult(TSender*, CONNID, int)> onLength;

  EnHandleResult OnHandshake(TSender*, CONNID dwConnID) override {
    Note([&] { handshakes.push_back(dwConnID); });
    return HR_OK;
  }
  EnHandleResult OnSend(TSender*, CONNID, const BYTE*, int) override { return HR_OK; }
  // Pull components report only how many bytes are buffered; the bytes stay in the component until
  // a hook fetches them.
  EnHandleResult OnReceive(TSender* pSender, CONNID dwConnID, int iLength) override {
    Note([&] { totals.push_back(iLength); });
    // The hook runs after Note has released the mutex, so it may call Note itself, as the pull
    // server's hook does.
    return onLength ? onLength(pSender, dwConnID, iLength) : HR_OK;
  }
  EnHandleResult OnReceive(TSender* pSender, CONNID dwConnID, const BYTE* pData, int iLength) override {
    // The body is copied because pData belongs to the caller. It is recorded before the hook runs,
    // so an echoed reply never precedes its entry here.
    Note([&] { bodies.emplace_back(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength)); });
    return onData ? onData(pSender, dwConnID, pData, iLength) : HR_OK;
  }
  EnHandleResult OnClose(TSender*, CONNID, EnSocketOp, int) override {
    Note([&] { closes++; });
    return HR_OK;
  }

  template <class F>
  bool WaitUntil(F pred, int ms = 10000) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate runs under m_mutex and must not call Note or WaitUntil on the same listener.
    // It can read the recorded fields directly.
    return m_cv.wait_for(lock, std::chrono::milliseconds(ms), pred);
  }
  // Runs f under the lock and then wakes the waiters. Tests also use it just to read the fields
  // consistently, where the extra wake-up only makes waiters check again.
  template <class F>
  void Note(F f) {
    std::lock_guard<std::mutex> lock(m_mutex);
    f();
    m_cv.notify_all();
  }

  // These four fields are guarded by m_mutex; while a component runs, reach them through Note or a
  // WaitUntil predicate.
  std::vector<CONNID> handshakes;
  std::vector<int> totals;
  std::vector<std::string> bodies;
  int closes = 0;

 protected:
  std::mutex m_mutex;
  std::condition_variable m_cv;
};

class CServerListener : public CApiListener<ITcpServer, ITcpServerListener> {
 public:
  EnHandleResult OnShutdown(ITcpServer*) override { return HR_OK; }
  EnHandleResult OnPrepareListen(ITcpServer*, SOCKET) override { return HR_OK; }
  EnHandleResult OnAccept(ITcpServer*, CONNID, UINT_PTR) override { return HR_OK; }
};
class CAgentListener : public CApiListener<ITcpAgent, ITcpAgentListener> {
 public:
  EnHandleResult OnShutdown(ITcpAgent*) override { return HR_OK; }
  EnHandleResult OnPrepareConnect(ITcpAgent*, CONNID, SOCKET) override { return HR_OK; }
  EnHandleResult OnConnect(ITcpAgent*, CONNID) override { return HR_OK; }
};
class CClientListener : public CApiListener<ITcpClient, ITcpClientListener> {
 public:
  EnHandleResult OnPrepareConnect(ITcpClient*, CONNID, SOCKET) override { return HR_OK; }
  EnHandleResult OnConnect(ITcpClient*, CONNID) override { return HR_OK; }
};

// The transport interface of a component made by a pull or pack factory: laid out as
// DualInterface<First, Second>, it sits one table pointer after the mix-in.
template <class First, class Second>
Second* Transport(First* p) {
  // Two pointers in total means that neither interface adds data or padding. With 8-byte pointers,
  // First fills bytes 0 to 7 and Second starts at byte 8, which is p + sizeof(First).
  static_assert(sizeof(DualInterface<First, Second>) == 2 * sizeof(void*));
  // The two interfaces are unrelated types, so the compiler can't check this step. The caller must
  // name the pair that the factory really built: asking for ITcpAgent on a pull server would
  // compile and call through the wrong table.
  return reinterpret_cast<Second*>(reinterpret_cast<char*>(p) + sizeof(First));
}

// Gives 0 both when the start fails and when the address can't be read. A listening socket never
// has port 0, so callers test for that alone.
USHORT StartServer(ITcpServer* pServer) {
  if (!pServer->Start("127.0.0.1", 0)) return 0;
  CHAR addr[64];
  int len = sizeof(addr);
  USHORT port = 0;
  return pServer->GetListenAddress(addr, len, port) ? port : 0;
}

}  // namespace

TEST(TcpModelExports, EveryFactoryMakesAStoppedComponent) {
  // Each listener serves the plain, pull and pack component of its role. That works because none
  // of them is started here, so no events mix.
  CServerListener sl;
  CAgentListener al;
  CClientListener cl;

  ITcpServer* server = TW_Create_TcpServer(&sl);
  ITcpAgent* agent = TW_Create_TcpAgent(&al);
  ITcpClient* client = TW_Create_TcpClient(&cl);
  IPullSocket* pullServer = TW_Create_TcpPullServer(&sl);
  IPullSocket* pullAgent = TW_Create_TcpPullAgent(&al);
  IPullClient* pullClient = TW_Create_TcpPullClient(&cl);
  IPackSocket* packServer = TW_Create_TcpPackServer(&sl);
  IPackSocket* packAgent = TW_Create_TcpPackAgent(&al);
  IPackClient* packClient = TW_Create_TcpPackClient(&cl);
  ASSERT_TRUE(server && agent && client && pullServer && pullAgent && pullClient && packServer && packAgent &&
              packClient);

  EXPECT_EQ(server->GetState(), SS_STOPPED);
  EXPECT_EQ(agent->GetState(), SS_STOPPED);
  EXPECT_EQ(client->GetState(), SS_STOPPED);
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ((Transport<IPullSocket, ITcpServer>(pullServer)->GetState()), SS_STOPPED);
  EXPECT_EQ((Transport<IPullSocket, ITcpAgent>(pullAgent)->GetState()), SS_STOPPED);
  EXPECT_EQ((Transport<IPullClient, ITcpClient>(pullClient)->GetState()), SS_STOPPED);
  EXPECT_EQ((Transport<IPackSocket, ITcpServer>(packServer)->GetState()), SS_STOPPED);
  EXPECT_EQ((Transport<IPackSocket, ITcpAgent>(packAgent)->GetState()), SS_STOPPED);
  EXPECT_EQ((Transport<IPackClient, ITcpClient>(packClient)->GetState()), SS_STOPPED);
  // The default limit is 0x40000, or 262144 bytes; the client's setter below must replace it with
  // 1234.
  EXPECT_EQ(packServer->GetMaxPackSize(), 0x40000u);
  EXPECT_EQ(packAgent->GetPackHeaderFlag(), 0);
  packClient->SetMaxPackSize(1234);
  EXPECT_EQ(packClient->GetMaxPackSize(), 1234u);
  BYTE b;
  // Nothing is connected, so id 1 has no buffer, and the answer is "not enough data" rather than a
  // separate error code.
  EXPECT_EQ(pullServer->Fetch(1, &b, 1), FR_NOT_ENOUGH_DATA);
  EXPECT_EQ(pullClient->Peek(&b, 1), FR_NOT_ENOUGH_DATA);

  TW_Destroy_TcpServer(server);
  TW_Destroy_TcpAgent(agent);
  TW_Destroy_TcpClient(client);
  // The pull and pack components go back through the pointer their factory returned, not the one
  // from Transport, which points into the middle of the object.
  TW_Destroy_TcpPullServer(pullServer);
  TW_Destroy_TcpPullAgent(pullAgent);
  TW_Destroy_TcpPullClient(pullClient);
  TW_Destroy_TcpPackServer(packServer);
  TW_Destroy_TcpPackAgent(packAgent);
  TW_Destroy_TcpPackClient(packClient);
  TW_Destroy_TcpPullClient(nullptr);
}

// A pack server echoes frames to a pack client and a pack agent; both are destroyed while still
// connected, the server while still running.
TEST(TcpModelExports, PackServerEchoesPackClientAndAgent) {
  CServerListener sl;
  IPackSocket* pack = TW_Create_TcpPackServer(&sl);
  ITcpServer* server = Transport<IPackSocket, ITcpServer>(pack);
  // Set before the server starts, since a worker may call it as soon as a client connects. Each
  // body is sent back as a new frame.
  sl.onData = [](ITcpServer* pSender, CONNID id, const BYTE* p, int n) {
    return pSender->Send(id, p, n) ? HR_OK : HR_ERROR;
  };
  // The server, the client and the agent all get the same flag, each before its own start.
  pack->SetPackHeaderFlag(9);
  USHORT port = StartServer(server);
  ASSERT_NE(port, 0);

  CClientListener cl;
  IPackClient* packClient = TW_Create_TcpPackClient(&cl);
  packClient->SetPackHeaderFlag(9);
  ITcpClient* client = Transport<IPackClient, ITcpClient>(packClient);
  // The test sends without waiting for a handshake event, so this connection must be usable once
  // Start returns; the same holds for the agent's Connect below.
  ASSERT_TRUE(client->Start("127.0.0.1", port, FALSE));

  CAgentListener al;
  IPackSocket* packAgent = TW_Create_TcpPackAgent(&al);
  packAgent->SetPackHeaderFlag(9);
  ITcpAgent* agent = Transport<IPackSocket, ITcpAgent>(packAgent);
  ASSERT_TRUE(agent->Start("127.0.0.1", FALSE));
  CONNID agentConn = 0;
  ASSERT_TRUE(agent->Connect("127.0.0.1", port, &agentConn));

  // The middle body takes many TCP segments but must arrive as one piece, and it is under the
  // default limit of 262144. The short bodies around it show that frame boundaries and order
  // survive.
  std::vector<std::string> sent = {"one", std::string(100000, 'x'), "three"};
  for (const std::string& s : sent) {
    ASSERT_TRUE(client->Send(reinterpret_cast<const BYTE*>(s.data()), static_cast<int>(s.size())));
    ASSERT_TRUE(agent->Send(agentConn, reinterpret_cast<const BYTE*>(s.data()), static_cast<int>(s.size())));
  }
  if (!cl.WaitUntil([&] { return cl.bodies.size() == 3; })) {
    // Starts at -1 so that the failure message shows when the call left it unset.
    int pending = -1;
    client->GetPendingDataLength(pending);
    cl.Note([&] {
      ADD_FAILURE() << "bodies " << cl.bodies.size() << " pending " << pending << " server got " << sl.bodies.size()
                    << " agent got " << al.bodies.size();
    });
  }
  ASSERT_TRUE(al.WaitUntil([&] { return al.bodies.size() == 3; }));
  // Comparing whole vectors checks count, order and content. EXPECT_TRUE keeps a failure from
  // printing the 100000-byte body.
  cl.Note([&] { EXPECT_TRUE(cl.bodies == sent); });
  al.Note([&] { EXPECT_TRUE(al.bodies == sent); });

  TW_Destroy_TcpPackClient(packClient);
  TW_Destroy_TcpPackAgent(packAgent);
  TW_Destroy_TcpPackServer(pack);
}

// A pull server buffers what a pull agent and a plain client send; it fetches by connection id
// once enough is there, and answers through the connection, which the pull agent fetches.
TEST(TcpModelExports, PullServerWithPullAgentAndPlainClient) {
  CServerListener sl;
  IPullSocket* pull = TW_Create_TcpPullServer(&sl);
  ITcpServer* server = Transport<IPullSocket, ITcpServer>(pull);
  std::vector<std::string> fetched;
  // iLength is the total buffered for the connection, not the size of the latest piece. If "abcde"
  // arrives alone, the total is 5 and the bytes stay; after "fghij" it is 10 and both parts are
  // fetched together.
  sl.onLength = [&](ITcpServer* pSender, CONNID id, int iLength) {
    if (iLength < 10) return HR_OK;
    std::string s(10, '\0');
    // Peek leaves the bytes in the buffer, so the Fetch after it must return the same ten and
    // remove them.
    EXPECT_EQ(pull->Peek(id, reinterpret_cast<BYTE*>(s.data()), 10), FR_OK);
    std::string t(10, '\0');
    EXPECT_EQ(pull->Fetch(id, reinterpret_cast<BYTE*>(t.data()), 10), FR_OK);
    EXPECT_EQ(s, t);
    // Noted before the reply is sent, so once a peer has its answer the entry is already in
    // fetched.
    sl.Note([&] { fetched.push_back(t); });
    return pSender->Send(id, reinterpret_cast<const BYTE*>("0123456789"), 10) ? HR_OK : HR_ERROR;
  };
  USHORT port = StartServer(server);
  ASSERT_NE(port, 0);

  CAgentListener al;
  IPullSocket* pullAgent = TW_Create_TcpPullAgent(&al);
  ITcpAgent* agent = Transport<IPullSocket, ITcpAgent>(pullAgent);
  std::string agentGot;
  al.onLength = [&](ITcpAgent*, CONNID id, int iLength) {
    // Takes all that is buffered each time, so a reply split into 4 and 6 bytes would still add up
    // to 10 in agentGot.
    std::string s(static_cast<size_t>(iLength), '\0');
    EXPECT_EQ(pullAgent->Fetch(id, reinterpret_cast<BYTE*>(s.data()), iLength), FR_OK);
    al.Note([&] { agentGot += s; });
    return HR_OK;
  };
  ASSERT_TRUE(agent->Start(nullptr, TRUE));
  CONNID conn = 0;
  ASSERT_TRUE(agent->Connect("127.0.0.1", port, &conn));
  // Unlike the pack test, this agent starts with TRUE, and the test waits for the handshake before
  // it sends on the connection.
  ASSERT_TRUE(al.WaitUntil([&] { return al.handshakes.size() == 1; }));
  ASSERT_TRUE(agent->Send(conn, reinterpret_cast<const BYTE*>("abcde"), 5));
  ASSERT_TRUE(agent->Send(conn, reinterpret_cast<const BYTE*>("fghij"), 5));
  // Waiting for the whole reply before the plain client starts fixes the order of fetched: the
  // agent's ten bytes are entry 0 and the client's are entry 1.
  ASSERT_TRUE(al.WaitUntil([&] { return agentGot.size() == 10; }));

  CClientListener cl;
  ITcpClient* client = TW_Create_TcpClient(&cl);
  ASSERT_TRUE(client->Start("127.0.0.1", port, FALSE));
  ASSERT_TRUE(client->Send(reinterpret_cast<const BYTE*>("KLMNOPQRST"), 10));
  // The plain client is given the bytes themselves, so its reply lands in bodies and needs no
  // fetch.
  ASSERT_TRUE(cl.WaitUntil([&] { return cl.bodies.size() == 1; }));

  sl.Note([&] {
    // A failed ASSERT leaves only this lambda, which is enough to keep the two index reads below
    // from running past the end.
    ASSERT_EQ(fetched.size(), 2u);
    EXPECT_EQ(fetched[0], "abcdefghij");
    EXPECT_EQ(fetched[1], "KLMNOPQRST");
  });
  al.Note([&] { EXPECT_EQ(agentGot, "0123456789"); });

  // A connection id that is not (or no longer) served has no buffer.
  BYTE b;
  EXPECT_EQ(pull->Fetch(conn + 1000, &b, 1), FR_NOT_ENOUGH_DATA);
  // Read straight after the failed Fetch, before another call can replace the thread's last error.
  EXPECT_EQ(::SYS_GetLastError(), 4312u);  // ERROR_OBJECT_NOT_FOUND

  // The components go before the listeners and the captured locals leave scope, because the hooks
  // hold references to fetched, agentGot and the pull pointers.
  TW_Destroy_TcpClient(client);
  TW_Destroy_TcpPullAgent(pullAgent);
  TW_Destroy_TcpPullServer(pull);
}
