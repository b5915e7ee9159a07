/*
 * Cuts messages into numbered segments, resends what the peer does not acknowledge and rebuilds
 * messages on the other side. segeng_send fills send_queue; a flush numbers segments into the send
 * ring and packs them into datagrams for the output callback. segeng_input frees acknowledged
 * segments and stores pushes in the receive ring, from which in-order ones move to recv_queue for
 * segeng_recv. Nothing goes out before segeng_update has first set the clock. The engine takes no
 * lock: callers serialise its use, and atomics cover just the returned-segment list and two
 * counters that the sending and receiving paths share.
 */
#include "arq/SegEngine.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/Atl.h"

namespace tw {

namespace {

// Fixed values of the engine.
constexpr uint32_t kDefaultSendWindow = 32;
constexpr uint32_t kDefaultRto = 200;
constexpr uint32_t kMinRto = 100;
constexpr uint32_t kFastMinRto = 30;
constexpr uint32_t kDefaultInterval = 100;
constexpr uint32_t kMinInterval = 10;
constexpr uint32_t kMaxInterval = 5000;
constexpr uint32_t kSlowStartMin = 2;
// A segment sent this often marks the engine SEGENG_DEAD; see SendSegment.
constexpr uint32_t kDeadLimit = 20;
constexpr int32_t kDefaultFastResendLimit = 5;
// A clock this far from the planned flush, in either direction, restarts the flush schedule
// instead of being caught up with.
constexpr uint32_t kMaxFlushSlack = 10000;
// Applies once to the receive cache and once to the send cache together with its returned list.
constexpr uint32_t kSegCacheMax = 64;
constexpr uint32_t kInitialSendRing = 32;

// Process-wide hooks; null means malloc and free. A block must be released by the partner of the
// function that made it, so the pair may change only while no engine holds memory.
void* (*g_pfnAllocate)(size_t) = nullptr;
void (*g_pfnRelease)(void*) = nullptr;

void* Allocate(size_t n) { return g_pfnAllocate != nullptr ? g_pfnAllocate(n) : std::malloc(n); }
void Release(void* p) {
  if (g_pfnRelease != nullptr)
    g_pfnRelease(p);
  else
    std::free(p);
}

// The signed distance survives the wrap of times and sequence numbers: Diff(2, 0xFFFFFFFE) is 4.
// The order it gives holds only while the two values are less than 2^31 apart.
inline int32_t Diff(uint32_t later, uint32_t earlier) { return static_cast<int32_t>(later - earlier); }
inline uint32_t Min(uint32_t a, uint32_t b) { return a < b ? a : b; }
inline uint32_t Max(uint32_t a, uint32_t b) { return a > b ? a : b; }
// If lower exceeds upper, upper wins.
inline uint32_t Bound(uint32_t lower, uint32_t middle, uint32_t upper) { return Min(Max(lower, middle), upper); }

// Writes byte by byte, lowest first, so the wire format does not depend on the host's byte order
// or on alignment. The returned pointer lets calls be chained.
inline char* Put32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v);
  p[1] = static_cast<char>(v >> 8);
  p[2] = static_cast<char>(v >> 16);
  p[3] = static_cast<char>(v >> 24);
  return p + 4;
}
inline const char* Get32(const char* p, uint32_t* v) {
  // Through plain char a byte of 0x80 or more could be sign-extended and spoil the higher bytes.
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  *v = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
       (static_cast<uint32_t>(b[3]) << 24);
  return p + 4;
}

// The header of a segment on the wire.
char* EncodeHeader(char* p, const TArqSegment& seg) {
  // 24 bytes in a fixed order that segeng_input reads back. cmd and frag are cut to one byte and
  // window to two, so they must be in range already; FreeRecvWindow caps the window for this
  // reason.
  p = Put32(p, seg.conv);
  *p++ = static_cast<char>(seg.cmd);
  *p++ = static_cast<char>(seg.frag);
  *p++ = static_cast<char>(seg.window);
  *p++ = static_cast<char>(seg.window >> 8);
  p = Put32(p, seg.ts);
  p = Put32(p, seg.sn);
  p = Put32(p, seg.cum_ack);
  return Put32(p, seg.len);
}

void Log(TArqSegEngine* e, int mask, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void Log(TArqSegEngine* e, int mask, const char* fmt, ...) {
  // Tested here again, so a caller may log without CanLog; text beyond 1023 characters is cut off.
  if ((e->log_mask & mask) == 0 || e->log_writer == nullptr) return;
  char text[1024];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof(text), fmt, args);
  va_end(args);
  e->log_writer(text, e, e->user);
}
// Lets frequent call sites skip preparing the arguments when nobody listens.
inline bool CanLog(const TArqSegEngine* e, int mask) { return (e->log_mask & mask) != 0 && e->log_writer != nullptr; }

// ---- segment blocks -------------------------------------------------------------------------

// Which path makes or frees a segment: its blocks go back to that path's cache.
enum class EnPath { kSend, kRecv, kAcked };

// Compares with the current mss: a block made before an MTU change usually fails the test and is
// released instead of cached.
inline bool IsFullSize(const TArqSegEngine* e, const TArqSegment* seg) { return seg->capacity == e->mss; }

// A block for `size` data bytes. Blocks of at least half a segment are made full-size so that
// they can be reused for any later segment.
TArqSegment* NewSegment(TArqSegEngine* e, uint32_t size, EnPath path) {
  // Cached blocks hold a full mss, so any of them serves any size up to mss. The fields and data
  // still hold their old contents, and the caller has to set them.
  if (size <= e->mss) {
    TArqSegment** cache = path == EnPath::kRecv ? &e->recv_cache : &e->send_cache;
    // With its own cache empty, the sender takes the whole list of acknowledged blocks in one
    // exchange. The acquire pairs with the release in FreeSegment, which makes the next pointers
    // of that list visible here.
    if (path != EnPath::kRecv && *cache == nullptr)
      *cache = __atomic_exchange_n(&e->send_returned, static_cast<TArqSegment*>(nullptr), __ATOMIC_ACQUIRE);
    if (TArqSegment* seg = *cache; seg != nullptr) {
      *cache = static_cast<TArqSegment*>(seg->next);
      if (path == EnPath::kRecv)
        --e->recv_cache_count;
      else
        __atomic_sub_fetch(&e->send_cached, 1, __ATOMIC_RELAXED);
      return seg;
    }
  }
  // With an mss of 1408, a request for 704 bytes gets a 1408-byte block that can be cached later,
  // while one for 703 gets exactly 703 and is released after use.
  uint32_t capacity = (size <= e->mss && size >= e->mss / 2) ? e->mss : size;
  auto* seg = static_cast<TArqSegment*>(Allocate(sizeof(TArqSegment) + capacity));
  if (seg == nullptr) return nullptr;
  seg->capacity = capacity;
  return seg;
}

