// The nine TLS factories through the public header and the shared library alone: each makes a
// stopped, encrypted component that refuses to start without a TLS context; a TLS pack server
// echoes a TLS pack client and a TLS agent over loopback, with a certificate the test makes with
// the openssl command line.
#include "Tarnwell.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Two tests drive the TLS components through the exported factories. The first creates one of each
// kind and checks that it reports itself stopped and refuses to start. The second runs a pack
// server, a pack client and a pack agent together: the server's listener sends back what it
// receives, and the listeners of the other two collect the echoes for the test to compare.
// Callbacks and the test thread share each listener's counters and bodies under its mutex. A
// context has to be set before a start, and a handshake awaited before sending.
template <class First, class Second>
Second* Transport(First* p) {
  // The two interfaces are unrelated types, so no ordinary cast leads from one to the other. This
  // holds only for an object that lays out Second directly behind First: with a First of 8 bytes,
  // the result is p + 8.
  return reinterpret_cast<Second*>(reinterpret_cast<char*>(p) + sizeof(First));
}

// Holds the callbacks common to server, agent and client, and records what the tests wait for.
// TSender is the component interface passed to each callback, TBase the listener interface being
// implemented.
template <class TSender, class TBase>
class CApiListener : public TBase {
 public:
  EnHandleResult OnHandshake(TSender*, CONNID) override {
    Note([&] { ++handshakes; });
    return HR_OK;
  }
  EnHandleResult OnSend(TSender*, CONNID, const BYTE*, int) override { return HR_OK; }
  // This overload carries only a length, so nothing is recorded; bodies grows through the overload
  // below.
  EnHandleResult OnReceive(TSender*, CONNID, int) override { return HR_OK; }
  EnHandleResult OnReceive(TSender* pSender, CONNID dwConnID, const BYTE* pData, int iLength) override {
    // The bytes are copied into a string because the test compares them long after this callback
    // has returned.
    Note([&] { bodies.emplace_back(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength)); });
    // Runs after Note has released the mutex, so an echoing handler does not hold up waiters while
    // it sends. It is read without the lock and must therefore be set before the component starts.
    return onData ? onData(pSender, dwConnID, pData, iLength) : HR_OK;
  }
  EnHandleResult OnClose(TSender*, CONNID, EnSocketOp, int) override { return HR_OK; }

  // Returns the predicate's last value, so false means 20 seconds passed without it coming true.
  // The predicate runs with the mutex held: it may read the recorded fields directly but must not
  // call Note, which would lock the same mutex again.
  template <class F>
  bool WaitUntil(F pred) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(20), pred);
  }
  // Runs f under the mutex and wakes the waiters to test their predicates again. It serves for
  // changing the fields and equally for reading them consistently.
  template <class F>
  void Note(F f) {
    std::lock_guard<std::mutex> lock(m_mutex);
    f();
    m_cv.notify_all();
  }

  std::function<EnHandleResult(TSender*, CONNID, const BYTE*, int)> onData;
  // This counter and bodies are guarded by m_mutex; go through Note or WaitUntil while a component
  // is running.
  int handshakes = 0;
  std::vector<std::string> bodies;

 private:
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

// Expects a component that has never been given a context, and leaves it stopped because the start
// must fail.
template <class T>
void ExpectStoppedAndWithoutContext(T* pComponent) {
  EXPECT_EQ(pComponent->GetState(), SS_STOPPED);
  EXPECT_TRUE(pComponent->IsEncrypted());
  EXPECT_TRUE(pComponent->IsAutoHandshake());
  EXPECT_NE(pComponent->GetCipherList(), nullptr);
  BOOL bStarted;
  // The three kinds take different Start arguments. Branches not chosen are discarded at compile
  // time, so T needs only the Start of its own branch.
  if constexpr (std::is_base_of_v<ITcpServer, T>)
    bStarted = pComponent->Start("127.0.0.1", 0);
  else if constexpr (std::is_base_of_v<ITcpAgent, T>)
    bStarted = pComponent->Start();
  else
    bStarted = pComponent->Start("127.0.0.1", 1);
  EXPECT_FALSE(bStarted);
  // The refusal is reported twice, as the component's own error and as the system error; both are
  // read before anything else is called on the component.
  EXPECT_EQ(pComponent->GetLastError(), SEC_SSL_ENV_NOT_READY);
  EXPECT_EQ(SYS_GetLastError(), 21u);  // ERROR_NOT_READY
}

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(TlsComponentExports, EveryFactoryMakesAStoppedEncryptedComponent) {
  // The listeners are declared before the components and so outlive them; each serves the plain,
  // pull and pack variant of its kind.
  CServerListener sl;
  CAgentListener al;
  CClientListener cl;
  ITcpServer* server = TW_Create_SSLServer(&sl);
  ITcpAgent* agent = TW_Create_SSLAgent(&al);
  ITcpClient* client = TW_Create_SSLClient(&cl);
  IPullSocket* pullServer = TW_Create_SSLPullServer(&sl);
  IPullSocket* pullAgent = TW_Create_SSLPullAgent(&al);
  IPullClient* pullClient = TW_Create_SSLPullClient(&cl);
  IPackSocket* packServer = TW_Create_SSLPackServer(&sl);
  IPackSocket* packAgent = TW_Create_SSLPackAgent(&al);
  IPackClient* packClient = TW_Create_SSLPackClient(&cl);
  ASSERT_TRUE(server && agent && client && pullServer && pullAgent && pullClient && packServer && packAgent &&
              packClient);
  ExpectStoppedAndWithoutContext(server);
  ExpectStoppedAndWithoutContext(agent);
  ExpectStoppedAndWithoutContext(client);
  ExpectStoppedAndWithoutContext(Transport<IPullSocket, ITcpServer>(pullServer));
  ExpectStoppedAndWithoutContext(Transport<IPullSocket, ITcpAgent>(pullAgent));
  ExpectStoppedAndWithoutContext(Transport<IPullClient, ITcpClient>(pullClient));
  ExpectStoppedAndWithoutContext(Transport<IPackSocket, ITcpServer>(packServer));
  ExpectStoppedAndWithoutContext(Transport<IPackSocket, ITcpAgent>(packAgent));
  ExpectStoppedAndWithoutContext(Transport<IPackClient, ITcpClient>(packClient));
  // Each destroy function gets the pointer its own factory returned, not the shifted one from
  // Transport.
  TW_Destroy_SSLServer(server);
  TW_Destroy_SSLAgent(agent);
  TW_Destroy_SSLClient(client);
  TW_Destroy_SSLPullServer(pullServer);
  TW_Destroy_SSLPullAgent(pullAgent);
  TW_Destroy_SSLPullClient(pullClient);
  TW_Destroy_SSLPackServer(packServer);
  TW_Destroy_SSLPackAgent(packAgent);
  TW_Destroy_SSLPackClient(packClient);
  // Destroying null must simply return; getting past these calls is the check.
  TW_Destroy_SSLServer(nullptr);
  TW_Destroy_SSLPackClient(nullptr);
}

