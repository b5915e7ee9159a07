/*
 * Supports HTTP tests with an event log, replaceable callbacks and real peers written in Python.
 * The log keeps lines in arrival order, each with its connection id, and gathers body and raw
 * bytes per connection under the same mutex; waiting polls a predicate that takes the lock itself.
 * StartSystemPython starts a background script, RawExchange runs one to its end over a single
 * socket, and CPythonHttpServer puts a handler class into a server template and reads back the
 * port it prints. The other helpers make WebSocket handshake values and manage a temporary folder.
 */
#include "support/http_endpoint_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <openssl/rand.h>
#include <openssl/sha.h>

#include "support/Subprocess.h"

namespace tw::test {

// --- event log ------------------------------------------------------------------------------------

void CHttpEventLog::Add(CONNID id, const std::string& line) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_lines.emplace_back(id, line);
  m_cv.notify_all();
}

// Folds consecutive pieces of a body into one line, so the log does not depend on how the data was
// split. After a line starting with "ws-" the piece is logged as "ws-body"; that name has the same
// prefix, so the next piece finds it and adds no line.
void CHttpEventLog::AddBody(CONNID id, const BYTE* pData, int iLength) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const char* kind = nullptr;
  // Searches backwards for this connection's own last line, since other connections may have
  // logged in between.
  for (auto it = m_lines.rbegin(); it != m_lines.rend(); ++it) {
    if (it->first != id) continue;
    // Points into a string held by m_lines, so it must not be used after the emplace_back below,
    // which may move the elements.
    kind = it->second.c_str();
    break;
  }
  // After a WebSocket frame header the bytes are a payload.
  const bool bWebSocket = kind != nullptr && (std::string(kind).rfind("ws-", 0) == 0);
  const char* line = bWebSocket ? "ws-body" : "body";
  if (kind == nullptr || std::string(kind) != line) m_lines.emplace_back(id, line);
  // With KeepBodies(false) the line is still logged and only the bytes are dropped.
  if (m_keepBodies) m_body[id].append(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength));
  m_cv.notify_all();
}

void CHttpEventLog::AddRaw(CONNID id, const BYTE* pData, int iLength) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Every piece gets its own line, so the number of lines varies with how the data arrived; Raw
  // gives the joined bytes whatever the split.
  m_lines.emplace_back(id, "receive " + std::to_string(iLength));
  m_raw[id].append(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength));
  m_cv.notify_all();
}

bool CHttpEventLog::WaitUntil(const std::function<bool()>& pred, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Called without the lock, so a predicate may use Count, Lines and the other locking methods.
    // It runs at least once, even with a time-out of 0.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::unique_lock<std::mutex> lock(m_mutex);
    // The 20 ms limit bounds the delay when a notification falls between the check and the wait,
    // and lets a predicate depend on state that does not notify m_cv.
    m_cv.wait_for(lock, std::chrono::milliseconds(20));
  }
}

namespace {

// "receive 512" gives "receive"; without a space, find returns npos and substr keeps the whole
// line.
std::string FirstWord(const std::string& line) { return line.substr(0, line.find(' ')); }

}  // namespace

size_t CHttpEventLog::Count(const std::string& kind) {
  std::lock_guard<std::mutex> lock(m_mutex);
  size_t n = 0;
  for (const auto& [id, line] : m_lines) n += FirstWord(line) == kind;
  return n;
}

bool CHttpEventLog::WaitForCount(const std::string& kind, size_t n, int timeoutMs) {
  return WaitUntil([&] { return Count(kind) >= n; }, timeoutMs);
}

std::vector<std::string> CHttpEventLog::Lines(CONNID id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::string> lines;
  for (const auto& [lineId, line] : m_lines)
    if (lineId == id) lines.push_back(line);
  return lines;
}

std::string CHttpEventLog::Joined(CONNID id, const std::vector<std::string>& kinds) {
  std::string joined;
  // Lines takes the lock and returns a copy, so this method must not hold the mutex itself. With
  // the lines "connect", "receive 5" and "close", the kinds {"receive", "close"} give "receive
  // 5|close"; an empty list of kinds keeps every line.
  for (const std::string& line : Lines(id)) {
    if (!kinds.empty()) {
      bool bWanted = false;
      for (const std::string& k : kinds) bWanted |= FirstWord(line) == k;
      if (!bWanted) continue;
    }
    joined += (joined.empty() ? "" : "|") + line;
  }
  return joined;
}

std::vector<CONNID> CHttpEventLog::Ids(const std::string& kind) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<CONNID> ids;
  for (const auto& [id, line] : m_lines)
    if (FirstWord(line) == kind) ids.push_back(id);
  return ids;
}