// kSend and kAcked both return send blocks, but from different paths. send_cache belongs to the
// sender alone, so acknowledged blocks, freed while input is processed, go onto the atomic
// send_returned list instead. A block that is not full-size or finds its cache full is released.
void FreeSegment(TArqSegEngine* e, TArqSegment* seg, EnPath path) {
  if (IsFullSize(e, seg)) {
    if (path == EnPath::kRecv) {
      if (e->recv_cache_count < kSegCacheMax) {
        seg->next = e->recv_cache;
        e->recv_cache = seg;
        ++e->recv_cache_count;
        return;
      }
    } else if (__atomic_load_n(&e->send_cached, __ATOMIC_RELAXED) < static_cast<int32_t>(kSegCacheMax)) {
      // One count covers send_cache and send_returned, because taking over the returned list moves
      // blocks between them without changing the total.
      __atomic_add_fetch(&e->send_cached, 1, __ATOMIC_RELAXED);
      if (path == EnPath::kSend) {
        seg->next = e->send_cache;
        e->send_cache = seg;
      } else {
        TArqSegment* head = __atomic_load_n(&e->send_returned, __ATOMIC_RELAXED);
        // A failed exchange reloads head, so next is written again before each attempt; the
        // release order publishes it together with the block.
        do {
          seg->next = head;
        } while (!__atomic_compare_exchange_n(&e->send_returned, &head, seg, true, __ATOMIC_RELEASE, __ATOMIC_RELAXED));
      }
      return;
    }
  }
  Release(seg);
}

void ReleaseChain(TArqSegment* seg) {
  while (seg != nullptr) {
    // Read before the release, as the link lives inside the block.
    TArqSegment* next = static_cast<TArqSegment*>(seg->next);
    Release(seg);
    seg = next;
  }
}

// Must run whenever mss changes: NewSegment hands out cached blocks without checking their
// capacity, and one of the old size could be too small. It empties the caches of both paths, so
// neither may be using the engine meanwhile.
void DropSegCaches(TArqSegEngine* e) {
  ReleaseChain(e->recv_cache);
  ReleaseChain(e->send_cache);
  ReleaseChain(__atomic_exchange_n(&e->send_returned, static_cast<TArqSegment*>(nullptr), __ATOMIC_ACQUIRE));
  e->recv_cache = e->send_cache = nullptr;
  e->recv_cache_count = 0;
  __atomic_store_n(&e->send_cached, 0, __ATOMIC_RELAXED);
}

// The in-flight count is read by segeng_waitsnd on the sending path while the receiving path
// changes it.
inline void AddSendBufCount(TArqSegEngine* e, int32_t delta) {
  // A separate load and store, not one atomic step: two writers at once would lose a change, so
  // callers that change the count must exclude each other. The atomics serve the concurrent
  // reader.
  __atomic_store_n(&e->send_buf_count, __atomic_load_n(&e->send_buf_count, __ATOMIC_RELAXED) + delta, __ATOMIC_RELAXED);
}

// ---- lists ----------------------------------------------------------------------------------

inline void ListInit(TArqSegLink* head) { head->next = head->prev = head; }
// Lists are circular with the head as sentinel. An empty one points at itself, and append and
// unlink therefore need no null tests.
inline bool ListEmpty(const TArqSegLink* head) { return head->next == head; }
inline void ListAppend(TArqSegLink* head, TArqSegLink* node) {
  node->prev = head->prev;
  node->next = head;
  head->prev->next = node;
  head->prev = node;
}
// Clears the node's links, so a loop must fetch its next node before unlinking the current one.
inline void ListUnlink(TArqSegLink* node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->next = node->prev = nullptr;
}
inline TArqSegment* Seg(TArqSegLink* link) { return static_cast<TArqSegment*>(link); }

// Releases the blocks directly, past the caches, because it serves the teardown of an engine.
void FreeList(TArqSegLink* head) {
  while (!ListEmpty(head)) {
    TArqSegment* seg = Seg(head->next);
    ListUnlink(seg);
    Release(seg);
  }
}

// ---- rings ----------------------------------------------------------------------------------

inline uint32_t RingSize(uint32_t mask, TArqSegment** ring) { return ring == nullptr ? 0 : mask + 1; }

// 33 becomes 64 and anything up to 8 becomes 8. The second condition stops at the top bit, where
// another shift would give 0 and loop for ever. Powers of two let a mask pick the slot, which
// stays consistent when sequence numbers wrap.
uint32_t RoundUpPow2(uint32_t n) {
  uint32_t size = 8;
  while (size < n && size < 0x80000000u) size <<= 1;
  return size;
}

// A ring of at least `needed` slots holding the entries of [first, first + count), each moved
// to its new slot. FALSE when memory runs out (the old ring stays).
bool GrowRing(TArqSegment*** ring, uint32_t* mask, uint32_t needed, uint32_t first, uint32_t count) {
  // A ring never shrinks, so a smaller need changes nothing.
  if (RingSize(*mask, *ring) >= needed) return true;
  uint32_t size = RoundUpPow2(needed);
  auto** fresh = static_cast<TArqSegment**>(Allocate(size * sizeof(TArqSegment*)));
  if (fresh == nullptr) return false;
  std::memset(fresh, 0, size * sizeof(TArqSegment*));
  if (*ring != nullptr) {
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t sn = first + i;
      // The slot depends on the ring size: number 40 sits in slot 8 of 32 but in slot 40 of 64, so
      // a plain copy of the array would misplace it.
      fresh[sn & (size - 1)] = (*ring)[sn & *mask];
    }
    Release(*ring);
  }
  *ring = fresh;
  *mask = size - 1;
  return true;
}

// Numbers one ring size apart share a slot, so the caller must first make sure that sn lies in the
// live range.
inline TArqSegment*& SendSlot(TArqSegEngine* e, uint32_t sn) { return e->send_ring[sn & e->send_ring_mask]; }
inline TArqSegment*& RecvSlot(TArqSegEngine* e, uint32_t sn) { return e->recv_ring[sn & e->recv_ring_mask]; }

// send_base moves to the oldest segment still in flight.
void ShrinkSendBuf(TArqSegEngine* e) {
  while (e->send_base != e->send_next && SendSlot(e, e->send_base) == nullptr) ++e->send_base;
}

