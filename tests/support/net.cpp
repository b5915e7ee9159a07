/*
 * Makes loopback sockets, takes packets off completion ports, runs shell commands as children and
 * moves a thread into a private network namespace. Listen and BoundUdp bind to port 0 and PortOf
 * reads back what the system chose, which is how ConnectedPair joins its two ends. Socket checks
 * are EXPECT ones, so a failure is recorded while the helper goes on. The namespace functions
 * return an empty string for success; EnterLossyNamespace has to come before DropUdpTo, whose rule
 * goes into the chain it made.
 */
#include "support/net.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace twtest {

sockaddr_storage Loopback(int family, USHORT port, int* len) {
  sockaddr_storage ss{};
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    *len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    *len = sizeof(sockaddr_in);
  }
  return ss;
}

USHORT PortOf(SOCKET s) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

SOCKET Listen(int family, int backlog) {
  SOCKET s = WSASocket(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  EXPECT_NE(s, INVALID_SOCKET);
  int len = 0;
  sockaddr_storage a = Loopback(family, 0, &len);
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), len), 0) << WSAGetLastError();
  EXPECT_EQ(listen(s, backlog), 0) << WSAGetLastError();
  return s;
}

SOCKET ConnectTo(int family, USHORT port) {
  SOCKET s = WSASocket(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  EXPECT_NE(s, INVALID_SOCKET);
  int len = 0;
  sockaddr_storage a = Loopback(family, port, &len);
  EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), len), 0) << WSAGetLastError();
  return s;
}

void ConnectedPair(SOCKET* client, SOCKET* server, int family) {
  // One thread can make both ends because the kernel completes the handshake into the listen
  // backlog, so the connect returns before accept is called.
  SOCKET l = Listen(family);
  *client = ConnectTo(family, PortOf(l));
  *server = accept(l, nullptr, nullptr);
  EXPECT_NE(*server, INVALID_SOCKET) << WSAGetLastError();
  closesocket(l);
}

SOCKET BoundUdp(int family) {
  SOCKET s = WSASocket(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  EXPECT_NE(s, INVALID_SOCKET);
  int len = 0;
  sockaddr_storage a = Loopback(family, 0, &len);
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), len), 0) << WSAGetLastError();
  return s;
}

bool RecvAll(SOCKET s, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    // A stream may hand over fewer bytes than asked, so each pass asks for the rest: with n = 10
    // and a first read of 4, the next asks for 6 at buf + 4.
    int r = recv(s, buf + got, static_cast<int>(n - got), 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

Completion Dequeue(HANDLE port, DWORD ms) {
  Completion c;
  c.ok = GetQueuedCompletionStatus(port, &c.bytes, &c.key, &c.ov, ms);
  c.error = c.ok ? 0 : GetLastError();
  return c;
}

Child::Child(const std::string& command) {
  int fds[2];
  if (pipe(fds) != 0) return;
  m_pid = fork();
  if (m_pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent must give up its copy of the write end, or the read loop in Wait would never see
  // the end of the output.
  close(fds[1]);
  m_out = fds[0];
}

Child::~Child() {
  if (m_pid > 0) {
    kill(m_pid, SIGKILL);
    Wait();
  }
  if (m_out >= 0) close(m_out);
}

// Output is drained before waitpid, since a child blocked on a full pipe would never exit.
// Descriptor and pid go back to -1 once used, so a second call touches neither and returns -1 with
// empty text. A child ended by a signal gives -1 too.
int Child::Wait(std::string* out) {
  std::string text;
  if (m_out >= 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(m_out, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(m_out);
    m_out = -1;
  }
  int status = -1;
  if (m_pid > 0) {
    waitpid(m_pid, &status, 0);
    m_pid = -1;
  }
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string EnterCastNamespace(bool bVeth) {
  // Commands that std::system starts from this thread inherit the new namespace, so the ip calls
  // below change that one and not the host's.
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
  std::string cmd = "PATH=/usr/sbin:/sbin:$PATH; ip link set lo up multicast on && ip route add 255.255.255.255 dev lo";
  if (bVeth)
    cmd +=
        " && ip link add twa type veth peer name twb && ip addr add 10.9.0.1/24 dev twa && "
        "ip addr add 10.9.0.2/24 dev twb && ip link set twa up multicast on && ip link set twb up multicast on && "
        "ip route add 224.0.0.0/4 dev twa && "
        // Each end takes the other's datagrams although their source is an address of this host.
        "for k in all default twa twb; do sysctl -qw net.ipv4.conf.$k.accept_local=1 net.ipv4.conf.$k.rp_filter=0 "
        "|| exit 1; done";
  else
    cmd += " && ip route add 224.0.0.0/4 dev lo";
  if (std::system(cmd.c_str()) != 0) return "the namespace's interfaces could not be set up with ip (iproute2)";
  return "";
}

std::string EnterLossyNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
  if (std::system("PATH=/usr/sbin:/sbin:$PATH; ip link set lo up") != 0)
    return "the namespace's loopback could not be set up with ip (iproute2)";
  if (std::system("PATH=/usr/sbin:/sbin:$PATH; nft add table inet tw_test_loss && "
                  "nft add chain inet tw_test_loss input '{ type filter hook input priority 0; policy accept; }'") != 0)
    return "nftables (nft) could not set up a table in the namespace";
  return "";
}

std::string DropUdpTo(USHORT usPort, int iPercent) {
  // numgen yields 0 to 99, so iPercent = 30 drops a datagram on the values 0 to 29. The quotes
  // keep the shell from taking < as a redirection. Rules are appended: a second call for the same
  // port adds a further chance of loss and does not replace the first.
  std::string cmd = "PATH=/usr/sbin:/sbin:$PATH; nft add rule inet tw_test_loss input udp dport " +
                    std::to_string(usPort) + " numgen random mod 100 '<' " + std::to_string(iPercent) + " drop";
  if (std::system(cmd.c_str()) != 0) return "nftables (nft) could not add the drop rule";
  return "";
}

}  // namespace twtest