CONNID CHttpEventLog::LastId(const std::string& kind) {
  const std::vector<CONNID> ids = Ids(kind);
  return ids.empty() ? 0 : ids.back();
}

std::string CHttpEventLog::Body(CONNID id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // An id with no stored body gives an empty string.
  return m_body[id];
}

std::string CHttpEventLog::Raw(CONNID id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_raw[id];
}

void CHttpEventLog::KeepBodies(bool bKeep) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_keepBodies = bKeep;
}

// --- hooks ------------------------------------------------------------------------------------------

void CHttpHooks::Set(const std::string& kind, Hook hook) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_hooks[kind] = std::move(hook);
}

int CHttpHooks::Call(const std::string& kind, CONNID id, int iDefault) {
  Hook hook;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_hooks.find(kind);
    if (it == m_hooks.end()) return iDefault;
    // The hook is copied and then run outside the lock, so it may block or call Set without
    // holding up other threads. A Set made meanwhile counts from the next Call.
    hook = it->second;
  }
  return hook(id);
}

// --- outside peers ------------------------------------------------------------------------------------

std::unique_ptr<CPeerProcess> StartSystemPython(const std::string& script, const std::string& args) {
  const std::string path = UniqueTempPath("py") + ".py";
  {
    // The script removes its own file once python has read it.
    std::ofstream out(path);
    // The two added lines shift the script, so line numbers in a Python traceback are two higher
    // than in the text passed in.
    out << "import os as _os, sys as _sys\n_os.remove(_sys.argv[0])\n" << script;
  }
  // The stream's block has ended, so the file is flushed and closed before python opens it.
  return std::make_unique<CPeerProcess>("/usr/bin/python3 -u '" + path + "' " + args);
}

namespace {

// A step of 0 sends everything at once; otherwise 10 bytes with step 4 go out as 4, 4 and 2, with
// a pause after each. Send errors are ignored so that an answer given before the server closed is
// still read. The end of the output tells how the connection ended: "<timeout>", "<reset>", or
// nothing added for an orderly close. The time-out applies to each recv, not to the whole
// exchange.
const char* const kRawExchangePy = R"PY(
import socket, sys, time
port, step, pause, timeout = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
data = sys.stdin.buffer.read()
s = socket.create_connection(('127.0.0.1', port))
out = b''
try:
    if step <= 0:
        s.sendall(data)
    else:
        for i in range(0, len(data), step):
            s.sendall(data[i:i + step])
            time.sleep(pause / 1000.0)
except OSError:
    pass
s.settimeout(timeout / 1000.0)
try:
    while True:
        d = s.recv(65536)
        if not d:
            break
        out += d
except socket.timeout:
    out += b'<timeout>'
except OSError:
    out += b'<reset>'
sys.stdout.buffer.write(out)
)PY";

}  // namespace

std::string RawExchange(USHORT port, const std::string& data, int timeoutMs, size_t step, int pauseMs) {
  const std::string path = UniqueTempPath("raw") + ".py";
  {
    std::ofstream out(path);
    out << kRawExchangePy;
  }
  // The arguments follow the order of sys.argv in the script (port, step, pause, time-out), which
  // differs from the order of this function's parameters.
  std::string result =
      RunCommand("/usr/bin/python3 '" + path + "' " + std::to_string(port) + " " + std::to_string(step) + " " +
                     std::to_string(pauseMs) + " " + std::to_string(timeoutMs),
                 data);
  std::remove(path.c_str());
  return result;
}

