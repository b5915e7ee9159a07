// ARQ sessions over an in-memory transport: the handshake and its pacing, refusals, the
// handshake deadline, message delivery, foreign conversations, and the server's pooled sessions
// that tick on a timer queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "arq/ArqSession.h"
#include "platform/LastError.h"
#include "platform/Time.h"

using tw::CArqSessionT;
using tw::TArqHandshake;
using tw::TArqSettings;

namespace {

struct TFakeOwner;

// A connection of the fake transport: what its session sends lands in its outbox.
struct TFakeConn {
  TFakeOwner* owner;
  CONNID m_connID;
  std::atomic<bool> valid{true};
  static BOOL IsValid(const TFakeConn* p) { return p != nullptr && p->valid.load(); }
};

// The owner side of a session: records events and datagrams.
struct TFakeOwner {
  DWORD timeout = 5000;
  std::mutex mu;
  std::deque<std::string> outbox;  // guarded by mu
  int handshakes = 0;
  std::vector<std::string> messages;
  EnHandleResult receiveResult = HR_OK;
  std::atomic<int> disconnects{0};

  DWORD GetHandshakeTimeout() { return timeout; }
  EnHandleResult NotifyArqHandshake(TFakeConn*) {
    ++handshakes;
    return HR_OK;
  }
  EnHandleResult NotifyArqReceive(TFakeConn*, const BYTE* p, int n) {
    messages.emplace_back(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    return receiveResult;
  }
  BOOL SendArqHandshake(TFakeConn*, const BYTE* p, int n) {
    Put(reinterpret_cast<const char*>(p), n);
    return TRUE;
  }
  static int OutputProc(const char* p, int n, tw::TArqSegEngine*, void* user) {
    static_cast<TFakeConn*>(user)->owner->Put(p, n);
    return 0;
  }
  void Disconnect(CONNID, BOOL) { ++disconnects; }

  void Put(const char* p, int n) {
    std::lock_guard<std::mutex> lock(mu);
    outbox.emplace_back(p, static_cast<size_t>(n));
  }
  std::deque<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu);
    std::deque<std::string> out;
    out.swap(outbox);
    return out;
  }
  size_t Pending() {
    std::lock_guard<std::mutex> lock(mu);
    return outbox.size();
  }
};

using CSession = CArqSessionT<TFakeOwner, TFakeConn>;

TArqHandshake AsHandshake(const std::string& dg) {
  EXPECT_EQ(dg.size(), 12u);
  return TArqHandshake::Decode(reinterpret_cast<const BYTE*>(dg.data()));
}

// One side: owner, connection, session and a receive buffer.
struct TSide {
  TFakeOwner owner;
  TFakeConn conn{&owner, 7};
  CSession session;
  std::vector<BYTE> buffer;

  explicit TSide(DWORD dwMaxMessage = 4096) : buffer(dwMaxMessage) {}
  EnHandleResult Feed(const std::string& dg) {
    return session.Process(reinterpret_cast<const BYTE*>(dg.data()), static_cast<int>(dg.size()), buffer.data(),
                           static_cast<int>(buffer.size()));
  }
};

// The tick at a chosen time: the process tick is moved there (it goes on from there, so a read a
// little later may already see the next millisecond).
void SetNow(DWORD now) { tw::platform::SetTickBaseForTesting(now); }
// Ticks of a test that counts in 60 ms steps land this far past their step, so that a
// millisecond or two between moving the clock and reading it changes no outcome.
constexpr DWORD kTickSlack = 30;

constexpr DWORD kT0 = 0x40000000;

// Delivers everything each side has sent to the other until both are quiet.
void Pump(TSide& a, TSide& b) {
  for (int round = 0; round < 100; ++round) {
    auto fromA = a.owner.Take();
    auto fromB = b.owner.Take();
    if (fromA.empty() && fromB.empty()) return;
    for (auto& dg : fromA) EXPECT_NE(b.Feed(dg), HR_ERROR);
    for (auto& dg : fromB) EXPECT_NE(a.Feed(dg), HR_ERROR);
  }
}

void Establish(TSide& client, TSide& server, const TArqSettings& attr = TArqSettings()) {
  ASSERT_NE(client.session.Start(&client.owner, &client.conn, attr), nullptr);
  ASSERT_NE(server.session.Start(&server.owner, &server.conn, attr), nullptr);
  Pump(client, server);
  ASSERT_TRUE(client.session.IsEstablished());
  ASSERT_TRUE(server.session.IsEstablished());
}

