/*
 * Checks the conversions between UTF-8, UTF-16 and GBK against an independent implementation,
 * Python's codecs. A Python script makes random texts and returns each one in all three encodings;
 * the test then converts every form into the others and compares. A second test covers what random
 * text does not reach: the lengths reported, the terminator, buffers that are too small or null,
 * and empty input. Conversions use one length argument both ways, as room on entry and as the
 * count written or needed on return.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/SysCodePage.h"
#include "support/Subprocess.h"

using namespace tw;

using namespace tw::frame;
using tw::test::RunPython;
using tw::test::UnpackList;

namespace {

// Joins two bytes with the low one first, so AC 20 becomes 0x20AC. The casts to unsigned char
// matter: a signed char such as 0xE9 would be extended with ones and spoil the high byte. An odd
// last byte is dropped.
std::u16string FromUtf16Le(const std::string& bytes) {
  std::u16string s;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    s.push_back(
        static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  return s;
}

using ToWide = BOOL (*)(const char[], int, WCHAR[], int&);
using FromWide = BOOL (*)(const WCHAR[], int, char[], int&);
using Narrow = BOOL (*)(const char[], int, char[], int&);

// Calls fn twice: with no output to learn the length, then into a buffer of exactly that size. ok
// is true only if the second call succeeds and reports the same length as the first.
template <class Fn, class Src, class Out>
Out Convert(Fn fn, const Src& src, bool* ok) {
  int need = 0;
  // The result is ignored on purpose, since a call without an output buffer returns FALSE yet
  // still sets the length.
  fn(src.data(), static_cast<int>(src.size()), nullptr, need);
  Out out(static_cast<size_t>(need), typename Out::value_type());
  int len = need;
  *ok = fn(src.data(), static_cast<int>(src.size()), out.data(), len) == TRUE && len == need;
  out.resize(static_cast<size_t>(len));
  return out;
}

}  // namespace

TEST(CodePages, MatchPythonCodecs) {
  bool ok = false;
  // Random text of ASCII, Latin, CJK (every CJK unified ideograph of the basic block is in GBK)
  // and, for the Unicode forms only, characters beyond the basic plane.
  const std::vector<std::string> items = UnpackList(RunPython(std::string(tw::test::kPyFraming) + R"PY(
import random
rng = random.Random(20261221)
out = []
for i in range(60):
    gbk_safe = (i % 3 != 2)
    chars = []
    for _ in range(rng.randrange(1, 40)):
        kind = rng.randrange(4 if gbk_safe else 5)
        if kind == 0: chars.append(chr(rng.randrange(0x20, 0x7f)))
        elif kind == 1: chars.append(chr(rng.randrange(0x4e00, 0x9fa6)))
        elif kind == 2: chars.append(rng.choice('中文编码测试，。'))
        elif kind == 3: chars.append(rng.choice('éüàāō'))
        else: chars.append(chr(rng.randrange(0x10000, 0x10ffff)) if rng.random() < .5 else chr(rng.randrange(0x3400, 0x4db5)) + '\u00e9')
    s = ''.join(chars)
    out += [s.encode('utf-8'), s.encode('utf-16-le'), s.encode('gbk') if gbk_safe else b'-']
write_list(out)
)PY",
                                                              "", &ok));
  ASSERT_TRUE(ok);
  // 60 texts with three forms each.
  ASSERT_EQ(items.size(), 180u);
  for (size_t i = 0; i < items.size(); i += 3) {
    const std::string& utf8 = items[i];
    const std::u16string utf16 = FromUtf16Le(items[i + 1]);
    const std::string& gbk = items[i + 2];
    SCOPED_TRACE(i);
    EXPECT_EQ((Convert<ToWide, std::string, std::u16string>(&Utf8ToUnicodeEx, utf8, &ok)), utf16);
    EXPECT_TRUE(ok);
    EXPECT_EQ((Convert<FromWide, std::u16string, std::string>(&UnicodeToUtf8Ex, utf16, &ok)), utf8);
    EXPECT_TRUE(ok);
    // Every third text may hold characters GBK lacks, so the script writes "-" in place of its GBK
    // form and only the Unicode conversions are checked.
    if (gbk == "-") continue;
    EXPECT_EQ((Convert<ToWide, std::string, std::u16string>(&GbkToUnicodeEx, gbk, &ok)), utf16);
    EXPECT_TRUE(ok);
    EXPECT_EQ((Convert<FromWide, std::u16string, std::string>(&UnicodeToGbkEx, utf16, &ok)), gbk);
    EXPECT_TRUE(ok);
    EXPECT_EQ((Convert<Narrow, std::string, std::string>(&GbkToUtf8Ex, gbk, &ok)), utf8);
    EXPECT_TRUE(ok);
    EXPECT_EQ((Convert<Narrow, std::string, std::string>(&Utf8ToGbkEx, utf8, &ok)), gbk);
    EXPECT_TRUE(ok);
  }
}

TEST(CodePages, CountsAndTerminators) {
  WCHAR wide[8] = {};
  int len = 8;
  // A 3-byte character plus the terminator: two UTF-16 units.
  EXPECT_TRUE(Utf8ToUnicode("\xE2\x82\xAC", wide, len));
  EXPECT_EQ(len, 2);
  EXPECT_EQ(wide[0], u'\u20AC');
  EXPECT_EQ(wide[1], 0);
  // Room for one unit is too little for the character and its terminator, so the call fails but
  // reports the 2 it needs.
  len = 1;
  EXPECT_FALSE(Utf8ToUnicode("\xE2\x82\xAC", wide, len));
  EXPECT_EQ(len, 2);
  len = 8;
  EXPECT_FALSE(Utf8ToUnicode("\xE2\x82\xAC", nullptr, len));
  EXPECT_EQ(len, 2);

  // An empty source with an explicit length of 0 converts nothing.
  len = 8;
  EXPECT_FALSE(Utf8ToUnicodeEx("", 0, wide, len));
  EXPECT_EQ(len, 0);
  char narrow[16] = {};
  len = 16;
  EXPECT_FALSE(UnicodeToGbkEx(u"", 0, narrow, len));
  EXPECT_EQ(len, 0);

  // Short forms count the terminator; the through-UTF-16 forms too.
  len = 16;
  EXPECT_TRUE(UnicodeToGbk(u"\u4E2D\u6587", narrow, len));
  // Two characters of 2 bytes each plus the terminator. In UTF-8 below the same text takes 3 bytes
  // each, hence 7.
  EXPECT_EQ(len, 5);
  EXPECT_EQ(std::string(narrow), "\xD6\xD0\xCE\xC4");
  len = 16;
  EXPECT_TRUE(GbkToUtf8("\xD6\xD0\xCE\xC4", narrow, len));
  EXPECT_EQ(len, 7);
  EXPECT_EQ(std::string(narrow), "\xE4\xB8\xAD\xE6\x96\x87");
  len = 3;
  EXPECT_FALSE(Utf8ToGbk("\xE4\xB8\xAD\xE6\x96\x87", narrow, len));
  EXPECT_EQ(len, 5);
  len = 8;
  EXPECT_TRUE(CodePageToUnicode(CP_ACP, "\xC3\xA9", wide, len));  // the ANSI code page is UTF-8
  EXPECT_EQ(len, 2);
  EXPECT_EQ(wide[0], u'\u00E9');
}
