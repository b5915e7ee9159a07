/*
 * Records what socket listeners report, runs outside peers as shell commands and counts the
 * process's own descriptors and threads. Listener callbacks add to CTcpEventLog under one mutex,
 * while a test waits on predicates and reads copies taken under the same mutex. CPeerProcess
 * collects its command's output on a reader thread, which runs until the pipe ends and is joined
 * in Wait or the destructor. StartPython builds on it, with a script file named by TcpTempPath.
 */
#include "support/tcp_fixture.h"

#include "platform/Platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>

namespace tw::test {

// --- event log ----------------------------------------------------------------------------------

void CTcpEventLog::Add(const TTcpEvent& ev) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_events.push_back(ev);
  m_cv.notify_all();
}

void CTcpEventLog::AddReceived(CONNID id, const BYTE* pData, int iLength) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_events.push_back({"receive", id, 0, 0, iLength});
  if (m_keepData) m_received[id].append(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength));
  m_receivedTotal += iLength;
  m_cv.notify_all();
}

// With m_keepData off, a send leaves no event for Count or Events to find and only the totals
// grow; AddReceived records its event in either mode.
void CTcpEventLog::AddSent(CONNID id, int iLength) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_keepData) m_events.push_back({"send", id, 0, 0, iLength});
  m_sent[id] += iLength;
  m_cv.notify_all();
}

// The predicate runs without m_mutex held, because getters such as Count lock it and the mutex is
// not recursive. A change between the check and the wait can therefore miss its notify; the 20 ms
// limit on each wait makes up for that. The predicate is tried before the deadline is looked at,
// so it runs at least once even with a timeout of 0.
bool CTcpEventLog::WaitUntil(const std::function<bool()>& pred, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, std::chrono::milliseconds(20));
  }
}

bool CTcpEventLog::WaitForCount(const std::string& kind, size_t n, int timeoutMs) {
  return WaitUntil([&] { return Count(kind) >= n; }, timeoutMs);
}

size_t CTcpEventLog::Count(const std::string& kind) {
  std::lock_guard<std::mutex> lock(m_mutex);
  size_t c = 0;
  for (const auto& ev : m_events) c += ev.kind == kind;
  return c;
}

std::vector<TTcpEvent> CTcpEventLog::Events() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_events;
}

std::vector<TTcpEvent> CTcpEventLog::EventsOf(CONNID id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<TTcpEvent> out;
  for (const auto& ev : m_events)
    if (ev.id == id) out.push_back(ev);
  return out;
}

// Runs of receive events shrink to one, since a stream may arrive in any number of blocks; other
// kinds stay even when repeated. So accept, receive, receive, send, send, close becomes accept,
// receive, send, send, close.
std::vector<std::string> CTcpEventLog::KindsOf(CONNID id) {
  std::vector<std::string> kinds;
  for (const auto& ev : EventsOf(id))
    if (kinds.empty() || kinds.back() != ev.kind || ev.kind != "receive") kinds.push_back(ev.kind);
  return kinds;
}

std::vector<CONNID> CTcpEventLog::IdsOf(const std::string& kind) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<CONNID> ids;
  for (const auto& ev : m_events)
    if (ev.kind == kind) ids.push_back(ev.id);
  return ids;
}

std::string CTcpEventLog::Received(CONNID id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_received[id];
}

long long CTcpEventLog::ReceivedTotal() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_receivedTotal;
}

long long CTcpEventLog::SentTotal(CONNID id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_sent[id];
}

long long CTcpEventLog::SentTotal() {
  std::lock_guard<std::mutex> lock(m_mutex);
  long long total = 0;
  for (const auto& [id, n] : m_sent) total += n;
  return total;
}

EnHandleResult CRecordingServerListener::OnPrepareListen(ITcpServer*, SOCKET) {
  Add({"prepare-listen"});
  if (prepareListenResult == HR_ERROR && prepareListenError != 0) ::SetLastError(prepareListenError);
  return prepareListenResult;
}

// --- peer processes -----------------------------------------------------------------------------

