// A TCP server with more pending accepts than workers (as its defaults, 300 and one or two per
// processor) in a process that runs out of descriptors: the established connections keep echoing while new peers wait
// in the listen backlog, and once descriptors come back the waiting peers and new ones are served.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "Tarnwell.h"
#include "support/tcp_fixture.h"

using namespace tw::test;

namespace {

// argv: port, go file, second go file, peers, fresh peers, seconds to wait for the backlog's answers
// while descriptors are short. Waits until the go file is gone, opens the peers and pings each (the
// ones that answer are served, the others wait in the backlog), pings the served ones three times
// more, closes them and waits for the backlog's answers. Prints
// "<served> <waiting> <kept 0/1> <recovered> <closed unanswered>", waits until the second go file is
// gone (descriptors are back then), waits up to 30 s for the rest of the backlog's answers, pings
// fresh peers, and prints "<recovered> <closed unanswered> <fresh served>".
const char* const kExhaustPy = R"PY(
import os, resource, selectors, socket, sys, time
port, go, go2 = int(sys.argv[1]), sys.argv[2], sys.argv[3]
total, fresh, patience = int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
end = time.time() + 30
while os.path.exists(go) and time.time() < end: time.sleep(0.01)

def answered(socks, tags, timeout, send=True):
    # The indices whose echo of their tag arrived within the time-out, and those closed instead.
    sel = selectors.DefaultSelector(); got = {}
    for i, s in socks.items():
        if send: s.sendall(tags[i])
        got[i] = b''; sel.register(s, selectors.EVENT_READ, i)
    done, closed = set(), set(); end = time.time() + timeout
    while len(done) + len(closed) < len(socks) and time.time() < end:
        for key, _ in sel.select(0.1):
            i = key.data
            try:
                d = key.fileobj.recv(256)
            except OSError:
                d = b''
            if not d:
                closed.add(i); sel.unregister(key.fileobj); continue
            got[i] += d
            if got[i] == tags[i]:
                done.add(i); sel.unregister(key.fileobj)
    sel.close()
    return done, closed

peers = {i: socket.create_connection(('127.0.0.1', port), timeout=10) for i in range(total)}
first = {i: b'a%05d' % i for i in peers}
served, dropped = answered(peers, first, 5)
waiting = {i: s for i, s in peers.items() if i not in served and i not in dropped}
kept = 1
for r in range(3):
    tags = {i: b'%c%05d' % (98 + r, i) for i in served}
    if len(answered({i: peers[i] for i in served}, tags, 5)[0]) != len(served): kept = 0
for i in served: peers[i].close()
recovered, closed = answered(waiting, first, patience, send=False)
print(len(served), len(waiting), kept, len(recovered), len(dropped) + len(closed), flush=True)
end = time.time() + 180
while os.path.exists(go2) and time.time() < end: time.sleep(0.01)
rest = {i: s for i, s in waiting.items() if i not in recovered and i not in closed}
recovered2, closed2 = answered(rest, first, 30, send=False)
news = {i: socket.create_connection(('127.0.0.1', port), timeout=10) for i in range(fresh)}
fresh_served = answered(news, {i: b'n%05d' % i for i in news}, 30)[0]
print(len(recovered2), len(closed2), len(fresh_served), flush=True)
for s in list(peers.values()) + list(news.values()): s.close()
)PY";
int HighestOpenDescriptor() {
  int highest = -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    if (fd > highest) highest = fd;
  }
  return highest;
}

