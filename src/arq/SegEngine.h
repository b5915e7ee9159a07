// The segment engine of reliable UDP: a self-contained sliding-window protocol engine.
//
// It turns messages into numbered segments, packs them into datagrams for an owner-supplied
// output callback, acknowledges what it receives, retransmits on time-out and on skipped
// acknowledgements, runs a congestion window, probes a closed peer window and hands received
// messages back whole and in order. It performs no I/O, reads no clock and takes no lock. The
// owner serialises the calls on one engine, with one allowance: segeng_send and segeng_waitsnd
// (the sending path) may run at the same time as segeng_input, segeng_recv and segeng_peeksize
// (the receiving path), each path serialised on its own; every other call excludes both.
//
// Times and sequence numbers are unsigned 32-bit counts that wrap; two of them are compared by
// their signed 32-bit difference.
//
// Wire format: a datagram holds one or more segments back to back, each a 24-byte little-endian
// header followed by its data:
//   conv u32 | cmd u8 | frag u8 | window u16 | ts u32 | sn u32 | cum_ack u32 | len u32
#pragma once

#include <cstddef>
#include <cstdint>

namespace tw {

inline constexpr uint32_t SEGENG_HEADER_SIZE = 24;
inline constexpr uint32_t SEGENG_CMD_PUSH = 81;   // data
inline constexpr uint32_t SEGENG_CMD_ACK = 82;    // acknowledgement
inline constexpr uint32_t SEGENG_CMD_PROBE = 83;  // ask the peer for its window
inline constexpr uint32_t SEGENG_CMD_TELL = 84;   // tell the peer our window
inline constexpr uint32_t SEGENG_PROBE_ASK = 1;   // probe_flags: send a window probe
inline constexpr uint32_t SEGENG_PROBE_TELL = 2;  // probe_flags: send a window tell
inline constexpr uint32_t SEGENG_DEFAULT_MTU = 1400;
inline constexpr uint32_t SEGENG_MIN_RECV_WINDOW = 128;
inline constexpr uint32_t SEGENG_MAX_FRAGMENTS = 127;
inline constexpr uint32_t SEGENG_RTO_MAX = 60000;
inline constexpr uint32_t SEGENG_PROBE_INIT = 7000;
inline constexpr uint32_t SEGENG_PROBE_LIMIT = 120000;
inline constexpr uint32_t SEGENG_DEAD = 0xFFFFFFFFu;  // value of `state` once a segment hit dead_limit

struct TArqSegEngine;

// Sends one datagram; the result is ignored (a datagram that does not arrive is retransmitted).
using segeng_output_fn = int (*)(const char* buf, int len, TArqSegEngine* engine, void* user);
// Receives one log line.
using segeng_log_fn = void (*)(const char* text, TArqSegEngine* engine, void* user);

struct TArqSegLink {
  TArqSegLink* next;
  TArqSegLink* prev;
};

// One queued segment: fixed fields, then `len` data bytes in the same block.
struct TArqSegment : TArqSegLink {
  uint32_t conv, cmd, frag, window, ts, sn, cum_ack, len;
  uint32_t resend_at;  // time of the next retransmission
  uint32_t rto;        // this segment's own retransmission timeout, ms
  uint32_t skip_acks;  // acknowledgements of later segments seen since it was last sent
  uint32_t transmits;  // times sent
  uint32_t capacity;   // data bytes the block can hold (blocks of full segment size are reused)

