// Uses the installed library through its public header: the version, a SYS_ helper, and a TCP
// server started on a loopback port of the system's choosing. Prints what it found and exits 0
// only when everything worked.
#include <Tarnwell.h>

#include <cstdio>
#include <cstring>

namespace {

// Keeps no state and answers HR_OK to each event: main connects no client and judges the run by
// the server calls' own results.
class CListener : public ITcpServerListener {
 public:
  EnHandleResult OnPrepareListen(ITcpServer*, SOCKET) override { return HR_OK; }
  EnHandleResult OnAccept(ITcpServer*, CONNID, UINT_PTR) override { return HR_OK; }
  EnHandleResult OnHandshake(ITcpServer*, CONNID) override { return HR_OK; }
  EnHandleResult OnSend(ITcpServer*, CONNID, const BYTE*, int) override { return HR_OK; }
  EnHandleResult OnReceive(ITcpServer*, CONNID, int) override { return HR_OK; }
  EnHandleResult OnReceive(ITcpServer*, CONNID, const BYTE*, int) override { return HR_OK; }
  EnHandleResult OnClose(ITcpServer*, CONNID, EnSocketOp, int) override { return HR_OK; }
  EnHandleResult OnShutdown(ITcpServer*) override { return HR_OK; }
};

}  // namespace

int main() {
  const DWORD version = TW_GetTarnwellVersion();
  // One byte per part, highest first: 0x01020304 prints as 1.2.3.4.
  std::printf("version %u.%u.%u.%u\n", version >> 24, (version >> 16) & 0xFF, (version >> 8) & 0xFF, version & 0xFF);

  const char text[] = "tarnwell";
  BYTE encoded[32];
  DWORD encodedLen = sizeof(encoded);
  // encodedLen goes in as the buffer's capacity and then serves as the print length, so the output
  // needs no terminator. The 8 leaves out the text's final null.
  if (SYS_Base64Encode(reinterpret_cast<const BYTE*>(text), 8, encoded, encodedLen) != 0) return 1;
  std::printf("base64 %.*s\n", static_cast<int>(encodedLen), reinterpret_cast<const char*>(encoded));

  // Declared before the server is created, so it outlives the server that holds its pointer.
  CListener listener;
  ITcpServer* server = TW_Create_TcpServer(&listener);
  if (server == nullptr || !server->Start("127.0.0.1", 0)) return 2;
  CHAR address[64];
  int addressLen = sizeof(address);
  USHORT port = 0;
  // The address buffer starts uninitialised, so it is printed only if this call succeeds.
  const BOOL listening = server->GetListenAddress(address, addressLen, port);
  std::printf("listening %s %s\n", listening ? address : "-", port != 0 ? "on a port" : "on no port");
  const BOOL stopped = server->Stop();
  TW_Destroy_TcpServer(server);
  // Comparing with TW_VERSION catches a header that doesn't match the linked library. Eight input
  // bytes encode to 12 characters, the last being padding.
  return (version == TW_VERSION && std::strncmp(reinterpret_cast<char*>(encoded), "dGFybndlbGw=", 12) == 0 &&
          listening && port != 0 && stopped)
             ? 0
             : 3;
}
