// The segment engine on its own: two engines over an in-memory network that loses, duplicates
// and reorders datagrams, the wire effects of its settings, the zero-window probe schedule, and
// its refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "arq/SegEngine.h"
#include "support/segeng_link.h"

using tw::segeng_create;
using tw::segeng_flush;
using tw::segeng_input;
using tw::segeng_nodelay;
using tw::segeng_peeksize;
using tw::segeng_recv;
using tw::segeng_release;
using tw::segeng_send;
using tw::segeng_set_output;
using tw::segeng_setmtu;
using tw::segeng_update;
using tw::segeng_waitsnd;
using tw::segeng_wndsize;
using tw::TArqSegEngine;

namespace {

// One decoded segment of a datagram.
struct TWireSeg {
  uint32_t conv = 0, cmd = 0, frag = 0, window = 0, ts = 0, sn = 0, cum_ack = 0, len = 0;
  std::string data;
};

uint32_t Le32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}
void PutLe32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

std::vector<TWireSeg> Decode(const std::string& dg) {
  std::vector<TWireSeg> out;
  size_t off = 0;
  while (off + 24 <= dg.size()) {
    const char* p = dg.data() + off;
    TWireSeg s;
    s.conv = Le32(p);
    s.cmd = static_cast<unsigned char>(p[4]);
    s.frag = static_cast<unsigned char>(p[5]);
    s.window = static_cast<unsigned char>(p[6]) | (static_cast<unsigned char>(p[7]) << 8);
    s.ts = Le32(p + 8);
    s.sn = Le32(p + 12);
    s.cum_ack = Le32(p + 16);
    s.len = Le32(p + 20);
    off += 24;
    EXPECT_LE(off + s.len, dg.size()) << "segment runs past its datagram";
    s.data = dg.substr(off, s.len);
    off += s.len;
    out.push_back(s);
  }
  EXPECT_EQ(off, dg.size()) << "trailing bytes after the last segment";
  return out;
}

std::string Encode(const TWireSeg& s) {
  std::string out;
  PutLe32(out, s.conv);
  out.push_back(static_cast<char>(s.cmd));
  out.push_back(static_cast<char>(s.frag));
  out.push_back(static_cast<char>(s.window));
  out.push_back(static_cast<char>(s.window >> 8));
  PutLe32(out, s.ts);
  PutLe32(out, s.sn);
  PutLe32(out, s.cum_ack);
  PutLe32(out, s.len);
  return out + s.data;
}

// An engine whose datagrams are recorded instead of sent.
struct TTappedEngine {
  TArqSegEngine* e;
  std::vector<std::string> wire;
  std::vector<uint32_t> wireTimes;

  explicit TTappedEngine(uint32_t conv = 0x11223344) : e(segeng_create(conv, this)) {
    segeng_set_output(e, &TTappedEngine::Output);
  }
  ~TTappedEngine() { segeng_release(e); }
  TTappedEngine(const TTappedEngine&) = delete;
  TTappedEngine& operator=(const TTappedEngine&) = delete;

  static int Output(const char* buf, int len, TArqSegEngine* e, void* user) {
    auto* self = static_cast<TTappedEngine*>(user);
    self->wire.emplace_back(buf, len);
    self->wireTimes.push_back(e->current);
    return 0;
  }
  std::vector<TWireSeg> Segments(uint32_t cmd = 0) const {
    std::vector<TWireSeg> all;
    for (const std::string& dg : wire)
      for (const TWireSeg& s : Decode(dg))
        if (cmd == 0 || s.cmd == cmd) all.push_back(s);
    return all;
  }
  int Input(const std::vector<TWireSeg>& segs) {
    std::string dg;
    for (const TWireSeg& s : segs) dg += Encode(s);
    return segeng_input(e, dg.data(), static_cast<int>(dg.size()));
  }
};

std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

TWireSeg Push(uint32_t sn, std::string data = "x", uint32_t frag = 0, uint32_t cum_ack = 0) {
  TWireSeg s;
  s.conv = 0x55;
  s.cmd = 81;
  s.frag = frag;
  s.window = 128;
  s.sn = sn;
  s.cum_ack = cum_ack;
  s.len = static_cast<uint32_t>(data.size());
  s.data = std::move(data);
  return s;
}
TWireSeg Ack(uint32_t sn, uint32_t ts, uint32_t window = 128, uint32_t cum_ack = 0) {
  TWireSeg s;
  s.conv = 0x55;
  s.cmd = 82;
  s.window = window;
  s.sn = sn;
  s.ts = ts;
  s.cum_ack = cum_ack;
  return s;
}

// ---------------------------------------------------------------------------------------------
// Delivery over a lossy, duplicating, reordering network
// ---------------------------------------------------------------------------------------------