// Computes the Sec-WebSocket-Accept value: the base64 form of the SHA-1 of the key followed by the
// protocol's fixed GUID. The key goes in as its header text, not base64-decoded.
std::string WebSocketAccept(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  BYTE out[64];
  // Holds the buffer size going in and the text length coming out: the 20 digest bytes become 28
  // characters.
  DWORD len = sizeof(out);
  SYS_Base64Encode(digest, SHA_DIGEST_LENGTH, out, len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string WebSocketKey() {
  // The protocol asks for a 16-byte nonce, which becomes 24 base64 characters.
  unsigned char raw[16];
  RAND_bytes(raw, sizeof(raw));
  BYTE out[64];
  DWORD len = sizeof(out);
  SYS_Base64Encode(raw, sizeof(raw), out, len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// A handler for CPythonHttpServer, whose template supplies Numbered and http.server. By default it
// echoes the request line, headers and body; the path's prefix picks other behaviour.
// "/cookie/a=1" sets the cookie a=1, /drop closes without an answer, /eof omits Content-Length so
// that the close marks the end, /chunks sends fixed chunks in place of the echo, and /extra adds
// an unrequested response 0.3 seconds later. X-Connection carries the connection number, which
// shows whether a connection was reused.
const char* const kEchoHandlerPy = R"PY(
import time
class H(Numbered, http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *a):
        pass
    def answer(self):
        n = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(n) if n else b''
        if self.headers.get('Transfer-Encoding') == 'chunked':
            while True:
                size = int(self.rfile.readline().split(b';')[0], 16)
                body += self.rfile.read(size)
                self.rfile.readline()
                if size == 0:
                    break
        text = self.requestline + '\n' + ''.join('%s: %s\n' % (k, v) for k, v in self.headers.items()) + '\n'
        out = text.encode() + body
        p = self.path
        if p.startswith('/slow'):
            time.sleep(1)
        if p.startswith('/drop'):
            self.close_connection = True
            return
        if p.startswith('/h2c'):
            self.send_response(101)
            self.send_header('Upgrade', 'h2c')
            self.send_header('Connection', 'Upgrade')
            self.end_headers()
            self.close_connection = True
            return
        self.send_response(200)
        self.send_header('X-Connection', str(self.conn_no))
        if p.startswith('/cookie/'):
            self.send_header('Set-Cookie', p[8:] + '; Path=/')
        if p.startswith('/eof'):
            self.send_header('Connection', 'close')
            self.end_headers()
            self.wfile.write(out)
            self.close_connection = True
            return
        if p.startswith('/chunks'):
            self.send_header('Transfer-Encoding', 'chunked')
            self.end_headers()
            self.wfile.write(b'5\r\nfirst\r\n6\r\nsecond\r\n0\r\n\r\n')
            return
        self.send_header('Content-Length', str(len(out)))
        self.end_headers()
        if self.command != 'HEAD':
            self.wfile.write(out)
        if p.startswith('/extra'):
            self.wfile.flush()
            time.sleep(0.3)
            self.wfile.write(b'HTTP/1.1 500 Unasked\r\nContent-Length: 3\r\n\r\nbad')
    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = do_TRACE = do_CONNECT = answer
)PY";

CTempDir::CTempDir() : m_path(UniqueTempPath("dir")) { std::system(("mkdir -p '" + m_path + "'").c_str()); }

CTempDir::~CTempDir() { std::system(("rm -rf '" + m_path + "'").c_str()); }

std::string CTempDir::Write(const std::string& name, const std::string& data) const {
  const std::string path = m_path + "/" + name;
  // The name may contain folders: for "a/b.txt" the folder "a" is made first, because ofstream
  // does not create directories.
  std::system(("mkdir -p \"$(dirname '" + path + "')\"").c_str());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return path;
}

namespace {

// Listens on one free port on 127.0.0.1 and ::1, prints it, serves until killed. Connections are
// numbered in the order they come (conn_no of the handler).
const char* const kHttpServerPy = R"PY(
import functools, http.server, itertools, socket, socketserver, sys, threading
folder = sys.argv[1]
_numbers = itertools.count(1)
class Numbered:
    def setup(self):
        self.conn_no = next(_numbers)
        super().setup()
%HANDLER%
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
class S6(S):
    address_family = socket.AF_INET6
for attempt in range(50):
    s4 = S(('127.0.0.1', 0), H)
    port = s4.server_address[1]
    try:
        s6 = S6(('::1', port), H)
        break
    except OSError:
        s4.server_close()
threading.Thread(target=s6.serve_forever, daemon=True).start()
print(port, flush=True)
s4.serve_forever()
)PY";

}  // namespace

CPythonHttpServer::CPythonHttpServer(const std::string& folder, const std::string& handler) {
  std::string script = kHttpServerPy;
  // Without a handler, the files below the folder are served. A handler passed in must define
  // class H, and must list Numbered before the request handler base so that its setup assigns
  // conn_no first.
  const std::string body = handler.empty() ? "class H(Numbered, http.server.SimpleHTTPRequestHandler):\n"
                                             "    protocol_version = 'HTTP/1.1'\n"
                                             "    def __init__(self, *a, **k):\n"
                                             "        super().__init__(*a, directory=folder, **k)\n"
                                           : handler;
  // 9 is the length of the placeholder "%HANDLER%". It stands at the start of a line, so the
  // inserted class has to begin unindented.
  script.replace(script.find("%HANDLER%"), 9, body);
  m_process = StartSystemPython(script, "'" + folder + "'");
  // atoi gives 0 for text without a number, so a port of 0 means that the script reported none.
  m_port = static_cast<USHORT>(std::atoi(m_process->FirstLine(15000).c_str()));
}

CPythonHttpServer::~CPythonHttpServer() {
  // The script serves without end, so it has to be killed.
  if (m_process) m_process->Kill();
}

}  // namespace tw::test