// ---- receiving ------------------------------------------------------------------------------

uint32_t FreeRecvWindow(const TArqSegEngine* e) {
  // Counts only segments in recv_queue; those waiting behind a gap are not subtracted. A result of
  // 0 tells the peer to stop sending and start probing.
  if (e->recv_queue_count >= e->recv_window) return 0;
  // The window field is 16 bits wide: a larger window is advertised as the largest one it holds.
  return Min(e->recv_window - e->recv_queue_count, 0xFFFF);
}

// Keeps a smoothed round trip and its deviation, and derives the time-out from them. With an
// interval of 60, a first sample of 100 gives average 100 and deviation 50; a second of 140 gives
// deviation (150 + 40) / 4 = 47, average (700 + 140) / 8 = 105 and rto 105 + 188 = 293, before the
// bounds of min_rto and SEGENG_RTO_MAX.
void UpdateRtt(TArqSegEngine* e, int32_t rtt) {
  if (e->rtt_avg == 0) {
    e->rtt_avg = rtt;
    e->rtt_var = rtt / 2;
  } else {
    int64_t delta = static_cast<int64_t>(rtt) - e->rtt_avg;
    if (delta < 0) delta = -delta;
    e->rtt_var = static_cast<int32_t>((3 * static_cast<int64_t>(e->rtt_var) + delta) / 4);
    e->rtt_avg = static_cast<int32_t>((7 * static_cast<int64_t>(e->rtt_avg) + rtt) / 8);
    if (e->rtt_avg < 1) e->rtt_avg = 1;
  }
  // At least one interval is added, since acknowledgements may wait that long for a flush.
  uint64_t spread = e->interval;
  uint64_t fourVar = 4 * static_cast<uint64_t>(static_cast<uint32_t>(e->rtt_var));
  if (fourVar > spread) spread = fourVar;
  uint64_t rto = static_cast<uint64_t>(static_cast<uint32_t>(e->rtt_avg)) + spread;
  uint32_t capped = rto > SEGENG_RTO_MAX ? SEGENG_RTO_MAX : static_cast<uint32_t>(rto);
  e->rto = static_cast<int32_t>(Bound(static_cast<uint32_t>(e->min_rto), capped, SEGENG_RTO_MAX));
}

// Every in-flight segment before cum_ack was received by the peer.
void ApplyCumAck(TArqSegEngine* e, uint32_t cum_ack) {
  // With send_base 5 and send_next 9, a cum_ack of 8 frees 5, 6 and 7. An old cum_ack changes
  // nothing, and one beyond send_next stops there.
  while (e->send_base != e->send_next && Diff(e->send_base, cum_ack) < 0) {
    TArqSegment*& slot = SendSlot(e, e->send_base);
    // The slot is already empty if the segment had its own acknowledgement earlier.
    if (slot != nullptr) {
      FreeSegment(e, slot, EnPath::kAcked);
      slot = nullptr;
      AddSendBufCount(e, -1);
    }
    ++e->send_base;
  }
  ShrinkSendBuf(e);
}

void ApplyAck(TArqSegEngine* e, uint32_t sn) {
  // Outside the live range the mask would pick another segment's slot and free data the peer may
  // not have.
  if (Diff(sn, e->send_base) < 0 || Diff(sn, e->send_next) >= 0) return;
  TArqSegment*& slot = SendSlot(e, sn);
  if (slot != nullptr) {
    FreeSegment(e, slot, EnPath::kAcked);
    slot = nullptr;
    AddSendBufCount(e, -1);
  }
  // Needed because freeing the oldest segment can expose a run of slots emptied before it.
  ShrinkSendBuf(e);
}

// Skipped acknowledgements that make a fast resend; never when fast resend is off.
inline uint32_t FastResendThreshold(const TArqSegEngine* e) {
  // The largest value stands for off, so the comparisons need no separate case.
  return e->fast_resend_acks > 0 ? static_cast<uint32_t>(e->fast_resend_acks) : 0xFFFFFFFFu;
}

// Segments before the highest acknowledged one were skipped by that acknowledgement.
void CountSkippedAcks(TArqSegEngine* e, uint32_t highest) {
  if (Diff(highest, e->send_base) < 0 || Diff(highest, e->send_next) >= 0) return;
  uint32_t threshold = FastResendThreshold(e);
  // With send_base 10 and highest 13, the segments among 10, 11 and 12 still in flight gain one
  // skip each. segeng_input calls this once per datagram, so several acknowledgements in it count
  // as one.
  for (uint32_t sn = e->send_base; sn != highest; ++sn) {
    TArqSegment* seg = SendSlot(e, sn);
    // Without the flag, the next flush might visit only new segments and miss this one.
    if (seg != nullptr && ++seg->skip_acks >= threshold) e->fast_candidates = 1;
  }
}

// Entries are pairs of sequence number and the peer's timestamp, which goes back unchanged so that
// the peer can measure the round trip. Capacity counts pairs and doubles from 8; a failed
// allocation leaves the list as it was.
bool AppendAck(TArqSegEngine* e, uint32_t sn, uint32_t ts) {
  uint32_t count = e->ack_count + 1;
  if (count > e->ack_capacity) {
    uint32_t capacity = 8;
    while (capacity < count) capacity <<= 1;
    auto* fresh = static_cast<uint32_t*>(Allocate(static_cast<size_t>(capacity) * 2 * sizeof(uint32_t)));
    if (fresh == nullptr) return false;
    if (e->acklist != nullptr) {
      std::memcpy(fresh, e->acklist, static_cast<size_t>(e->ack_count) * 2 * sizeof(uint32_t));
      Release(e->acklist);
    }
    e->acklist = fresh;
    e->ack_capacity = capacity;
  }
  e->acklist[e->ack_count * 2] = sn;
  e->acklist[e->ack_count * 2 + 1] = ts;
  ++e->ack_count;
  return true;
}

// In-order segments of recv_buf move to recv_queue while the queue has room.
void MoveReadySegments(TArqSegEngine* e) {
  // The ring does not exist before the first push is placed.
  if (e->recv_ring == nullptr) return;
  while (e->recv_buf_count > 0 && e->recv_queue_count < e->recv_window) {
    TArqSegment*& slot = RecvSlot(e, e->recv_next);
    // A gap ends the move: with recv_next 5 and segments 5, 6 and 8 stored, 5 and 6 move,
    // recv_next becomes 7 and 8 waits.
    if (slot == nullptr) break;
    ListAppend(&e->recv_queue, slot);
    slot = nullptr;
    --e->recv_buf_count;
    ++e->recv_queue_count;
    ++e->recv_next;
  }
}