TEST(ArqSession, HandshakeEstablishesBothSidesOnce) {
  SetNow(kT0);
  TSide a, b;
  ASSERT_NE(a.session.Start(&a.owner, &a.conn, TArqSettings()), nullptr);
  EXPECT_TRUE(a.session.IsHandshaking());
  ASSERT_NE(b.session.Start(&b.owner, &b.conn, TArqSettings()), nullptr);
  EXPECT_NE(a.session.GetSelfConv(), b.session.GetSelfConv());

  auto first = a.owner.Take();
  ASSERT_EQ(first.size(), 1u) << "the first handshake goes out at start";
  TArqHandshake hs = AsHandshake(first[0]);
  EXPECT_TRUE(hs.IsValid());
  EXPECT_EQ(hs.flag, 0);
  EXPECT_EQ(hs.selfConv, a.session.GetSelfConv());
  EXPECT_EQ(hs.peerConv, 0u);

  // A -> B (A, 0): B learns A and answers at once with (B, A) behind its own (B, 0).
  EXPECT_EQ(b.Feed(first[0]), HR_OK);
  auto fromB = b.owner.Take();
  ASSERT_EQ(fromB.size(), 2u);
  EXPECT_EQ(AsHandshake(fromB[0]).peerConv, 0u);
  EXPECT_EQ(AsHandshake(fromB[1]).peerConv, a.session.GetSelfConv());
  // B -> A: (B, 0) makes A learn B and answer (A, B); (B, A) establishes A.
  EXPECT_EQ(a.Feed(fromB[0]), HR_OK);
  EXPECT_TRUE(a.session.IsHandshaking());
  EXPECT_EQ(a.Feed(fromB[1]), HR_OK);
  EXPECT_TRUE(a.session.IsEstablished());
  EXPECT_EQ(a.owner.handshakes, 1);
  auto fromA = a.owner.Take();
  ASSERT_EQ(fromA.size(), 1u);
  EXPECT_EQ(AsHandshake(fromA[0]).peerConv, b.session.GetSelfConv());
  EXPECT_EQ(b.Feed(fromA[0]), HR_OK);
  EXPECT_TRUE(b.session.IsEstablished());
  EXPECT_EQ(b.owner.handshakes, 1);

  // From now on each side repeats its handshake with flag 1 until the peer's flag-1 handshake
  // confirms it; then its ticks stop sending handshakes.
  for (DWORD t = 60; t <= 600; t += 60) {
    SetNow(kT0 + t);
    EXPECT_TRUE(a.session.Check());
    EXPECT_TRUE(b.session.Check());
    for (auto& dg : a.owner.Take()) {
      if (dg.size() == 12) {
        EXPECT_EQ(AsHandshake(dg).flag, 1);
      }
      EXPECT_EQ(b.Feed(dg), HR_OK);
    }
    for (auto& dg : b.owner.Take()) EXPECT_EQ(a.Feed(dg), HR_OK);
  }
  EXPECT_EQ(a.owner.handshakes, 1);
  EXPECT_EQ(b.owner.handshakes, 1);
  for (DWORD t = 660; t <= 12000; t += 60) {
    SetNow(kT0 + t);
    EXPECT_TRUE(a.session.Check()) << "a confirmed session has no deadline";
    EXPECT_TRUE(b.session.Check());
  }
  EXPECT_EQ(a.owner.Pending() + b.owner.Pending(), 0u) << "confirmed sides send no more handshakes";
}

TEST(ArqSession, ReorderedHandshakesReachTheSameEnd) {
  SetNow(kT0);
  TSide a, b;
  ASSERT_NE(a.session.Start(&a.owner, &a.conn, TArqSettings()), nullptr);
  ASSERT_NE(b.session.Start(&b.owner, &b.conn, TArqSettings()), nullptr);
  EXPECT_EQ(b.Feed(a.owner.Take()[0]), HR_OK);
  auto fromB = b.owner.Take();
  ASSERT_EQ(fromB.size(), 2u);
  // (B, A) overtakes (B, 0): A learns B from a handshake that already names it.
  EXPECT_EQ(a.Feed(fromB[1]), HR_OK);
  EXPECT_TRUE(a.session.IsEstablished());
  EXPECT_EQ(a.Feed(fromB[0]), HR_OK) << "a late (B, 0) is accepted while established";
  Pump(a, b);
  EXPECT_TRUE(b.session.IsEstablished());
  EXPECT_EQ(a.owner.handshakes, 1);
  EXPECT_EQ(b.owner.handshakes, 1);
}

