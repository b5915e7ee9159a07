// Fixtures for the TCP component tests: listeners that record every event (and can be told how
// to answer), and outside peers (python3 scripts, shell tools) run in the background.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Tarnwell.h"

namespace tw::test {

struct TTcpEvent {
  std::string kind;  // prepare-listen, accept, prepare-connect, connect, handshake, receive, send, close, shutdown
  CONNID id = 0;
  int op = 0;
  int error = 0;
  int length = 0;
};

// What every recording listener keeps; all members are safe to read while events arrive.
class CTcpEventLog {
 public:
  void Add(const TTcpEvent& ev);
  void AddReceived(CONNID id, const BYTE* pData, int iLength);
  void AddSent(CONNID id, int iLength);

  // Waits (up to the timeout) until the predicate holds; it may call the log's own getters.
  bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = 10000);
  bool WaitForCount(const std::string& kind, size_t n, int timeoutMs = 10000);

  size_t Count(const std::string& kind);
  std::vector<TTcpEvent> Events();
  std::vector<TTcpEvent> EventsOf(CONNID id);
  std::vector<std::string> KindsOf(CONNID id);
  std::vector<CONNID> IdsOf(const std::string& kind);
  std::string Received(CONNID id);
  long long ReceivedTotal();
  long long SentTotal(CONNID id);
  long long SentTotal();

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<TTcpEvent> m_events;
  std::map<CONNID, std::string> m_received;
  std::map<CONNID, long long> m_sent;
  long long m_receivedTotal = 0;
  bool m_keepData = true;

 public:
  // Large transfers keep only byte counts.
  void KeepData(bool bKeep) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_keepData = bKeep;
  }
};

// Answers of a recording listener. Each hook, when set, runs after the event was recorded and its
// result is returned; without a hook the listener returns the configured result.
template <class TSender>
struct TListenerHooks {
  std::function<EnHandleResult(TSender*, CONNID)> onAccept;  // accept or connect
  std::function<EnHandleResult(TSender*, CONNID)> onHandshake;
  std::function<EnHandleResult(TSender*, CONNID, const BYTE*, int)> onReceive;
  std::function<void(TSender*, CONNID, const BYTE*, int)> onSend;
  std::function<void(TSender*, CONNID, EnSocketOp, int)> onClose;
  std::function<EnHandleResult(TSender*, CONNID, SOCKET)> onPrepare;  // prepare-connect
  bool echo = false;                                                  // send every received block back
};

template <class TSender, class TBase>
class CRecordingListenerT : public TBase, public CTcpEventLog {
 public:
  TListenerHooks<TSender> hooks;

  EnHandleResult OnHandshake(TSender* pSender, CONNID dwConnID) override {
    Add({"handshake", dwConnID});
    return hooks.onHandshake ? hooks.onHandshake(pSender, dwConnID) : HR_OK;
  }
  EnHandleResult OnSend(TSender* pSender, CONNID dwConnID, const BYTE* pData, int iLength) override {
    AddSent(dwConnID, iLength);
    if (hooks.onSend) hooks.onSend(pSender, dwConnID, pData, iLength);
    return HR_OK;
  }
  EnHandleResult OnReceive(TSender*, CONNID dwConnID, int iLength) override {
    Add({"receive-length", dwConnID, 0, 0, iLength});
    return HR_OK;
  }
  EnHandleResult OnReceive(TSender* pSender, CONNID dwConnID, const BYTE* pData, int iLength) override {
    AddReceived(dwConnID, pData, iLength);
    if (hooks.onReceive) return hooks.onReceive(pSender, dwConnID, pData, iLength);
    if (hooks.echo && !pSender->Send(dwConnID, pData, iLength)) return HR_ERROR;
    return HR_OK;
  }
  EnHandleResult OnClose(TSender* pSender, CONNID dwConnID, EnSocketOp enOperation, int iErrorCode) override {
    if (hooks.onClose) hooks.onClose(pSender, dwConnID, enOperation, iErrorCode);
    Add({"close", dwConnID, enOperation, iErrorCode});
    return HR_OK;
  }
  EnHandleResult OnShutdown(TSender*) override {
    Add({"shutdown"});
    return HR_OK;
  }
};

class CRecordingServerListener : public CRecordingListenerT<ITcpServer, ITcpServerListener> {
 public:
  EnHandleResult prepareListenResult = HR_OK;
  DWORD prepareListenError = 0;  // set as the thread's last error when rejecting

  EnHandleResult OnPrepareListen(ITcpServer*, SOCKET) override;
  EnHandleResult OnAccept(ITcpServer* pSender, CONNID dwConnID, UINT_PTR) override {
    Add({"accept", dwConnID});
    return hooks.onAccept ? hooks.onAccept(pSender, dwConnID) : HR_OK;
  }
};

class CRecordingAgentListener : public CRecordingListenerT<ITcpAgent, ITcpAgentListener> {
 public:
  EnHandleResult OnPrepareConnect(ITcpAgent* pSender, CONNID dwConnID, SOCKET socket) override {
    Add({"prepare-connect", dwConnID});
    return hooks.onPrepare ? hooks.onPrepare(pSender, dwConnID, socket) : HR_OK;
  }
  EnHandleResult OnConnect(ITcpAgent* pSender, CONNID dwConnID) override {
    Add({"connect", dwConnID});
    return hooks.onAccept ? hooks.onAccept(pSender, dwConnID) : HR_OK;
  }
};

// A shell command run in the background; its standard output is collected.
class CPeerProcess {
 public:
  explicit CPeerProcess(const std::string& command);
  ~CPeerProcess();
  // Waits for the command to end; returns its exit status (-1 on a time-out, the process is then
  // killed).
  int Wait(int timeoutMs = 30000);
  void Kill();
  std::string Output();
  // The first line of output, waiting for it (empty on a time-out).
  std::string FirstLine(int timeoutMs = 10000);

 private:
  int m_pid = -1;
  int m_fd = -1;
  std::thread m_reader;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::string m_output;
  bool m_eof = false;
  int m_status = -1;
  bool m_waited = false;
};

// Runs a python3 script (written to a temporary file) with the arguments in the background.
std::unique_ptr<CPeerProcess> StartPython(const std::string& script, const std::string& args);

// A temporary file path that is unique across parallel tests.
std::string TcpTempPath(const std::string& tag);

// Deterministic pseudo-random bytes.
std::string PatternBytes(size_t size, unsigned seed);
std::string Sha256Hex(const std::string& data);

// The number of descriptors the process has open.
int OpenDescriptorCount();
// The number of threads the process runs now.
int ThreadCount();
// Waits (up to the time-out) until the process runs at most n threads; the count then.
int WaitForThreadCountAtMost(int n, int timeoutMs = 10000);

// The listening port of a started server.
USHORT ListenPort(ITcpServer* pServer);

}  // namespace tw::test
