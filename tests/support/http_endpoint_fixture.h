// Fixtures for the HTTP endpoint tests: listeners that record every HTTP and transport event as a line
// of text per connection (and can be told how to answer each kind), and outside peers: curl, Debian's
// python with websockets, python's http.server, nc.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Tarnwell.h"
#include "support/tcp_fixture.h"

namespace tw::test {

// Every event of every connection, in order, safe to read while events arrive.
class CHttpEventLog {
 public:
  void Add(CONNID id, const std::string& line);
  void AddBody(CONNID id, const BYTE* pData, int iLength);
  void AddRaw(CONNID id, const BYTE* pData, int iLength);

  bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = 10000);
  // Lines whose first word is kind ("complete", "close", ...).
  size_t Count(const std::string& kind);
  bool WaitForCount(const std::string& kind, size_t n, int timeoutMs = 10000);
  std::vector<std::string> Lines(CONNID id);
  // The lines of a connection whose first word is one of the kinds, joined with "|".
  std::string Joined(CONNID id, const std::vector<std::string>& kinds = {});
  std::vector<CONNID> Ids(const std::string& kind);
  CONNID LastId(const std::string& kind);
  std::string Body(CONNID id);
  std::string Raw(CONNID id);
  void KeepBodies(bool bKeep);

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::pair<CONNID, std::string>> m_lines;
  std::map<CONNID, std::string> m_body;
  std::map<CONNID, std::string> m_raw;
  bool m_keepBodies = true;
};

// Hooks by event kind: each runs inside its event (after the event was recorded) and its value is the
// event's result. Without a hook an event answers PARSE_OK or HR_OK.
class CHttpHooks {
 public:
  using Hook = std::function<int(CONNID)>;
  void Set(const std::string& kind, Hook hook);
  int Call(const std::string& kind, CONNID id, int iDefault);

 private:
  std::mutex m_mutex;
  std::map<std::string, Hook> m_hooks;
};

// The HTTP half and the transport events all listeners share. Event lines:
//   begin | request M URL | status CODE REASON | header N: V | headers | body (one per run of bodies)
//   chunk N | chunk-end | complete | upgrade KIND | error CODE | ws-header fin=F rsv=R op=O mask=M len=L
//   ws-body (one per run) | ws-end | handshake | receive N | close OP ERR
template <class TSender, class TTransport, class TBase>
class CHttpRecorderT : public TBase, public CHttpEventLog, public CHttpHooks {
 public:
  EnHttpParseResult OnMessageBegin(TSender*, CONNID id) override { return Parse(id, "begin", "begin"); }
  EnHttpParseResult OnRequestLine(TSender*, CONNID id, LPCSTR lpszMethod, LPCSTR lpszUrl) override {
    return Parse(id, "request", std::string("request ") + lpszMethod + " " + lpszUrl);
  }
  EnHttpParseResult OnStatusLine(TSender*, CONNID id, USHORT usStatusCode, LPCSTR lpszDesc) override {
    return Parse(id, "status", "status " + std::to_string(usStatusCode) + " " + lpszDesc);
  }
  EnHttpParseResult OnHeader(TSender*, CONNID id, LPCSTR lpszName, LPCSTR lpszValue) override {
    return Parse(id, "header", std::string("header ") + lpszName + ": " + lpszValue);
  }
  EnHttpParseResult OnHeadersComplete(TSender*, CONNID id) override { return Parse(id, "headers", "headers"); }
  EnHttpParseResult OnBody(TSender*, CONNID id, const BYTE* pData, int iLength) override {
    AddBody(id, pData, iLength);
    return static_cast<EnHttpParseResult>(Call("body", id, PARSE_OK));
  }
  EnHttpParseResult OnChunkHeader(TSender*, CONNID id, int iLength) override {
    return Parse(id, "chunk", "chunk " + std::to_string(iLength));
  }
  EnHttpParseResult OnChunkComplete(TSender*, CONNID id) override { return Parse(id, "chunk-end", "chunk-end"); }
  EnHttpParseResult OnMessageComplete(TSender*, CONNID id) override { return Parse(id, "complete", "complete"); }
  EnHttpParseResult OnUpgrade(TSender*, CONNID id, EnUpgradeKind enUpgradeType) override {
    return Parse(id, "upgrade", "upgrade " + std::to_string(enUpgradeType));
  }
  EnHttpParseResult OnParseError(TSender*, CONNID id, int iErrorCode, LPCSTR lpszErrorDesc) override {
    return Parse(id, "error", "error " + std::to_string(iErrorCode) + " " + lpszErrorDesc);
  }
  EnHandleResult OnWSMessageHeader(TSender*, CONNID id, BOOL bFinal, BYTE iReserved, BYTE iOperationCode,
                                   const BYTE lpszMask[4], ULONGLONG ullBodyLen) override {
    return Handle(id, "ws-header",
                  "ws-header fin=" + std::to_string(bFinal) + " rsv=" + std::to_string(iReserved) +
                      " op=" + std::to_string(iOperationCode) + " mask=" + std::to_string(lpszMask != nullptr) +
                      " len=" + std::to_string(ullBodyLen));
  }
  EnHandleResult OnWSMessageBody(TSender*, CONNID id, const BYTE* pData, int iLength) override {
    AddBody(id, pData, iLength);
    return static_cast<EnHandleResult>(Call("ws-body", id, HR_OK));
  }
  EnHandleResult OnWSMessageComplete(TSender*, CONNID id) override { return Handle(id, "ws-end", "ws-end"); }

