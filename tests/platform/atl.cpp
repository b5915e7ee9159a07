// The library exception, assertions and traces.
#include <gtest/gtest.h>

#include <string>

#include "platform/Platform.h"

namespace {

TEST(Atl, ThrowCarriesTheHresult) {
  try {
    AtlThrow(E_INVALIDARG);
  } catch (const CAtlException& e) {
    EXPECT_EQ(e.m_hr, E_INVALIDARG);
  }
  // The last error must be set directly before the call that reads it, since other calls may
  // overwrite it.
  SetLastError(ERROR_ACCESS_DENIED);
  try {
    AtlThrowLastWin32();
  } catch (const CAtlException& e) {
    EXPECT_EQ(static_cast<HRESULT>(e), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  }
  // Even with no error recorded the function must throw, so code after it is never reached.
  SetLastError(0);
  EXPECT_THROW(AtlThrowLastWin32(), CAtlException);
  int calls = 0;
  auto check = [&](bool ok) {
    // Counted ahead of ENSURE, so the final count of 2 shows that the failing call entered the
    // lambda too.
    ++calls;
    ENSURE(ok);
  };
  EXPECT_NO_THROW(check(true));
  EXPECT_THROW(check(false), CAtlException);
  EXPECT_EQ(calls, 2);
}

TEST(Atl, SizePrefixesAreRewritten) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"<S-CNNID: %Iu>", "<S-CNNID: %zu>"},
      {"%Id %Ix %8Iu", "%zd %zx %8zu"},
      {"%I64d/%I64u %I32d", "%lld/%llu %d"},
      {"100%% %s %d", "100%% %s %d"},
      {"tail %", "tail %"},
  };
  for (const Case& c : cases) {
    char out[128];
    tw::platform::RewriteSizePrefixes(c.in, out, sizeof(out));
    EXPECT_STREQ(out, c.out) << c.in;
  }
  // Six bytes hold five characters and the terminator, so the rewritten text is cut after "%zu a".
  char small[6];
  tw::platform::RewriteSizePrefixes("%Iu and more", small, sizeof(small));
  EXPECT_STREQ(small, "%zu a");
}

TEST(Atl, TraceGoesToStderrOnlyInDebugBuilds) {
  testing::internal::CaptureStderr();
  // The value needs 41 bits, so an argument read as 32 bits would print 0.
  size_t big = size_t{1} << 40;
  CStringA host("example.org");
  TRACE("<S-CNNID: %Iu> %s %s\n", big, "x", host);
  std::string text = testing::internal::GetCapturedStderr();
#if defined(TW_DEBUG_CHECKS)
  EXPECT_EQ(text, "<S-CNNID: 1099511627776> x example.org\n");
#else
  EXPECT_EQ(text, "");
#endif
}

TEST(AtlDeathTest, AssertionAbortsOnlyInDebugBuilds) {
  int evaluated = 0;
  auto fail = [&] { ATLASSERT(++evaluated < 0); };
#if defined(TW_DEBUG_CHECKS)
  EXPECT_DEATH(fail(), "Assertion failed: \\+\\+evaluated < 0");
#else
  fail();
  EXPECT_EQ(evaluated, 0);  // not even evaluated
#endif
  // The counter is still 0 in debug builds too, because the death test runs fail() in a child
  // process.
  VERIFY(++evaluated == 1);  // evaluated in every build
  EXPECT_EQ(evaluated, 1);
}

}  // namespace
