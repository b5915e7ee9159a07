// ARQ settings, the parameter check at start, the handshake datagram, the sorting of received
// datagrams, conversation ids and the engine set up from the settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "arq/ArqHelper.h"
#include "platform/LastError.h"
#include "platform/WinError.h"

using tw::TArqHandshake;
using tw::TArqSettings;

namespace {

// Every row starts from fresh default settings and changes one or two fields, so a wrong verdict
// points at the rule named in that row.
TEST(ArqSettings, DefaultsAndLimits) {
  TArqSettings def;
  EXPECT_TRUE(def.IsValid());
  EXPECT_EQ(def.dwUpdateInterval, 60u);
  EXPECT_EQ(def.dwSendWindow, 128u);
  EXPECT_EQ(def.dwRecvWindow, 512u);
  EXPECT_EQ(def.dwMinRto, 30u);
  EXPECT_EQ(def.dwMtuSize, 1432u);
  EXPECT_EQ(def.dwFastResendLimit, 5u);
  EXPECT_EQ(def.dwMaxMessageSize, 4096u);
  EXPECT_EQ(def.dwHandshakeTimeout, 5000u);

  // Each segment spends 24 bytes of the MTU on its header, and a message must stay below 127 full
  // payloads: (1432 - 24) * 127 = 178816 is refused and 178815 passes. At MTU 71 the default
  // 4096-byte message would still fit (47 * 127 = 5969), so that row tests the MTU floor itself.
  // Twice the minimum RTO must stay below the 5000 ms handshake time-out. The fields are unsigned,
  // but values with the top bit set count as negative and are refused.
  struct {
    const char* name;
    void (*change)(TArqSettings&);
    bool valid;
  } cases[] = {
      {"largest message one below 127 segments", [](TArqSettings& s) { s.dwMaxMessageSize = (1432 - 24) * 127 - 1; },
       true},
      {"127 full segments", [](TArqSettings& s) { s.dwMaxMessageSize = (1432 - 24) * 127; }, false},
      {"no message", [](TArqSettings& s) { s.dwMaxMessageSize = 0; }, false},
      {"negative message size", [](TArqSettings& s) { s.dwMaxMessageSize = 0x80000000u; }, false},
      {"min rto 2499", [](TArqSettings& s) { s.dwMinRto = 2499; }, true},
      {"min rto half the handshake time-out", [](TArqSettings& s) { s.dwMinRto = 2500; }, false},
      {"mtu 71", [](TArqSettings& s) { s.dwMtuSize = 71; }, false},
      {"mtu 72", [](TArqSettings& s) { s.dwMtuSize = 72, s.dwMaxMessageSize = 48 * 127 - 1; }, true},
      {"mtu 65536", [](TArqSettings& s) { s.dwMtuSize = 65536; }, true},
      {"mtu 65537", [](TArqSettings& s) { s.dwMtuSize = 65537; }, false},
      {"zero interval", [](TArqSettings& s) { s.dwUpdateInterval = 0; }, false},
      {"zero send window", [](TArqSettings& s) { s.dwSendWindow = 0; }, false},
      {"negative receive window", [](TArqSettings& s) { s.dwRecvWindow = 0xFFFFFFFFu; }, false},
      {"zero min rto", [](TArqSettings& s) { s.dwMinRto = 0; }, false},
      {"negative fast-resend acks", [](TArqSettings& s) { s.dwFastResendAcks = 0x80000000u; }, false},
      {"negative fast-resend limit", [](TArqSettings& s) { s.dwFastResendLimit = 0xFFFFFFFFu; }, false},
      {"no fast resend and no limit", [](TArqSettings& s) { s.dwFastResendAcks = 0, s.dwFastResendLimit = 0; }, true},
  };
  for (const auto& c : cases) {
    TArqSettings s;
    c.change(s);
    EXPECT_EQ(static_cast<bool>(s.IsValid()), c.valid) << c.name;
  }
}

TEST(ArqSettings, ParameterCheckSetsTheMtu) {
  // An override of 0 means the transport's maximum is used. An override above that maximum is
  // refused before the MTU is written, while the later failures leave the chosen MTU in the
  // settings.
  struct {
    DWORD override_mtu;
    DWORD max_datagram;
    BOOL base_ok;
    BOOL result;
    DWORD mtu_after;
  } cases[] = {
      {0, 1432, TRUE, TRUE, 1432},     // the transport's largest datagram
      {1200, 1432, TRUE, TRUE, 1200},  // the override
      {1500, 1432, TRUE, FALSE, 0},    // larger than a datagram can be
      {0, 1432, FALSE, FALSE, 1432},   // the transport's own check fails
      {0, 60, TRUE, FALSE, 60},        // the settings check fails (MTU below 72)
  };
  for (const auto& c : cases) {
    TArqSettings s;
    // Starting from 0 makes an untouched MTU distinguishable from one the check has set.
    s.dwMtuSize = 0;
    bool baseCalled = false;
    ::SetLastError(1234);
    BOOL ok = tw::CheckArqParams(c.override_mtu, c.max_datagram, s, [&] {
      baseCalled = true;
      return c.base_ok;
    });
    EXPECT_EQ(ok, c.result) << c.override_mtu << "/" << c.max_datagram;
    EXPECT_EQ(s.dwMtuSize, c.mtu_after);
    // The transport's own check is skipped only when the override is too large; it still runs when
    // the settings check goes on to fail.
    EXPECT_EQ(baseCalled, c.override_mtu <= c.max_datagram);
    EXPECT_EQ(::GetLastError(), 1234u) << "the ARQ steps record no error of their own";
  }
}

TEST(ArqHandshake, LayoutAndValidation) {
  BYTE wire[12];
  TArqHandshake(1, 1, 0x11223344, 0xA1B2C3D4).Encode(wire);
  // Both ids travel low byte first, so 0x11223344 becomes 44 33 22 11.
  const BYTE expected[12] = {0x4F, 0xBB, 0x01, 0x01, 0x44, 0x33, 0x22, 0x11, 0xD4, 0xC3, 0xB2, 0xA1};
  EXPECT_TRUE(std::equal(wire, wire + 12, expected));
  TArqHandshake back = TArqHandshake::Decode(wire);
  EXPECT_TRUE(back.IsValid());
  EXPECT_EQ(back.flag, 1);
  EXPECT_EQ(back.selfConv, 0x11223344u);
  EXPECT_EQ(back.peerConv, 0xA1B2C3D4u);

  // Each row overwrites one byte of the valid datagram above. Both flag values 0 and 1 are
  // accepted.
  struct {
    const char* name;
    int byte;
    BYTE value;
    bool valid;
  } cases[] = {
      {"flag 0", 3, 0, true},
      {"flag 2", 3, 2, false},
      {"cmd 0", 2, 0, false},
      {"cmd 2", 2, 2, false},
      {"magic low byte", 0, 0x4E, false},
      {"magic high byte", 1, 0xBC, false},
      {"byte-swapped magic", 0, 0xBB, false},
  };
  for (const auto& c : cases) {
    BYTE b[12];
    std::copy(expected, expected + 12, b);
    b[c.byte] = c.value;
    EXPECT_EQ(static_cast<bool>(TArqHandshake::Decode(b).IsValid()), c.valid) << c.name;
  }
}

// Length alone decides: exactly 12 bytes is a handshake, and 24, one segment header, is the least
// that counts as segments. The lengths between them fit neither, and a negative length is invalid.
// 65507 is the largest UDP payload over IPv4.
TEST(ArqHandshake, DatagramsAreSortedByLength) {
  struct {
    int length;
    tw::EnArqDatagramKind kind;
  } cases[] = {{0, tw::ARQ_DGRAM_INVALID},      {11, tw::ARQ_DGRAM_INVALID}, {12, tw::ARQ_DGRAM_HANDSHAKE},
               {13, tw::ARQ_DGRAM_INVALID},     {23, tw::ARQ_DGRAM_INVALID}, {24, tw::ARQ_DGRAM_SEGMENTS},
               {65507, tw::ARQ_DGRAM_SEGMENTS}, {-1, tw::ARQ_DGRAM_INVALID}};
  for (const auto& c : cases) EXPECT_EQ(tw::ClassifyArqDatagram(c.length), c.kind) << c.length;
}

// Ids from many threads at once are all different and never 0.
TEST(ArqConvId, DistinctNonZeroFromAnyThread) {
  // Each thread appends to its own vector, so no lock is needed. The outer vector gets its full
  // size first, which keeps the captured references valid.
  std::vector<std::vector<DWORD>> ids(8);
  std::vector<std::thread> threads;
  for (auto& v : ids)
    threads.emplace_back([&v] {
      for (int i = 0; i < 5000; ++i) v.push_back(tw::GenerateConvID());
    });
  // The vectors may be read only after every thread has finished writing.
  for (auto& t : threads) t.join();
  std::set<DWORD> all;
  for (auto& v : ids)
    for (DWORD id : v) {
      EXPECT_NE(id, 0u);
      all.insert(id);
    }
  // The set drops repeats, so a single duplicate among the 8 * 5000 ids would bring the size below
  // 40000.
  EXPECT_EQ(all.size(), 40000u);
}

TEST(ArqEngineSetup, SettingsReachTheEngine) {
  // The numeric settings passed on to the engine all differ, so two swapped arguments would show
  // up in the checks below.
  TArqSettings s(TRUE, TRUE, 3, 20, 64, 1024, 45, 1200, 7, 4096, 5000);
  tw::TArqSegEngine* e =
      tw::CreateArqSegEngine(0xC0FFEE, &s, s, [](const char*, int, tw::TArqSegEngine*, void*) { return 0; });
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->conv, 0xC0FFEEu);
  EXPECT_EQ(e->user, &s);
  EXPECT_EQ(e->fast_rto_mode, 1u);
  EXPECT_EQ(e->no_cong_window, 1);
  EXPECT_EQ(e->fast_resend_acks, 3);
  EXPECT_EQ(e->interval, 20u);
  EXPECT_EQ(e->send_window, 64u);
  EXPECT_EQ(e->recv_window, 1024u);
  // Turning on this mode with segeng_nodelay sets min_rto to 30, so 45 survives only if the
  // setting is applied afterwards.
  EXPECT_EQ(e->min_rto, 45) << "the setting, not the back-off mode's 30";
  EXPECT_EQ(e->mtu, 1200u);
  // 1200 less the 24-byte segment header.
  EXPECT_EQ(e->mss, 1176u);
  EXPECT_EQ(e->fast_resend_limit, 7);
  EXPECT_NE(e->output, nullptr);
  // The caller owns the engine and must release it before the pointer is reused.
  tw::segeng_release(e);

  TArqSettings d;
  // Creation also accepts a null user pointer and a null output callback.
  e = tw::CreateArqSegEngine(1, nullptr, d, nullptr);
  EXPECT_EQ(e->fast_rto_mode, 0u);
  EXPECT_EQ(e->no_cong_window, 0);
  // With the mode off, segeng_nodelay leaves min_rto at 100, so 30 here comes from the default
  // settings.
  EXPECT_EQ(e->min_rto, 30);
  EXPECT_EQ(e->interval, 60u);
  tw::segeng_release(e);
}

}  // namespace
