// The WebSocket frame reader on both sides, fed frames whole and in pieces.
#include <vector>

#include "http/WebSocket.h"

namespace {

// The frame reader calls back into Owner for headers, body pieces and message ends, and the body
// callback asks the reader for its state in the middle of a parse. That loop needs ctx set before
// the first Parse.
struct Owner {
  BOOL request;
  unsigned sum = 0;
  tw::http::THttpWSContext<Owner>* ctx = nullptr;
  BOOL IsRequest() const { return request; }
  EnHandleResult OnWSMessageHeader(BOOL, BYTE, BYTE, const BYTE* mask, ULONGLONG) {
    if (mask) sum += mask[0] + mask[3];
    return HR_OK;
  }
  EnHandleResult OnWSMessageBody(const BYTE* p, int n) {
    for (int i = 0; i < n; i++) sum += p[i];
    BOOL fin;
    BYTE rsv, op;
    const BYTE* mask;
    ULONGLONG len, left;
    ctx->GetMessageState(&fin, &rsv, &op, &mask, &len, &left);
    return HR_OK;
  }
  EnHandleResult OnWSMessageComplete() { return HR_OK; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Bit 0 picks the side and the other bits the piece size, 1 to 31: 75 means the request side and
  // 37 % 31 + 1 = 7 bytes.
  const size_t step = 1 + (data[0] >> 1) % 31;
  std::vector<uint8_t> buffer(data + 1, data + size);
  Owner owner{static_cast<BOOL>(data[0] & 1)};
  tw::http::THttpWSContext<Owner> ctx(&owner);
  owner.ctx = &ctx;
  for (size_t at = 0; at < buffer.size(); at += step) {
    const size_t n = buffer.size() - at < step ? buffer.size() - at : step;
    // An error ends the feeding, but the copy below still runs on the state left behind.
    if (ctx.Parse(buffer.data() + at, static_cast<int>(n)) == HR_ERROR) break;
  }
  tw::http::THttpWSContext<Owner> copy(&owner);
  copy.CopyFrom(ctx);
  return 0;
}
