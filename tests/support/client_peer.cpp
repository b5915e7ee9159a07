/*
 * Records what a TCP client reports and runs outside peers for it to talk to. The listener
 * callbacks pass through Add, which stamps the thread, stores the event under one mutex and wakes
 * the waiters, whose predicates run under that same mutex. A background peer is a forked shell
 * whose standard output arrives through a pipe; ReadLine and Finish draw on one buffer filled by
 * ReadMore, so lines already taken by ReadLine are absent from Finish's output. Port takes the
 * first unread line, so it has to come before other reads.
 */
#include "support/client_peer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "support/Subprocess.h"

namespace tw::test {

unsigned long CurrentThreadTag() {
  return static_cast<unsigned long>(std::hash<std::thread::id>()(std::this_thread::get_id()));
}

void CClientRecorder::Add(TClientEvent ev, const BYTE* pData) {
  // Taken here because Add runs directly inside the callback, on the thread that the client used
  // for it.
  ev.thread = CurrentThreadTag();
  std::lock_guard<std::mutex> lock(m_mutex);
  // Only the data form adds bytes; the length form is recorded as "receive-length" and leaves
  // m_received as it is.
  if (ev.kind == "receive" && pData != nullptr) m_received.append(reinterpret_cast<const char*>(pData), ev.length);
  if (ev.kind == "send") m_sent += ev.length;
  m_events.push_back(ev);
  m_cv.notify_all();
}

EnHandleResult CClientRecorder::OnPrepareConnect(ITcpClient* pSender, CONNID dwConnID, SOCKET socket) {
  Add({"prepare", dwConnID});
  return onPrepare ? onPrepare(pSender, socket) : HR_OK;
}
EnHandleResult CClientRecorder::OnConnect(ITcpClient* pSender, CONNID dwConnID) {
  Add({"connect", dwConnID});
  return onConnect ? onConnect(pSender) : HR_OK;
}
EnHandleResult CClientRecorder::OnHandshake(ITcpClient* pSender, CONNID dwConnID) {
  Add({"handshake", dwConnID});
  return onHandshake ? onHandshake(pSender) : HR_OK;
}
EnHandleResult CClientRecorder::OnSend(ITcpClient* pSender, CONNID dwConnID, const BYTE* pData, int iLength) {
  Add({"send", dwConnID, 0, 0, iLength});
  if (onSend) onSend(pSender, pData, iLength);
  return sendResult;
}
EnHandleResult CClientRecorder::OnReceive(ITcpClient* pSender, CONNID dwConnID, int iLength) {
  Add({"receive-length", dwConnID, 0, 0, iLength});
  return onReceiveLength ? onReceiveLength(pSender, iLength) : HR_OK;
}
EnHandleResult CClientRecorder::OnReceive(ITcpClient* pSender, CONNID dwConnID, const BYTE* pData, int iLength) {
  Add({"receive", dwConnID, 0, 0, iLength}, pData);
  return onReceive ? onReceive(pSender, pData, iLength) : HR_OK;
}
EnHandleResult CClientRecorder::OnClose(ITcpClient* pSender, CONNID dwConnID, EnSocketOp enOperation, int iErrorCode) {
  // Unlike in the other callbacks, the hook runs before the event is recorded, so a test that has
  // waited for "close" knows that onClose has returned.
  if (onClose) onClose(pSender, enOperation, iErrorCode);
  Add({"close", dwConnID, enOperation, iErrorCode});
  return HR_OK;
}

bool CClientRecorder::WaitUntil(const std::function<bool()>& pred, int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
}
bool CClientRecorder::WaitFor(const std::string& kind, size_t n, int timeoutMs) {
  return WaitUntil([&] { return CountLocked(kind) >= n; }, timeoutMs);
}
bool CClientRecorder::WaitReceived(size_t n, int timeoutMs) {
  // Reads m_received directly, because Received() would lock the mutex that the wait already
  // holds, and std::mutex is not recursive.
  return WaitUntil([&] { return m_received.size() >= n; }, timeoutMs);
}
size_t CClientRecorder::CountLocked(const std::string& kind) const {
  size_t n = 0;
  for (const auto& ev : m_events) n += (ev.kind == kind);
  return n;
}
std::vector<TClientEvent> CClientRecorder::Events() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_events;
}
std::vector<std::string> CClientRecorder::Kinds() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::string> kinds;
  for (const auto& ev : m_events) kinds.push_back(ev.kind);
  return kinds;
}
size_t CClientRecorder::Count(const std::string& kind) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return CountLocked(kind);
}
std::string CClientRecorder::Received() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_received;
}
long long CClientRecorder::SentTotal() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_sent;
}
TClientEvent CClientRecorder::Last(const std::string& kind) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto it = m_events.rbegin(); it != m_events.rend(); ++it)
    if (it->kind == kind) return *it;
  // With no match the caller gets a default event, recognisable by its empty kind.
  return {};
}

