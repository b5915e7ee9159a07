// Pack-model echo throughput: a pack server, a pack agent with 100 connections and 4 pack clients
// ping-ponging framed messages, for a few message sizes. Prints messages/s and MB/s per size.
#include <cstdio>

#include "../examples/PackEcho.h"
#include "BenchLimit.h"

int main() {
  tw::bench::LimitRunTime("bench_pack_echo", 120);
  const int sizes[] = {64, 1024, 16384, 262144};
  std::printf("%-10s %14s %10s %10s\n", "size", "messages/s", "MB/s", "mismatch");
  int rc = 0;
  for (int size : sizes) {
    pack_echo::TSettings s;
    s.minSize = s.maxSize = size;
    s.seconds = 1;
    pack_echo::TResult r = pack_echo::Run(s);
    std::printf("%-10d %14.0f %10.1f %10lld%s\n", size, r.messages / r.seconds, r.bytes / r.seconds / 1e6, r.mismatches,
                r.connected == r.expected ? "" : "  (not every connection came up)");
    if (!r.started || r.mismatches != 0) rc = 1;
  }
  return rc;
}
