// Two segment engines joined by an in-memory network on a simulated millisecond clock. The
// network drops, duplicates and delays datagrams (independent delays reorder them), all from a
// seeded generator, so a run repeats exactly. Each side is driven the way an ARQ session drives
// its engine: an update every millisecond of simulated time, a flush right after each send, and
// after each received datagram the messages are taken out and the engine is flushed.
//
// Header-only and free of the test framework: the engine benchmark uses it too.
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "arq/SegEngine.h"

namespace tw::test {

struct TSegLinkParams {
  double loss = 0;         // chance that a datagram is dropped
  double duplicate = 0;    // chance that a delivered datagram arrives twice
  uint32_t min_delay = 1;  // one-way delay of a datagram, ms (uniform in [min, max])
  uint32_t max_delay = 1;
  uint32_t seed = 1;
};

class CSegEngineLink {
 public:
  struct TSide {
    CSegEngineLink* link;
    int index;
    TArqSegEngine* engine;
    uint64_t datagrams_sent = 0;
    uint64_t datagrams_dropped = 0;
    uint64_t bytes_sent = 0;
  };

  // Called for each side after each datagram it received was input, before its flush.
  std::function<void(int side)> on_input;
  // Called for each datagram a side hands to the network, before the network's dice.
  std::function<void(int side, const std::string& datagram)> on_output;

  CSegEngineLink(uint32_t conv_a, uint32_t conv_b, const TSegLinkParams& params, uint32_t clock_start = 0)
      : m_params(params), m_rng(params.seed), m_clock(clock_start) {
    m_sides[0] = TSide{this, 0, segeng_create(conv_a, &m_sides[0])};
    m_sides[1] = TSide{this, 1, segeng_create(conv_b, &m_sides[1])};
    for (TSide& s : m_sides) {
      segeng_set_output(s.engine, &CSegEngineLink::Output);
      segeng_update(s.engine, m_clock);
    }
  }
  ~CSegEngineLink() {
    for (TSide& s : m_sides) segeng_release(s.engine);
  }
  CSegEngineLink(const CSegEngineLink&) = delete;
  CSegEngineLink& operator=(const CSegEngineLink&) = delete;

  TArqSegEngine* engine(int side) const { return m_sides[side].engine; }
  const TSide& side(int index) const { return m_sides[index]; }
  uint32_t clock() const { return m_clock; }
  uint64_t elapsed() const { return m_elapsed; }
  bool idle() const { return m_due.empty(); }

  // One message into a side's engine, flushed at once as a session does.
  int Send(int side, const char* data, int len) {
    int rc = segeng_send(m_sides[side].engine, data, len);
    if (rc == 0) segeng_flush(m_sides[side].engine);
    return rc;
  }

  // Moves the clock on by `ms`, one millisecond at a time: both engines are updated, then the
  // datagrams due by then arrive.
  void Advance(uint32_t ms) {
    for (uint32_t i = 0; i < ms; ++i) {
      ++m_clock;
      ++m_elapsed;
      for (TSide& s : m_sides) segeng_update(s.engine, m_clock);
      while (!m_due.empty() && m_due.top().due <= m_elapsed) {
        size_t slot = m_due.top().slot;
        m_due.pop();
        // Out of the slot first: what the receiver sends back may need new slots.
        int to = m_packets[slot].to;
        m_scratch.swap(m_packets[slot].data);
        m_free.push_back(slot);
        Deliver(to, m_scratch);
      }
    }
  }

 private:
  static int Output(const char* buf, int len, TArqSegEngine*, void* user) {
    auto* s = static_cast<TSide*>(user);
    s->link->Carry(*s, buf, len);
    return 0;
  }

  void Carry(TSide& from, const char* buf, int len) {
    ++from.datagrams_sent;
    from.bytes_sent += static_cast<uint64_t>(len);
    if (on_output) on_output(from.index, std::string(buf, len));
    if (Chance(m_params.loss)) {
      ++from.datagrams_dropped;
      return;
    }
    int copies = Chance(m_params.duplicate) ? 2 : 1;
    for (int c = 0; c < copies; ++c) {
      uint64_t due = m_elapsed + m_params.min_delay;
      if (m_params.max_delay > m_params.min_delay)
        due = m_elapsed + std::uniform_int_distribution<uint32_t>(m_params.min_delay, m_params.max_delay)(m_rng);
      size_t slot;
      if (m_free.empty()) {
        slot = m_packets.size();
        m_packets.emplace_back();
      } else {
        slot = m_free.back();
        m_free.pop_back();
      }
      m_packets[slot].to = 1 - from.index;
      m_packets[slot].data.assign(buf, static_cast<size_t>(len));  // keeps the slot's capacity
      m_due.push(TDue{due, m_sequence++, slot});
    }
  }

  void Deliver(int to, const std::string& datagram) {
    TArqSegEngine* e = m_sides[to].engine;
    segeng_input(e, datagram.data(), static_cast<int>(datagram.size()));
    if (on_input) on_input(to);
    segeng_flush(e);
  }

  bool Chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(m_rng) < p; }

  TSegLinkParams m_params;
  std::mt19937 m_rng;
  uint32_t m_clock;
  uint64_t m_elapsed = 0;
  TSide m_sides[2];
  // Datagrams in the network: reusable slots, and a queue by arrival time (ties in sending order).
  struct TPacket {
    int to = 0;
    std::string data;
  };
  struct TDue {
    uint64_t due;
    uint64_t sequence;
    size_t slot;
    bool operator>(const TDue& o) const { return due != o.due ? due > o.due : sequence > o.sequence; }
  };
  std::vector<TPacket> m_packets;
  std::vector<size_t> m_free;
  std::priority_queue<TDue, std::vector<TDue>, std::greater<TDue>> m_due;
  uint64_t m_sequence = 0;
  std::string m_scratch;
};

}  // namespace tw::test
