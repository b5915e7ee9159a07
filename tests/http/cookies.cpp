// Cookies: the record and its helpers (expiry texts checked against python's email.utils and
// http.cookiejar), the store's rules, and the cookie file saved, reloaded and damaged by hand.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/HttpCookie.h"
#include "support/Subprocess.h"
#include "support/http_fixture.h"

using namespace tw::http;

namespace {

// Checks cookies from the bottom up: conversions between max-age, expiry time and date text, then
// parsing and matching of one record, then a store that finds cookies by domain, path and name and
// saves them as text. One scale runs through all of it: an expiry of -1 is a session cookie, 0 is
// expired, and a positive value is UTC seconds since 1970. Now() reads the same clock as the code
// under test. Each test builds its own CHttpCookieMgr, so no cookies pass from one test to
// another.
int64_t Now() { return CHttpCookieHelper::CurrentUTCTime(); }

TEST(CookieHelper, MaxAgeAndExpiry) {
  EXPECT_EQ(CHttpCookieHelper::MaxAgeToExpires(0), 0);
  // Any negative max-age becomes -1, the single mark for a session cookie, so -5 does not turn
  // into a time five seconds ago.
  EXPECT_EQ(CHttpCookieHelper::MaxAgeToExpires(-5), -1);
  // The clock is read once inside the call and again here, and a second may tick over in between,
  // hence the tolerance of 2.
  EXPECT_NEAR(static_cast<double>(CHttpCookieHelper::MaxAgeToExpires(100)), static_cast<double>(Now() + 100), 2);
  EXPECT_EQ(CHttpCookieHelper::ExpiresToMaxAge(-1), -1);
  EXPECT_EQ(CHttpCookieHelper::ExpiresToMaxAge(Now() - 10), 0);
  EXPECT_NEAR(CHttpCookieHelper::ExpiresToMaxAge(Now() + 100), 100, 2);
  // More than 2^31 seconds ahead saturates rather than wrapping into a negative (session) max-age.
  EXPECT_EQ(CHttpCookieHelper::ExpiresToMaxAge(Now() + (int64_t{1} << 31) + 100), INT32_MAX);
  EXPECT_EQ(CHttpCookieHelper::ExpiresToMaxAge(253402300799LL), INT32_MAX);
  EXPECT_TRUE(CHttpCookie("a", "1", "h", "/", 0).IsExpired());
  EXPECT_TRUE(CHttpCookie("a", "1", "h", "/", -5).IsTransient());
}

TEST(CookieHelper, ExpiryTexts) {
  CStringA s;
  // Time 0 is written as one second past midnight, so the text reads back as 1 and not as 0.
  EXPECT_STREQ(CHttpCookieHelper::FormatExpires(s, 0), "Thu, 01-Jan-1970 00:00:01 GMT");
  EXPECT_STREQ(CHttpCookieHelper::FormatExpires(s, 784111777), "Sun, 06-Nov-1994 08:49:37 GMT");
  EXPECT_STREQ(CHttpCookieHelper::FormatExpires(s, 4102444800LL), "Fri, 01-Jan-2100 00:00:00 GMT");
  EXPECT_STREQ(CHttpCookieHelper::FormatExpires(s, 951782400), "Tue, 29-Feb-2000 00:00:00 GMT");
  EXPECT_STREQ(CHttpCookieHelper::FormatExpires(s, 253402300799LL), "Fri, 31-Dec-9999 23:59:59 GMT");
  // Times past the year 9999 are held at its last second, which keeps the year at four digits and
  // the text at a fixed length.
  EXPECT_STREQ(CHttpCookieHelper::FormatExpires(s, INT64_MAX), "Fri, 31-Dec-9999 23:59:59 GMT");
  for (int64_t t : {int64_t{0}, int64_t{1}, Now(), int64_t{253402300799LL}, INT64_MAX}) {
    int n = 0;
    EXPECT_FALSE(CHttpCookieHelper::MakeExpiresStr(nullptr, n, t));
    EXPECT_EQ(n, 30);
    char buf[30];
    // 29 bytes hold the text but not its terminator, so the call fails and sets n to the 30 it
    // needs. The next call passes that same n and succeeds, which shows that a failed call leaves
    // a usable size.
    n = 29;
    EXPECT_FALSE(CHttpCookieHelper::MakeExpiresStr(buf, n, t));
    EXPECT_TRUE(CHttpCookieHelper::MakeExpiresStr(buf, n, t));
    int64_t back = 0;
    ASSERT_TRUE(CHttpCookieHelper::ParseExpires(buf, back)) << buf;
    // The round trip returns t held to the range 1 to 253402300799: 0 comes back as 1, and
    // INT64_MAX as the end of 9999.
    EXPECT_EQ(back, t < 1 ? 1 : (t > 253402300799LL ? 253402300799LL : t));
  }
}

// Expiry texts as servers write them; each is read here and by python (email.utils, else
// http.cookiejar) and the two times must agree. "-" marks a text neither may read.
TEST(CookieHelper, ParseExpiresAgreesWithPython) {
  // The list mixes spaces, dashes and slashes, two-digit years, a full month name and zone
  // offsets. An offset is subtracted to reach UTC: 10:18:14 +0800 is 02:18:14 GMT, and 10:18:14
  // -0130 is 11:48:14 GMT.
  const std::vector<std::string> texts = {
      "Sun, 06 Nov 1994 08:49:37 GMT",     "Sunday, 06-Nov-94 08:49:37 GMT",  "Thu, 01 Jan 2100 00:00:00 GMT",
      "Fri, 31 Dec 9999 23:59:59 GMT",     "Wed, 09 Jun 2021 10:18:14 +0800", "Wed, 09-Jun-2021 10:18:14 -0130",
      "Mon, 01 JANUARY 2001 00:00:00 GMT", "Tue, 19 Jan 2038 03:14:08 GMT",   "Sat, 01/Feb/2025 12:00:00 UTC",
      "Thu, 01-Jan-80 00:00:00 GMT",       "Fri, 01-Jan-49 00:00:00 GMT",
  };
  // The script prints exactly one line for each input line, "-" included, so the answers can be
  // paired with the texts by order alone.
  const char script[] = R"PY(
import sys, email.utils, http.cookiejar
for line in sys.stdin.read().splitlines():
    t = email.utils.parsedate_tz(line)
    v = email.utils.mktime_tz(t) if t else http.cookiejar.http2time(line)
    print('-' if v is None else int(v))
)PY";
  std::string input;
  for (const std::string& t : texts) input += t + "\n";
  bool ok = false;
  std::istringstream out(tw::test::RunSystemPython(script, input, &ok));
  // Without this check a Python that did not run would give empty output, and every text would be
  // reported as a parsing mismatch.
  ASSERT_TRUE(ok);
  for (const std::string& t : texts) {
    std::string expected;
    std::getline(out, expected);
    int64_t mine = -1;
    const BOOL parsed = CHttpCookieHelper::ParseExpires(t.c_str(), mine);
    EXPECT_EQ(parsed ? std::to_string(mine) : "-", expected) << t;
  }
  int64_t t = 0;
  // The first second of 1970 is a valid result, so success has to be read from the return value
  // and not from a non-zero time.
  EXPECT_TRUE(CHttpCookieHelper::ParseExpires("Thu, 01 Jan 70 00:00:00 GMT", t));
  EXPECT_EQ(t, 0);
  // One hour east of GMT puts this an hour before 1970. The call fails but still stores -3600, so
  // a caller must not use the time without checking the result.
  EXPECT_FALSE(CHttpCookieHelper::ParseExpires("Thu, 01 Jan 70 00:00:00 +0100", t));
  EXPECT_EQ(t, -3600);
  // These fail for different reasons: no text, no date, an unknown month, no time zone, and a text
  // that runs on far past a date.
  for (const char* bad : {"", "yesterday", "Thu, 01 Foo 2000 00:00:00 GMT", "Thu, 01 Jan 2000 00:00:00",
                          "Thu, 01 Jan 2000 00:00:00 GMT and a great deal more text after it"})
    EXPECT_FALSE(CHttpCookieHelper::ParseExpires(bad, t)) << bad;
}

