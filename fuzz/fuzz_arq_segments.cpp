// The segment engine fed datagrams from a peer: a first byte picks the settings, then each datagram
// comes as a 2-byte little-endian length and its bytes. Between datagrams the clock moves on, the
// engine flushes, and every whole message is taken out; the engine also sends, so acknowledgements
// from the input meet segments in flight.
#include <cstring>
#include <vector>

#include "arq/SegEngine.h"

namespace {

int Discard(const char*, int, tw::TArqSegEngine*, void*) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t settings = data[0];
  size_t at = 1;
  // The engine takes the conversation of the first datagram, so the input reaches past the check.
  uint32_t conv = 1;
  if (size >= at + 2 + 4) conv = tw::segeng_getconv(data + at + 2);
  tw::TArqSegEngine* engine = tw::segeng_create(conv, nullptr);
  if (engine == nullptr) return 0;
  tw::segeng_set_output(engine, Discard);
  tw::segeng_nodelay(engine, settings & 1, 10 + (settings >> 4) * 10, (settings >> 1) & 3, (settings >> 3) & 1);
  tw::segeng_wndsize(engine, 8 + (settings & 0x30), 128 + (settings & 0xC0));
  tw::segeng_setmtu(engine, (settings & 4) ? 576 : 1400);
  uint32_t now = 0xFFFFF000u;  // the clock wraps during the run
  char message[3000];
  std::memset(message, 'm', sizeof(message));
  std::vector<char> received(128 * 1400);
  int sent = 0;
  while (at + 2 <= size) {
    size_t len = data[at] | (static_cast<size_t>(data[at + 1]) << 8);
    at += 2;
    if (len > size - at) len = size - at;
    tw::segeng_input(engine, reinterpret_cast<const char*>(data + at), static_cast<int>(len));
    at += len;
    if (sent < 64) tw::segeng_send(engine, message, 1 + (sent++ * 97) % static_cast<int>(sizeof(message)));
    now += 7 + (len & 63);
    tw::segeng_update(engine, now);
    tw::segeng_check(engine, now);
    while (tw::segeng_peeksize(engine) >= 0) {
      if (tw::segeng_recv(engine, received.data(), static_cast<int>(received.size())) < 0) break;
    }
    tw::segeng_waitsnd(engine);
  }
  tw::segeng_release(engine);
  return 0;
}