struct TDeliveryCase {
  const char* name;
  double loss;
  double duplicate;
  uint32_t max_delay;    // one-way delays are 1..max_delay ms, so datagrams overtake each other
  uint32_t sn_start;     // first sequence number of both directions
  uint32_t clock_start;  // engine time at the start of the run
  int mode, resend_acks, no_cong_window;
};

class SegEngineDelivery : public ::testing::TestWithParam<TDeliveryCase> {};

// Both sides send a seeded mix of messages (empty ones, small ones, multi-segment ones and the
// largest the engine takes) to each other at once; every message must come out once, in order,
// byte for byte, and nothing may be left waiting.
TEST_P(SegEngineDelivery, EveryMessageOnceInOrderByteExact) {
  const TDeliveryCase& c = GetParam();
  tw::test::TSegLinkParams params;
  params.loss = c.loss;
  params.duplicate = c.duplicate;
  params.max_delay = c.max_delay;
  params.seed = 20240601;
  tw::test::CSegEngineLink link(0xA1A1A1A1, 0xB2B2B2B2, params, c.clock_start);

  const uint32_t mss = 1432 - 24;
  const int maxMessage = static_cast<int>(127 * mss);
  std::vector<std::string> messages[2];
  std::mt19937 rng(7);
  for (int side = 0; side < 2; ++side) {
    TArqSegEngine* e = link.engine(side);
    ASSERT_EQ(segeng_setmtu(e, 1432), 0);
    segeng_wndsize(e, 128, 512);
    segeng_nodelay(e, c.mode, 10, c.resend_acks, c.no_cong_window);
    e->min_rto = 30;
    e->send_base = e->send_next = c.sn_start;
    e->recv_next = c.sn_start;
    for (int i = 0; i < 160; ++i) {
      size_t size;
      int pick = static_cast<int>(rng() % 100);
      if (i == 3) {
        size = static_cast<size_t>(maxMessage);
      } else if (i % 40 == 0) {
        size = 0;
      } else if (pick < 70) {
        size = rng() % 1500;
      } else if (pick < 97) {
        size = 1500 + rng() % 30000;
      } else {
        size = static_cast<size_t>(maxMessage) - rng() % 1000;
      }
      messages[side].push_back(Pattern(size, static_cast<uint32_t>(side * 100000 + i)));
    }
  }

  size_t received[2] = {0, 0};
  std::vector<char> buffer(static_cast<size_t>(maxMessage) + 1);
  link.on_input = [&](int side) {
    int from = 1 - side;
    for (;;) {
      int n = segeng_recv(link.engine(side), buffer.data(), static_cast<int>(buffer.size()));
      if (n < 0) {
        ASSERT_NE(n, -3) << "a message larger than the largest one sent";
        return;
      }
      ASSERT_LT(received[side], messages[from].size()) << "more messages than were sent";
      const std::string& want = messages[from][received[side]];
      ASSERT_EQ(static_cast<size_t>(n), want.size()) << "message " << received[side];
      ASSERT_EQ(0, std::memcmp(buffer.data(), want.data(), want.size())) << "message " << received[side];
      ++received[side];
    }
  };

  size_t sent[2] = {0, 0};
  const uint64_t limit = 3600ull * 1000;  // simulated time
  while (link.elapsed() < limit) {
    for (int side = 0; side < 2; ++side) {
      // The sender keeps a few hundred segments queued, as an application pacing itself would.
      while (sent[side] < messages[side].size() && segeng_waitsnd(link.engine(side)) < 400) {
        const std::string& m = messages[side][sent[side]];
        ASSERT_EQ(link.Send(side, m.data(), static_cast<int>(m.size())), 0);
        ++sent[side];
      }
    }
    link.Advance(5);
    if (HasFatalFailure()) return;
    if (received[0] == messages[1].size() && received[1] == messages[0].size() && segeng_waitsnd(link.engine(0)) == 0 &&
        segeng_waitsnd(link.engine(1)) == 0)
      break;
  }
  EXPECT_EQ(received[1], messages[0].size());
  EXPECT_EQ(received[0], messages[1].size());
  EXPECT_EQ(segeng_waitsnd(link.engine(0)), 0);
  EXPECT_EQ(segeng_waitsnd(link.engine(1)), 0);

  // Late duplicates and retransmissions still in the network deliver nothing more.
  link.Advance(5000);
  EXPECT_EQ(received[1], messages[0].size());
  EXPECT_EQ(received[0], messages[1].size());
  for (int side = 0; side < 2; ++side) {
    EXPECT_EQ(link.engine(side)->recv_next - c.sn_start, link.engine(1 - side)->send_next - c.sn_start);
    if (c.loss > 0) {
      EXPECT_GT(link.side(side).datagrams_dropped, 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    LossTable, SegEngineDelivery,
    ::testing::Values(TDeliveryCase{"loss0", 0.0, 0.0, 1, 0, 0, 0, 0, 0},
                      TDeliveryCase{"loss1", 0.01, 0.01, 20, 0, 0, 0, 0, 0},
                      TDeliveryCase{"loss10", 0.10, 0.05, 20, 0, 0, 0, 0, 0},
                      TDeliveryCase{"loss30", 0.30, 0.05, 20, 0, 0, 0, 0, 0},
                      TDeliveryCase{"loss10_fast_resend_no_cwnd", 0.10, 0.05, 20, 0, 0, 1, 2, 1},
                      TDeliveryCase{"loss30_fast_resend_no_cwnd", 0.30, 0.05, 20, 0, 0, 1, 2, 1},
                      // Sequence numbers and the clock both cross 2^32 during the run.
                      TDeliveryCase{"wrap_sn_and_clock_loss10", 0.10, 0.05, 20, 0xFFFFFF00u, 0xFFFFF000u, 1, 2, 0},
                      TDeliveryCase{"wrap_sn_and_clock_loss0", 0.0, 0.0, 1, 0xFFFFFFF0u, 0xFFFFFFF0u, 0, 0, 0}),
    [](const ::testing::TestParamInfo<TDeliveryCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// What goes on the wire
// ---------------------------------------------------------------------------------------------

// Fragments carry the count of fragments still to come; datagrams never exceed the MTU and hold as
// many whole segments as fit.
TEST(SegEngineWire, FragmentsAndPackingFollowTheMtu) {
  struct {
    int mtu;
    std::vector<int> messages;
    std::vector<std::vector<uint32_t>> datagrams;  // segment data lengths of each datagram
  } cases[] = {
      {1400, {1377}, {{1376}, {1}}},
      {1432, {1409}, {{1408}, {1}}},
      {1400,
       {100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100},
       {{100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100}}},
      {1400, std::vector<int>(12, 100), {std::vector<uint32_t>(11, 100), {100}}},
      {200, {400, 10}, {{176}, {176}, {48, 10}}},
      {1400, {0}, {{0}}},
  };
  for (const auto& c : cases) {
    TTappedEngine t;
    ASSERT_EQ(segeng_setmtu(t.e, c.mtu), 0);
    segeng_nodelay(t.e, 0, 10, 0, 1);
    for (int len : c.messages) {
      std::string m = Pattern(static_cast<size_t>(len), 1);
      ASSERT_EQ(segeng_send(t.e, m.data(), len), 0);
    }
    segeng_update(t.e, 0);
    ASSERT_EQ(t.wire.size(), c.datagrams.size()) << "mtu " << c.mtu;
    for (size_t i = 0; i < t.wire.size(); ++i) {
      EXPECT_LE(t.wire[i].size(), static_cast<size_t>(c.mtu));
      std::vector<TWireSeg> segs = Decode(t.wire[i]);
      ASSERT_EQ(segs.size(), c.datagrams[i].size()) << "datagram " << i;
      for (size_t j = 0; j < segs.size(); ++j) {
        EXPECT_EQ(segs[j].len, c.datagrams[i][j]);
        EXPECT_EQ(segs[j].cmd, 81u);
        EXPECT_EQ(segs[j].conv, 0x11223344u);
      }
    }
  }
  // A message of 1377 bytes: two fragments, the first announcing one more.
  TTappedEngine t;
  std::string m = Pattern(1377, 9);
  segeng_nodelay(t.e, 0, 10, 0, 1);
  segeng_send(t.e, m.data(), 1377);
  segeng_update(t.e, 0);
  std::vector<TWireSeg> segs = t.Segments(81);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].frag, 1u);
  EXPECT_EQ(segs[1].frag, 0u);
  EXPECT_EQ(segs[0].sn, 0u);
  EXPECT_EQ(segs[1].sn, 1u);
  EXPECT_EQ(segs[0].data + segs[1].data, m);
}

TEST(SegEngineWire, MessageSizeLimitIs127Segments) {
  TTappedEngine t;
  const int mss = static_cast<int>(t.e->mss);
  std::string big(static_cast<size_t>(127 * mss + 1), 'b');
  EXPECT_EQ(segeng_send(t.e, big.data(), 127 * mss + 1), -2);
  EXPECT_EQ(segeng_waitsnd(t.e), 0);
  EXPECT_EQ(segeng_send(t.e, big.data(), -1), -1);
  ASSERT_EQ(segeng_send(t.e, big.data(), 127 * mss), 0);
  EXPECT_EQ(segeng_waitsnd(t.e), 127);
  segeng_nodelay(t.e, 0, 10, 0, 1);
  segeng_wndsize(t.e, 200, 0);
  segeng_update(t.e, 0);
  std::vector<TWireSeg> segs = t.Segments(81);
  ASSERT_EQ(segs.size(), 127u);
  for (uint32_t i = 0; i < 127; ++i) EXPECT_EQ(segs[i].frag, 126u - i);
}

// The send window, the peer's window and the congestion window bound what one flush sends; the
// receive window is what every segment advertises.
TEST(SegEngineWire, WindowsBoundAndAdvertise) {
  struct {
    int send_window, recv_window, no_cong_window;
    uint32_t peer_window;
    size_t first_flush, second_flush;
    uint32_t advertised;
  } cases[] = {
      {16, 0, 1, 128, 16, 0, 128},         // send window caps, receive window default 128
      {64, 512, 1, 128, 64, 0, 512},       // 64 in one go; 512 advertised
      {64, 64, 1, 20, 20, 0, 128},         // the peer's window caps; below 128 becomes 128
      {64, 0, 0, 128, 0, 1, 128},          // congestion window: nothing, then one segment
      {32, 70000, 1, 128, 32, 0, 0xFFFF},  // a window wider than the 16-bit field shows its maximum
  };
  for (const auto& c : cases) {
    TTappedEngine t;
    segeng_nodelay(t.e, 0, 10, 0, c.no_cong_window);
    segeng_wndsize(t.e, c.send_window, c.recv_window);
    t.e->peer_window = c.peer_window;
    for (int i = 0; i < 100; ++i) segeng_send(t.e, "m", 1);
    segeng_update(t.e, 0);
    EXPECT_EQ(t.Segments(81).size(), c.first_flush) << "send window " << c.send_window;
    if (c.no_cong_window == 0) {
      EXPECT_EQ(t.e->cong_window, 1u);
    }
    t.wire.clear();
    segeng_update(t.e, 10);
    std::vector<TWireSeg> second = t.Segments(81);
    EXPECT_EQ(second.size(), c.second_flush);
    for (const TWireSeg& s : t.Segments()) EXPECT_EQ(s.window, c.advertised);
  }
}

// Retransmission times of one lost segment under each back-off mode (engine rto 200 ms before any
// sample, flushes every 10 ms).
TEST(SegEngineWire, BackoffModesSpaceRetransmissions) {
  struct {
    int mode;
    std::vector<uint32_t> times;
  } cases[] = {
      {0, {0, 230, 630, 1430, 3030}},  // first wait rto + rto/8, then doubling
      {1, {0, 200, 500, 950, 1630}},   // grows by half of its own rto (1625, at the next flush)
      {2, {0, 200, 500, 900, 1400}},   // grows by half of the engine's rto
  };
  for (const auto& c : cases) {
    TTappedEngine t;
    segeng_nodelay(t.e, c.mode, 10, 0, 1);
    segeng_send(t.e, "lost", 4);
    for (uint32_t now = 0; now <= c.times.back(); ++now) segeng_update(t.e, now);
    std::vector<uint32_t> times;
    for (size_t i = 0; i < t.wire.size(); ++i) times.push_back(t.wireTimes[i]);
    EXPECT_EQ(times, c.times) << "mode " << c.mode;
    EXPECT_EQ(t.e->min_rto, c.mode != 0 ? 30 : 100);
  }
}

// Two acknowledgements of later segments make a fast resend, up to the fast-resend limit; with
// fast resend off only the time-out resends.
TEST(SegEngineWire, FastResendAfterSkippedAcks) {
  struct {
    int resend_acks;
    int limit;
    int fast_resends;
  } cases[] = {{2, 5, 5}, {2, 0, 30}, {0, 5, 0}, {3, 2, 2}};
  for (const auto& c : cases) {
    TTappedEngine t;
    segeng_nodelay(t.e, 1, 10, c.resend_acks, 1);
    t.e->fast_resend_limit = c.limit;
    for (int i = 0; i < 3; ++i) segeng_send(t.e, "abc", 3);
    segeng_update(t.e, 0);
    ASSERT_EQ(t.Segments(81).size(), 3u);
    int resends = 0;
    // The clock stands still, so nothing times out: every resend of sn 0 is a fast one.
    for (int round = 0; round < 30; ++round) {
      for (int k = 0; k < (c.resend_acks > 0 ? c.resend_acks : 2); ++k) ASSERT_EQ(t.Input({Ack(1, 0)}), 0);
      t.wire.clear();
      segeng_flush(t.e);
      for (const TWireSeg& s : t.Segments(81)) {
        EXPECT_EQ(s.sn, 0u);
        ++resends;
      }
    }
    EXPECT_EQ(resends, c.fast_resends) << "acks " << c.resend_acks << " limit " << c.limit;
  }
}

// Acknowledgements go first, each batch in arrival order; probes and tells carry the last
// acknowledgement's sn and ts; nothing leaves before the first update.
TEST(SegEngineWire, AcknowledgementsAndFlushOrder) {
  TTappedEngine t;
  ASSERT_EQ(t.Input({Push(2, "c"), Push(0, "a"), Push(0, "a"), Push(1, "b")}), 0);
  segeng_flush(t.e);
  EXPECT_TRUE(t.wire.empty()) << "flush before the first update";
  segeng_send(t.e, "out", 3);
  segeng_nodelay(t.e, 0, 10, 0, 1);
  ASSERT_EQ(t.Input({TWireSeg{0x55, 83, 0, 128, 0, 0, 0, 0, {}}}), 0);  // a window probe
  segeng_update(t.e, 1000);
  std::vector<TWireSeg> segs = t.Segments();
  ASSERT_EQ(segs.size(), 6u);
  std::vector<uint32_t> acked;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(segs[i].cmd, 82u);
    acked.push_back(segs[i].sn);
    EXPECT_EQ(segs[i].cum_ack, 3u);
  }
  EXPECT_EQ(acked, (std::vector<uint32_t>{2, 0, 0, 1})) << "a duplicate push is acknowledged again";
  EXPECT_EQ(segs[4].cmd, 84u);
  EXPECT_EQ(segs[4].sn, 1u);
  EXPECT_EQ(segs[5].cmd, 81u);
  EXPECT_EQ(segs[5].ts, 1000u);
  char buf[8];
  EXPECT_EQ(segeng_recv(t.e, buf, sizeof(buf)), 1);
  EXPECT_EQ(buf[0], 'a');
  EXPECT_EQ(segeng_recv(t.e, buf, sizeof(buf)), 1);
  EXPECT_EQ(segeng_recv(t.e, buf, sizeof(buf)), 1);
  EXPECT_EQ(buf[0], 'c');
  EXPECT_EQ(segeng_recv(t.e, buf, sizeof(buf)), -1) << "the duplicate was stored once";
}

// ---------------------------------------------------------------------------------------------
// Zero window
// ---------------------------------------------------------------------------------------------

// A receiver that stops reading closes its window; the sender then probes 7000 ms after it saw
// the closed window, then at waits growing by half up to 120000 ms. Reading reopens the window and
// the rest of the data flows without further probes.
TEST(SegEngineZeroWindow, ProbeScheduleAndReopen) {
  tw::test::TSegLinkParams params;
  tw::test::CSegEngineLink link(1, 2, params);
  TArqSegEngine* a = link.engine(0);
  TArqSegEngine* b = link.engine(1);
  for (TArqSegEngine* e : {a, b}) segeng_nodelay(e, 0, 10, 0, 1);
  segeng_wndsize(a, 256, 0);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(link.Send(0, "0123456789", 10), 0);

  // Engine times of the sender's probes.
  std::vector<uint32_t> probes;
  link.on_output = [&](int side, const std::string& dg) {
    for (const TWireSeg& s : Decode(dg))
      if (side == 0 && s.cmd == 83) probes.push_back(a->current);
  };
  uint32_t closedAt = 0;
  while (link.elapsed() < 1000000 && probes.size() < 10) {
    link.Advance(1);
    if (closedAt == 0 && a->peer_window == 0) closedAt = a->current;
  }
  ASSERT_NE(closedAt, 0u);
  EXPECT_EQ(b->recv_queue_count, 128u);
  ASSERT_EQ(probes.size(), 10u);
  // Probes go out with flushes, which come every 10 ms.
  EXPECT_GE(probes[0] - closedAt, 7000u);
  EXPECT_LT(probes[0] - closedAt, 7010u);
  EXPECT_EQ(probes[1] - probes[0], 10500u);
  EXPECT_EQ(probes[2] - probes[1], 15750u);
  for (size_t i = 3; i < probes.size(); ++i) {
    uint32_t gap = probes[i] - probes[i - 1];
    uint32_t prev = probes[i - 1] - probes[i - 2];
    EXPECT_LE(gap, 120000u + 10);
    if (prev * 3 / 2 < 120000) {
      EXPECT_NEAR(static_cast<double>(gap), prev * 1.5, 30.0);
    }
  }
  EXPECT_GE(probes.back() - probes[probes.size() - 2], 120000u) << "waits reach the cap";

  // The receiver reads: its window reopens, it tells the sender, and the rest arrives.
  size_t probesBefore = probes.size();
  int got = 0;
  link.on_input = [&](int side) {
    char buf[16];
    while (side == 1 && segeng_recv(b, buf, sizeof(buf)) == 10) ++got;
  };
  char buf[16];
  while (segeng_recv(b, buf, sizeof(buf)) == 10) ++got;
  link.Advance(100);
  EXPECT_EQ(got, 300);
  EXPECT_EQ(segeng_waitsnd(a), 0);
  EXPECT_EQ(probes.size(), probesBefore);
  EXPECT_EQ(a->probe_delay, 0u);
}

// ---------------------------------------------------------------------------------------------
// Refusals and queue states
// ---------------------------------------------------------------------------------------------

TEST(SegEngineInput, MalformedDatagramsAreRefused) {
  struct {
    const char* name;
    std::string datagram;
    int result;
    uint32_t acks_after;  // acknowledgements queued by what came before the bad segment
  } cases[] = {
      {"shorter than a header", std::string(23, '\0'), -1, 0},
      {"length past the end", Encode(Push(0, "abcd")).substr(0, 24 + 3), -2, 0},
      {"negative length",
       [] {
         std::string s = Encode(Push(0, ""));
         s[23] = static_cast<char>(0x80);
         return s;
       }(),
       -2, 0},
      {"unknown command after a push", Encode(Push(0, "ok")) + Encode(TWireSeg{0x55, 85, 0, 9, 0, 0, 0, 0, {}}), -3, 1},
      {"command below the range", Encode(TWireSeg{0x55, 80, 0, 9, 0, 0, 0, 0, {}}), -3, 0},
  };
  for (const auto& c : cases) {
    TTappedEngine t;
    EXPECT_EQ(segeng_input(t.e, c.datagram.data(), static_cast<int>(c.datagram.size())), c.result) << c.name;
    EXPECT_EQ(t.e->ack_count, c.acks_after) << c.name;
  }
  TTappedEngine t;
  EXPECT_EQ(segeng_input(t.e, nullptr, 100), -1);
  // A push at the far edge of the receive window is neither acknowledged nor kept; one below the
  // expected number is acknowledged again.
  ASSERT_EQ(t.Input({Push(128, "edge"), Push(127, "in")}), 0);
  EXPECT_EQ(t.e->ack_count, 1u);
  EXPECT_EQ(t.e->recv_buf_count, 1u);
  t.e->recv_next = 10;
  ASSERT_EQ(t.Input({Push(9, "old")}), 0);
  EXPECT_EQ(t.e->ack_count, 2u);
  EXPECT_EQ(t.e->recv_buf_count, 1u);
}

TEST(SegEngineReceive, IncompleteShortAndPeek) {
  TTappedEngine t;
  char buf[16];
  EXPECT_EQ(segeng_recv(t.e, buf, sizeof(buf)), -1);
  ASSERT_EQ(t.Input({Push(0, "ab", 2), Push(1, "cd", 1)}), 0);
  EXPECT_EQ(segeng_peeksize(t.e), -1);
  EXPECT_EQ(segeng_recv(t.e, buf, sizeof(buf)), -2);
  ASSERT_EQ(t.Input({Push(2, "e", 0)}), 0);
  EXPECT_EQ(segeng_peeksize(t.e), 5);
  EXPECT_EQ(segeng_recv(t.e, buf, 4), -3);
  EXPECT_EQ(t.e->recv_queue_count, 3u);
  std::memset(buf, 0, sizeof(buf));
  EXPECT_EQ(segeng_recv(t.e, buf, -5), 5);
  EXPECT_STREQ(buf, "abcde");
  EXPECT_EQ(t.e->recv_queue_count, 3u) << "a peek leaves the message queued";
  std::memset(buf, 0, sizeof(buf));
  EXPECT_EQ(segeng_recv(t.e, buf, 5), 5);
  EXPECT_STREQ(buf, "abcde");
  EXPECT_EQ(t.e->recv_queue_count, 0u);
  // A last fragment that never comes keeps the message incomplete, not mixed with the next one.
  ASSERT_EQ(t.Input({Push(3, "x", 1)}), 0);
  EXPECT_EQ(segeng_recv(t.e, buf, sizeof(buf)), -2);
  // A peer's fragment counts that never reach 0 within the queue leave it incomplete too.
  ASSERT_EQ(t.Input({Push(4, "y", 9)}), 0);
  EXPECT_EQ(segeng_peeksize(t.e), -1);
  EXPECT_EQ(segeng_recv(t.e, buf, sizeof(buf)), -2);
}

// A window that was full and is read again is told to the peer at the next flush.
TEST(SegEngineReceive, ReopenedWindowIsTold) {
  TTappedEngine t;
  std::vector<TWireSeg> pushes;
  for (uint32_t sn = 0; sn < 130; ++sn) pushes.push_back(Push(sn, "p"));
  ASSERT_EQ(t.Input(pushes), 0);
  EXPECT_EQ(t.e->recv_queue_count, 128u);
  EXPECT_EQ(t.e->recv_buf_count, 2u);
  segeng_update(t.e, 0);
  EXPECT_EQ(t.Segments(82).back().window, 0u);
  t.wire.clear();
  char c;
  ASSERT_EQ(segeng_recv(t.e, &c, 1), 1);
  EXPECT_EQ(t.e->recv_queue_count, 128u) << "the held segments move up";
  ASSERT_EQ(segeng_recv(t.e, &c, 1), 1);
  ASSERT_EQ(segeng_recv(t.e, &c, 1), 1);
  EXPECT_EQ(t.e->recv_queue_count, 127u);
  segeng_update(t.e, 100);
  std::vector<TWireSeg> tells = t.Segments(84);
  ASSERT_EQ(tells.size(), 1u);
  EXPECT_EQ(tells[0].window, 1u);
  EXPECT_EQ(tells[0].cum_ack, 130u);
}

// ---------------------------------------------------------------------------------------------
// Settings, round-trip estimate and the flush clock
// ---------------------------------------------------------------------------------------------

TEST(SegEngineSettings, SettersKeepWhatTheyDoNotSet) {
  TTappedEngine t;
  EXPECT_EQ(segeng_setmtu(t.e, 49), -1);
  EXPECT_EQ(t.e->mtu, 1400u);
  EXPECT_EQ(segeng_setmtu(t.e, 1432), 0);
  EXPECT_EQ(t.e->mss, 1408u);
  segeng_wndsize(t.e, 0, 64);
  EXPECT_EQ(t.e->send_window, 32u);
  EXPECT_EQ(t.e->recv_window, 128u);
  segeng_wndsize(t.e, 16, 512);
  EXPECT_EQ(t.e->send_window, 16u);
  EXPECT_EQ(t.e->recv_window, 512u);
  segeng_wndsize(nullptr, 1, 1);
  segeng_nodelay(t.e, 0, -1, 4, 1);
  segeng_nodelay(t.e, 1, 3, -1, -1);
  EXPECT_EQ(t.e->fast_rto_mode, 1u);
  EXPECT_EQ(t.e->min_rto, 30);
  EXPECT_EQ(t.e->interval, 10u);
  EXPECT_EQ(t.e->fast_resend_acks, 4);
  EXPECT_EQ(t.e->no_cong_window, 1);
  segeng_nodelay(t.e, -1, 9000, -1, -1);
  EXPECT_EQ(t.e->interval, 5000u);
  EXPECT_EQ(t.e->fast_rto_mode, 1u);
}

// Segments made before the MTU shrank still go out whole, each alone in its datagram; new ones
// follow the new MTU.
TEST(SegEngineSettings, ShrunkMtuKeepsEarlierSegmentsWhole) {
  TTappedEngine t;
  segeng_nodelay(t.e, 0, 10, 0, 1);
  std::string big = Pattern(1376, 4);
  ASSERT_EQ(segeng_send(t.e, big.data(), 1376), 0);
  ASSERT_EQ(segeng_setmtu(t.e, 100), 0);
  ASSERT_EQ(segeng_send(t.e, big.data(), 200), 0);
  segeng_update(t.e, 0);
  ASSERT_EQ(t.wire.size(), 4u);
  EXPECT_EQ(t.wire[0].size(), 1400u);
  EXPECT_EQ(Decode(t.wire[0])[0].data, big);
  for (size_t i = 1; i < t.wire.size(); ++i) EXPECT_LE(t.wire[i].size(), 100u);
}

TEST(SegEngineSettings, RoundTripSamplesBoundTheRto) {
  struct {
    std::vector<uint32_t> samples;
    int32_t rto;
  } cases[] = {
      {{0}, 30},          // 0 + max(10, 0) raised to min_rto
      {{100000}, 60000},  // capped
      {{100}, 300},       // 100 + 4 * 50
      {{100, 100, 100}, 208},
      {{0x7FFFFFFF}, 60000},  // the largest sample does not overflow
  };
  for (const auto& c : cases) {
    TTappedEngine t;
    segeng_nodelay(t.e, 1, 10, -1, -1);
    uint32_t now = 0x80000000u;
    segeng_update(t.e, now);
    for (uint32_t r : c.samples) ASSERT_EQ(t.Input({Ack(0, now - r)}), 0);
    EXPECT_EQ(t.e->rto, c.rto) << c.samples[0];
  }
}

TEST(SegEngineSettings, LateUpdateFlushesOnceWithoutCatchingUp) {
  TTappedEngine t;
  segeng_nodelay(t.e, 0, 10, 0, 1);
  segeng_update(t.e, 0);
  EXPECT_EQ(t.e->next_flush, 10u);
  segeng_send(t.e, "a", 1);
  segeng_update(t.e, 5);
  EXPECT_TRUE(t.wire.empty()) << "not due yet";
  segeng_update(t.e, 20000);
  EXPECT_EQ(t.wire.size(), 1u);
  EXPECT_EQ(t.e->next_flush, 20010u);
  segeng_update(t.e, 20009);
  EXPECT_EQ(t.wire.size(), 1u);
  EXPECT_EQ(tw::segeng_check(t.e, 20009), 20010u);
  // A clock that jumps back by more than 10 s flushes at once, too.
  segeng_send(t.e, "b", 1);
  segeng_update(t.e, 5000);
  EXPECT_EQ(t.wire.size(), 2u);
  EXPECT_EQ(t.e->next_flush, 5010u);
}

// ---------------------------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------------------------

int g_failAfter = -1;  // allocations left before one fails; -1: never fails
int g_allocations = 0;
void* FailingAllocate(size_t n) {
  ++g_allocations;
  if (g_failAfter == 0) return nullptr;
  if (g_failAfter > 0) --g_failAfter;
  return std::malloc(n);
}

class SegEngineMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    g_failAfter = -1;
    tw::segeng_set_allocator(&FailingAllocate, &std::free);
  }
  void TearDown() override { tw::segeng_set_allocator(nullptr, nullptr); }
};