// Each row is one Set-Cookie text received from a.example.com for /app/index.html. Missing
// attributes fall back to that host and to "/app/". Max-Age beats expires in either order,
// SameSite with no value counts as strict, and SameSite=None stays unset.
TEST(CookieRecord, FromSetCookie) {
  struct Case {
    const char* text;
    const char* name;  // null: no cookie
    const char* value;
    const char* domain;
    const char* path;
    int maxAge;  // -1 session, 0 expired, else about this many seconds
    BOOL httpOnly;
    BOOL secure;
    EnSameSite sameSite;
  } cases[] = {
      {"sid=abc; Path=/; HttpOnly", "sid", "abc", "a.example.com", "/", -1, TRUE, FALSE, SST_UNSET},
      {"sid=abc", "sid", "abc", "a.example.com", "/app/", -1, FALSE, FALSE, SST_UNSET},
      {"a=1; Domain=.Example.COM; path=/docs", "a", "1", "example.com", "/", -1, FALSE, FALSE, SST_UNSET},
      {"a=1; Max-Age=60; expires=Thu, 01 Jan 1970 00:00:01 GMT", "a", "1", "a.example.com", "/app/", 60, FALSE, FALSE,
       SST_UNSET},
      {"a=1; expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=60", "a", "1", "a.example.com", "/app/", 60, FALSE, FALSE,
       SST_UNSET},
      {"a=1; Max-Age=0", "a", "1", "a.example.com", "/app/", 0, FALSE, FALSE, SST_UNSET},
      {"a=1; expires=Thu, 01 Jan 2100 00:00:00 GMT", "a", "1", "a.example.com", "/app/", 1, FALSE, FALSE, SST_UNSET},
      {"a=1; expires=Fri, 31 Dec 9999 23:59:59 GMT", "a", "1", "a.example.com", "/app/", INT32_MAX, FALSE, FALSE,
       SST_UNSET},
      {"a=1; expires=yesterday", nullptr, nullptr, nullptr, nullptr, 0, FALSE, FALSE, SST_UNSET},
      {"a=1;  ; secure", "a", "1", "a.example.com", "/app/", -1, FALSE, FALSE, SST_UNSET},
      {"=x", nullptr, nullptr, nullptr, nullptr, 0, FALSE, FALSE, SST_UNSET},
      {"", nullptr, nullptr, nullptr, nullptr, 0, FALSE, FALSE, SST_UNSET},
      {"flag", "flag", "", "a.example.com", "/app/", -1, FALSE, FALSE, SST_UNSET},
      {"a=b=c", "a", "b=c", "a.example.com", "/app/", -1, FALSE, FALSE, SST_UNSET},
      {"a=1; SameSite=None", "a", "1", "a.example.com", "/app/", -1, FALSE, FALSE, SST_UNSET},
      {"a=1; SameSite", "a", "1", "a.example.com", "/app/", -1, FALSE, FALSE, SST_STRICT},
      {"a=1; samesite=LAX; Secure", "a", "1", "a.example.com", "/app/", -1, FALSE, TRUE, SST_LAX},
      {"a=\"quoted\"", "a", "\"quoted\"", "a.example.com", "/app/", -1, FALSE, FALSE, SST_UNSET},
      {"a=1; Path=docs", nullptr, nullptr, nullptr, nullptr, 0, FALSE, FALSE, SST_UNSET},
  };
  for (const Case& c : cases) {
    // FromSetCookie hands over a new object or null, so the result goes straight into a unique_ptr
    // that frees it on every path, including the early continue.
    std::unique_ptr<CHttpCookie> p(CHttpCookie::FromSetCookie(c.text, "a.example.com", "/app/index.html"));
    // Refused texts give no record at all: an empty name, an expires that cannot be read, or a
    // Path without any slash.
    if (c.name == nullptr) {
      EXPECT_EQ(p, nullptr) << c.text;
      continue;
    }
    ASSERT_NE(p, nullptr) << c.text;
    EXPECT_STREQ(p->name, c.name) << c.text;
    EXPECT_STREQ(p->value, c.value) << c.text;
    EXPECT_STREQ(p->domain, c.domain) << c.text;
    EXPECT_STREQ(p->path, c.path) << c.text;
    if (c.maxAge == -1) {
      EXPECT_TRUE(p->IsTransient()) << c.text;
    } else if (c.maxAge == 0) {
      EXPECT_TRUE(p->IsExpired()) << c.text;
    } else if (c.maxAge == 1) {
      // Here 1 is a marker and not a number of seconds. It is used for the fixed date in 2100,
      // whose distance from now keeps changing, so only "still in the future" is checked.
      EXPECT_FALSE(p->IsExpired()) << c.text;
      EXPECT_GT(p->expires, Now()) << c.text;
    } else {
      // This also covers the year 9999 row. Its expiry is held to the largest int max-age, so the
      // record ends about 2147483647 seconds from now, some 68 years, and not in 9999.
      EXPECT_NEAR(static_cast<double>(p->expires), static_cast<double>(Now() + c.maxAge), 2) << c.text;
    }
    EXPECT_EQ(p->httpOnly, c.httpOnly) << c.text;
    EXPECT_EQ(p->secure, c.secure) << c.text;
    EXPECT_EQ(p->sameSite, c.sameSite) << c.text;
  }
  CHttpCookie c("a", "1", "example.com", "/", -1, FALSE, TRUE);
  EXPECT_STREQ(c.ToString(), "a=1; domain=example.com; path=/; secure");
  char buf[128];
  int n = sizeof(buf);
  // The text form normalises its input too: "Ex.com" is lower-cased, and "/x/y" is cut to "/x/".
  // The expiry 0 is printed as a date in 1970, which tells a receiver to drop the cookie.
  ASSERT_TRUE(CHttpCookieHelper::ToString(buf, n, "b", "", "Ex.com", "/x/y", 0, TRUE, FALSE, SST_LAX));
  EXPECT_STREQ(buf, "b=; domain=ex.com; path=/x/; expires=Thu, 01-Jan-1970 00:00:01 GMT; HttpOnly; SameSite=Lax");
  // On success n counts the bytes written, including the terminator.
  EXPECT_EQ(n, static_cast<int>(strlen(buf)) + 1);
}

