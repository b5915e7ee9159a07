// The version and socket error texts as an application sees them through the shared library.
#include "Tarnwell.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(ErrorText, EveryCodeAndTheGaps) {
  struct Case {
    int code;
    const char* text;
  };
  const Case cases[] = {
      {0, "SUCCESS"},
      {1, "Illegal State"},
      {2, "Invalid Parameter"},
      {3, "Create SOCKET Fail"},
      {4, "Bind SOCKET Fail"},
      {5, "Prepare SOCKET Fail"},
      {6, "Listen SOCKET Fail"},
      {7, "Create IOCP Fail"},
      {8, "Create Worker Thread Fail"},
      {9, "Create Detector Thread Fail"},
      {10, "Attach SOCKET to IOCP Fail"},
      {11, "Connect to Server Fail"},
      {12, "Network Error"},
      {13, "Process Data Error"},
      {14, "Send Data Fail"},
      {15, "UNKNOWN ERROR"},
      {100, "UNKNOWN ERROR"},
      {101, "SSL environment not ready"},
      {102, "UNKNOWN ERROR"},
      {-1, "UNKNOWN ERROR"},
      {INT32_MIN, "UNKNOWN ERROR"},
  };
  for (const auto& c : cases) {
    const auto code = static_cast<EnSocketError>(c.code);
    LPCSTR text = TW_GetSocketErrorDesc(code);
    ASSERT_NE(text, nullptr) << c.code;
    EXPECT_STREQ(text, c.text) << c.code;
    // A library constant: the same code always gives the same pointer.
    EXPECT_EQ(TW_GetSocketErrorDesc(code), text) << c.code;
  }
  // All unknown codes share the one constant.
  EXPECT_EQ(TW_GetSocketErrorDesc(static_cast<EnSocketError>(15)),
            TW_GetSocketErrorDesc(static_cast<EnSocketError>(-1)));
}

TEST(ErrorText, Version) {
  EXPECT_EQ(TW_GetTarnwellVersion(), 0x05090101u);
  EXPECT_EQ(TW_GetTarnwellVersion() >> 24, 5u);
  EXPECT_EQ(TW_VERSION, TW_GetTarnwellVersion());
}

}  // namespace