// A received push inside the receive window: stored once, then whatever is in order moves to
// recv_queue. FALSE when it could not be stored for lack of memory (so it is not acknowledged,
// and the peer sends it again).
bool PlacePush(TArqSegEngine* e, const TArqSegment& hdr, const char* data) {
  // The ring needs at least recv_window slots, or two numbers inside the window could share one
  // and a new segment would pass for a duplicate.
  uint32_t ringSize = RingSize(e->recv_ring_mask, e->recv_ring);
  if (ringSize < e->recv_window) {
    // Entries live in [recv_next, recv_next + old size): re-place them in the larger ring.
    if (!GrowRing(&e->recv_ring, &e->recv_ring_mask, e->recv_window, e->recv_next, ringSize)) return false;
  }
  TArqSegment*& slot = RecvSlot(e, hdr.sn);
  // True makes the caller acknowledge it again, as the first acknowledgement may have been lost.
  if (slot != nullptr) return true;  // a duplicate
  TArqSegment* seg = NewSegment(e, hdr.len, EnPath::kRecv);
  if (seg == nullptr) return false;
  seg->conv = e->conv;
  seg->cmd = hdr.cmd;
  seg->frag = hdr.frag;
  seg->window = hdr.window;
  seg->ts = hdr.ts;
  seg->sn = hdr.sn;
  seg->cum_ack = hdr.cum_ack;
  seg->len = hdr.len;
  seg->resend_at = seg->rto = seg->skip_acks = seg->transmits = 0;
  if (hdr.len > 0) std::memcpy(seg->data(), data, hdr.len);
  slot = seg;
  ++e->recv_buf_count;
  MoveReadySegments(e);
  return true;
}

// ---- flushing -------------------------------------------------------------------------------

struct TStaging {
  // Packs headers and segments into the engine's buffer, where used is the number of bytes staged.
  // Whoever fills it must call Emit at the end, or the last datagram stays behind.
  TArqSegEngine* e;
  uint32_t used;

  void Emit() {
    if (used > 0) {
      Log(e, SEGENG_LOG_OUTPUT, "[RO] %ld bytes", static_cast<long>(used));
      ATLASSERT(e->output != nullptr);
      if (e->output != nullptr) e->output(e->buffer, static_cast<int>(used), e, e->user);
      used = 0;
    }
  }
  // Room for n more bytes of the current datagram; the staged ones go out first when they
  // would not fit in one MTU.
  char* Reserve(uint32_t n) {
    // With an MTU of 1432 and 1400 bytes staged, 48 more would make 1448, so the 1400 go out
    // first. A segment larger than a reduced MTU finds nothing staged after that and leaves alone;
    // segeng_setmtu sizes the buffer for it.
    if (used + n > e->mtu) Emit();
    char* p = e->buffer + used;
    used += n;
    return p;
  }
};

void SendSegment(TArqSegEngine* e, TStaging& st, TArqSegment* seg, uint32_t window) {
  // Time, window and cum_ack are renewed at every transmission, so a resend carries the latest
  // acknowledgement and its timestamp measures the round trip from this copy.
  seg->ts = e->current;
  seg->window = window;
  seg->cum_ack = e->recv_next;
  char* p = EncodeHeader(st.Reserve(SEGENG_HEADER_SIZE + seg->len), *seg);
  if (seg->len > 0) std::memcpy(p, seg->data(), seg->len);
  // The segment has been staged all the same; this only records the state.
  if (seg->transmits >= e->dead_limit) e->state = SEGENG_DEAD;
}

}  // namespace

// ---- creation and settings ------------------------------------------------------------------

void segeng_set_allocator(void* (*allocate)(size_t), void (*release)(void*)) {
  g_pfnAllocate = allocate;
  g_pfnRelease = release;
}

TArqSegEngine* segeng_create(uint32_t conv, void* user) {
  auto* e = static_cast<TArqSegEngine*>(Allocate(sizeof(TArqSegEngine)));
  if (e == nullptr) return nullptr;
  // Zero is a valid start for the rest: null rings and caches, sequence numbers from 0, stream
  // mode off and a clock not yet set.
  std::memset(e, 0, sizeof(*e));
  e->conv = conv;
  e->user = user;
  e->mtu = SEGENG_DEFAULT_MTU;
  e->mss = e->mtu - SEGENG_HEADER_SIZE;
  e->buffer_size = 3 * (e->mtu + SEGENG_HEADER_SIZE);
  e->buffer = static_cast<char*>(Allocate(e->buffer_size));
  if (e->buffer == nullptr) {
    Release(e);
    return nullptr;
  }
  e->slow_start_limit = kSlowStartMin;
  e->rto = kDefaultRto;
  e->min_rto = kMinRto;
  e->send_window = kDefaultSendWindow;
  e->recv_window = SEGENG_MIN_RECV_WINDOW;
  // An assumption that lets data flow until the first header from the peer brings its real window.
  e->peer_window = SEGENG_MIN_RECV_WINDOW;
  e->interval = kDefaultInterval;
  e->next_flush = kDefaultInterval;
  e->dead_limit = kDeadLimit;
  e->fast_resend_limit = kDefaultFastResendLimit;
  ListInit(&e->send_queue);
  ListInit(&e->recv_queue);
  return e;
}

void segeng_release(TArqSegEngine* e) {
  if (e == nullptr) return;
  FreeList(&e->send_queue);
  FreeList(&e->recv_queue);
  if (e->send_ring != nullptr) {
    // Live entries of the send ring lie between send_base and send_next, with null where one was
    // acknowledged out of order.
    for (uint32_t sn = e->send_base; sn != e->send_next; ++sn)
      if (SendSlot(e, sn) != nullptr) Release(SendSlot(e, sn));
    Release(e->send_ring);
  }
  if (e->recv_ring != nullptr) {
    // Segments may wait behind gaps at any slot, so the whole ring is scanned.
    for (uint32_t i = 0; i <= e->recv_ring_mask; ++i)
      if (e->recv_ring[i] != nullptr) Release(e->recv_ring[i]);
    Release(e->recv_ring);
  }
  DropSegCaches(e);
  if (e->buffer != nullptr) Release(e->buffer);
  if (e->acklist != nullptr) Release(e->acklist);
  Release(e);
}

void segeng_set_output(TArqSegEngine* e, segeng_output_fn output) { e->output = output; }