// A path is cut at its last slash after any query or fragment is removed. The order matters:
// "/login?next=/a/b" must give "/", while cutting at the slash first would leave
// "/login?next=/a/". A missing leading slash is added, so "a/b" gives "/a/".
TEST(CookieRecord, DomainsPathsAndMatching) {
  struct PathCase {
    const char* in;
    const char* out;  // null: refused
  } paths[] = {{"/docs", "/"},         {"/a/b.html", "/a/"}, {"/a/b/", "/a/b/"},        {"a/b", "/a/"},
               {"docs", nullptr},      {"", nullptr},        {"/login?next=/a/b", "/"}, {"/a/b#x/y", "/a/"},
               {"/app/x?q=1", "/app/"}};
  for (const PathCase& c : paths) {
    CStringA p(c.in);
    EXPECT_EQ(CHttpCookieHelper::NormalizePath(p), c.out != nullptr) << c.in;
    if (c.out) {
      EXPECT_STREQ(p, c.out) << c.in;
    }
  }
  CStringA d(".Example.COM");
  EXPECT_TRUE(CHttpCookieHelper::NormalizeDomain(d));
  EXPECT_STREQ(d, "example.com");
  // Leading dots are dropped, and here nothing is left, so the domain is refused.
  d = "...";
  EXPECT_FALSE(CHttpCookieHelper::NormalizeDomain(d));

  const CHttpCookie c("a", "1", "example.com", "/x/");
  // A host matches when it equals the cookie's domain or ends in it after a dot, which is why
  // "a.example.com" passes and "xexample.com" does not. Case is ignored for the host but counts
  // for the path.
  struct MatchCase {
    const char* host;
    const char* path;
    BOOL match;
  } matches[] = {{"example.com", "/x/y", TRUE},  {"a.example.com", "/x/", TRUE}, {"EXAMPLE.COM", "/x/", TRUE},
                 {"xexample.com", "/x/", FALSE}, {"com", "/x/", FALSE},          {"example.com", "/X/", FALSE},
                 {"example.com", "/", FALSE}};
  for (const MatchCase& m : matches) EXPECT_EQ(c.Match(m.host, m.path, TRUE, TRUE), m.match) << m.host << m.path;
  // The last two arguments say whether HttpOnly cookies and secure cookies may be returned. Each
  // of these two records is held back by one FALSE, although its host and path match.
  EXPECT_FALSE(CHttpCookie("a", "1", "h", "/", -1, FALSE, TRUE).Match("h", "/", TRUE, FALSE));
  EXPECT_FALSE(CHttpCookie("a", "1", "h", "/", -1, TRUE).Match("h", "/", FALSE, TRUE));

  // Unlike Match, IsSameDomain works in both directions: it holds when either domain is the
  // other's parent. Siblings such as "c.example.com" and "a.b.example.com" do not count.
  const CHttpCookie deep("a", "1", "a.b.example.com", "/");
  EXPECT_TRUE(deep.IsSameDomain("b.example.com"));
  EXPECT_TRUE(deep.IsSameDomain("example.com"));
  EXPECT_FALSE(deep.IsSameDomain("c.example.com"));
  EXPECT_TRUE(CHttpCookie("a", "1", "example.com", "/").IsSameDomain("A.Example.com"));
  EXPECT_FALSE(CHttpCookie("a", "1", "example.org", "/").IsSameDomain("example.com"));
}

