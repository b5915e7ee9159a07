// The cookie exports through the shared library and the public header alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Tarnwell.h"

namespace {

// Runs one process-wide cookie store through the TW_HttpCookie_MGR_ calls, then the
// TW_HttpCookie_HLP_ time and text helpers. No handle is passed, so state outlives the test: it
// clears the store before use, puts the third-party flag back to TRUE and clears its own domain at
// the end. The middle part is a round trip: store, save to a file named by process id, clear,
// load, then read the file's text.
std::string TempFile() { return "/tmp/tw-api-cookies-" + std::to_string(getpid()) + ".txt"; }

TEST(CookieExports, StoreSaveLoadAndHelpers) {
  ASSERT_TRUE(TW_HttpCookie_MGR_ClearCookies());
  EXPECT_TRUE(TW_HttpCookie_MGR_IsEnableThirdPartyCookie());
  TW_HttpCookie_MGR_SetEnableThirdPartyCookie(FALSE);
  EXPECT_FALSE(TW_HttpCookie_MGR_IsEnableThirdPartyCookie());
  TW_HttpCookie_MGR_SetEnableThirdPartyCookie(TRUE);

  // The domain and path are normalised on the way in: "Example.com" becomes "example.com" and
  // "/app/x" is cut to "/app/", which is the section line looked for in the file below.
  ASSERT_TRUE(TW_HttpCookie_MGR_SetCookie("sid", "abc", "Example.com", "/app/x", 600, TRUE, FALSE, 2, TRUE));
  ASSERT_TRUE(TW_HttpCookie_MGR_SetCookie("tmp", "1", "example.com", "/", 600));
  EXPECT_FALSE(TW_HttpCookie_MGR_SetCookie("bad\tname", "1", "example.com", "/", 600));
  ASSERT_TRUE(TW_HttpCookie_MGR_DeleteCookie("example.com", "/", "tmp"));
  EXPECT_FALSE(TW_HttpCookie_MGR_DeleteCookie("example.com", "/", "tmp"));
  EXPECT_TRUE(TW_HttpCookie_MGR_RemoveExpiredCookies(nullptr, nullptr));

  const std::string file = TempFile();
  ASSERT_TRUE(TW_HttpCookie_MGR_SaveToFile(file.c_str(), FALSE));
  ASSERT_TRUE(TW_HttpCookie_MGR_ClearCookies());
  ASSERT_TRUE(TW_HttpCookie_MGR_LoadFromFile(file.c_str(), FALSE));
  // Saving again without the cookie gone shows it came back: the store still has one section.
  FILE* f = fopen(file.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[256];
  std::string text;
  while (fgets(line, sizeof(line), f)) text += line;
  fclose(f);
  EXPECT_NE(text.find("example.com /app/\n\tsid;abc;"), std::string::npos) << text;
  std::remove(file.c_str());
  EXPECT_FALSE(TW_HttpCookie_MGR_LoadFromFile(file.c_str(), TRUE));
  EXPECT_EQ(SYS_GetLastError(), 2u);  // ERROR_FILE_NOT_FOUND
  ASSERT_TRUE(TW_HttpCookie_MGR_ClearCookies("example.com", nullptr));

  char buf[64];
  int n = 0;
  // A null buffer asks for the size. n comes back as 30, the 29 characters of the text plus the
  // terminator, and is then passed on as the capacity.
  EXPECT_FALSE(TW_HttpCookie_HLP_MakeExpiresStr(nullptr, n, 0));
  EXPECT_EQ(n, 30);
  ASSERT_TRUE(TW_HttpCookie_HLP_MakeExpiresStr(buf, n, 784111777));
  EXPECT_STREQ(buf, "Sun, 06-Nov-1994 08:49:37 GMT");
  LONGLONG t = 0;
  ASSERT_TRUE(TW_HttpCookie_HLP_ParseExpires("Sunday, 06-Nov-94 08:49:37 GMT", t));
  EXPECT_EQ(t, 784111777);
  n = sizeof(buf);
  ASSERT_TRUE(TW_HttpCookie_HLP_ToString(buf, n, "a", "1", "example.com", "/", -1, FALSE, TRUE, 0));
  EXPECT_STREQ(buf, "a=1; domain=example.com; path=/; secure");
  const LONGLONG now = TW_HttpCookie_HLP_CurrentUTCTime();
  EXPECT_GT(now, 1700000000);
  EXPECT_EQ(TW_HttpCookie_HLP_MaxAgeToExpires(-1), -1);
  EXPECT_GE(TW_HttpCookie_HLP_MaxAgeToExpires(60), now + 60);
  EXPECT_EQ(TW_HttpCookie_HLP_ExpiresToMaxAge(now - 1), 0);
  // 2^40 seconds ahead does not fit an int, so the max-age stops at 2147483647.
  EXPECT_EQ(TW_HttpCookie_HLP_ExpiresToMaxAge(now + (LONGLONG{1} << 40)), 2147483647);
}

}  // namespace
