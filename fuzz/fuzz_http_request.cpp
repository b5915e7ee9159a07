// The message object on the server side fed requests (and, after an upgrade, WebSocket frames or
// tunnel bytes), whole and in pieces.
#include <cstring>
#include <vector>

#include "FuzzOwner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tw::fuzz::Owner owner;
  tw::fuzz::Connection conn;
  std::vector<uint8_t> buffer(data, data + size);
  {
    tw::fuzz::HttpObj obj(TRUE, &owner, &conn);
    tw::fuzz::FeedInPieces(obj, buffer.data(), buffer.size());
    tw::fuzz::QueryAll(owner, obj);
  }
  if (size > 1) {
    tw::fuzz::HttpObj whole(TRUE, &owner, &conn);
    std::vector<uint8_t> again(data + 1, data + size);
    whole.Execute(again.data(), static_cast<int>(again.size()));
    tw::fuzz::QueryAll(owner, whole);
    whole.Reset(TRUE);
    tw::fuzz::QueryAll(owner, whole);
  }
  return 0;
}