TEST(CookieStore, StoreDeleteAndUpdate) {
  CHttpCookieMgr mgr;
  // Storing an expired cookie is a request to delete it, and the result tells whether there was
  // one. It is false here and true further down, where "a" exists.
  EXPECT_FALSE(mgr.SetCookie("a", "1", "h.com", "/", 0));  // expired, nothing to delete
  // The cookie is filed under the normalised "h.com" and "/", which is how the next line finds it.
  ASSERT_TRUE(mgr.SetCookie("a", "1", ".H.com", "/docs", 100, TRUE, FALSE, SST_LAX));
  const CHttpCookie* p = mgr.GetCookie("h.com", "/", "a");
  ASSERT_NE(p, nullptr);
  const int64_t expires = p->expires;
  // A session cookie over a live one changes only the value, unless told otherwise.
  ASSERT_TRUE(mgr.SetCookie("a", "2", "h.com", "/", -1, FALSE, FALSE, SST_UNSET, TRUE));
  // The pointer is fetched again after the change and not reused, because the update may have
  // replaced the stored record.
  p = mgr.GetCookie("h.com", "/", "a");
  EXPECT_STREQ(p->value, "2");
  // The call asked for a session cookie without HttpOnly, yet the old expiry and flag stay. The
  // last argument, TRUE, asks for this; the same kind of call with FALSE below turns the cookie
  // into a session one.
  EXPECT_EQ(p->expires, expires);
  EXPECT_TRUE(p->httpOnly);
  ASSERT_TRUE(mgr.SetCookie("a", "3", "h.com", "/", -1, FALSE, FALSE, SST_UNSET, FALSE));
  EXPECT_TRUE(mgr.GetCookie("h.com", "/", "a")->IsTransient());
  EXPECT_TRUE(mgr.SetCookie("a", "1", "h.com", "/", 0));  // expired: deletes
  EXPECT_EQ(mgr.GetCookie("h.com", "/", "a"), nullptr);
  EXPECT_FALSE(mgr.DeleteCookie("h.com", "/", "a"));
  EXPECT_FALSE(mgr.SetCookie("", "1", "h.com", "/"));
  EXPECT_FALSE(mgr.SetCookie("a", "1", "", "/"));
  EXPECT_TRUE(mgr.SetCookie("a=1; Domain=h.com; Path=/"));
  EXPECT_FALSE(mgr.SetCookie("a=1; Path=/"));  // the text form needs a domain

  // Text the cookie file or a Cookie line could not hold is refused when stored.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{{"a\tb", "1"},
                                                                                    {"a b", "1"},
                                                                                    {"a(b)", "1"},
                                                                                    {"a,b", "1"},
                                                                                    {"a;b", "1"},
                                                                                    {"a", "1\t2"},
                                                                                    {"a", "1;2"},
                                                                                    {"a", "1\r\n2"},
                                                                                    {"a", std::string(4097, 'v')},
                                                                                    {std::string(4097, 'n'), "1"}}) {
    ::SetLastError(0);
    // Tabs, semicolons and line ends would break up a line of the cookie file or a Cookie header.
    // The two long cases are one byte over the limit of 4096, for name and value alike. The error
    // is cleared before each call, so an earlier failure cannot pass for this one.
    EXPECT_FALSE(mgr.SetCookie(name.c_str(), value.c_str(), "h.com", "/", 100));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  // Exactly 4096 bytes is still accepted, so the limit is inclusive.
  EXPECT_TRUE(mgr.SetCookie("a", std::string(4096, 'v').c_str(), "h.com", "/", 100));
}