int segeng_setmtu(TArqSegEngine* e, int mtu) {
  if (mtu < 50 || mtu < static_cast<int>(SEGENG_HEADER_SIZE)) return -1;
  // The staging area holds three datagrams, and at least the largest segment already made at
  // the old size, which still goes out whole (alone in its datagram).
  size_t size = 3 * (static_cast<size_t>(mtu) + SEGENG_HEADER_SIZE);
  size_t largest = 0;
  // Segments already cut keep their length, both the queued ones and those in flight, so both
  // places are searched.
  for (TArqSegLink* p = e->send_queue.next; p != &e->send_queue; p = p->next)
    if (Seg(p)->len > largest) largest = Seg(p)->len;
  for (uint32_t sn = e->send_base; e->send_ring != nullptr && sn != e->send_next; ++sn)
    if (SendSlot(e, sn) != nullptr && SendSlot(e, sn)->len > largest) largest = SendSlot(e, sn)->len;
  if (largest + SEGENG_HEADER_SIZE > size) size = largest + SEGENG_HEADER_SIZE;
  if (size > 0xFFFFFFFFu) return -2;
  // Allocated before anything changes: on failure the engine goes on with its old MTU and buffer.
  auto* buffer = static_cast<char*>(Allocate(size));
  if (buffer == nullptr) return -2;
  // The cached blocks are sized for the old mss.
  DropSegCaches(e);
  e->mtu = static_cast<uint32_t>(mtu);
  e->mss = e->mtu - SEGENG_HEADER_SIZE;
  Release(e->buffer);
  e->buffer = buffer;
  e->buffer_size = static_cast<uint32_t>(size);
  return 0;
}

int segeng_interval(TArqSegEngine* e, int interval) {
  // Held between 10 and 5000: 5 becomes 10, 60 stays and 9000 becomes 5000.
  e->interval = static_cast<uint32_t>(interval > static_cast<int>(kMaxInterval)
                                          ? kMaxInterval
                                          : (interval < static_cast<int>(kMinInterval) ? kMinInterval : interval));
  return 0;
}

// A negative argument leaves its setting unchanged. Setting the mode also overwrites min_rto, so a
// caller with its own minimum has to store it after this call.
int segeng_nodelay(TArqSegEngine* e, int mode, int interval, int resend_acks, int no_cong_window) {
  if (mode >= 0) {
    e->fast_rto_mode = static_cast<uint32_t>(mode);
    e->min_rto = static_cast<int32_t>(mode != 0 ? kFastMinRto : kMinRto);
  }
  if (interval >= 0) segeng_interval(e, interval);
  if (resend_acks >= 0) {
    e->fast_resend_acks = resend_acks;
    e->fast_candidates = 1;  // the next flush looks at every segment under the new threshold
  }
  if (no_cong_window >= 0) e->no_cong_window = no_cong_window;
  return 0;
}

int segeng_wndsize(TArqSegEngine* e, int send_window, int recv_window) {
  if (e == nullptr) return 0;
  if (send_window > 0) e->send_window = static_cast<uint32_t>(send_window);
  // Values below SEGENG_MIN_RECV_WINDOW are raised to it, while zero or less keeps the current
  // window.
  if (recv_window > 0) e->recv_window = Max(static_cast<uint32_t>(recv_window), SEGENG_MIN_RECV_WINDOW);
  return 0;
}

int segeng_waitsnd(const TArqSegEngine* e) {
  // Acknowledgements may lower the in-flight part during the read, so the sum is a snapshot.
  // send_queue_count is read plainly, which requires the sending path to be held off.
  return static_cast<int>(__atomic_load_n(&e->send_buf_count, __ATOMIC_RELAXED) + e->send_queue_count);
}

// Reads the first four bytes without a length check; the caller must know that they are there.
uint32_t segeng_getconv(const void* datagram) {
  uint32_t conv;
  Get32(static_cast<const char*>(datagram), &conv);
  return conv;
}

// ---- messages -------------------------------------------------------------------------------

int segeng_send(TArqSegEngine* e, const char* buffer, int len) {
  ATLASSERT(e->mss > 0);
  if (len < 0) return -1;
  uint32_t remain = static_cast<uint32_t>(len);

  // Everything this call queues is made first and linked only when all of it exists, so a
  // failure leaves the queue as it was.
  TArqSegment* merged = nullptr;
  TArqSegment* merged_from = nullptr;
  // In stream mode the last queued segment is topped up first. Its block may be no larger than its
  // data, so a bigger copy replaces it. With an mss of 1408, 1000 bytes queued and 600 to send,
  // the copy holds 1408 and 192 remain for a new segment.
  if (e->stream_mode != 0 && !ListEmpty(&e->send_queue)) {
    TArqSegment* old = Seg(e->send_queue.prev);
    if (old->len < e->mss) {
      uint32_t extend = Min(remain, e->mss - old->len);
      merged = NewSegment(e, old->len + extend, EnPath::kSend);
      if (merged == nullptr) return -2;
      std::memcpy(merged->data(), old->data(), old->len);
      if (buffer != nullptr && extend > 0) {
        std::memcpy(merged->data() + old->len, buffer, extend);
        buffer += extend;
      }
      merged->len = old->len + extend;
      merged->frag = 0;
      merged_from = old;
      remain -= extend;
    }
    // Everything fitted into the copy. One segment enters the queue and one leaves, so
    // send_queue_count stays the same.
    if (remain == 0) {
      if (merged != nullptr) {
        ListAppend(&e->send_queue, merged);
        ListUnlink(merged_from);
        FreeSegment(e, merged_from, EnPath::kSend);
      }
      return 0;
    }
  }

  // An empty message still makes one segment, so the peer receives a message of length 0. With an
  // mss of 1408, 4096 bytes give (4096 + 1407) / 1408 = 3; the sum is 64-bit to avoid a wrap.
  uint32_t count = remain <= e->mss ? 1 : static_cast<uint32_t>((static_cast<uint64_t>(remain) + e->mss - 1) / e->mss);
  if (count > SEGENG_MAX_FRAGMENTS) {
    // The copy was never linked, so the queue still holds the original segment.
    if (merged != nullptr) FreeSegment(e, merged, EnPath::kSend);
    return -2;
  }

  TArqSegLink made;
  ListInit(&made);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t size = Min(remain, e->mss);
    TArqSegment* seg = NewSegment(e, size, EnPath::kSend);
    if (seg == nullptr) {
      while (!ListEmpty(&made)) {
        TArqSegment* undo = Seg(made.next);
        ListUnlink(undo);
        FreeSegment(e, undo, EnPath::kSend);
      }
      if (merged != nullptr) FreeSegment(e, merged, EnPath::kSend);
      return -2;
    }
    if (buffer != nullptr && size > 0) {
      std::memcpy(seg->data(), buffer, size);
      buffer += size;
    } else if (size > 0) {
      std::memset(seg->data(), 0, size);  // no message bytes given: never send stale memory
    }
    seg->len = size;
    // Fragments count down, 2, 1, 0 for three, and 0 marks the end of a message. Stream mode has
    // no message ends, so there each segment can be delivered alone.
    seg->frag = e->stream_mode != 0 ? 0 : count - i - 1;
    ListAppend(&made, seg);
    remain -= size;
  }

  if (merged != nullptr) {
    ListAppend(&e->send_queue, merged);
    ListUnlink(merged_from);
    FreeSegment(e, merged_from, EnPath::kSend);
  }
  // Splice the new fragments onto the end of the queue.
  made.next->prev = e->send_queue.prev;
  // count is at least 1, so the local list is not empty. Once the four links are set no node
  // points at its head, which ceases to exist on return.
  e->send_queue.prev->next = made.next;
  made.prev->next = &e->send_queue;
  e->send_queue.prev = made.prev;
  e->send_queue_count += count;
  return 0;
}

