// A small HTTP or HTTPS server: the files under one folder (GET and HEAD; a folder serves its
// index.html), and a WebSocket echo at /ws. A request path is decoded, resolved (symbolic links
// included) and served only when it lies inside the folder; anything else is "404 Not Found".
//
//   example_http_server [--root DIR] [--port 8080] [--threads 4] [--seconds 0]
//                       [--https 1 | --cert CERT.pem --key KEY.pem]
//
// --seconds 0 serves until the process is interrupted. --https 1 serves HTTPS with a throwaway
// self-signed certificate for localhost and 127.0.0.1, made with the openssl command line in a
// folder under $TMPDIR (its path is printed, for the client to trust); --cert and --key serve HTTPS with
// your own. Try:
//   curl -v http://127.0.0.1:8080/            python3 -m websockets ws://127.0.0.1:8080/ws
//   curl -v --cacert CERT.pem https://localhost:8080/
#include <openssl/sha.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "DemoArgs.h"
#include "Tarnwell.h"

namespace {

std::atomic<bool> g_stop{false};

// The path part of a request target with %XX decoded; false for a malformed escape or a NUL.
bool DecodePath(const std::string& target, std::string& path) {
  path.clear();
  for (size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    if (c == '%') {
      if (i + 2 >= target.size() || !std::isxdigit(static_cast<unsigned char>(target[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(target[i + 2])))
        return false;
      c = static_cast<char>(std::strtol(target.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    }
    if (c == '\0') return false;
    path += c;
  }
  return true;
}

// The file a request path names, when it lies inside the root (itself resolved); empty otherwise.
std::string ConfinedFile(const std::string& root, const std::string& requestPath) {
  std::string decoded;
  if (!DecodePath(requestPath, decoded) || decoded.empty() || decoded[0] != '/') return "";
  char resolved[PATH_MAX];
  if (realpath((root + decoded).c_str(), resolved) == nullptr) return "";
  std::string file = resolved;
  if (root != "/" && file != root && file.compare(0, root.size() + 1, root + "/") != 0) return "";
  return file;
}

const char* ContentType(const std::string& file) {
  static const struct {
    const char* ext;
    const char* type;
  } kTypes[] = {{".html", "text/html; charset=utf-8"},
                {".txt", "text/plain; charset=utf-8"},
                {".css", "text/css"},
                {".js", "text/javascript"},
                {".json", "application/json"},
                {".png", "image/png"},
                {".jpg", "image/jpeg"},
                {".svg", "image/svg+xml"}};
  for (const auto& t : kTypes) {
    const size_t n = std::strlen(t.ext);
    if (file.size() > n && file.compare(file.size() - n, n, t.ext) == 0) return t.type;
  }
  return "application/octet-stream";
}

std::string WebSocketAccept(const char* key) {
  const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  BYTE out[64];
  DWORD len = sizeof(out);
  SYS_Base64Encode(digest, SHA_DIGEST_LENGTH, out, len);
  return std::string(reinterpret_cast<char*>(out), len);
}

class CFileServer : public IHttpServerListener {
 public:
  explicit CFileServer(std::string root) : m_root(std::move(root)) {}

  // --- HTTP events ------------------------------------------------------------------------------------

  EnHttpParseResult OnMessageBegin(IHttpServer*, CONNID) override { return PARSE_OK; }
  EnHttpParseResult OnRequestLine(IHttpServer*, CONNID, LPCSTR, LPCSTR) override { return PARSE_OK; }
  EnHttpParseResult OnStatusLine(IHttpServer*, CONNID, USHORT, LPCSTR) override { return PARSE_OK; }
  EnHttpParseResult OnHeader(IHttpServer*, CONNID, LPCSTR, LPCSTR) override { return PARSE_OK; }
  EnHttpParseResult OnHeadersComplete(IHttpServer*, CONNID) override { return PARSE_OK; }
  EnHttpParseResult OnBody(IHttpServer*, CONNID, const BYTE*, int) override { return PARSE_OK; }
  EnHttpParseResult OnChunkHeader(IHttpServer*, CONNID, int) override { return PARSE_OK; }
  EnHttpParseResult OnChunkComplete(IHttpServer*, CONNID) override { return PARSE_OK; }

  EnHttpParseResult OnMessageComplete(IHttpServer* pSender, CONNID id) override {
    // An upgrading request completes before OnUpgrade, which answers it.
    if (pSender->IsUpgrade(id)) return PARSE_OK;
    const std::string method = pSender->GetMethod(id);
    LPCSTR target = pSender->GetUrlField(id, HUF_PATH);
    std::printf("%s %s\n", method.c_str(), target != nullptr ? target : "");
    if (method != "GET" && method != "HEAD") {
      Answer(pSender, id, 405, "only GET and HEAD here\n");
    } else {
      std::string file = ConfinedFile(m_root, target != nullptr ? target : "");
      if (!file.empty() && IsFolder(file)) file = ConfinedFile(m_root, std::string(target) + "/index.html");
      if (file.empty() || IsFolder(file)) {
        Answer(pSender, id, 404, "not found\n");
      } else {
        SendFile(pSender, id, file, method == "HEAD");
      }
    }
    // The library keeps the connection; it is closed here when the client asked for that.
    if (!pSender->IsKeepAlive(id)) pSender->ReleaseConnection(id);
    return PARSE_OK;
  }

  // A WebSocket upgrade is accepted at /ws only; any other upgrade closes the connection.
  EnHttpParseResult OnUpgrade(IHttpServer* pSender, CONNID id, EnUpgradeKind enUpgradeType) override {
    LPCSTR path = pSender->GetUrlField(id, HUF_PATH);
    LPCSTR key = nullptr;
    if (enUpgradeType != UPG_WEBSOCKET || path == nullptr || std::strcmp(path, "/ws") != 0 ||
        !pSender->GetHeader(id, "Sec-WebSocket-Key", &key))
      return PARSE_ERROR;
    const std::string accept = WebSocketAccept(key);
    const THttpNameValue headers[] = {
        {"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Accept", accept.c_str()}};
    std::printf("websocket opened\n");
    return pSender->SendResponse(id, 101, nullptr, headers, 3) ? PARSE_OK : PARSE_ERROR;
  }

  EnHttpParseResult OnParseError(IHttpServer* pSender, CONNID id, int, LPCSTR lpszErrorDesc) override {
    // The answer leaves before the connection closes.
    Answer(pSender, id, 400, std::string(lpszErrorDesc) + "\n");
    return PARSE_OK;
  }

  // --- WebSocket echo: every frame goes back as it came; a ping is answered, a close echoed --------

  EnHandleResult OnWSMessageHeader(IHttpServer*, CONNID, BOOL, BYTE, BYTE, const BYTE[4], ULONGLONG) override {
    return HR_OK;
  }
  EnHandleResult OnWSMessageBody(IHttpServer* pSender, CONNID id, const BYTE* pData, int iLength) override {
    Payload(pSender, id)->append(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength));
    return HR_OK;
  }
  EnHandleResult OnWSMessageComplete(IHttpServer* pSender, CONNID id) override {
    BOOL bFinal = TRUE;
    BYTE iReserved = 0, iOpCode = 0;
    pSender->GetWSMessageState(id, &bFinal, &iReserved, &iOpCode, nullptr, nullptr, nullptr);
    std::string* payload = Payload(pSender, id);
    const BYTE* p = reinterpret_cast<const BYTE*>(payload->data());
    const int n = static_cast<int>(payload->size());
    BOOL ok = TRUE;
    if (iOpCode == 0x9) {
      ok = pSender->SendWSMessage(id, TRUE, 0, 0xA, p, n);
    } else if (iOpCode != 0xA) {
      ok = pSender->SendWSMessage(id, bFinal, iReserved, iOpCode, p, n);
      if (iOpCode == 0x8) pSender->ReleaseConnection(id);
    }
    payload->clear();
    return ok ? HR_OK : HR_ERROR;
  }

  // --- connection events ------------------------------------------------------------------------------

  EnHandleResult OnPrepareListen(ITcpServer*, SOCKET) override { return HR_OK; }
  EnHandleResult OnAccept(ITcpServer* pSender, CONNID id, UINT_PTR) override {
    return pSender->SetConnectionExtra(id, new std::string) ? HR_OK : HR_ERROR;
  }
  EnHandleResult OnHandshake(ITcpServer*, CONNID) override { return HR_OK; }
  EnHandleResult OnSend(ITcpServer*, CONNID, const BYTE*, int) override { return HR_OK; }
  EnHandleResult OnReceive(ITcpServer*, CONNID, int) override { return HR_OK; }
  // Only bytes after an upgrade that is not WebSocket come here, and none is accepted.
  EnHandleResult OnReceive(ITcpServer*, CONNID, const BYTE*, int) override { return HR_ERROR; }
  EnHandleResult OnClose(ITcpServer* pSender, CONNID id, EnSocketOp, int) override {
    PVOID extra = nullptr;
    if (pSender->GetConnectionExtra(id, &extra)) delete static_cast<std::string*>(extra);
    pSender->SetConnectionExtra(id, nullptr);
    return HR_OK;
  }
  EnHandleResult OnShutdown(ITcpServer*) override { return HR_OK; }

 private:
  static bool IsFolder(const std::string& file) {
    struct stat st {};
    return stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  static std::string* Payload(ITcpServer* pSender, CONNID id) {
    PVOID extra = nullptr;
    pSender->GetConnectionExtra(id, &extra);
    return static_cast<std::string*>(extra);
  }

  static void Answer(IHttpServer* pSender, CONNID id, USHORT code, const std::string& text) {
    const THttpNameValue headers[] = {{"Content-Type", "text/plain; charset=utf-8"}};
    pSender->SendResponse(id, code, nullptr, headers, 1, reinterpret_cast<const BYTE*>(text.data()),
                          static_cast<int>(text.size()));
  }

  static void SendFile(IHttpServer* pSender, CONNID id, const std::string& file, bool bHeadOnly) {
    const THttpNameValue type[] = {{"Content-Type", ContentType(file)}};
    if (!bHeadOnly) {
      if (pSender->SendLocalFile(id, file.c_str(), 200, nullptr, type, 1)) return;
      // Up to 4 MiB a file is one response body; an empty file is an empty one.
      if (SYS_GetLastError() == 1006 /* ERROR_FILE_INVALID */) {
        pSender->SendResponse(id, 200, nullptr, type, 1);
        return;
      }
      Answer(pSender, id, SYS_GetLastError() == 223 /* ERROR_FILE_TOO_LARGE */ ? 413 : 500,
             "this example sends files of up to 4 MiB\n");
      return;
    }
    struct stat st {};
    stat(file.c_str(), &st);
    const std::string length = std::to_string(static_cast<long long>(st.st_size));
    const THttpNameValue headers[] = {type[0], {"Content-Length", length.c_str()}};
    pSender->SendResponse(id, 200, nullptr, headers, 2);
  }

  std::string m_root;
};

// A self-signed certificate and its key in a new folder under $TMPDIR (or /tmp); the folder, or
// empty on failure.
std::string MakeThrowawayCertificate() {
  const char* lpszTemp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(lpszTemp != nullptr && *lpszTemp != '\0' ? lpszTemp : "/tmp") + "/tarnwell-http-server-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return "";
  const std::string dir = pattern;
  const std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext "
      "subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
      dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null";
  if (std::system(command.c_str()) != 0) {
    std::system(("rm -rf " + dir).c_str());
    return "";
  }
  return dir;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root = ".";
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--root") == 0) root = argv[i + 1];
  char resolved[PATH_MAX];
  if (realpath(root.c_str(), resolved) == nullptr) {
    std::fprintf(stderr, "no folder %s\n", root.c_str());
    return 1;
  }
  const int port = demo_args::Arg(argc, argv, "--port", 8080);
  const int threads = demo_args::Arg(argc, argv, "--threads", 4);
  const int seconds = demo_args::Arg(argc, argv, "--seconds", 0);

  std::string cert = demo_args::TextArg(argc, argv, "--cert", "");
  std::string key = demo_args::TextArg(argc, argv, "--key", "");
  std::string throwaway;
  if (demo_args::Arg(argc, argv, "--https", 0) != 0 && (cert.empty() || key.empty())) {
    throwaway = MakeThrowawayCertificate();
    if (throwaway.empty()) {
      std::fprintf(stderr, "--https 1 needs the openssl command line to make a certificate\n");
      return 1;
    }
    cert = throwaway + "/cert.pem";
    key = throwaway + "/key.pem";
  }
  const bool bHttps = !cert.empty() && !key.empty();

  CFileServer listener(resolved);
  IHttpServer* pServer = bHttps ? TW_Create_HttpsServer(&listener) : TW_Create_HttpServer(&listener);
  auto destroy = [&] {
    if (bHttps)
      TW_Destroy_HttpsServer(pServer);
    else
      TW_Destroy_HttpServer(pServer);
    if (!throwaway.empty()) std::system(("rm -rf " + throwaway).c_str());
  };
  pServer->SetWorkerThreadCount(static_cast<DWORD>(threads));
  pServer->SetReleaseDelay(500);
  // No client certificate asked for (verify mode 0); the chain file may hold intermediates after the leaf.
  if (bHttps && !pServer->InitSSLContext(0, cert.c_str(), key.c_str())) {
    std::fprintf(stderr, "cannot use %s and %s (error %u)\n", cert.c_str(), key.c_str(), SYS_GetLastError());
    destroy();
    return 1;
  }
  if (!pServer->Start("127.0.0.1", static_cast<USHORT>(port))) {
    std::fprintf(stderr, "start failed: %s (error %u)\n", pServer->GetLastErrorDesc(), SYS_GetLastError());
    destroy();
    return 1;
  }
  CHAR address[64];
  int length = sizeof(address);
  USHORT usPort = 0;
  pServer->GetListenAddress(address, length, usPort);
  std::printf("serving %s at %s://127.0.0.1:%u/ (WebSocket echo at %s://127.0.0.1:%u/ws)\n", resolved,
              bHttps ? "https" : "http", usPort, bHttps ? "wss" : "ws", usPort);
  if (!throwaway.empty()) std::printf("certificate: %s\n", cert.c_str());
  std::fflush(stdout);

  std::signal(SIGINT, [](int) { g_stop = true; });
  std::signal(SIGTERM, [](int) { g_stop = true; });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!g_stop && (seconds == 0 || std::chrono::steady_clock::now() < end))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pServer->Stop();
  destroy();
  std::printf("stopped\n");
  return 0;
}
