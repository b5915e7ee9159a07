// System random bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "platform/Random.h"

TEST(Random, FillsWholeBuffersWithFreshBytes) {
  // Large requests may come back from the kernel in pieces; every byte must still be filled.
  std::vector<unsigned char> big(1 << 20, 0);
  ASSERT_TRUE(RtlGenRandom(big.data(), static_cast<ULONG>(big.size())));
  size_t counts[256] = {};
  for (unsigned char b : big) ++counts[b];
  for (size_t c : counts) EXPECT_GT(c, big.size() / 256 / 2) << "bytes are far from uniform";

  std::set<unsigned long long> seen;
  for (int i = 0; i < 64; ++i) {
    unsigned long long v = 0;
    ASSERT_TRUE(RtlGenRandom(&v, sizeof(v)));
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_TRUE(RtlGenRandom(nullptr, 0));
}