// Lowers the process's descriptor limit for the scope, and raises it back.
class CDescriptorLimit {
 public:
  explicit CDescriptorLimit(rlim_t limit) {
    m_ok = getrlimit(RLIMIT_NOFILE, &m_saved) == 0;
    rlimit lowered = m_saved;
    lowered.rlim_cur = limit;
    m_ok = m_ok && limit < m_saved.rlim_cur && setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~CDescriptorLimit() { Restore(); }
  void Restore() {
    if (m_ok) setrlimit(RLIMIT_NOFILE, &m_saved);
    m_ok = false;
  }
  bool IsLowered() const { return m_ok; }

 private:
  rlimit m_saved{};
  bool m_ok = false;
};

// While the server is out of descriptors the established connections keep echoing and each
// descriptor a closed connection frees lets a waiting peer in; once descriptors are back every
// waiting peer is served, and no peer is dropped meanwhile. With the default settings the freed
// descriptors are enough for the whole backlog. With many more pending accepts than workers,
// retrying the accepts through the port once held every socket event up for seconds (no peer was
// served and closed peers stayed connected), and the descriptor kept for accepts at the limit, once
// taken by a new accept socket, never came back (each returning descriptor let one peer in).
TEST(TcpExhaustion, OutOfDescriptorsTheServerGoesOnAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's vptr check opens a pipe to probe memory; at the descriptor limit it cannot, and reports
  // valid objects as having an invalid vptr. The default and thread-sanitizer builds run it.
  GTEST_SKIP() << "the sanitizer run-time needs descriptors of its own at the descriptor limit";
#endif
  struct TCase {
    const char* name;
    DWORD workers;  // 0: the defaults
    DWORD accepts;
    bool recoversWhileShort;  // the descriptors the served peers free are enough for the backlog
  };
  const TCase cases[] = {{"default settings", 0, 0, true}, {"two workers, 1000 pending accepts", 2, 1000, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    CRecordingServerListener listener;
    listener.hooks.echo = true;
    ITcpServer* pServer = TW_Create_TcpServer(&listener);
    if (c.workers != 0) {
      pServer->SetWorkerThreadCount(c.workers);
      pServer->SetPendingAcceptCount(c.accepts);
    }
    ASSERT_GE(pServer->GetPendingAcceptCount(), pServer->GetWorkerThreadCount());
    ASSERT_TRUE(pServer->Start("127.0.0.1", 0)) << SYS_GetLastError();
    USHORT usPort = ListenPort(pServer);

    // Every pending accept holds its socket already; 16 more descriptors, and the server is out.
    const int kPeers = static_cast<int>(pServer->GetPendingAcceptCount()) + 60;
    const int kFresh = 20;
    std::string go = TcpTempPath("exhaust-go"), go2 = TcpTempPath("exhaust-back");
    { std::ofstream(go) << "wait\n"; }
    { std::ofstream(go2) << "wait\n"; }
    auto peer = StartPython(kExhaustPy, std::to_string(usPort) + " " + go + " " + go2 + " " + std::to_string(kPeers) +
                                            " " + std::to_string(kFresh) + (c.recoversWhileShort ? " 30" : " 5"));
    CDescriptorLimit limit(static_cast<rlim_t>(HighestOpenDescriptor() + 1 + 16));
    if (!limit.IsLowered()) {
      std::remove(go.c_str());
      std::remove(go2.c_str());
      peer->Wait();
      TW_Destroy_TcpServer(pServer);
      GTEST_SKIP() << "the descriptor limit cannot be lowered here";
    }
    std::remove(go.c_str());  // unlinking takes no descriptor

    std::string line = peer->FirstLine(180000);
    int served = -1, waiting = -1, kept = -1, recovered = -1, closed = -1;
    std::istringstream(line) >> served >> waiting >> kept >> recovered >> closed;
    EXPECT_GT(served, 0) << line;
    EXPECT_GT(waiting, 0) << "the process did not run out of descriptors: " << line;
    EXPECT_EQ(kept, 1) << "served connections stopped echoing while out of descriptors: " << line;
    EXPECT_GT(recovered, 0) << "no waiting peer was served when served peers closed: " << line;
    if (c.recoversWhileShort) {
      EXPECT_EQ(recovered, waiting) << "peers left waiting: " << line;
    }

    limit.Restore();
    std::remove(go2.c_str());
    EXPECT_EQ(peer->Wait(180000), 0);
    std::string output = peer->Output();
    std::string after = output.substr(output.find('\n') + 1);
    int recoveredAfter = -1, closedAfter = -1, fresh = -1;
    std::istringstream(after) >> recoveredAfter >> closedAfter >> fresh;
    EXPECT_EQ(closed + closedAfter, 0) << "peers were dropped instead of waiting for a descriptor: " << line << " / "
                                       << after;
    EXPECT_EQ(recovered + recoveredAfter, waiting)
        << "peers left waiting after descriptors came back: " << line << " / " << after;
    EXPECT_EQ(fresh, kFresh) << "new peers were not served: " << after;
    EXPECT_TRUE(listener.WaitUntil([&] { return pServer->GetConnectionCount() == 0; }, 30000))
        << pServer->GetConnectionCount() << " connections left open after every peer closed";

    EXPECT_TRUE(pServer->Stop());
    EXPECT_TRUE(pServer->Wait(30000));
    TW_Destroy_TcpServer(pServer);
  }
}

}  // namespace
