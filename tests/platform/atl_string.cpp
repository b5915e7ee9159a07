/*
 * Pins down the behaviour of CStringA by running its operations on small inputs and comparing
 * text, return values and positions with fixed results. Most checks go through Str, which copies
 * by the stored length, so an embedded NUL shows up in the comparison. Many tests are tables of
 * cases that include the edges: empty text, positions before the start or past the end, and
 * negative counts. The buffer tests depend on call order, since a pointer from GetBuffer is
 * written first and the length is settled by the release that follows.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/AtlString.h"

namespace {

std::string Str(const CStringA& s) { return std::string(s.GetString(), static_cast<size_t>(s.GetLength())); }

// Collects the tokens until the position turns -1. The position ends the loop, not an empty token,
// so the call that sets -1 adds nothing to the list.
std::vector<std::string> TokenizeAll(const CStringA& s, const char* delims) {
  std::vector<std::string> out;
  int pos = 0;
  CStringA tok = s.Tokenize(delims, pos);
  while (pos != -1) {
    out.push_back(Str(tok));
    tok = s.Tokenize(delims, pos);
  }
  EXPECT_TRUE(tok.IsEmpty()) << "the call that ends the loop returns an empty token";
  return out;
}

}  // namespace

TEST(CStringA, TokenizeSkipsDelimiterRunsAndEndsWithMinusOne) {
  struct Case {
    const char* text;
    const char* delims;
    std::vector<std::string> tokens;
  } cases[] = {
      {"a;b;c", ";", {"a", "b", "c"}},
      {";;a;;b;", ";", {"a", "b"}},
      {"  k1=v1 ; k2=v2", "; ", {"k1=v1", "k2=v2"}},
      {"", ";", {}},
      {";;;", ";", {}},
      {"single", ";", {"single"}},
      {"a b\tc\r\nd", " \t\r\n", {"a", "b", "c", "d"}},
  };
  // Runs of delimiters yield no empty tokens: ";;a;;b;" gives just a and b, and text made only of
  // delimiters gives none.
  for (const auto& c : cases) EXPECT_EQ(TokenizeAll(c.text, c.delims), c.tokens) << c.text;

  // The position moves past the delimiter behind each token.
  CStringA s("x=1; y=2");
  int pos = 0;
  EXPECT_EQ(Str(s.Tokenize(";", pos)), "x=1");
  EXPECT_EQ(pos, 4);
  EXPECT_EQ(Str(s.Tokenize(";", pos)), " y=2");
  // The last token fills indexes 4 to 7 and no delimiter follows, yet the position still steps one
  // further, to 9 in a text of length 8. Only the next call finds nothing and reports -1.
  EXPECT_EQ(pos, 9);
  EXPECT_TRUE(s.Tokenize(";", pos).IsEmpty());
  EXPECT_EQ(pos, -1);
  // Once at -1 it stays there.
  EXPECT_TRUE(s.Tokenize(";", pos).IsEmpty());
  EXPECT_EQ(pos, -1);
}

TEST(CStringA, TokenizeWithoutDelimitersReturnsTheRestOnceAndThenEnds) {
  CStringA s("abc def");
  // With no delimiters the token runs from the given position to the end, so starting at 4 returns
  // "def".
  int pos = 4;
  EXPECT_EQ(Str(s.Tokenize("", pos)), "def");
  EXPECT_TRUE(s.Tokenize("", pos).IsEmpty());
  EXPECT_EQ(pos, -1);
}

TEST(CStringA, FormatAcceptsWindowsSizePrefixes) {
  // A value above 32 bits shows whether the prefix keeps the full width. The casts below matter
  // because a variadic argument must have exactly the type its format names.
  size_t big = static_cast<size_t>(1) << 40;
  long long neg = -(1LL << 40);
  CStringA s;
  s.Format("<S-CNNID: %Iu> %Id|%I64d|%I32d|%Ix|%5Iu|%%I|%s", big, static_cast<ptrdiff_t>(-3), neg, 7,
           static_cast<size_t>(255), static_cast<size_t>(42), "end");
  EXPECT_EQ(Str(s), "<S-CNNID: 1099511627776> -3|-1099511627776|7|ff|   42|%I|end");

  // The cookie file's line format.
  s.Format("\t%s;%s;%I64d;%d;%d;%d\n", "sid", "abc", static_cast<long long>(1700000000), 1, 0, 2);
  EXPECT_EQ(Str(s), "\tsid;abc;1700000000;1;0;2\n");
}

TEST(CStringA, FormatGrowsForLongTextAndMayReadItsOwnText) {
  std::string longText(1000, 'x');
  CStringA s;
  s.Format("[%s]", longText.c_str());
  EXPECT_EQ(Str(s), "[" + longText + "]");

  // Arguments that point into the string itself are read before it changes.
  s = "abc";
  s.Format("%s-%s", s.GetString(), s.GetString());
  EXPECT_EQ(Str(s), "abc-abc");
  // The argument is the text before the append, so "abc-abc" appears once more after the 12 and
  // the part being added is not included.
  s.AppendFormat("/%d/%s", 12, s.GetString());
  EXPECT_EQ(Str(s), "abc-abc/12/abc-abc");
}

TEST(CStringA, FormatTakesStringObjectsAsTheirText) {
  CStringA name("sid"), value("abc");
  char host[16] = "example.com";
  CStringA s;
  // The objects are passed as they are, without a cast to const char*, next to a plain character
  // array.
  s.Format("%s=%s; domain=%s", name, value, host);
  EXPECT_EQ(Str(s), "sid=abc; domain=example.com");
  s.AppendFormat(" [%s|%d]", name + value, 5);
  EXPECT_EQ(Str(s), "sid=abc; domain=example.com [sidabc|5]");
  s.Format(CStringA("%s:%u"), CStringA("h"), 80u);  // the format itself may be a CStringA
  EXPECT_EQ(Str(s), "h:80");
}

TEST(CStringA, FindReverseFindAndFindOneOf) {
  // Positions used below: '/' at 4, 6 and 17, '?' at 8, '=' at 10 and "HTTP" at 13. A negative
  // start counts as 0, a start past the end finds nothing, and FindOneOf returns the earliest
  // match of any character in the set.
  CStringA s("GET /a/b?c=d HTTP/1.1");
  struct Case {
    int got;
    int want;
  } cases[] = {
      {s.Find('/'), 4},           {s.Find('/', 5), 6},
      {s.Find('/', 100), -1},     {s.Find('/', -5), 4},
      {s.Find('Z'), -1},          {s.Find("HTTP"), 13},
      {s.Find("HTTP", 14), -1},   {s.Find(""), 0},
      {s.ReverseFind('/'), 17},   {s.ReverseFind('#'), -1},
      {s.FindOneOf("?="), 8},     {s.FindOneOf("#!"), -1},
      {CStringA().Find('a'), -1}, {CStringA().ReverseFind('a'), -1},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

TEST(CStringA, MidLeftRightClampToTheString) {
  CStringA s("abcdef");
  // A negative start moves to 0 but the count is kept, so Mid(-3, 2) gives "ab" and not an empty
  // string. A negative count gives empty text, and a count that is too large stops at the end.
  struct Case {
    CStringA got;
    const char* want;
  } cases[] = {
      {s.Mid(2), "cdef"},      {s.Mid(2, 3), "cde"}, {s.Mid(4, 100), "ef"}, {s.Mid(6), ""},
      {s.Mid(100, 2), ""},     {s.Mid(-3, 2), "ab"}, {s.Mid(1, -1), ""},    {s.Left(3), "abc"},
      {s.Left(100), "abcdef"}, {s.Left(-1), ""},     {s.Right(2), "ef"},    {s.Right(100), "abcdef"},
      {s.Right(0), ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(Str(cases[i].got), cases[i].want) << "case " << i;
}

TEST(CStringA, TrimWhiteSpaceCharacterAndSet) {
  // A set is trimmed character by character in any order: "./path/." loses both '.' and '/' at
  // each end. Characters inside the text stay, as in "a b".
  struct Case {
    const char* text;
    int form;  // 0 Trim, 1 TrimLeft, 2 TrimRight, 3 Trim(char '"'), 4 Trim(set "/."), 5 TrimRight(set)
    const char* want;
  } cases[] = {
      {" \t\r\n\v\f a b \r\n", 0, "a b"},
      {"   ", 0, ""},
      {"", 0, ""},
      {"  x  ", 1, "x  "},
      {"  x  ", 2, "  x"},
      {"\"quoted\"", 3, "quoted"},
      {"./path/.", 4, "path"},
      {"a/b//", 5, "a/b"},
      {"\xA0x\xA0", 0, "\xA0x\xA0"},  // only ASCII white space counts
  };
  for (const auto& c : cases) {
    CStringA s(c.text);
    switch (c.form) {
      case 0:
        s.Trim();
        break;
      case 1:
        s.TrimLeft();
        break;
      case 2:
        s.TrimRight();
        break;
      case 3:
        s.Trim('"');
        break;
      case 4:
        s.Trim("/.");
        break;
      case 5:
        s.TrimRight("/");
        break;
    }
    EXPECT_EQ(Str(s), c.want) << "text '" << c.text << "' form " << c.form;
  }
}

TEST(CStringA, InsertDeleteReplaceRemoveTruncate) {
  CStringA s("path");
  // Insert returns the new length: 4 + 1 = 5, then 7 and 8 as two characters and one more are
  // added.
  EXPECT_EQ(s.Insert(0, '/'), 5);
  EXPECT_EQ(s.Insert(100, "/x"), 7);  // past the end: appended
  EXPECT_EQ(s.Insert(-2, "."), 8);    // before the start: prepended
  EXPECT_EQ(Str(s), "./path/x");

  // Delete also returns the new length. A count that is too large stops at the end, and a start
  // past the end changes nothing.
  EXPECT_EQ(s.Delete(0), 7);
  EXPECT_EQ(s.Delete(5, 100), 5);
  EXPECT_EQ(s.Delete(100, 1), 5);
  EXPECT_EQ(Str(s), "/path");

  CStringA r("a-b-c-");
  // Replace returns the number of replacements, not the length.
  EXPECT_EQ(r.Replace('-', '+'), 3);
  EXPECT_EQ(Str(r), "a+b+c+");
  EXPECT_EQ(r.Replace("+", "::"), 3);
  EXPECT_EQ(Str(r), "a::b::c::");
  // A null replacement deletes each match.
  EXPECT_EQ(r.Replace("::", nullptr), 3);
  EXPECT_EQ(Str(r), "abc");
  // An empty search text matches nothing, so the string stays as it is.
  EXPECT_EQ(r.Replace("", "x"), 0);
  EXPECT_EQ(r.Replace("zz", "x"), 0);
  CStringA grow("aaa");
  EXPECT_EQ(grow.Replace("a", "aa"), 3);  // the replacement is not searched again
  EXPECT_EQ(Str(grow), "aaaaaa");

  CStringA rm("h.e.l.l.o");
  EXPECT_EQ(rm.Remove('.'), 4);
  EXPECT_EQ(Str(rm), "hello");
  // Truncate can only shorten: a length of 10 leaves the two characters alone.
  rm.Truncate(2);
  EXPECT_EQ(Str(rm), "he");
  rm.Truncate(10);
  EXPECT_EQ(Str(rm), "he");
}

TEST(CStringA, CaseChangesAndNoCaseComparisonFoldAsciiOnly) {
  // The two-byte UTF-8 letters around the 't' must keep their bytes in both directions, while the
  // 't' itself changes case.
  CStringA s("Content-Type \xC3\x89t\xC3\xA9");
  CStringA lower(s);
  lower.MakeLower();
  EXPECT_EQ(Str(lower), "content-type \xC3\x89t\xC3\xA9");
  CStringA upper(s);
  upper.MakeUpper();
  EXPECT_EQ(Str(upper), "CONTENT-TYPE \xC3\x89T\xC3\xA9");
  EXPECT_EQ(Str(CStringA("abc").MakeReverse()), "cba");

  struct Case {
    const char* a;
    const char* b;
    int cmp;     // sign of Compare
    int nocase;  // sign of CompareNoCase
  } cases[] = {
      {"Host", "host", -1, 0},
      {"abc", "abd", -1, -1},
      {"abc", "ab", 1, 1},
      {"", "", 0, 0},
      {"A_", "a_", -1, 0},
      {"_", "A", 1, -1},                 // folding goes to lower case: '_' (0x5F) sorts before 'a' (0x61)
      {"\xC3\x89", "\xC3\xA9", -1, -1},  // non-ASCII letters are not folded
      {"\x80", "a", 1, 1},               // bytes compare as unsigned
  };
  // Only the sign of a comparison is checked, so its size is free to vary.
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(CStringA(c.a).Compare(c.b)), c.cmp) << c.a << " vs " << c.b;
    EXPECT_EQ(sign(CStringA(c.a).CompareNoCase(c.b)), c.nocase) << c.a << " vs " << c.b;
  }
}

TEST(CStringA, BufferAccess) {
  CStringA s("abc");
  char* p = s.GetBuffer(10);
  EXPECT_STREQ(p, "abc");  // the current text is kept
  // Six bytes include the terminator, which ReleaseBuffer needs to find the end when it is given
  // no length.
  memcpy(p, "hello", 6);
  s.ReleaseBuffer();
  EXPECT_EQ(s.GetLength(), 5);
  EXPECT_EQ(Str(s), "hello");

  // This call sets the length at once, cutting "hello" to "hel". The write makes it "Hel", and the
  // release with length 2 leaves "He".
  p = s.GetBufferSetLength(3);
  EXPECT_EQ(s.GetLength(), 3);
  p[0] = 'H';
  s.ReleaseBufferSetLength(2);
  EXPECT_EQ(Str(s), "He");

  // A release length beyond the buffer is held to what the buffer has.
  s.GetBuffer(4);
  s.ReleaseBuffer(1000);
  EXPECT_EQ(s.GetLength(), 4);

  CStringA pre("x");
  pre.Preallocate(1000);
  EXPECT_GE(pre.GetAllocLength(), 1000);
  EXPECT_EQ(Str(pre), "x");
}

TEST(CStringA, EmbeddedNulsAreCountedButEndTheText) {
  // The explicit count brings the NUL into the string; without it the text would end after "a".
  CStringA s("a\0b", 3);
  EXPECT_EQ(s.GetLength(), 3);
  CStringA t = s + "c";
  EXPECT_EQ(t.GetLength(), 4);
  EXPECT_EQ(Str(t), std::string("a\0bc", 4));
  EXPECT_EQ(Str(t.Mid(2)), "bc");
  // Comparisons and searches see the C-string text.
  EXPECT_TRUE(s == "a");
  EXPECT_EQ(s.Find('b'), -1);
  // A release without a length cuts at the first NUL.
  t.GetBuffer();
  t.ReleaseBuffer();
  EXPECT_EQ(Str(t), "a");
}

TEST(CStringA, ConstructionAssignmentConcatenationAndOrder) {
  EXPECT_TRUE(CStringA(static_cast<const char*>(nullptr)).IsEmpty());
  EXPECT_EQ(Str(CStringA('-', 3)), "---");
  EXPECT_EQ(Str(CStringA("abcdef", 3)), "abc");
  EXPECT_TRUE(CStringA("abc", -1).IsEmpty());

  CStringA s = "a";
  s += CStringA("b");
  s += "c";
  s += 'd';
  // The count limits the append to the 'e' of "ef".
  s.Append("ef", 1);
  s.AppendChar('!');
  EXPECT_EQ(Str(s), "abcde!");
  EXPECT_EQ(Str('<' + s + '>'), "<abcde!>");
  EXPECT_EQ(Str("[" + s + "]"), "[abcde!]");

  CStringA moved(std::move(s));
  EXPECT_EQ(Str(moved), "abcde!");
  moved = 'z';
  EXPECT_TRUE(moved == 'z');
  moved.Empty();
  EXPECT_TRUE(moved.IsEmpty());

  // Comparisons must work with a C string on either side as well as between two objects.
  EXPECT_TRUE(CStringA("a") < CStringA("b"));
  EXPECT_TRUE("a" < CStringA("b"));
  EXPECT_TRUE(CStringA("b") >= "a");
  EXPECT_TRUE(CStringA("x") != "y");
  EXPECT_TRUE("x" == CStringA("x"));

  std::map<CStringA, int> m{{"b", 2}, {"a", 1}};
  // The map orders its keys by their text, so "a" comes first although it was listed second.
  EXPECT_EQ(Str(m.begin()->first), "a");

  CStringA at("abc");
  at.SetAt(1, 'B');
  // Index 5 lies outside the three characters, so the write is ignored. Reading out of range with
  // GetAt gives a NUL in the same way.
  at.SetAt(5, 'X');
  EXPECT_EQ(Str(at), "aBc");
  EXPECT_EQ(at[2], 'c');
  EXPECT_EQ(at.GetAt(9), '\0');
  EXPECT_STREQ(static_cast<const char*>(at), "aBc");

  // SpanIncluding keeps the leading run of characters found in the set; SpanExcluding keeps
  // everything before the first character of the set.
  EXPECT_EQ(Str(CStringA("abc123def").SpanIncluding("abc")), "abc");
  EXPECT_EQ(Str(CStringA("key=value").SpanExcluding("=;")), "key");
}