TEST(ArqSession, RefusedHandshakesAndDatagrams) {
  SetNow(kT0);
  TSide a, b;
  Establish(a, b);
  DWORD self = a.session.GetSelfConv(), peer = b.session.GetSelfConv();
  auto hs = [](BYTE flag, DWORD from, DWORD to) {
    BYTE w[12];
    TArqHandshake(1, flag, from, to).Encode(w);
    return std::string(reinterpret_cast<char*>(w), 12);
  };
  std::string bad12 = hs(0, peer, self);
  bad12[3] = 2;  // flag above 1
  std::string segment(24, '\0');
  segment[4] = 82;  // an acknowledgement of conversation 0

  struct {
    const char* name;
    std::string datagram;
    EnHandleResult result;
    DWORD error;
  } cases[] = {
      {"11 bytes", std::string(11, 'x'), HR_ERROR, ERROR_INVALID_DATA},
      {"13 bytes", std::string(13, 'x'), HR_ERROR, ERROR_INVALID_DATA},
      {"23 bytes", std::string(23, 'x'), HR_ERROR, ERROR_INVALID_DATA},
      {"flag 2", bad12, HR_ERROR, ERROR_INVALID_DATA},
      {"sender conv 0", hs(0, 0, self), HR_ERROR, ERROR_INVALID_DATA},
      {"a third conversation", hs(0, peer + 1, 0), HR_ERROR, WSAECONNRESET},
      {"a wrong receiver conv", hs(1, peer, self + 1), HR_ERROR, WSAECONNRESET},
      {"the own conv again", hs(1, peer, self), HR_OK, 0},
      {"receiver conv 0 within twice the time-out", hs(0, peer, 0), HR_OK, 0},
      {"segments of another conversation", segment, HR_IGNORE, 0},
  };
  for (const auto& c : cases) {
    ::SetLastError(0);
    EXPECT_EQ(a.Feed(c.datagram), c.result) << c.name;
    EXPECT_EQ(::GetLastError(), c.error) << c.name;
    EXPECT_TRUE(a.session.IsEstablished()) << "the owner closes, not the session";
  }
  // Of the right conversation but malformed: the engine refuses it.
  std::string wrongCmd = segment;
  for (int i = 0; i < 4; ++i) wrongCmd[i] = static_cast<char>(peer >> (8 * i));
  wrongCmd[4] = 90;
  EXPECT_EQ(a.Feed(wrongCmd), HR_ERROR);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));

  SetNow(kT0 + 10000 + kTickSlack);
  EXPECT_EQ(a.Feed(hs(0, peer, 0)), HR_ERROR) << "receiver conv 0 long after the start";
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(WSAECONNRESET));

  // While handshaking: a third conversation once the peer is known.
  SetNow(kT0);
  TSide c;
  ASSERT_NE(c.session.Start(&c.owner, &c.conn, TArqSettings()), nullptr);
  EXPECT_EQ(c.Feed(hs(0, 1111, 0)), HR_OK);
  EXPECT_EQ(c.Feed(hs(0, 2222, 0)), HR_ERROR);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(WSAECONNRESET));
  EXPECT_EQ(c.Feed(hs(0, 1111, c.session.GetSelfConv() + 1)), HR_ERROR);
  EXPECT_EQ(c.Feed(segment), HR_IGNORE) << "data before establishment is dropped silently";
}

// A peer that never answers: handshakes at 0, 120, 360, 720 ms and so on (ticks every 60 ms),
// and the first tick after the time-out fails with ERROR_TIMEOUT.
TEST(ArqSession, UnansweredHandshakesArePacedAndTimeOut) {
  SetNow(kT0);
  TSide a;
  ASSERT_NE(a.session.Start(&a.owner, &a.conn, TArqSettings()), nullptr);
  std::vector<DWORD> sentAt{0};
  a.owner.Take();
  DWORD t = 0;
  for (;;) {
    t += 60;
    SetNow(kT0 + t + kTickSlack);
    if (!a.session.Check()) break;
    for (size_t i = 0, n = a.owner.Take().size(); i < n; ++i) sentAt.push_back(t);
  }
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
  EXPECT_EQ(t + kTickSlack, 5010u) << "the first tick past 5000 ms";
  std::vector<DWORD> expected{0};
  for (DWORD gap = 120, at = 0;; gap = gap + 120 > 2040 ? 2000 : gap + 120) {
    at += gap;
    if (at > 5000) break;
    expected.push_back(at);
  }
  EXPECT_EQ(sentAt, expected);
  EXPECT_EQ(sentAt[1], 120u);
  EXPECT_EQ(sentAt[2], 360u);
  EXPECT_EQ(sentAt[3], 720u);
}

