// The segment engine alone: two engines in memory, one-way bulk transfer of 1 KiB messages over a
// network with a 1 ms one-way delay, without loss and with 10 % of the datagrams dropped, under
// the ARQ components' default settings and under tuned ones (fast back-off, fast resend after two
// skipped acknowledgements, no congestion window, 10 ms interval). The sender keeps at most one
// send window of segments waiting, as an application that checks the waiting count would.
//
// Reports messages per second of wall-clock time (the engines' processing cost), messages per
// second of engine time (what the protocol moves through the simulated network), datagrams per
// message, and the 99th-percentile latency from send to delivery in engine milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BenchLimit.h"
#include "arq/ArqHelper.h"
#include "support/segeng_link.h"

namespace {

using Clock = std::chrono::steady_clock;

struct TCell {
  const char* settings;
  bool tuned;
  double loss;
  uint32_t messages;
};

void RunCell(const TCell& c) {
  constexpr int kSize = 1024;
  constexpr double kWallLimit = 10.0;  // seconds
  tw::test::TSegLinkParams params;
  params.loss = c.loss;
  params.seed = 12345;
  tw::test::CSegEngineLink link(0x1001, 0x2002, params);
  tw::TArqSettings attr;
  if (c.tuned) {
    attr.bFastRtoMode = TRUE;
    attr.bNoCongestionWindow = TRUE;
    attr.dwFastResendAcks = 2;
    attr.dwUpdateInterval = 10;
  }
  for (int s = 0; s < 2; ++s) tw::ConfigureArqSegEngine(link.engine(s), attr);

  std::vector<uint32_t> sentAt(c.messages);
  std::vector<uint32_t> latency;
  latency.reserve(c.messages);
  uint32_t received = 0;
  bool disorder = false;
  char out[kSize], in[kSize + 1];
  std::memset(out, 0x5A, sizeof(out));
  link.on_input = [&](int side) {
    if (side != 1) return;
    int n;
    while ((n = tw::segeng_recv(link.engine(1), in, sizeof(in))) >= 0) {
      uint32_t index;
      std::memcpy(&index, in, sizeof(index));
      if (n != kSize || index != received) disorder = true;
      latency.push_back(link.clock() - sentAt[index < c.messages ? index : 0]);
      ++received;
    }
  };

  int window = static_cast<int>(attr.dwSendWindow);
  uint32_t sent = 0;
  auto t0 = Clock::now();
  double wall = 0;
  while (received < c.messages) {
    while (sent < c.messages && tw::segeng_waitsnd(link.engine(0)) < window) {
      std::memcpy(out, &sent, sizeof(sent));
      sentAt[sent] = link.clock();
      link.Send(0, out, kSize);
      ++sent;
    }
    link.Advance(1);
    if ((link.elapsed() & 255) == 0 && std::chrono::duration<double>(Clock::now() - t0).count() > kWallLimit) break;
  }
  wall = std::chrono::duration<double>(Clock::now() - t0).count();

  std::sort(latency.begin(), latency.end());
  uint32_t p50 = latency.empty() ? 0 : latency[latency.size() / 2];
  uint32_t p99 = latency.empty() ? 0 : latency[latency.size() * 99 / 100];
  double datagrams = static_cast<double>(link.side(0).datagrams_sent + link.side(1).datagrams_sent);
  std::printf("%-8s %5.0f%% %9u %12.0f %14.0f %10.2f %8u %8u%s\n", c.settings, c.loss * 100, received, received / wall,
              received / (link.elapsed() / 1000.0), datagrams / std::max(received, 1u), p50, p99,
              disorder ? "  OUT OF ORDER" : (received < c.messages ? "  (time limit)" : ""));
}

}  // namespace

int main() {
  tw::bench::LimitRunTime("bench_arq_engine", 120);  // each of the four cells also stops itself after 10 s
  std::printf("segment engine, 1 KiB messages one way, 1 ms one-way delay\n");
  std::printf("%-8s %6s %9s %12s %14s %10s %8s %8s\n", "settings", "loss", "messages", "msg/s wall", "msg/s engine",
              "dgram/msg", "p50 ms", "p99 ms");
  const TCell cells[] = {
      {"default", false, 0.0, 300000},
      {"tuned", true, 0.0, 300000},
      {"default", false, 0.10, 100000},
      {"tuned", true, 0.10, 100000},
  };
  for (const TCell& c : cells) RunCell(c);
  return 0;
}