int segeng_peeksize(const TArqSegEngine* e) {
  if (ListEmpty(&e->recv_queue)) return -1;
  const TArqSegment* first = static_cast<const TArqSegment*>(e->recv_queue.next);
  if (first->frag == 0) return static_cast<int>(first->len);
  // The first fragment's number tells how many follow: frag 2 needs three segments in the queue.
  if (e->recv_queue_count < first->frag + 1) return -1;
  uint64_t size = 0;
  for (const TArqSegLink* p = e->recv_queue.next; p != &e->recv_queue; p = p->next) {
    const auto* seg = static_cast<const TArqSegment*>(p);
    size += seg->len;
    if (seg->frag == 0) return size > 0x7FFFFFFF ? -1 : static_cast<int>(size);
  }
  return -1;  // the last fragment is not in yet
}

int segeng_recv(TArqSegEngine* e, char* buffer, int len) {
  if (ListEmpty(&e->recv_queue)) return -1;
  bool peek = len < 0;
  // A negative len peeks: the message is copied but stays queued, and -len is the buffer size. The
  // 64-bit negation holds even for the lowest int.
  int64_t room = peek ? -static_cast<int64_t>(len) : len;
  int size = segeng_peeksize(e);
  if (size < 0) return -2;
  // The message stays queued, so the caller can retry with a larger buffer.
  if (size > room) return -3;

  // Taken before segments leave the queue, to detect below that a closed window has opened.
  bool wasFull = e->recv_queue_count >= e->recv_window;
  int copied = 0;
  for (TArqSegLink* p = e->recv_queue.next; p != &e->recv_queue;) {
    TArqSegment* seg = Seg(p);
    // Advance first, since the segment may be unlinked and freed below.
    p = p->next;
    if (buffer != nullptr && seg->len > 0) std::memcpy(buffer + copied, seg->data(), seg->len);
    copied += static_cast<int>(seg->len);
    uint32_t frag = seg->frag;
    if (CanLog(e, SEGENG_LOG_RECV)) Log(e, SEGENG_LOG_RECV, "recv sn=%lu", static_cast<unsigned long>(seg->sn));
    if (!peek) {
      ListUnlink(seg);
      FreeSegment(e, seg, EnPath::kRecv);
      --e->recv_queue_count;
    }
    if (frag == 0) break;
  }
  ATLASSERT(copied == size);

  // The room just made may let segments move up from the ring and fill the queue again, so the
  // window is tested after this.
  MoveReadySegments(e);
  // A peer that saw window 0 has stopped sending; the next flush announces the new window instead
  // of leaving the peer to wait for its own probe.
  if (wasFull && e->recv_queue_count < e->recv_window) e->probe_flags |= SEGENG_PROBE_TELL;
  return size;
}

// ---- input ----------------------------------------------------------------------------------

