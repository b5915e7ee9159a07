// TLS echo: a TLS server that sends every message back and a TLS client that verifies the
// server's certificate, sends a text and prints the echo. A starting point for a TLS application.
//
// Make a certificate for the server first (self-signed, for localhost and 127.0.0.1):
//   openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=localhost
//     -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout key.pem -out cert.pem
// (one command line).
// Then, in two terminals:
//   example_tls_echo server --cert cert.pem --key key.pem --port 5555
//   example_tls_echo client --ca cert.pem --port 5555 --text "hello over TLS"
// The client connects to --address (127.0.0.1) and checks that the certificate is for --host
// (localhost). Without arguments the program makes a throwaway certificate this way in a
// temporary folder and runs a server and a client in one process.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "DemoArgs.h"
#include "Tarnwell.h"

namespace {

using demo_args::Arg;
using demo_args::TextArg;

constexpr int kVerifyNone = 0;
constexpr int kVerifyPeer = 1;  // the TLS library's verify bit: check the peer's certificate

// The server's listener: echoes every message; the data arrives already decrypted.
class CEchoServer : public ITcpServerListener {
 public:
  EnHandleResult OnPrepareListen(ITcpServer*, SOCKET) override { return HR_OK; }
  EnHandleResult OnAccept(ITcpServer*, CONNID dwConnID, UINT_PTR) override {
    std::printf("server: connection %lu accepted\n", static_cast<unsigned long>(dwConnID));
    return HR_OK;
  }
  // Sending is possible from here on: before the TLS handshake completes a send is refused.
  EnHandleResult OnHandshake(ITcpServer* pSender, CONNID dwConnID) override {
    PVOID pVersion = nullptr;
    pSender->GetSessionInfo(dwConnID, SIK_VERSION, &pVersion);
    std::printf("server: connection %lu speaks %s\n", static_cast<unsigned long>(dwConnID),
                pVersion ? static_cast<LPCSTR>(pVersion) : "?");
    return HR_OK;
  }
  EnHandleResult OnSend(ITcpServer*, CONNID, const BYTE*, int) override { return HR_OK; }
  EnHandleResult OnReceive(ITcpServer*, CONNID, int) override { return HR_OK; }
  EnHandleResult OnReceive(ITcpServer* pSender, CONNID dwConnID, const BYTE* pData, int iLength) override {
    return pSender->Send(dwConnID, pData, iLength) ? HR_OK : HR_ERROR;
  }
  EnHandleResult OnClose(ITcpServer*, CONNID dwConnID, EnSocketOp enOperation, int iErrorCode) override {
    std::printf("server: connection %lu closed (operation %d, error %d)\n", static_cast<unsigned long>(dwConnID),
                static_cast<int>(enOperation), iErrorCode);
    return HR_OK;
  }
  EnHandleResult OnShutdown(ITcpServer*) override { return HR_OK; }
};

// The client's listener: sends the text once the handshake is done and waits for all of it back.
class CEchoClient : public ITcpClientListener {
 public:
  explicit CEchoClient(std::string text) : m_text(std::move(text)) {}

  EnHandleResult OnPrepareConnect(ITcpClient*, CONNID, SOCKET) override { return HR_OK; }
  EnHandleResult OnConnect(ITcpClient*, CONNID) override { return HR_OK; }
  EnHandleResult OnHandshake(ITcpClient* pSender, CONNID) override {
    return pSender->Send(reinterpret_cast<const BYTE*>(m_text.data()), static_cast<int>(m_text.size())) ? HR_OK
                                                                                                        : HR_ERROR;
  }
  EnHandleResult OnSend(ITcpClient*, CONNID, const BYTE*, int) override { return HR_OK; }
  EnHandleResult OnReceive(ITcpClient*, CONNID, int) override { return HR_OK; }
  EnHandleResult OnReceive(ITcpClient*, CONNID, const BYTE* pData, int iLength) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_echo.append(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength));
    m_cv.notify_all();
    return HR_OK;
  }
  // A certificate the client does not trust ends here: SOP_RECEIVE with ERROR_INVALID_DATA (13).
  EnHandleResult OnClose(ITcpClient*, CONNID, EnSocketOp enOperation, int iErrorCode) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::printf("client: closed (operation %d, error %d)\n", static_cast<int>(enOperation), iErrorCode);
    m_bClosed = true;
    m_cv.notify_all();
    return HR_OK;
  }

  // The echo once it is whole, or what came before the connection ended or the time ran out.
  std::string WaitForEcho() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_bClosed || m_echo.size() >= m_text.size(); });
    return m_echo;
  }

 private:
  std::string m_text;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::string m_echo;
  bool m_bClosed = false;
};

