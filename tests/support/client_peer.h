// Fixtures for the TCP client tests: a listener that records every event of a client (with the
// thread it ran on) and can be told how to answer, and outside peers run in the background.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Tarnwell.h"

namespace tw::test {

struct TClientEvent {
  std::string kind;  // prepare, connect, handshake, receive, receive-length, send, close
  CONNID id = 0;
  int op = 0;
  int error = 0;
  int length = 0;
  unsigned long thread = 0;
};

// Records the events of a TCP client (plain, pull or pack). The hooks run after the event was
// recorded; their result is the event's result.
class CClientRecorder : public ITcpClientListener {
 public:
  std::function<EnHandleResult(ITcpClient*, SOCKET)> onPrepare;
  std::function<EnHandleResult(ITcpClient*)> onConnect;
  std::function<EnHandleResult(ITcpClient*)> onHandshake;
  std::function<EnHandleResult(ITcpClient*, const BYTE*, int)> onReceive;
  std::function<EnHandleResult(ITcpClient*, int)> onReceiveLength;
  std::function<void(ITcpClient*, const BYTE*, int)> onSend;
  std::function<void(ITcpClient*, EnSocketOp, int)> onClose;
  // What OnSend answers (a listener must not answer HR_ERROR; the client only traces it).
  EnHandleResult sendResult = HR_OK;

  EnHandleResult OnPrepareConnect(ITcpClient* pSender, CONNID dwConnID, SOCKET socket) override;
  EnHandleResult OnConnect(ITcpClient* pSender, CONNID dwConnID) override;
  EnHandleResult OnHandshake(ITcpClient* pSender, CONNID dwConnID) override;
  EnHandleResult OnSend(ITcpClient* pSender, CONNID dwConnID, const BYTE* pData, int iLength) override;
  EnHandleResult OnReceive(ITcpClient* pSender, CONNID dwConnID, int iLength) override;
  EnHandleResult OnReceive(ITcpClient* pSender, CONNID dwConnID, const BYTE* pData, int iLength) override;
  EnHandleResult OnClose(ITcpClient* pSender, CONNID dwConnID, EnSocketOp enOperation, int iErrorCode) override;

  // Waits (up to the time-out) until the predicate, evaluated under the recorder's lock, holds.
  bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = 10000);
  bool WaitFor(const std::string& kind, size_t n = 1, int timeoutMs = 10000);
  // Waits until the received bytes (data form) reach n.
  bool WaitReceived(size_t n, int timeoutMs = 10000);

  // These take the lock; inside WaitUntil predicates use the *Locked forms.
  std::vector<TClientEvent> Events();
  std::vector<std::string> Kinds();
  size_t Count(const std::string& kind);
  std::string Received();
  long long SentTotal();
  TClientEvent Last(const std::string& kind);

  size_t CountLocked(const std::string& kind) const;

 private:
  void Add(TClientEvent ev, const BYTE* pData = nullptr);

  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<TClientEvent> m_events;
  std::string m_received;
  long long m_sent = 0;
};

unsigned long CurrentThreadTag();

// A shell command run in the background (its own process group), with its standard output read
// through a pipe. The destructor kills what is still running.
class CBackgroundPeer {
 public:
  explicit CBackgroundPeer(const std::string& command);
  ~CBackgroundPeer();
  // The next line of output without its newline (empty on a time-out or at the end).
  std::string ReadLine(int timeoutMs = 10000);
  // Everything up to the end of output, then the exit status (-1 on a time-out; the peer is then killed).
  int Finish(std::string* pOutput = nullptr, int timeoutMs = 30000);

  CBackgroundPeer(const CBackgroundPeer&) = delete;
  CBackgroundPeer& operator=(const CBackgroundPeer&) = delete;

 private:
  bool ReadMore(int timeoutMs);
  int m_pid = -1;
  int m_fd = -1;
  std::string m_buffer;
  bool m_eof = false;
};

// Runs a python3 script in the background; the script is written to a unique temporary file.
class CPythonPeer : public CBackgroundPeer {
 public:
  explicit CPythonPeer(const std::string& script, const std::string& args = "")
      : CPythonPeer(SaveScript(script), args, 0) {}
  ~CPythonPeer();
  // The script's first output line read as a port number (0 when none came).
  USHORT Port();

 private:
  CPythonPeer(const std::string& path, const std::string& args, int);
  static std::string SaveScript(const std::string& script);
  std::string m_path;
};

// A TCP port on loopback that was free a moment ago (for tools that cannot listen on port 0).
USHORT PickFreePort();

}  // namespace tw::test