// A message whose fragments cannot all be allocated is refused whole: nothing of it stays queued,
// so the peer never receives a partial message glued to the next, and a retry is not duplicated.
TEST_F(SegEngineMemory, FailedSendQueuesNothing) {
  for (int failAt : {0, 1, 2, 4}) {
    tw::test::CSegEngineLink link(1, 2, tw::test::TSegLinkParams{});
    TArqSegEngine* a = link.engine(0);
    std::string first = Pattern(3000, 1), big = Pattern(5 * a->mss + 7, 2), last = Pattern(10, 3);
    ASSERT_EQ(link.Send(0, first.data(), static_cast<int>(first.size())), 0);
    int before = segeng_waitsnd(a);
    g_failAfter = failAt;
    EXPECT_EQ(segeng_send(a, big.data(), static_cast<int>(big.size())), -2) << "fail at " << failAt;
    EXPECT_EQ(segeng_waitsnd(a), before);
    g_failAfter = -1;
    ASSERT_EQ(link.Send(0, big.data(), static_cast<int>(big.size())), 0);
    ASSERT_EQ(link.Send(0, last.data(), static_cast<int>(last.size())), 0);
    std::vector<std::string> got;
    link.on_input = [&](int side) {
      std::vector<char> buf(1 << 16);
      int n;
      while (side == 1 && (n = segeng_recv(link.engine(1), buf.data(), static_cast<int>(buf.size()))) >= 0)
        got.emplace_back(buf.data(), static_cast<size_t>(n));
    };
    link.Advance(2000);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], first);
    EXPECT_EQ(got[1], big);
    EXPECT_EQ(got[2], last);
  }
}