int segeng_input(TArqSegEngine* e, const char* data, int size) {
  // Compared after the loop to see whether the datagram acknowledged the oldest segment in flight.
  uint32_t prevBase = e->send_base;
  if (data == nullptr || size < static_cast<int>(SEGENG_HEADER_SIZE)) return -1;
  if (CanLog(e, SEGENG_LOG_INPUT)) Log(e, SEGENG_LOG_INPUT, "[RI] %d bytes", size);

  bool sawAck = false;
  uint32_t highestAck = 0;
  int64_t remain = size;
  // A datagram may carry several segments back to back; a tail shorter than a header is ignored.
  while (remain >= SEGENG_HEADER_SIZE) {
    TArqSegment hdr;
    uint32_t window;
    data = Get32(data, &hdr.conv);
    hdr.cmd = static_cast<unsigned char>(data[0]);
    hdr.frag = static_cast<unsigned char>(data[1]);
    window = static_cast<unsigned char>(data[2]) | (static_cast<uint32_t>(static_cast<unsigned char>(data[3])) << 8);
    hdr.window = window;
    data = Get32(data + 4, &hdr.ts);
    data = Get32(data, &hdr.sn);
    data = Get32(data, &hdr.cum_ack);
    data = Get32(data, &hdr.len);
    remain -= SEGENG_HEADER_SIZE;
    // Tested before this header changes anything. Segments ahead of it in the same datagram have
    // already taken effect when an error is returned.
    if (static_cast<int32_t>(hdr.len) < 0 || hdr.len > remain) return -2;
    if (hdr.cmd < SEGENG_CMD_PUSH || hdr.cmd > SEGENG_CMD_TELL) return -3;

    // Any kind of segment carries the peer's window and cum_ack, so both are applied before the
    // kinds are told apart.
    e->peer_window = window;
    ApplyCumAck(e, hdr.cum_ack);

    switch (hdr.cmd) {
      case SEGENG_CMD_ACK: {
        // The acknowledgement returns the time stamped on our push. current moves only in
        // segeng_update, so the sample is as fine as those calls, and a negative one is discarded.
        int32_t rtt = Diff(e->current, hdr.ts);
        if (rtt >= 0) UpdateRtt(e, rtt);
        ApplyAck(e, hdr.sn);
        if (!sawAck) {
          sawAck = true;
          highestAck = hdr.sn;
        } else if (Diff(hdr.sn, highestAck) > 0) {
          highestAck = hdr.sn;
        }
        if (CanLog(e, SEGENG_LOG_IN_ACK))
          Log(e, SEGENG_LOG_IN_ACK, "input ack: sn=%lu rtt=%ld rto=%ld", static_cast<unsigned long>(hdr.sn),
              static_cast<long>(rtt), static_cast<long>(e->rto));
        break;
      }
      case SEGENG_CMD_PUSH:
        if (CanLog(e, SEGENG_LOG_IN_PUSH))
          Log(e, SEGENG_LOG_IN_PUSH, "input psh: sn=%lu ts=%lu", static_cast<unsigned long>(hdr.sn),
              static_cast<unsigned long>(hdr.ts));
        // With recv_next 100 and a window of 512, 99 is acknowledged again without being stored,
        // 611 is stored, and 612 is dropped without an acknowledgement so that the peer repeats it
        // later.
        if (Diff(hdr.sn, e->recv_next + e->recv_window) < 0) {
          // Acknowledged only once it is held: a push dropped for lack of memory comes again.
          bool held = Diff(hdr.sn, e->recv_next) < 0 || PlacePush(e, hdr, data);
          if (held) AppendAck(e, hdr.sn, hdr.ts);
        }
        break;
      case SEGENG_CMD_PROBE:
        // The answer waits for the next flush, so several probes before it get one reply.
        e->probe_flags |= SEGENG_PROBE_TELL;
        Log(e, SEGENG_LOG_IN_PROBE, "input probe");
        break;
      default:
        if (CanLog(e, SEGENG_LOG_IN_TELL))
          Log(e, SEGENG_LOG_IN_TELL, "input wins: %lu", static_cast<unsigned long>(window));
        break;
    }
    data += hdr.len;
    remain -= hdr.len;
  }

  // Runs after the loop, when acknowledged segments have left the ring and are not counted as
  // skipped.
  if (sawAck) CountSkippedAcks(e, highestAck);

  // The congestion window grows at most once per call, and only when the oldest segment was
  // acknowledged and the peer has room for more.
  if (Diff(e->send_base, prevBase) > 0 && e->cong_window < e->peer_window) {
    uint32_t mss = e->mss;
    if (e->cong_window < e->slow_start_limit) {
      ++e->cong_window;
      e->cong_bytes += mss;
    } else {
      // Also keeps the division below from meeting zero.
      if (e->cong_bytes < mss) e->cong_bytes = mss;
      uint64_t bytes =
          e->cong_bytes + static_cast<uint64_t>(mss) * mss / e->cong_bytes + mss / 16;  // grows by about a segment
      e->cong_bytes = bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
      // The window follows once the bytes cover another segment. With an mss of 1408 and a window
      // of 2, 2816 bytes grow by 704 + 88 to 3608, still short of 4224, so the window stays 2.
      if ((static_cast<uint64_t>(e->cong_window) + 1) * mss <= e->cong_bytes)
        e->cong_window = static_cast<uint32_t>((static_cast<uint64_t>(e->cong_bytes) + mss - 1) / mss);
    }
    if (e->cong_window > e->peer_window) {
      e->cong_window = e->peer_window;
      uint64_t bytes = static_cast<uint64_t>(e->peer_window) * mss;
      e->cong_bytes = bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
    }
  }
  return 0;
}

// ---- flush and time -------------------------------------------------------------------------