// Two names are stored under both a parent and a child domain or beside them, so the test can tell
// inherited, overridden and foreign cookies apart.
TEST(CookieStore, ClearRemoveExpiredAndGetForARequest) {
  CHttpCookieMgr mgr;
  ASSERT_TRUE(mgr.SetCookie("root", "1", "example.com", "/", 100));
  ASSERT_TRUE(mgr.SetCookie("x", "1", "a.example.com", "/x/", 100));
  ASSERT_TRUE(mgr.SetCookie("same", "parent", "example.com", "/", 100));
  ASSERT_TRUE(mgr.SetCookie("same", "child", "a.example.com", "/", 100));
  ASSERT_TRUE(mgr.SetCookie("other", "1", "b.example.com", "/", 100));
  ASSERT_TRUE(mgr.SetCookie("sec", "1", "example.com", "/", 100, FALSE, TRUE));
  ASSERT_TRUE(mgr.SetCookie("ho", "1", "example.com", "/", 100, TRUE));
  CCookieSet set;
  // With both flags FALSE, "sec" and "ho" are left out, and "other" belongs to a sibling host.
  // "same" exists on two levels, and the more specific a.example.com wins over example.com.
  ASSERT_TRUE(mgr.GetCookies(set, "a.example.com", "/x/y.html", FALSE, FALSE));
  std::map<std::string, std::string> got;
  for (const CHttpCookie& c : set) got[c.name.GetString()] = c.value.GetString();
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"root", "1"}, {"x", "1"}, {"same", "child"}}));
  set.clear();
  ASSERT_TRUE(mgr.GetCookies(set, "A.EXAMPLE.COM", "/", TRUE, TRUE));
  EXPECT_EQ(set.size(), 4u);  // root, same, sec, ho

  // An IP literal gets only its own cookies.
  ASSERT_TRUE(mgr.SetCookie("ip", "1", "0.0.1", "/", 100));
  ASSERT_TRUE(mgr.SetCookie("ip", "2", "10.0.0.1", "/", 100));
  set.clear();
  ASSERT_TRUE(mgr.GetCookies(set, "10.0.0.1", "/", TRUE, TRUE));
  ASSERT_EQ(set.size(), 1u);
  EXPECT_STREQ(set.begin()->value, "2");

  // A domain of nothing but dots is refused. Were it treated as an absent domain, the call would
  // clear every domain.
  EXPECT_FALSE(mgr.ClearCookies("...", nullptr));
  // A null domain means all domains, while the path must be equal and not just a prefix: the "/"
  // sections are emptied, and "x" under "/x/" stays.
  EXPECT_TRUE(mgr.ClearCookies(nullptr, "/"));
  EXPECT_EQ(mgr.GetCookie("example.com", "/", "root"), nullptr);
  EXPECT_NE(mgr.GetCookie("a.example.com", "/x/", "x"), nullptr);
  EXPECT_TRUE(mgr.ClearCookies("a.example.com", nullptr));
  EXPECT_EQ(mgr.GetCookie("a.example.com", "/x/", "x"), nullptr);
  EXPECT_TRUE(mgr.RemoveExpiredCookies());
  EXPECT_TRUE(mgr.ClearCookies());
  set.clear();
  // Finding nothing is not a failure: the call returns true and leaves the set empty.
  ASSERT_TRUE(mgr.GetCookies(set, "example.com", "/", TRUE, TRUE));
  EXPECT_TRUE(set.empty());
}