ITcpServer* StartServer(CEchoServer& listener, const char* lpszCert, const char* lpszKey, int iPort) {
  ITcpServer* pServer = TW_Create_SSLServer(&listener);
  if (!pServer->InitSSLContext(kVerifyNone, lpszCert, lpszKey)) {
    std::printf("server: the certificate or key cannot be used (error %u)\n", SYS_GetLastError());
  } else if (!pServer->Start("127.0.0.1", static_cast<USHORT>(iPort))) {
    std::printf("server: start failed: %s\n", pServer->GetLastErrorDesc());
  } else {
    return pServer;
  }
  TW_Destroy_SSLServer(pServer);
  return nullptr;
}

USHORT ListenPort(ITcpServer* pServer) {
  CHAR szAddress[64];
  int iLength = sizeof(szAddress);
  USHORT usPort = 0;
  pServer->GetListenAddress(szAddress, iLength, usPort);
  return usPort;
}

bool RunClient(const char* lpszCa, const std::string& address, const std::string& host, USHORT usPort,
               const std::string& text) {
  CEchoClient listener(text);
  ITcpClient* pClient = TW_Create_SSLClient(&listener);
  bool ok = false;
  if (!pClient->InitSSLContext(kVerifyPeer, nullptr, nullptr, nullptr, lpszCa)) {
    std::printf("client: the CA file cannot be used (error %u)\n", SYS_GetLastError());
  } else if (!pClient->Start((address + "^" + host).c_str(), usPort, FALSE)) {
    std::printf("client: no connection: %s\n", pClient->GetLastErrorDesc());
  } else {
    const std::string echo = listener.WaitForEcho();
    std::printf("client: sent \"%s\", got back \"%s\"\n", text.c_str(), echo.c_str());
    ok = echo == text;
  }
  TW_Destroy_SSLClient(pClient);
  return ok;
}

volatile std::sig_atomic_t g_bStop = 0;

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 && argv[1][0] != '-' ? argv[1] : "demo";
  const char* lpszCert = TextArg(argc, argv, "--cert", nullptr);
  const char* lpszKey = TextArg(argc, argv, "--key", nullptr);
  const std::string text = TextArg(argc, argv, "--text", "hello over TLS");
  const std::string address = TextArg(argc, argv, "--address", "127.0.0.1");
  const std::string host = TextArg(argc, argv, "--host", "localhost");
  const int iPort = Arg(argc, argv, "--port", mode == "demo" ? 0 : 5555);

  if (mode == "server") {
    if (!lpszCert || !lpszKey) return std::printf("server: --cert and --key are needed\n"), 2;
    CEchoServer listener;
    ITcpServer* pServer = StartServer(listener, lpszCert, lpszKey, iPort);
    if (!pServer) return 1;
    std::printf("server: listening on 127.0.0.1:%u (Ctrl-C stops)\n", ListenPort(pServer));
    std::signal(SIGINT, [](int) { g_bStop = 1; });
    while (!g_bStop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    TW_Destroy_SSLServer(pServer);
    return 0;
  }
  if (mode == "client") {
    const char* lpszCa = TextArg(argc, argv, "--ca", nullptr);
    if (!lpszCa) return std::printf("client: --ca is needed\n"), 2;
    return RunClient(lpszCa, address, host, static_cast<USHORT>(iPort), text) ? 0 : 1;
  }

  // demo: a throwaway certificate, then the server and a client in this process.
  std::string dir;
  if (!lpszCert || !lpszKey) {
    char szTemplate[] = "/tmp/tarnwell-tls-echo-XXXXXX";
    if (!mkdtemp(szTemplate)) return std::printf("demo: no temporary folder\n"), 1;
    dir = szTemplate;
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext "
        "subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
        dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null";
    if (std::system(command.c_str()) != 0) return std::printf("demo: the openssl command line is needed\n"), 1;
  }
  const std::string cert = lpszCert ? lpszCert : dir + "/cert.pem";
  const std::string key = lpszKey ? lpszKey : dir + "/key.pem";
  CEchoServer listener;
  ITcpServer* pServer = StartServer(listener, cert.c_str(), key.c_str(), iPort);
  bool ok = false;
  if (pServer) {
    ok = RunClient(cert.c_str(), address, host, ListenPort(pServer), text);
    TW_Destroy_SSLServer(pServer);
  }
  if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
  std::printf("%s\n", ok ? "the echo came back over TLS" : "FAILED");
  return ok ? 0 : 1;
}