CBackgroundPeer::CBackgroundPeer(const std::string& command) {
  int fds[2];
  // On failure m_pid and m_fd stay at -1, so ReadMore returns false and the destructor has nothing
  // to kill or close.
  if (::pipe(fds) != 0) return;
  pid_t pid = ::fork();
  // The child leads a new process group, so a later kill of -m_pid reaches the shell and also what
  // it started. Exit code 127 is used only when the shell itself cannot be executed.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  m_pid = pid;
  // The parent has closed its copy of the write end by now; while that stayed open, read would
  // never report the end of the output.
  m_fd = fds[0];
}

CBackgroundPeer::~CBackgroundPeer() {
  // Finish sets m_pid to -1 once it has reaped the child, so a process id that the system may have
  // given out again is not signalled here.
  if (m_pid > 0) {
    ::kill(-m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  if (m_fd >= 0) ::close(m_fd);
}

bool CBackgroundPeer::ReadMore(int timeoutMs) {
  if (m_eof || m_fd < 0) return false;
  pollfd pfd{m_fd, POLLIN, 0};
  // A time-out leaves m_eof unset, so a later call can go on reading; an end of file or a read
  // error below is final.
  if (::poll(&pfd, 1, timeoutMs) <= 0) return false;
  char buf[4096];
  ssize_t n = ::read(m_fd, buf, sizeof(buf));
  if (n <= 0) {
    m_eof = true;
    return false;
  }
  m_buffer.append(buf, static_cast<size_t>(n));
  return true;
}

std::string CBackgroundPeer::ReadLine(int timeoutMs) {
  // One deadline spans all the reads, so output that trickles in without a newline cannot stretch
  // the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    size_t pos = m_buffer.find('\n');
    if (pos != std::string::npos) {
      std::string line = m_buffer.substr(0, pos);
      m_buffer.erase(0, pos + 1);
      return line;
    }
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    // An unfinished line stays in m_buffer, where a later ReadLine or Finish still finds it.
    if (left <= 0 || !ReadMore(left)) return "";
  }
}

int CBackgroundPeer::Finish(std::string* pOutput, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The pipe is drained before waiting for the exit, since a peer blocked on a full pipe would
  // never get there.
  while (!m_eof) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    ReadMore(left);
  }
  // Copied before the exit is known, so the caller gets the output read so far even on a time-out.
  if (pOutput != nullptr) *pOutput = m_buffer;
  if (m_pid <= 0) return -1;
  int status = 0;
  for (;;) {
    // Polling with WNOHANG keeps the deadline in force for a peer that closed its output but runs
    // on.
    pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
      m_pid = -1;
      // Death by a signal also gives -1, the same as a time-out.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
      m_pid = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string CPythonPeer::SaveScript(const std::string& script) {
  std::string path = UniqueTempPath("peer") + ".py";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << script;
  return path;
}

// The int only tells this constructor apart from the public one. With exec, python takes over the
// shell's process, so m_pid is python itself, and -u sends each line through the pipe without
// buffering.
CPythonPeer::CPythonPeer(const std::string& path, const std::string& args, int)
    : CBackgroundPeer("exec python3 -u '" + path + "' " + args), m_path(path) {}

CPythonPeer::~CPythonPeer() { std::remove(m_path.c_str()); }

USHORT CPythonPeer::Port() {
  std::string line = ReadLine();
  return line.empty() ? 0 : static_cast<USHORT>(std::stoi(line));
}

USHORT PickFreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind lets the system choose one and getsockname reads the choice back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace tw::test
