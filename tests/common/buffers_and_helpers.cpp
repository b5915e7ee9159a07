/*
 * Compares growable byte buffers, string hash and equality functors, small helpers, the exit trace
 * and debug heap statistics with exact expected results. Buffer growth is table driven: RunGrowth
 * replays a list of steps on one buffer, so each expected size and capacity depends on the steps
 * before it. The exit trace is checked first as text formatted into local buffers, then through
 * the functions that really end a process, which run in a child of the test program.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unordered_map>

#include "common/BufferPtr.h"
#include "common/SysHelper.h"
#include "common/debug/win32_crtdbg.h"
#include "platform/LastError.h"

using namespace tw;

namespace {

// Each step resizes or appends and then checks size and capacity.
struct GrowStep {
  enum Op { ALLOCATE, RESIZE, APPEND } op;
  size_t n;
  size_t size, capacity;
};

template <size_t step>
void RunGrowth(const std::vector<GrowStep>& steps) {
  CGrowableBufferT<BYTE, step> buf;
  // Append reads n bytes from this array, so an APPEND step may ask for at most 100000.
  std::vector<BYTE> src(100000, 0xAB);
  for (const GrowStep& s : steps) {
    switch (s.op) {
      case GrowStep::ALLOCATE:
        buf.Allocate(s.n);
        break;
      case GrowStep::RESIZE:
        buf.Resize(s.n);
        break;
      case GrowStep::APPEND:
        buf.Append(src.data(), s.n);
        break;
    }
    EXPECT_EQ(buf.Size(), s.size) << "op " << s.op << " n " << s.n;
    EXPECT_EQ(buf.Capacity(), s.capacity) << "op " << s.op << " n " << s.n;
  }
}

TEST(GrowableBuffer, ExactGrowthWithoutStep) {
  RunGrowth<0>({{GrowStep::ALLOCATE, 100, 100, 100},
                {GrowStep::RESIZE, 150, 150, 150},
                {GrowStep::RESIZE, 80, 80, 150},  // 2 x 80 is not below 150: only the size changes
                {GrowStep::RESIZE, 150, 150, 150},
                {GrowStep::RESIZE, 60, 60, 120},  // 2 x 60 is below 150: shrinks to 120
                {GrowStep::APPEND, 10, 70, 120},
                {GrowStep::APPEND, 51, 121, 121}});
}

TEST(GrowableBuffer, SteppedGrowth) {
  // When a request exceeds the capacity, the expected values fit max(need, min(2 x need, old
  // capacity + step)). From 200, a need of 201 gives min(402, 16584) = 402. From 402, a need of
  // 30201 is above 402 + 16384 = 16786, so it gets exactly 30201. From 30201, a need of 30202
  // gives 30201 + 16384 = 46585.
  RunGrowth<16384>({{GrowStep::APPEND, 100, 100, 200},
                    {GrowStep::APPEND, 100, 200, 200},
                    {GrowStep::APPEND, 1, 201, 402},
                    {GrowStep::APPEND, 30000, 30201, 30201},
                    {GrowStep::RESIZE, 30202, 30202, 46585}});
}

TEST(GrowableBuffer, ContentsZeroingAndSetSize) {
  CGrowableBufferT<BYTE, 0> buf(16, TRUE);
  for (size_t i = 0; i < 16; i++) ASSERT_EQ(buf[i], 0);
  std::memset(buf.Ptr(), 7, 16);
  buf.Resize(40);
  EXPECT_EQ(buf[15], 7) << "contents kept";
  // Bytes 0 to 15 still hold 7 here, so the loop below shows that zeroing wipes contents a plain
  // Resize would keep.
  buf.Resize(20, TRUE);
  for (size_t i = 0; i < 20; i++) ASSERT_EQ(buf[i], 0) << "the whole used area is zeroed";
  EXPECT_EQ(buf.SetSize(1000), buf.Capacity()) << "stops at the capacity";
  EXPECT_EQ(buf.SetSize(3), 3u);
  // Append continues at the used size, not at the capacity: with size 3 the text lands in bytes 3
  // to 5.
  buf.Append(reinterpret_cast<const BYTE*>("abc"), 3);
  EXPECT_EQ(0, std::memcmp(buf.Data() + 3, "abc", 3));
  buf.Free();
  EXPECT_EQ(buf.Data(), nullptr);
  EXPECT_EQ(buf.Size(), 0u);
  EXPECT_EQ(buf.Capacity(), 0u);

  auto* heap = new CGrowableBufferT<BYTE, 16384>(10);
  EXPECT_EQ(heap->Size(), 10u);
  delete heap;
}

TEST(StringFunctors, HashesAndEquality) {
  TCStringHash hash;
  TCStringHashNoCase hashNoCase;
  TCStringEqualNoCase equalNoCase;
  TCStringEqual equal;
  const CStringA a("Content-Type"), b("content-TYPE");
  EXPECT_EQ(hashNoCase(a), hashNoCase(b));
  EXPECT_TRUE(equalNoCase(a, b));
  EXPECT_NE(hash(a), hash(b));
  EXPECT_FALSE(equal(a, b));
  EXPECT_TRUE(equal(a, CStringA("Content-Type")));

  // Only ASCII letters fold: bytes above 0x7F stay distinct in both functors alike.
  const CStringA c("\xC4x"), d("\xE4x");
  EXPECT_FALSE(equalNoCase(c, d));
  EXPECT_NE(hashNoCase(c), hashNoCase(d));

  EXPECT_EQ(hashNoCase(CStringA("")), 0x811C9DC5u);
  EXPECT_EQ(hash(CStringA("")), 0xCBF29CE484222325ull);
  EXPECT_EQ(hash(CStringA("a")), 0xAF63DC4C8601EC8Cull);  // FNV-1a 64 of "a"
  EXPECT_EQ(TCharPtrHash()("a"), 0xAF63DC4C8601EC8Cull);
  EXPECT_TRUE(TCharPtrEqual()("abc", "abc"));
  EXPECT_FALSE(TCharPtrEqual()("abc", "abC"));
  // One byte: (basis x prime) XOR 'a', and a high byte widens with its sign.
  EXPECT_EQ(hashNoCase(CStringA("A")), (0x811C9DC5ull * 0x01000193ull) ^ 0x61ull);
  // As a signed char 0x80 is -128, which widens to 0xFFFFFFFFFFFFFF80 before the XOR and so flips
  // the upper half of the hash too.
  EXPECT_EQ(hashNoCase(CStringA("\x80")), (0x811C9DC5ull * 0x01000193ull) ^ 0xFFFFFFFFFFFFFF80ull);

  std::unordered_map<CStringA, int, TCStringHashNoCase, TCStringEqualNoCase> headers;
  headers[a] = 1;
  // The lookup matches the entry stored under a, so its value changes from 1 to 2 and no second
  // entry appears.
  headers[b] = 2;
  EXPECT_EQ(headers.size(), 1u);
}

TEST(SmallHelpers, TextErrorsAndPointerMaps) {
  EXPECT_TRUE(IsStrEmptyA(nullptr));
  EXPECT_TRUE(IsStrEmptyA(""));
  EXPECT_FALSE(IsStrEmptyA(" "));
  SetLastError(0);
  EXPECT_EQ(LastErrorOrDefault(ERROR_INVALID_DATA), ERROR_INVALID_DATA);
  SetLastError(ERROR_TIMEOUT);
  EXPECT_EQ(LastErrorOrDefault(ERROR_INVALID_DATA), ERROR_TIMEOUT);

  struct Counted {
    int* n;
    ~Counted() { ++*n; }
  };
  int deleted = 0;
  std::unordered_map<int, Counted*> map{{1, new Counted{&deleted}}, {2, nullptr}, {3, new Counted{&deleted}}};
  ClearPtrMap(map);
  EXPECT_EQ(deleted, 2);
  EXPECT_TRUE(map.empty());
}

TEST(ExitTrace, BoundedPrefixAndSystemText) {
  using tw::common_detail::FormatExitTrace;
  char out[512];
  char prefix[86];
  FormatExitTrace(out, sizeof(out), "exit", true, 3, ERROR_ACCESS_DENIED, "Worker", 42, "stopped", prefix,
                  sizeof(prefix));
  std::string line(out);
  EXPECT_NE(line.find("> exit(3) [5] : Access is denied.\n  => Worker (42) : stopped\n"), std::string::npos) << line;
  EXPECT_EQ(line.rfind(prefix, 0), 0u) << "the prefix is written into the caller's buffer";

  FormatExitTrace(out, sizeof(out), "abort", false, 0, ERROR_TIMEOUT, nullptr, 0, nullptr, nullptr, 0);
  line = out;
  EXPECT_NE(line.find("> abort() [1460] : This operation returned because the timeout period expired.\n"),
            std::string::npos)
      << line;

  // A small caller buffer is never overrun.
  char tiny[12];
  std::memset(tiny, 'x', sizeof(tiny));
  // The call is told of 8 of the 12 bytes, so tiny[7] must be the terminator and tiny[8] must keep
  // its fill.
  FormatExitTrace(out, sizeof(out), "_exit", true, -2147483647, -2147483647, "S", 1, nullptr, tiny, 8);
  EXPECT_EQ(tiny[7], '\0');
  EXPECT_EQ(tiny[8], 'x');
  line = out;
  EXPECT_NE(line.find("  => S (1) : \n"), std::string::npos) << "an empty description: " << line;
}

TEST(ExitTraceDeathTest, ExitFormsEndTheProcessWithTheirCode) {
  // The pattern is matched against the child's stderr, so the trace has to be written there before
  // the process ends.
  EXPECT_EXIT(ExitProcessWithTrace(7, ERROR_INVALID_PARAMETER, "Here", 3, "bye"), ::testing::ExitedWithCode(7),
              "exit\\(7\\) \\[87\\] : The parameter is incorrect");
  EXPECT_EXIT(QuickExitWithTrace(9, ERROR_CANCELLED), ::testing::ExitedWithCode(9), "_exit\\(9\\) \\[1223\\]");
  // With -1 as its argument AbortWithTrace reports the thread's last error, here 1168. An abort
  // has no chosen exit code to compare, hence EXPECT_DEATH.
  EXPECT_DEATH(
      {
        SetLastError(ERROR_NOT_FOUND);
        AbortWithTrace(-1);
      },
      "abort\\(\\) \\[1168\\] : Element not found");
}

TEST(DebugHeapStats, ReportsWhatIsStillAllocated) {
  CDebugHeapStats stats;
  _CrtMemState diff;
  // The volatile pointer keeps the compiler from dropping an otherwise unused malloc and free
  // pair.
  void* volatile block = std::malloc(1 << 20);
  // Measured before the free, while the block still counts as allocated.
  bool grown = stats.Difference(&diff);
  std::free(block);
  // The C library's counters are only as good as its allocator (sanitizers replace it).
  if (grown) {
    EXPECT_GE(diff.lTotalCount, static_cast<SIZE_T>(1 << 20));
  }
  EXPECT_EQ(_CrtSetDbgFlag(_CRTDBG_REPORT_FLAG), _CRTDBG_ALLOC_MEM_DF | _CRTDBG_LEAK_CHECK_DF);
}

}  // namespace