  char* data() { return reinterpret_cast<char*>(this + 1); }
  const char* data() const { return reinterpret_cast<const char*>(this + 1); }
};

// The engine's control block. Owners read any field and may write min_rto, fast_resend_limit,
// stream_mode, log_mask and log_writer directly; everything else changes through the calls below.
//
// The numbered segments in flight (send_buf) and the received out-of-order segments (recv_buf)
// are kept in rings indexed by sequence number, so acknowledgements and arrivals find their slot
// without walking a list; the unnumbered (send_queue) and delivered (recv_queue) ones are FIFO
// lists.
struct TArqSegEngine {
  uint32_t conv;  // own conversation id, written into every segment sent
  uint32_t mtu;   // largest datagram handed to output
  uint32_t mss;   // largest data size of one segment: mtu - 24
  uint32_t state;
  uint32_t send_base;  // oldest unacknowledged sn (send_next when nothing is in flight)
  uint32_t send_next;  // next sn to give out
  uint32_t recv_next;  // next sn expected in order
  uint32_t slow_start_limit;
  int32_t rtt_var;
  int32_t rtt_avg;  // 0: no sample yet
  int32_t rto;
  int32_t min_rto;
  uint32_t send_window;
  uint32_t recv_window;
  uint32_t peer_window;
  uint32_t cong_window;
  uint32_t probe_flags;
  uint32_t current;  // time given by the last segeng_update
  uint32_t interval;
  uint32_t next_flush;
  uint32_t recv_buf_count, send_buf_count, recv_queue_count, send_queue_count;
  uint32_t fast_rto_mode;
  uint32_t updated;
  uint32_t next_probe;
  uint32_t probe_delay;
  uint32_t dead_limit;
  uint32_t cong_bytes;
  TArqSegLink send_queue;  // messages' fragments not yet numbered
  TArqSegLink recv_queue;  // in-order segments ready for segeng_recv
  // send_buf: slot (sn & send_ring_mask) holds the in-flight segment sn for sn in
  // [send_base, send_next), or null once it was acknowledged.
  TArqSegment** send_ring;
  uint32_t send_ring_mask;  // ring size - 1 (a power of two), 0 before the first allocation
  // recv_buf: slot (sn & recv_ring_mask) holds the received segment sn for sn in
  // [recv_next, recv_next + ring size), or null.
  TArqSegment** recv_ring;
  uint32_t recv_ring_mask;
  uint32_t resend_floor;     // no segment sent before the last flush times out before this time
  uint32_t fast_candidates;  // non-zero: some segment may be due for a fast resend
  uint32_t* acklist;         // (sn, ts) pairs to acknowledge at the next flush, in arrival order
  uint32_t ack_count, ack_capacity;
  void* user;
  char* buffer;  // staging area of a flush
  uint32_t buffer_size;
  int32_t fast_resend_acks;   // skipped acknowledgements that trigger a fast resend; <= 0: never
  int32_t fast_resend_limit;  // fast resend only while transmits <= this; <= 0: no limit
  int32_t no_cong_window;
  int32_t stream_mode;
  int32_t log_mask;
  segeng_output_fn output;
  segeng_log_fn log_writer;
  // Freed blocks of full segment size, reused before allocating. Received segments are made and
  // freed on the receiving path; sent ones are made by segeng_send and freed by the
  // acknowledgements that segeng_input applies, and come back through send_returned, a list that
  // segeng_input pushes onto and segeng_send takes whole, both atomically.
  TArqSegment* recv_cache;
  uint32_t recv_cache_count;
  TArqSegment* send_cache;
  TArqSegment* send_returned;
  int32_t send_cached;  // blocks in send_cache and send_returned (atomic)
};

// Log bits of log_mask.
inline constexpr int SEGENG_LOG_OUTPUT = 1;
inline constexpr int SEGENG_LOG_INPUT = 2;
inline constexpr int SEGENG_LOG_RECV = 8;
inline constexpr int SEGENG_LOG_IN_PUSH = 16;
inline constexpr int SEGENG_LOG_IN_ACK = 32;
inline constexpr int SEGENG_LOG_IN_PROBE = 64;
inline constexpr int SEGENG_LOG_IN_TELL = 128;

// A new engine with the default settings; null when memory runs out.
TArqSegEngine* segeng_create(uint32_t conv, void* user);
// Frees every segment, the staging buffer, the acknowledgement list and the engine.
void segeng_release(TArqSegEngine* engine);
void segeng_set_output(TArqSegEngine* engine, segeng_output_fn output);
// The process-wide allocation hooks (null: the C run-time). Set them before any engine exists.
void segeng_set_allocator(void* (*allocate)(size_t), void (*release)(void*));

// Queues one message: 0; -1 length below 0; -2 message of 128 or more fragments, or out of memory
// (nothing of the message is queued then).
int segeng_send(TArqSegEngine* engine, const char* buffer, int len);
// Takes the next whole message out (len < 0: copies it without removing, |len| the buffer size):
// its size; -1 nothing received; -2 message incomplete; -3 buffer too small.
int segeng_recv(TArqSegEngine* engine, char* buffer, int len);
// Size of the next whole message, or -1.
int segeng_peeksize(const TArqSegEngine* engine);
// Applies one received datagram: 0; -1 null or shorter than a header; -2 a length runs past the
// datagram; -3 unknown command. Segments before a bad one stay applied.
int segeng_input(TArqSegEngine* engine, const char* data, int size);
// Gives the engine the time now and flushes when a flush is due.
void segeng_update(TArqSegEngine* engine, uint32_t now);
// Sends acknowledgements, probes and segments now (nothing before the first update).
void segeng_flush(TArqSegEngine* engine);
// When segeng_update is next needed.
uint32_t segeng_check(const TArqSegEngine* engine, uint32_t now);
// 0; -1 below 50; -2 out of memory (nothing changed).
int segeng_setmtu(TArqSegEngine* engine, int mtu);
// A value of 0 or less keeps that window; the receive window is at least 128.
int segeng_wndsize(TArqSegEngine* engine, int send_window, int recv_window);
// mode: fast_rto_mode (min_rto 30 when non-zero, else 100); interval; fast-resend acks;
// no-congestion-window. A negative argument keeps its field.
int segeng_nodelay(TArqSegEngine* engine, int mode, int interval, int resend_acks, int no_cong_window);
// Flush interval, clamped to 10..5000 ms.
int segeng_interval(TArqSegEngine* engine, int interval);
// Segments not yet acknowledged: in flight plus not yet numbered (not messages).
int segeng_waitsnd(const TArqSegEngine* engine);
// The conversation id of a datagram: its first four bytes, little-endian.
uint32_t segeng_getconv(const void* datagram);

}  // namespace tw