void segeng_flush(TArqSegEngine* e) {
  if (e->updated == 0) return;
  uint32_t now = e->current;
  uint32_t window = FreeRecvWindow(e);

  TArqSegment tpl;
  // One header serves all control segments; its len stays 0 as they carry no data.
  std::memset(&tpl, 0, sizeof(tpl));
  tpl.conv = e->conv;
  tpl.cmd = SEGENG_CMD_ACK;
  tpl.window = window;
  tpl.cum_ack = e->recv_next;

  TStaging st{e, 0};
  for (uint32_t i = 0; i < e->ack_count; ++i) {
    tpl.sn = e->acklist[i * 2];
    tpl.ts = e->acklist[i * 2 + 1];
    EncodeHeader(st.Reserve(SEGENG_HEADER_SIZE), tpl);
  }
  // Acknowledgements are sent once. If one is lost, the peer's resend puts it on the list again.
  e->ack_count = 0;

  // A closed peer window is probed, because the segment that reopens it could be lost and leave
  // both sides waiting. The first flush only sets the time; each due probe lengthens the delay by
  // half up to the limit, and an open window resets it.
  if (e->peer_window == 0) {
    if (e->probe_delay == 0) {
      e->probe_delay = SEGENG_PROBE_INIT;
      e->next_probe = now + e->probe_delay;
    } else if (Diff(now, e->next_probe) >= 0) {
      if (e->probe_delay < SEGENG_PROBE_INIT) e->probe_delay = SEGENG_PROBE_INIT;
      e->probe_delay += e->probe_delay / 2;
      if (e->probe_delay > SEGENG_PROBE_LIMIT) e->probe_delay = SEGENG_PROBE_LIMIT;
      e->next_probe = now + e->probe_delay;
      e->probe_flags |= SEGENG_PROBE_ASK;
    }
  } else {
    e->next_probe = 0;
    e->probe_delay = 0;
  }

  if (e->probe_flags & SEGENG_PROBE_ASK) {
    tpl.cmd = SEGENG_CMD_PROBE;
    EncodeHeader(st.Reserve(SEGENG_HEADER_SIZE), tpl);
  }
  if (e->probe_flags & SEGENG_PROBE_TELL) {
    tpl.cmd = SEGENG_CMD_TELL;
    EncodeHeader(st.Reserve(SEGENG_HEADER_SIZE), tpl);
  }
  e->probe_flags = 0;

  // The smallest limit counts: a send window of 128, a peer window of 512 and a congestion window
  // of 10 allow 10 segments in flight.
  uint32_t w = Min(e->send_window, e->peer_window);
  if (e->no_cong_window == 0) w = Min(e->cong_window, w);

  // Number queued segments while the window has room.
  uint32_t firstNew = e->send_next;
  while (Diff(e->send_next, e->send_base + w) < 0 && !ListEmpty(&e->send_queue)) {
    uint32_t inFlight = e->send_next - e->send_base;
    // One slot more than the span in flight keeps the new number's slot free. If memory runs out,
    // the segment stays queued for a later flush.
    if (!GrowRing(&e->send_ring, &e->send_ring_mask, Max(inFlight + 1, kInitialSendRing), e->send_base, inFlight))
      break;
    TArqSegment* seg = Seg(e->send_queue.next);
    ListUnlink(seg);
    --e->send_queue_count;
    seg->conv = e->conv;
    seg->cmd = SEGENG_CMD_PUSH;
    seg->window = window;
    seg->ts = now;
    seg->sn = e->send_next++;
    seg->cum_ack = e->recv_next;
    seg->resend_at = now;
    seg->rto = static_cast<uint32_t>(e->rto);
    seg->skip_acks = 0;
    seg->transmits = 0;
    SendSlot(e, seg->sn) = seg;
    AddSendBufCount(e, 1);
  }

  uint32_t resendAt = FastResendThreshold(e);
  uint32_t extraWait = e->fast_rto_mode == 0 ? static_cast<uint32_t>(e->rto >> 3) : 0;
  bool lost = false;
  bool fastResent = false;
  // Segments sent before this flush can only be due when a time-out may have come (the floor is
  // at or before every one of their resend times) or one may be fast-resent; otherwise only the
  // new ones are visited, which sends exactly what a visit of all of them would.
  bool visitAll = e->fast_candidates != 0 || e->send_base == firstNew || Diff(now, e->resend_floor) >= 0;
  // A full visit rebuilds the floor from the farthest time Diff can compare. A partial one keeps
  // the old floor, which still bounds the segments it does not visit.
  uint32_t floor = visitAll ? now + 0x7FFFFFFF : e->resend_floor;
  bool candidates = false;
  for (uint32_t sn = visitAll ? e->send_base : firstNew; sn != e->send_next; ++sn) {
    TArqSegment* seg = SendSlot(e, sn);
    if (seg == nullptr) continue;
    bool send = true;
    if (seg->transmits == 0) {
      seg->transmits = 1;
      seg->rto = static_cast<uint32_t>(e->rto);
      // In mode 0 the first wait is an eighth longer: an rto of 200 resends after 225.
      seg->resend_at = now + seg->rto + extraWait;
    } else if (Diff(now, seg->resend_at) >= 0) {
      // Timed out: starting from 200 with an engine rto of 200, the segment's wait becomes 400 in
      // mode 0 and 300 in the others. Mode 1 adds half the segment's own rto, higher modes half
      // the engine's.
      ++seg->transmits;
      if (e->fast_rto_mode == 0)
        seg->rto += Max(seg->rto, static_cast<uint32_t>(e->rto));
      else if (e->fast_rto_mode == 1)
        seg->rto += static_cast<uint32_t>(static_cast<int32_t>(seg->rto) / 2);
      else
        seg->rto += static_cast<uint32_t>(e->rto / 2);
      seg->resend_at = now + seg->rto;
      lost = true;
    } else if (seg->skip_acks >= resendAt &&
               (e->fast_resend_limit <= 0 || seg->transmits <= static_cast<uint32_t>(e->fast_resend_limit))) {
      // The wait is not lengthened, since later acknowledgements show that the link still
      // delivers. With a limit of 5, the sixth transmission is the last that can come this way; a
      // limit of 0 or less sets no bound.
      ++seg->transmits;
      seg->skip_acks = 0;
      seg->resend_at = now + seg->rto;
      fastResent = true;
    } else {
      send = false;
    }
    if (send) SendSegment(e, st, seg, window);
    if (Diff(seg->resend_at, floor) < 0) floor = seg->resend_at;
    // A segment past the fast-resend limit, or resent by time-out with its skips kept, still
    // counts, so the next flush visits all again.
    if (seg->skip_acks >= resendAt) candidates = true;
  }
  e->resend_floor = floor;
  e->fast_candidates = candidates ? 1 : 0;
  st.Emit();

  if (fastResent) {
    uint32_t inFlight = e->send_next - e->send_base;
    // With 20 segments in flight and a threshold of 2, the limit becomes 10 and the window 12.
    e->slow_start_limit = Max(inFlight / 2, kSlowStartMin);
    e->cong_window = e->slow_start_limit + resendAt;
    e->cong_bytes = e->cong_window * e->mss;
  }
  // Comes second on purpose of effect: when both kinds of resend happened, the time-out's harder
  // cut to one segment stands.
  if (lost) {
    e->slow_start_limit = Max(w / 2, kSlowStartMin);
    e->cong_window = 1;
    e->cong_bytes = e->mss;
  }
  // A new engine starts with window 0, so its first flush sends no data unless the congestion
  // window is ignored; from here on one segment may go.
  if (e->cong_window < 1) {
    e->cong_window = 1;
    e->cong_bytes = e->mss;
  }
}

void segeng_update(TArqSegEngine* e, uint32_t now) {
  // Set even if no flush is due, as round trips and send times are measured by it.
  e->current = now;
  if (e->updated == 0) {
    e->updated = 1;
    e->next_flush = now;
  }
  int32_t slack = Diff(now, e->next_flush);
  if (slack >= static_cast<int32_t>(kMaxFlushSlack) || slack < -static_cast<int32_t>(kMaxFlushSlack)) {
    e->next_flush = now;
    slack = 0;
  }
  if (slack >= 0) {
    // Stepping from the planned time keeps the rhythm: with interval 60, planned 1000 and now
    // 1010, the next is 1060. If now is 1200, 1060 has passed as well and the next is 1260, so
    // missed flushes are not made up.
    e->next_flush += e->interval;
    if (Diff(now, e->next_flush) >= 0) e->next_flush = now + e->interval;
    segeng_flush(e);
  }
}

// Tells when to call segeng_update next, without changing the engine, so that a caller can sleep
// until then.
uint32_t segeng_check(const TArqSegEngine* e, uint32_t now) {
  if (e->updated == 0) return now;
  uint32_t flushAt = e->next_flush;
  int32_t slack = Diff(now, flushAt);
  // Treats a clock jump as segeng_update does, where it leads to an immediate flush.
  if (slack >= static_cast<int32_t>(kMaxFlushSlack) || slack < -static_cast<int32_t>(kMaxFlushSlack)) flushAt = now;
  if (Diff(now, flushAt) >= 0) return now;
  uint32_t untilFlush = static_cast<uint32_t>(Diff(flushAt, now));
  uint32_t untilResend = 0x7FFFFFFF;
  if (e->send_ring != nullptr) {
    for (uint32_t sn = e->send_base; sn != e->send_next; ++sn) {
      const TArqSegment* seg = e->send_ring[sn & e->send_ring_mask];
      if (seg == nullptr) continue;
      int32_t d = Diff(seg->resend_at, now);
      if (d <= 0) return now;
      if (static_cast<uint32_t>(d) < untilResend) untilResend = static_cast<uint32_t>(d);
    }
  }
  // With the flush 40 away and the nearest resend 25 away, the answer is now + 25; it is never
  // later than one interval.
  uint32_t wait = Min(untilResend, untilFlush);
  if (wait >= e->interval) wait = e->interval;
  return now + wait;
}

}  // namespace tw