TEST(ArqSession, UnconfirmedPeerFailsAfterTheTimeout) {
  SetNow(kT0);
  TSide a, b;
  Establish(a, b);
  // B's flag-1 handshakes never reach A.
  for (DWORD t = 60; t <= 4920; t += 60) {
    SetNow(kT0 + t + kTickSlack);
    EXPECT_TRUE(a.session.Check()) << t;
    a.owner.Take();
  }
  SetNow(kT0 + 5060);
  EXPECT_FALSE(a.session.Check());
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
}

TEST(ArqSession, MessagesBothWaysAndTheReceiveBuffer) {
  SetNow(kT0);
  TSide a(100000), b(4096);
  Establish(a, b);
  std::vector<std::string> sent;
  for (int i = 0; i < 200; ++i) {
    std::string m(static_cast<size_t>((i * 997) % 4096 + 1), static_cast<char>('a' + i % 26));
    sent.push_back(m);
    ASSERT_EQ(a.session.Send(reinterpret_cast<const BYTE*>(m.data()), static_cast<int>(m.size())), 0u);
    ASSERT_EQ(b.session.Send(reinterpret_cast<const BYTE*>(m.data()), static_cast<int>(m.size())), 0u);
    Pump(a, b);
    if (i % 8 == 0) {
      SetNow(kT0 + 60 * static_cast<DWORD>(i + 1));
      a.session.Check();
      b.session.Check();
    }
  }
  for (DWORD t = 1; t < 100; ++t) {
    SetNow(kT0 + 20000 + 60 * t);
    a.session.Check();
    b.session.Check();
    Pump(a, b);
  }
  EXPECT_EQ(b.owner.messages, sent);
  EXPECT_EQ(a.owner.messages, sent);
  EXPECT_EQ(a.session.GetWaitingSendMessageCount(), 0);

  // A message larger than the receiver's buffer closes with ERROR_INCORRECT_SIZE.
  std::string big(4097, 'z');
  ASSERT_EQ(a.session.Send(reinterpret_cast<const BYTE*>(big.data()), 4097), 0u);
  EnHandleResult worst = HR_OK;
  for (auto& dg : a.owner.Take()) worst = std::max(worst, b.Feed(dg));
  EXPECT_EQ(worst, HR_ERROR);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INCORRECT_SIZE));

  // The engine's refusal.
  std::string huge(200000, 'h');
  EXPECT_EQ(a.session.Send(reinterpret_cast<const BYTE*>(huge.data()), 200000),
            static_cast<DWORD>(ERROR_INCORRECT_SIZE));
}

TEST(ArqSession, InactiveSessionRefuses) {
  SetNow(kT0);
  TSide a, b;
  BYTE m[4] = {1, 2, 3, 4};
  EXPECT_EQ(a.session.Send(m, 4), static_cast<DWORD>(ERROR_INVALID_STATE));
  EXPECT_EQ(a.session.GetWaitingSendMessageCount(), -1);
  EXPECT_FALSE(a.session.Check());
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_STATE));
  EXPECT_FALSE(a.session.Reset());
  ASSERT_NE(a.session.Start(&a.owner, &a.conn, TArqSettings()), nullptr);
  EXPECT_EQ(a.session.Send(m, 4), static_cast<DWORD>(ERROR_INVALID_STATE)) << "handshaking";
  EXPECT_EQ(a.session.GetWaitingSendMessageCount(), 0) << "answers while handshaking";
  a.session.Reset();
  a.owner.Take();
  Establish(a, b);
  ASSERT_EQ(a.session.Send(m, 4), 0u);
  EXPECT_TRUE(a.session.Reset());
  EXPECT_FALSE(a.session.IsActive());
  EXPECT_EQ(a.session.Send(m, 4), static_cast<DWORD>(ERROR_INVALID_STATE));
  EXPECT_EQ(a.session.GetWaitingSendMessageCount(), -1);
  EXPECT_EQ(a.Feed(std::string(12, '\0')), HR_ERROR);
  std::string hsDg(12, '\0');
  TArqHandshake(1, 0, 99, 0).Encode(reinterpret_cast<BYTE*>(hsDg.data()));
  EXPECT_EQ(a.Feed(hsDg), HR_ERROR);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_STATE));
}