  EnHandleResult OnHandshake(TTransport*, CONNID id) override { return Handle(id, "handshake", "handshake"); }
  EnHandleResult OnSend(TTransport*, CONNID, const BYTE*, int) override { return HR_OK; }
  EnHandleResult OnReceive(TTransport*, CONNID id, int iLength) override {
    return Handle(id, "receive-length", "receive-length " + std::to_string(iLength));
  }
  EnHandleResult OnReceive(TTransport*, CONNID id, const BYTE* pData, int iLength) override {
    AddRaw(id, pData, iLength);
    return static_cast<EnHandleResult>(Call("receive", id, HR_OK));
  }
  EnHandleResult OnClose(TTransport*, CONNID id, EnSocketOp enOperation, int iErrorCode) override {
    return Handle(id, "close", "close " + std::to_string(enOperation) + " " + std::to_string(iErrorCode));
  }

 protected:
  EnHttpParseResult Parse(CONNID id, const std::string& kind, const std::string& line) {
    Add(id, line);
    return static_cast<EnHttpParseResult>(Call(kind, id, PARSE_OK));
  }
  EnHandleResult Handle(CONNID id, const std::string& kind, const std::string& line) {
    Add(id, line);
    return static_cast<EnHandleResult>(Call(kind, id, HR_OK));
  }
};

class CHttpServerRecorder : public CHttpRecorderT<IHttpServer, ITcpServer, IHttpServerListener> {
 public:
  // When set, the send buffer size of every accepted socket.
  std::atomic<int> acceptedSendBuffer{0};

  EnHandleResult OnPrepareListen(ITcpServer*, SOCKET) override { return HR_OK; }
  EnHandleResult OnAccept(ITcpServer*, CONNID id, UINT_PTR soClient) override {
    if (const int size = acceptedSendBuffer.load()) SYS_SSO_SendBuffSize(static_cast<SOCKET>(soClient), size);
    return Handle(id, "accept", "accept");
  }
  EnHandleResult OnShutdown(ITcpServer*) override { return Handle(0, "shutdown", "shutdown"); }
};

class CHttpAgentRecorder : public CHttpRecorderT<IHttpAgent, ITcpAgent, IHttpAgentListener> {
 public:
  EnHandleResult OnPrepareConnect(ITcpAgent*, CONNID id, SOCKET) override { return Handle(id, "prepare", "prepare"); }
  EnHandleResult OnConnect(ITcpAgent*, CONNID id) override { return Handle(id, "connect", "connect"); }
  EnHandleResult OnShutdown(ITcpAgent*) override { return Handle(0, "shutdown", "shutdown"); }
};

class CHttpClientRecorder : public CHttpRecorderT<IHttpClient, ITcpClient, IHttpClientListener> {
 public:
  EnHandleResult OnPrepareConnect(ITcpClient*, CONNID id, SOCKET) override { return Handle(id, "prepare", "prepare"); }
  EnHandleResult OnConnect(ITcpClient*, CONNID id) override { return Handle(id, "connect", "connect"); }
};

// A value that a listener event writes and the test thread reads.
template <class T>
class CLocked {
 public:
  template <class F>
  void With(F&& f) {
    std::lock_guard<std::mutex> lock(m_mutex);
    f(m_value);
  }
  T Get() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_value;
  }

 private:
  std::mutex m_mutex;
  T m_value{};
};

// The listening port of a started HTTP server.
inline USHORT HttpListenPort(IHttpServer* pServer) { return ListenPort(pServer); }

// Runs a script with Debian's python (websockets, h11) in the background with the arguments.
std::unique_ptr<CPeerProcess> StartSystemPython(const std::string& script, const std::string& args);

// Connects to the loopback port, sends the bytes (in pieces of `step`, `pauseMs` apart; 0: at once),
// then reads until the peer closes: what came back, followed by "<timeout>" when the peer had not
// closed within timeoutMs of the last byte.
std::string RawExchange(USHORT port, const std::string& data, int timeoutMs = 10000, size_t step = 0, int pauseMs = 0);

// Sec-WebSocket-Accept for a Sec-WebSocket-Key (RFC 6455 section 4.2.2).
std::string WebSocketAccept(const std::string& key);
// A fresh Sec-WebSocket-Key.
std::string WebSocketKey();

// A folder of its own under the temporary directory, removed with everything in it at the end.
class CTempDir {
 public:
  CTempDir();
  ~CTempDir();
  const std::string& Path() const { return m_path; }
  // Writes a file below the folder and returns its full path.
  std::string Write(const std::string& name, const std::string& data) const;

 private:
  std::string m_path;
};

// A handler answering every request (any method) with its request line and headers, then its body,
// with the connection's number in X-Connection. Paths: /cookie/NAME=VALUE sets that cookie; /eof
// answers without a length and closes; /slow waits a second; /chunks answers "first" and "second" in
// two chunks; /drop closes without an answer; /h2c upgrades to h2c; /extra sends an unasked response
// 0.3 s after the answer.
extern const char* const kEchoHandlerPy;

// A python http.server in the background on one free port on 127.0.0.1 and ::1 (0 until it runs),
// serving the folder. A handler may be given as the python source of a class H deriving from Numbered
// (which numbers the connections: self.conn_no) and a request handler class.
class CPythonHttpServer {
 public:
  CPythonHttpServer(const std::string& folder, const std::string& handler = "");
  ~CPythonHttpServer();
  USHORT Port() const { return m_port; }

 private:
  std::unique_ptr<CPeerProcess> m_process;
  USHORT m_port = 0;
};

}  // namespace tw::test