// Frames echoed by a TLS pack server to a TLS pack client and a TLS pack agent that verify its
// certificate; everything is destroyed while connected.
TEST(TlsComponentExports, PackServerEchoesPackClientAndAgentOverTls) {
  // The process id keeps simultaneous runs out of each other's directory.
  const std::string dir = "/tmp/tw-api-tls-" + std::to_string(getpid());
  const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  // The certificate is self-signed, so the same file later serves as the peers' CA. Its key is
  // unencrypted and needs no password.
  ASSERT_EQ(std::system(("mkdir -p " + dir +
                         " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
                         " -addext subjectAltName=DNS:localhost -keyout " +
                         key + " -out " + cert + " 2>/dev/null")
                            .c_str()),
            0);
  const std::string certPem = ReadFile(cert), keyPem = ReadFile(key);

  CServerListener sl;
  sl.onData = [](ITcpServer* pSender, CONNID id, const BYTE* pData, int iLength) {
    return pSender->Send(id, pData, iLength) ? HR_OK : HR_ERROR;
  };
  IPackSocket* pack = TW_Create_SSLPackServer(&sl);
  ITcpServer* server = Transport<IPackSocket, ITcpServer>(pack);
  ASSERT_TRUE(server->InitSSLContextFromMemory(0, certPem.c_str(), keyPem.c_str()));
  // Port 0 lets the system choose a free port, which GetListenAddress then reports for the peers
  // to connect to.
  ASSERT_TRUE(server->Start("127.0.0.1", 0));
  CHAR addr[64];
  int len = sizeof(addr);
  USHORT port = 0;
  ASSERT_TRUE(server->GetListenAddress(addr, len, port));

  CClientListener cl;
  IPackClient* packClient = TW_Create_SSLPackClient(&cl);
  ITcpClient* client = Transport<IPackClient, ITcpClient>(packClient);
  // The client loads its CA from the file and the agent from memory, so both ways are exercised.
  ASSERT_TRUE(client->InitSSLContext(1, nullptr, nullptr, nullptr, cert.c_str()));
  ASSERT_TRUE(client->Start("127.0.0.1^localhost", port, FALSE));

  CAgentListener al;
  IPackSocket* packAgent = TW_Create_SSLPackAgent(&al);
  ITcpAgent* agent = Transport<IPackSocket, ITcpAgent>(packAgent);
  ASSERT_TRUE(agent->InitSSLContextFromMemory(1, nullptr, nullptr, nullptr, certPem.c_str()));
  ASSERT_TRUE(agent->Start());
  CONNID conn = 0;
  ASSERT_TRUE(agent->Connect("127.0.0.1^localhost", port, &conn));

  ASSERT_TRUE(cl.WaitUntil([&] { return cl.handshakes == 1; }));
  ASSERT_TRUE(al.WaitUntil([&] { return al.handshakes == 1; }));
  // A TLS record carries at most 16384 bytes of plaintext, so the 100000-byte body needs at least
  // seven records and must still arrive as one.
  const std::vector<std::string> sent = {"one", std::string(100000, 'x'), "three"};
  for (const std::string& s : sent) {
    ASSERT_TRUE(client->Send(reinterpret_cast<const BYTE*>(s.data()), static_cast<int>(s.size())));
    ASSERT_TRUE(agent->Send(conn, reinterpret_cast<const BYTE*>(s.data()), static_cast<int>(s.size())));
  }
  ASSERT_TRUE(cl.WaitUntil([&] { return cl.bodies.size() == 3; }));
  ASSERT_TRUE(al.WaitUntil([&] { return al.bodies.size() == 3; }));
  // Comparing whole vectors checks order and boundaries as well as content.
  cl.Note([&] { EXPECT_TRUE(cl.bodies == sent); });
  al.Note([&] { EXPECT_TRUE(al.bodies == sent); });

  // The listeners are still in scope here, so callbacks during destruction have a valid target.
  TW_Destroy_SSLPackClient(packClient);
  TW_Destroy_SSLPackAgent(packAgent);
  TW_Destroy_SSLPackServer(pack);
  std::system(("rm -rf " + dir).c_str());
}
