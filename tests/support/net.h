// Loopback helpers for the socket-layer tests: listeners on port 0, connected pairs, completion
// port handles, and running small programs (python3, socat) as outside peers.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/Iocp.h"
#include "platform/Kernel.h"
#include "platform/LastError.h"
#include "platform/Winsock.h"

namespace twtest {

// A loopback address of the family with the port.
sockaddr_storage Loopback(int family, USHORT port, int* len);
USHORT PortOf(SOCKET s);
// A listening TCP socket on loopback, port chosen by the system.
SOCKET Listen(int family = AF_INET, int backlog = 16);
// A blocking connect from a new socket to the listener's port; the accepted side in *server.
SOCKET ConnectTo(int family, USHORT port);
void ConnectedPair(SOCKET* client, SOCKET* server, int family = AF_INET);
// A UDP socket bound to loopback port 0.
SOCKET BoundUdp(int family = AF_INET);
// Reads exactly n bytes with blocking recv; false on close or error.
bool RecvAll(SOCKET s, char* buf, size_t n);

// A completion port that is closed at the end of the scope.
struct Port {
  HANDLE h;
  Port() : h(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0)) {}
  ~Port() {
    if (h) CloseHandle(h);
  }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  bool Associate(SOCKET s, ULONG_PTR key) {
    return CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), h, key, 0) == h;
  }
};

// One dequeued packet.
struct Completion {
  BOOL ok = FALSE;
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* ov = nullptr;
  DWORD error = 0;
};
Completion Dequeue(HANDLE port, DWORD ms = 5000);

// A program started with /bin/sh -c that runs beside the test; Wait returns its exit status and
// stdout.
class Child {
 public:
  explicit Child(const std::string& command);
  ~Child();
  int Wait(std::string* out = nullptr);

 private:
  int m_pid = -1;
  int m_out = -1;
};

// Moves the calling thread into a network namespace of its own whose loopback interface carries
// multicast (224.0.0.0/4) and the limited broadcast address. With bVeth, the namespace also gets a
// veth pair twa (10.9.0.1) and twb (10.9.0.2), each taking the other's datagrams, and multicast
// leaves through twa: a group datagram then reaches sockets that joined on twa only through
// multicast loopback, and those that joined on twb over the pair. Empty, or why none can be
// made (the caller skips with it).
std::string EnterCastNamespace(bool bVeth = false);

// Moves the calling thread into a network namespace of its own with its loopback up and an
// nftables table (inet tw_test_loss) with an input chain, for tests of transports under loss.
// Empty, or why none can be made (the caller skips with it).
std::string EnterLossyNamespace();
// From now on drops iPercent % of the UDP datagrams sent to usPort in the namespace of
// EnterLossyNamespace (nftables: numgen random mod 100 < iPercent drop). Empty, or why not.
std::string DropUdpTo(USHORT usPort, int iPercent);

}  // namespace twtest