// Gives every file test its own path and removes the file afterwards, even when an assertion has
// ended the test early. The file is not created here, which the missing-file test relies on.
class CookieFile : public ::testing::Test {
 protected:
  void SetUp() override { path_ = tw::test::UniqueTempPath("cookies") + ".txt"; }
  void TearDown() override { std::remove(path_.c_str()); }
  std::string Read() const {
    std::ifstream in(path_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Replaces the whole file and writes the bytes as given, so that CR LF line ends reach the
  // loader unchanged.
  void Write(const std::string& text) const {
    std::ofstream out(path_, std::ios::binary);
    out << text;
  }
  std::string path_;
};

TEST_F(CookieFile, SavedCookiesComeBackAndTheFileIsPrivate) {
  CHttpCookieMgr mgr;
  ASSERT_TRUE(mgr.SetCookie("sid", "abc", "example.com", "/app/", 1000, TRUE, FALSE, SST_LAX));
  ASSERT_TRUE(mgr.SetCookie("empty", "", "example.com", "/app/", 1000));
  ASSERT_TRUE(mgr.SetCookie("sec", "1", "b.example.com", "/", 1000, FALSE, TRUE, SST_STRICT));
  ASSERT_TRUE(mgr.SetCookie("session", "1", "example.com", "/", -1));
  ASSERT_TRUE(mgr.SetCookie("gone", "1", "gone.com", "/", 1000));
  ASSERT_TRUE(mgr.DeleteCookie("gone.com", "/", "gone"));
  ASSERT_TRUE(mgr.SaveToFile(path_.c_str(), FALSE));

  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // Only the owner may read or write the file, since cookie values can be login tokens.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = Read();
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // A session cookie is meant to end with the process, so it is not written, and it is absent
  // again after the reload below.
  EXPECT_EQ(text.find("session"), std::string::npos);
  EXPECT_NE(text.find("gone.com /\n"), std::string::npos);  // an emptied section keeps its domain line
  // An empty value is written as a single space, and the loader turns it back into an empty
  // string, as checked further down.
  EXPECT_NE(text.find("\tempty; ;"), std::string::npos);
  // Nothing is left beside it.
  const std::string dir = path_.substr(0, path_.rfind('/'));
  // Any other name in the directory that begins with the cookie file's name would be a leftover of
  // the save, such as a temporary file.
  const std::string base = path_.substr(path_.rfind('/') + 1);
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  for (dirent* e = readdir(d); e != nullptr; e = readdir(d)) {
    const std::string n = e->d_name;
    EXPECT_FALSE(n != base && n.rfind(base, 0) == 0) << n;
  }
  closedir(d);

  CHttpCookieMgr back;
  ASSERT_TRUE(back.LoadFromFile(path_.c_str(), FALSE));
  const CHttpCookie* p = back.GetCookie("example.com", "/app/", "sid");
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->value, "abc");
  EXPECT_TRUE(p->httpOnly);
  EXPECT_EQ(p->sameSite, SST_LAX);
  // The expiries are equal to the second because the file holds the absolute time. A saved max-age
  // would start again from the moment of loading.
  EXPECT_EQ(p->expires, mgr.GetCookie("example.com", "/app/", "sid")->expires);
  ASSERT_NE(back.GetCookie("example.com", "/app/", "empty"), nullptr);
  EXPECT_STREQ(back.GetCookie("example.com", "/app/", "empty")->value, "");
  EXPECT_TRUE(back.GetCookie("b.example.com", "/", "sec")->secure);
  EXPECT_EQ(back.GetCookie("example.com", "/", "session"), nullptr);
}

TEST_F(CookieFile, DamagedLinesAreSkippedAndTheRestLoads) {
  // The file holds absolute times, so the lines meant to load need one that is still ahead while
  // the test runs.
  const int64_t t = Now() + 1000;
  const std::string T = std::to_string(t);
  Write("\tbefore;1;" + T +
        ";0;0;0\n"           // no section yet
        "example.com /\r\n"  // CR LF line ends are read too
        "\tgood;1;" +
        T +
        ";0;0;0\r\n"
        "\tfive;1;" +
        T +
        ";0;0\n"  // too few fields
        "\texpired;1;" +
        std::to_string(Now() - 10) +
        ";0;0;0\n"
        "\tzero;1;0;0;0;0\n"
        "\tneg;1;" +
        T +
        ";-1;0;0\n"
        "\r\n\n"
        "\tlong;" +
        std::string(9000, 'v') + ";" + T +
        ";0;0;0\n"  // over-long: skipped with its rest
        "\tafter;2;" +
        T +
        ";1;1;2\n"
        "onlyonefield\n"
        "\torphan;1;" +
        T +
        ";0;0;0\n"  // its section line was bad
        "other.com /p/\n"
        "\tdup;first;" +
        T +
        ";0;0;0\n"
        "\tdup;second;" +
        T +
        ";0;0;0\n"
        "\tlast;3;" +
        T + ";0;0;0");  // no line end at the end of the file
  CHttpCookieMgr mgr;
  // Damaged lines do not make the load fail: the call returns true, and only the lines concerned
  // are lost.
  ASSERT_TRUE(mgr.LoadFromFile(path_.c_str(), FALSE));
  EXPECT_NE(mgr.GetCookie("example.com", "/", "good"), nullptr);
  const CHttpCookie* after = mgr.GetCookie("example.com", "/", "after");
  // This cookie follows the over-long line, so it loads only if the loader skips that line up to
  // its end and does not read the remainder as new lines.
  ASSERT_NE(after, nullptr);
  EXPECT_TRUE(after->httpOnly && after->secure);
  EXPECT_EQ(after->sameSite, SST_LAX);
  // All are looked up under example.com, the last good section before "orphan". A bad section line
  // must therefore end the current section, or "orphan" would be filed under the previous domain.
  for (const char* n : {"before", "five", "expired", "zero", "neg", "long", "orphan"})
    EXPECT_EQ(mgr.GetCookie("example.com", "/", n), nullptr) << n;
  // Within one file the first of two equal names wins.
  EXPECT_STREQ(mgr.GetCookie("other.com", "/p/", "dup")->value, "first");
  EXPECT_NE(mgr.GetCookie("other.com", "/p/", "last"), nullptr);
}

TEST_F(CookieFile, MissingFilesAndKeepingTheStoresCookies) {
  CHttpCookieMgr mgr;
  ASSERT_TRUE(mgr.SetCookie("a", "store", "h.com", "/", 1000));
  ::SetLastError(0);
  EXPECT_FALSE(mgr.LoadFromFile(path_.c_str(), FALSE));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // A failed load must leave the cookies already in the store alone.
  EXPECT_NE(mgr.GetCookie("h.com", "/", "a"), nullptr);
  EXPECT_FALSE(mgr.SaveToFile("/nonexistent-dir/cookies.txt", FALSE));
  // A missing directory is reported with the same code as a missing file.
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  ASSERT_TRUE(mgr.SaveToFile(path_.c_str(), TRUE));  // keep-existing with no file creates it
  Write("h.com /\n\ta;file;" + std::to_string(Now() + 1000) + ";0;0;0\n\tb;file;" + std::to_string(Now() + 1000) +
        ";0;0;0\n");
  // With TRUE the store wins a clash and the file only fills gaps: "a" keeps "store" and "b" is
  // added. With FALSE, below, the file's value for "a" takes over.
  ASSERT_TRUE(mgr.LoadFromFile(path_.c_str(), TRUE));
  EXPECT_STREQ(mgr.GetCookie("h.com", "/", "a")->value, "store");
  EXPECT_STREQ(mgr.GetCookie("h.com", "/", "b")->value, "file");
  ASSERT_TRUE(mgr.LoadFromFile(path_.c_str(), FALSE));
  EXPECT_STREQ(mgr.GetCookie("h.com", "/", "a")->value, "file");

  ASSERT_TRUE(mgr.SetCookie("c", "new", "h.com", "/", 1000));
  // The file already holds "a" and "b", and the store adds "c". After a save that keeps existing
  // cookies, a fresh store must find all three.
  ASSERT_TRUE(mgr.SaveToFile(path_.c_str(), TRUE));
  CHttpCookieMgr back;
  ASSERT_TRUE(back.LoadFromFile(path_.c_str(), FALSE));
  for (const char* n : {"a", "b", "c"}) EXPECT_NE(back.GetCookie("h.com", "/", n), nullptr) << n;
}

// Most results inside the threads are ignored on purpose. The test is about calls overlapping
// without a crash or a lost cookie, and it is most telling when run under a thread checker.
TEST(CookieStore, ConcurrentUseFromSeveralThreads) {
  CHttpCookieMgr mgr;
  const std::string path = tw::test::UniqueTempPath("cookies-mt") + ".txt";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    // t is captured by value because the loop changes it while earlier threads are still running.
    // The store and the path are shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) {
        // Built with append: g++ 12 at -O3 reports a false -Wrestrict for "literal" + std::string.
        const std::string name = std::string("c").append(std::to_string(t)).append("_").append(std::to_string(i % 20));
        mgr.SetCookie(name.c_str(), "v", "example.com", "/", 1000);
        CCookieSet set;
        mgr.GetCookies(set, "a.example.com", "/x", TRUE, TRUE);
        // Each thread saves at i = 0, 50, 100 and 150, all to the same file. Threads 0 and 2 keep
        // what the file holds, while 1 and 3 do not, so both kinds of save can overlap.
        if (i % 50 == 0) mgr.SaveToFile(path.c_str(), t % 2 == 0);
        // Nothing is due to expire, as each cookie lives 1000 seconds. This call must therefore
        // not lower the final count.
        if (i % 70 == 0) mgr.RemoveExpiredCookies();
        mgr.SetEnableThirdPartyCookie(i % 2 == 0);
        (void)mgr.IsEnableThirdPartyCookie();
      }
    });
  }
  // All threads must end before the count is taken and before the store they refer to goes out of
  // scope.
  for (auto& th : threads) th.join();
  CCookieSet set;
  ASSERT_TRUE(mgr.GetCookies(set, "example.com", "/", TRUE, TRUE));
  // i % 20 gives each thread 20 names, such as "c3_7", and the thread number keeps them apart: 4
  // times 20 is 80. Later rounds overwrite the same names.
  EXPECT_EQ(set.size(), 80u);
  std::remove(path.c_str());
}

}  // namespace