// Sending from application threads while the receiving side delivers and ticks: the two locks
// keep the engine consistent, and every message arrives once, in order.
TEST(ArqSession, ConcurrentSendReceiveAndTicks) {
  SetNow(kT0);
  TArqSettings attr;
  attr.bNoCongestionWindow = TRUE;
  TSide a, b;
  Establish(a, b, attr);
  constexpr int kMessages = 3000;
  std::atomic<bool> done{false};
  std::thread sender([&] {
    for (int i = 0; i < kMessages; ++i) {
      std::string m = std::to_string(i);
      while (a.session.Send(reinterpret_cast<const BYTE*>(m.data()), static_cast<int>(m.size())) != 0) {
      }
      while (a.session.GetWaitingSendMessageCount() > 256) std::this_thread::yield();
    }
  });
  std::thread ticker([&] {
    while (!done.load()) {
      a.session.Check();
      b.session.Check();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (b.owner.messages.size() < static_cast<size_t>(kMessages) && std::chrono::steady_clock::now() < deadline)
    Pump(a, b);
  sender.join();
  done.store(true);
  ticker.join();
  ASSERT_EQ(b.owner.messages.size(), static_cast<size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(b.owner.messages[static_cast<size_t>(i)], std::to_string(i));
}

// ---------------------------------------------------------------------------------------------
// Server sessions: a tick on a timer queue, a use count, and the pool
// ---------------------------------------------------------------------------------------------

using CPool = tw::CArqSessionPoolT<TFakeOwner, TFakeConn>;

template <class F>
bool WaitFor(F&& condition, int ms = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(ArqSessionPool, TicksResendAndDisconnectOnTimeout) {
  SetNow(kT0);
  CPool pool;
  pool.Prepare(30000, 4);
  TFakeOwner owner;
  owner.timeout = 300;
  TFakeConn conn{&owner, 42};
  TArqSettings attr;
  attr.dwUpdateInterval = 10;
  attr.dwHandshakeTimeout = 300;
  auto* s = pool.AcquireSession(&owner, &conn, attr);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->IsHandshaking());
  // The timer resends the handshake, and once the time-out has passed it disconnects.
  EXPECT_TRUE(WaitFor([&] { return owner.Pending() >= 3; }));
  EXPECT_TRUE(WaitFor([&] { return owner.disconnects.load() > 0; }));
  pool.ReleaseSession(s);
  EXPECT_FALSE(s->IsActive());
  int after = owner.disconnects.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(owner.disconnects.load(), after) << "a released session does not tick";

  // A connection that is gone is not disconnected again by its tick.
  TFakeConn gone{&owner, 43};
  gone.valid = false;
  auto* s2 = pool.AcquireSession(&owner, &gone, attr);
  ASSERT_NE(s2, nullptr);
  EXPECT_NE(s2, s) << "a freed session rests for its lock time";
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(owner.disconnects.load(), after);
  pool.ReleaseSession(s2);
  pool.Clear();
}

TEST(ArqSessionPool, ReuseAfterTheLockTime) {
  SetNow(kT0);
  CPool pool;
  pool.Prepare(0, 4);
  EXPECT_EQ(pool.GetLockTime(), 0u);
  EXPECT_EQ(pool.GetPoolSize(), 4u);
  TFakeOwner owner;
  TFakeConn conn{&owner, 1};
  auto* s = pool.AcquireSession(&owner, &conn, TArqSettings());
  ASSERT_NE(s, nullptr);
  DWORD conv = s->GetSelfConv();
  pool.ReleaseSession(s);
  pool.ReleaseSession(s);  // a second release of an inactive session changes nothing
  auto* again = pool.AcquireSession(&owner, &conn, TArqSettings());
  EXPECT_EQ(again, s) << "lock time 0: reused at once";
  EXPECT_NE(again->GetSelfConv(), conv) << "with a fresh conversation id";
  EXPECT_EQ(again->UseCount(), 0);
  pool.ReleaseSession(again);

  // A released session that a thread still holds is not handed out, whatever the lock time: its
  // start would zero the use count under that holder.
  again->UseCounter()->Increment();
  auto* other = pool.AcquireSession(&owner, &conn, TArqSettings());
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, again) << "held by another thread";
  EXPECT_EQ(again->UseCount(), 1);
  again->UseCounter()->Decrement();
  pool.ReleaseSession(other);

  // More released sessions than the free ring holds wait in the deferred queue; Clear deletes all.
  std::vector<CPool::CSession*> many;
  for (int i = 0; i < 10; ++i) many.push_back(pool.AcquireSession(&owner, &conn, TArqSettings()));
  for (auto* p : many) pool.ReleaseSession(p);
  pool.Clear();
  pool.Prepare(0, 4);
  auto* fresh = pool.AcquireSession(&owner, &conn, TArqSettings());
  ASSERT_NE(fresh, nullptr);
  pool.ReleaseSession(fresh);
}

}  // namespace