CPeerProcess::CPeerProcess(const std::string& command) {
  int fds[2];
  if (pipe(fds) != 0) return;
  m_pid = fork();
  if (m_pid == 0) {
    setpgid(0, 0);  // its own group, so that a kill reaches the shell's children too
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // While this process held a write end, the reader would never get end of file and joining it
  // would hang.
  close(fds[1]);
  m_fd = fds[0];
  fcntl(m_fd, F_SETFD, FD_CLOEXEC);
  m_reader = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = read(m_fd, buf, sizeof(buf));
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(m_mutex);
      m_output.append(buf, static_cast<size_t>(n));
      m_cv.notify_all();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_eof = true;
    m_cv.notify_all();
  });
}

// A command not yet waited for gets up to 30 seconds to end by itself before Wait kills it. The
// reader is joined before m_fd is closed, as it reads from that descriptor.
CPeerProcess::~CPeerProcess() {
  if (!m_waited && m_pid > 0) Wait(30000);
  if (m_reader.joinable()) m_reader.join();
  if (m_fd >= 0) close(m_fd);
}

// Polls every 5 ms with WNOHANG, since waitpid has no time limit of its own. The result is stored,
// so later calls return it at once and never wait again for a pid the system may have reused. On a
// time-out the whole group is killed, so that the shell's children do not keep the pipe open and
// hold up the join.
int CPeerProcess::Wait(int timeoutMs) {
  if (m_waited) return m_status;
  if (m_pid <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  for (;;) {
    pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-m_pid, SIGKILL);
      waitpid(m_pid, &status, 0);
      m_waited = true;
      m_status = -1;
      if (m_reader.joinable()) m_reader.join();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  m_waited = true;
  m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (m_reader.joinable()) m_reader.join();
  return m_status;
}

void CPeerProcess::Kill() {
  // Once the command is reaped its pid may belong to another process, hence the m_waited check.
  // Wait still has to collect the killed command.
  if (m_pid > 0 && !m_waited) kill(-m_pid, SIGKILL);
}

std::string CPeerProcess::Output() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_output;
}

// The end of the output also stops the waiting. Only a line closed by a newline counts:
// "8080\nready" gives "8080", while "8080" alone gives an empty string.
std::string CPeerProcess::FirstLine(int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                [this] { return m_eof || m_output.find('\n') != std::string::npos; });
  size_t pos = m_output.find('\n');
  return pos == std::string::npos ? std::string() : m_output.substr(0, pos);
}

std::string TcpTempPath(const std::string& tag) {
  static std::atomic<int> counter{0};
  return "/tmp/tw-tcp-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

std::unique_ptr<CPeerProcess> StartPython(const std::string& script, const std::string& args) {
  std::string path = TcpTempPath("peer") + ".py";
  {
    // The enclosing block closes the stream, so the whole script is written out before python3
    // opens it.
    std::ofstream out(path);
    out << script;
  }
  // The script file removes itself once python has read it.
  return std::make_unique<CPeerProcess>("python3 -u " + path + " " + args + "; rc=$?; rm -f " + path + "; exit $rc");
}

std::string PatternBytes(size_t size, unsigned seed) {
  // The standard fixes the sequence of mt19937, so a seed gives the same bytes everywhere, and a
  // shorter result is a prefix of a longer one.
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(gen() & 0xFF);
  return s;
}

std::string Sha256Hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    // The high half comes first: 0xA7 gives 'a' (10), then '7'.
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

int OpenDescriptorCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n - 3;  // ".", ".." and the directory's own descriptor
}

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// The last count is returned even if it is still above n, so the caller has to compare it.
int WaitForThreadCountAtMost(int n, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int count = ThreadCount();
  while (count > n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = ThreadCount();
  }
  return count;
}

USHORT ListenPort(ITcpServer* pServer) {
  CHAR szAddr[64];
  int iLen = sizeof(szAddr);
  USHORT usPort = 0;
  return pServer->GetListenAddress(szAddr, iLen, usPort) ? usPort : 0;
}

}  // namespace tw::test