// With allocation failing, a received push that cannot be stored is not acknowledged, so the
// sender keeps it and sends it again; creation and a larger MTU fail cleanly.
TEST_F(SegEngineMemory, ExhaustionLosesNothing) {
  g_failAfter = 1;
  EXPECT_EQ(segeng_create(1, nullptr), nullptr) << "staging buffer refused";
  g_failAfter = -1;
  TTappedEngine t;
  g_failAfter = 0;
  EXPECT_EQ(segeng_setmtu(t.e, 9000), -2);
  EXPECT_EQ(t.e->mtu, 1400u);
  EXPECT_EQ(t.Input({Push(0, "lost")}), 0);
  EXPECT_EQ(t.e->ack_count, 0u);
  EXPECT_EQ(t.e->recv_buf_count + t.e->recv_queue_count, 0u);
  g_failAfter = -1;
  EXPECT_EQ(t.Input({Push(0, "kept")}), 0);
  EXPECT_EQ(t.e->ack_count, 1u);
  char buf[8];
  EXPECT_EQ(segeng_recv(t.e, buf, sizeof(buf)), 4);
}

// Full-size segment blocks are reused: a steady transfer allocates only while its window fills.
TEST_F(SegEngineMemory, SteadyTransferReusesSegmentBlocks) {
  tw::test::CSegEngineLink link(1, 2, tw::test::TSegLinkParams{});
  for (int s = 0; s < 2; ++s) segeng_nodelay(link.engine(s), 0, 10, 0, 1);
  std::string m = Pattern(1000, 5);
  char buf[2048];
  link.on_input = [&](int side) {
    while (side == 1 && segeng_recv(link.engine(1), buf, sizeof(buf)) >= 0) {
    }
  };
  auto round = [&] {
    for (int i = 0; i < 16; ++i) link.Send(0, m.data(), 1000);
    link.Advance(20);
  };
  for (int i = 0; i < 20; ++i) round();
  g_allocations = 0;
  for (int i = 0; i < 200; ++i) round();
  EXPECT_EQ(segeng_waitsnd(link.engine(0)), 0);
  EXPECT_LT(g_allocations, 16) << "3200 messages";
}

}  // namespace
