/*
 * Tests the conversions between multi-byte text and UTF-16 for UTF-8, GBK and some single-byte
 * code pages, with their replacement characters, flags, buffer sizes and error codes. Two helpers
 * wrap the API calls: each asks for the size first, converts into a buffer of that size and can
 * report the error of a failed count. Results are mostly compared as hex strings, which keeps
 * control characters and surrogates readable in a failure message. Two tests draw random input
 * from fixed seeds and take the expected output from Python's codecs, passing one case per line in
 * hex; they are skipped where python3 does not run.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/LastError.h"
#include "platform/TextConv.h"

namespace {

using Units = std::u16string;
using Bytes = std::string;

// Converts with an explicit length; on failure returns "<fail N>" in err.
Units ToWide(UINT cp, const Bytes& in, DWORD flags = 0, DWORD* err = nullptr) {
  // Cleared so that the code read after a failed count belongs to this call and not to an earlier
  // one.
  SetLastError(0);
  int n = MultiByteToWideChar(cp, flags, in.data(), static_cast<int>(in.size()), nullptr, 0);
  // err receives the error code of a failed count and 0 after a success. An empty input counts as
  // a failure too, because the API returns 0 for a source length of 0.
  if (err) *err = n == 0 ? GetLastError() : 0;
  if (n == 0) return {};
  Units out(static_cast<size_t>(n), u'\0');
  int m = MultiByteToWideChar(cp, flags, in.data(), static_cast<int>(in.size()), out.data(), n);
  EXPECT_EQ(m, n) << "a buffer of the counted size must suffice";
  return out;
}

// Works like ToWide in the other direction. Both calls get usedDefault, so the caller sees the
// value left by the one that wrote the text. Callers converting to UTF-8 leave defChar null, since
// the API rejects a default character there.
Bytes ToMulti(UINT cp, const Units& in, DWORD flags = 0, DWORD* err = nullptr, const char* defChar = nullptr,
              BOOL* usedDefault = nullptr) {
  SetLastError(0);
  int n = WideCharToMultiByte(cp, flags, in.data(), static_cast<int>(in.size()), nullptr, 0, defChar, usedDefault);
  if (err) *err = n == 0 ? GetLastError() : 0;
  if (n == 0) return {};
  Bytes out(static_cast<size_t>(n), '\0');
  int m = WideCharToMultiByte(cp, flags, in.data(), static_cast<int>(in.size()), out.data(), n, defChar, usedDefault);
  EXPECT_EQ(m, n);
  return out;
}

std::string Hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  // The bytes are taken as unsigned because a negative char would give a negative index. 0xE9
  // becomes "e9".
  for (unsigned char c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

// Writes four digits per unit with the high byte first, so U+00E9 gives "00e9". This is also what
// Python prints for utf-16-be, so the two can be compared directly.
std::string Hex(const Units& u) {
  std::ostringstream os;
  for (char16_t c : u) {
    char buf[8];
    std::snprintf(buf, sizeof(buf), "%04x", static_cast<unsigned>(c));
    os << buf;
  }
  return os.str();
}

Bytes Unhex(const std::string& h) {
  Bytes b;
  // Takes two digits at a time; a single digit left at the end is ignored, so "41e" gives just the
  // byte 0x41.
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

// Runs a python3 script over lines of input (one case per line) and returns its output lines.
std::vector<std::string> RunPython(const std::string& script, const std::vector<std::string>& lines) {
  auto dir = std::filesystem::temp_directory_path();
  static int calls = 0;
  // The process id keeps test processes running side by side apart, and the counter does the same
  // for repeated calls within one process.
  std::string stem = "tw_textconv_" + std::to_string(getpid()) + "_" + std::to_string(++calls);
  auto scriptPath = dir / (stem + ".py");
  auto inputPath = dir / (stem + ".txt");
  // The temporary stream closes at the end of the statement, so the script is completely written
  // before python3 starts.
  std::ofstream(scriptPath) << script;
  {
    // The enclosing block closes this stream, which flushes the lines before the command reads
    // them.
    std::ofstream in(inputPath);
    for (const auto& l : lines) in << l << "\n";
  }
  std::string cmd = "python3 " + scriptPath.string() + " < " + inputPath.string();
  std::vector<std::string> out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[65536];
    // A line has to fit into the buffer, or it would come back as several entries.
    while (std::fgets(buf, sizeof(buf), p)) {
      std::string l(buf);
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      out.push_back(l);
    }
    pclose(p);
  }
  std::filesystem::remove(scriptPath);
  std::filesystem::remove(inputPath);
  // If the command cannot start or the script stops early, fewer lines come back than went in.
  // Callers therefore compare the sizes before they index the result.
  return out;
}

bool HavePython() { return std::system("python3 -c pass >/dev/null 2>&1") == 0; }

}  // namespace

TEST(TextConvUtf8, DecodesAndReplacesIllFormedInputLikeWindows) {
  // The number of U+FFFD depends on how far a sequence was valid. e2 82 is a correct start that
  // was cut off, so it gives one. After e0 only a0 to bf may follow, so e0 80 80 breaks at the
  // first byte and each of its three bytes gives one.
  struct Case {
    const char* hex;
    Units want;
  } cases[] = {
      {"41", u"A"},
      {"c3a9", u"\u00e9"},
      {"e282ac", u"\u20ac"},
      {"f09f9880", u"\U0001F600"},  // a surrogate pair
      {"f48fbfbf", u"\U0010FFFF"},
      {"00", Units(1, u'\0')},
      {"80", u"\ufffd"},
      {"c080", u"\ufffd\ufffd"},  // overlong
      {"e282", u"\ufffd"},        // cut off: one replacement for the whole start
      {"e28241", u"\ufffdA"},
      {"eda080", u"\ufffd\ufffd\ufffd"},  // an encoded surrogate
      {"e08080", u"\ufffd\ufffd\ufffd"},
      {"f4908080", u"\ufffd\ufffd\ufffd\ufffd"},  // above U+10FFFF
      {"f09f98", u"\ufffd"},
      {"61ff62", u"a\ufffdb"},
      {"f5", u"\ufffd"},
  };
  for (const auto& c : cases) {
    Bytes in = Unhex(c.hex);
    EXPECT_EQ(Hex(ToWide(CP_UTF8, in)), Hex(c.want)) << c.hex;
    EXPECT_EQ(Hex(ToWide(CP_ACP, in)), Hex(c.want)) << "the ANSI code page is UTF-8: " << c.hex;
    // Strictly, only the well-formed ones convert.
    bool wellFormed = c.want.find(u'\ufffd') == Units::npos;
    DWORD err = 0;
    // The strict flag must turn each case with a replacement into an error and leave the
    // well-formed ones unchanged.
    Units strict = ToWide(CP_UTF8, in, MB_ERR_INVALID_CHARS, &err);
    if (wellFormed) {
      EXPECT_EQ(Hex(strict), Hex(c.want)) << c.hex;
    } else {
      EXPECT_EQ(err, static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION)) << c.hex;
    }
  }
  EXPECT_EQ(GetACP(), static_cast<UINT>(CP_UTF8));
}

TEST(TextConvUtf8, RandomBytesDecodeAsPythonDoes) {
  if (!HavePython()) GTEST_SKIP() << "python3 not available";
  // The fixed seed gives the same inputs in each run, so a failing case can be repeated.
  std::mt19937 rng(12345);
  // Bytes drawn mostly from the interesting ranges: ASCII, continuation bytes and lead bytes.
  const unsigned char pool[] = {0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  std::vector<std::string> inputs;
  for (int i = 0; i < 400; ++i) {
    Bytes b;
    // Lengths of 1 to 12 bytes keep the strings short, so many sequences are cut off by the end of
    // the input as well as by a wrong byte.
    int n = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) b.push_back(static_cast<char>(pool[rng() % sizeof(pool)]));
    inputs.push_back(Hex(b));
  }
  // Python's 'replace' mode decides how many U+FFFD each ill-formed sequence yields, and the test
  // holds the conversion to the same number.
  auto want = RunPython(
      "import sys\n"
      "for line in sys.stdin:\n"
      "    s = bytes.fromhex(line.strip()).decode('utf-8', 'replace')\n"
      "    print(s.encode('utf-16-be', 'surrogatepass').hex())\n",
      inputs);
  ASSERT_EQ(want.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(Hex(ToWide(CP_UTF8, Unhex(inputs[i]))), want[i]) << inputs[i];
}

TEST(TextConvUtf8, EncodesAndReplacesUnpairedSurrogates) {
  // efbfbd is U+FFFD in UTF-8. An unpaired surrogate is replaced by itself: D83D followed by 'A'
  // gives efbfbd41, with the letter kept.
  struct Case {
    Units in;
    const char* hex;
  } cases[] = {
      {u"A\u00e9\u20ac", "41c3a9e282ac"},
      {u"\U0001F600", "f09f9880"},
      {Units(1, char16_t(0xD800)), "efbfbd"},
      {Units(1, char16_t(0xDC00)), "efbfbd"},
      {Units{char16_t(0xD83D), u'A'}, "efbfbd41"},
      {Units{char16_t(0xDE00), char16_t(0xD83D)}, "efbfbdefbfbd"},  // a pair in the wrong order
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(ToMulti(CP_UTF8, c.in)), c.hex);
    EXPECT_EQ(Hex(ToMulti(CP_ACP, c.in)), c.hex);
    DWORD err = 0;
    Bytes strict = ToMulti(CP_UTF8, c.in, WC_ERR_INVALID_CHARS, &err);
    // A replacement in the expected bytes marks the input as ill-formed. This works because no
    // case contains a real U+FFFD.
    if (std::string(c.hex).find("efbfbd") == std::string::npos)
      EXPECT_EQ(Hex(strict), c.hex);
    else
      EXPECT_EQ(err, static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
  }
}

TEST(TextConvUtf8, RandomTextRoundTrips) {
  std::mt19937 rng(777);
  for (int i = 0; i < 300; ++i) {
    Units u;
    int n = static_cast<int>(rng() % 20);
    for (int k = 0; k < n; ++k) {
      char32_t cp;
      // Each branch covers the code points of one UTF-8 length, from one byte to four. The second,
      // for example, runs from 0x80 to 0x80 + 0x77F = 0x7FF, the last that fits in two bytes.
      switch (rng() % 4) {
        case 0:
          cp = rng() % 0x80;
          break;
        case 1:
          cp = 0x80 + rng() % 0x780;
          break;
        case 2:
          cp = 0x800 + rng() % 0xF800;
          break;
        default:
          cp = 0x10000 + rng() % 0x100000;
          break;
      }
      // The three-byte range includes the surrogates, which the strict conversion below would
      // reject, so they are moved to the first code point after them.
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xE000;
      if (cp >= 0x10000) {
        // Splits the code point into a surrogate pair. U+1F600 less 0x10000 is 0xF600; its upper
        // bits 0x3D give D83D and its lower ten bits 0x200 give DE00.
        u.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
        u.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
      } else {
        u.push_back(static_cast<char16_t>(cp));
      }
    }
    // Length 0 is an error for the API and not an empty result, so there is nothing to round-trip.
    if (u.empty()) continue;
    Bytes b = ToMulti(CP_UTF8, u, WC_ERR_INVALID_CHARS);
    // Both directions run strictly, so a replacement character cannot hide a loss.
    EXPECT_EQ(Hex(ToWide(CP_UTF8, b, MB_ERR_INVALID_CHARS)), Hex(u));
  }
}

TEST(TextConv, CountsTerminatorsBuffersAndArguments) {
  // -1 converts up to and including the terminator.
  WCHAR wide[8] = {};
  // Six bytes go in with the terminator, but four units come out: a, b, the euro sign from three
  // bytes, and the NUL. With no buffer and capacity 0 the call just counts.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab\xE2\x82\xAC", -1, nullptr, 0), 4);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab\xE2\x82\xAC", -1, wide, 8), 4);
  EXPECT_EQ(Hex(Units(wide, 4)), "0061006220ac0000");
  // An explicit length stops short of the terminator, and converts embedded NULs.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\0b", 3, wide, 8), 3);
  EXPECT_EQ(wide[1], u'\0');
  EXPECT_EQ(wide[2], u'b');
  // Exactly fitting, and one too small.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 3, wide, 3), 3);
  SetLastError(0);
  // The terminator counts as well: "abc" with length -1 needs four units and the buffer has three.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, wide, 3), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  char narrow[8];
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u20ac", -1, nullptr, 0, nullptr, nullptr), 4);
  SetLastError(0);
  // The euro sign takes three bytes in UTF-8, so two are too few even without a terminator.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u20ac", 1, narrow, 2, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  // The calls are stored as functions so that the loop can clear the last error right before it
  // runs each one.
  struct Case {
    const char* what;
    std::function<int()> call;
    DWORD err;
  } cases[] = {
      {"empty source", [&] { return MultiByteToWideChar(CP_UTF8, 0, "", 0, wide, 8); }, ERROR_INVALID_PARAMETER},
      {"null source", [&] { return MultiByteToWideChar(CP_UTF8, 0, nullptr, 3, wide, 8); }, ERROR_INVALID_PARAMETER},
      {"length below -1", [&] { return MultiByteToWideChar(CP_UTF8, 0, "abc", -2, wide, 8); }, ERROR_INVALID_PARAMETER},
      {"negative capacity", [&] { return MultiByteToWideChar(CP_UTF8, 0, "abc", 3, wide, -1); },
       ERROR_INVALID_PARAMETER},
      {"capacity without buffer", [&] { return MultiByteToWideChar(CP_UTF8, 0, "abc", 3, nullptr, 8); },
       ERROR_INVALID_PARAMETER},
      {"unknown code page", [&] { return MultiByteToWideChar(4242, 0, "abc", 3, wide, 8); }, ERROR_INVALID_PARAMETER},
      {"UTF-8 with a composition flag", [&] { return MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "abc", 3, wide, 8); },
       ERROR_INVALID_FLAGS},
      {"precomposed and composite",
       [&] { return MultiByteToWideChar(936, MB_PRECOMPOSED | MB_COMPOSITE, "abc", 3, wide, 8); }, ERROR_INVALID_FLAGS},
      {"wide empty source", [&] { return WideCharToMultiByte(CP_UTF8, 0, u"", 0, narrow, 8, nullptr, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"UTF-8 with a default char", [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 1, narrow, 8, "?", nullptr); },
       ERROR_INVALID_PARAMETER},
      {"UTF-8 with the best-fit flag",
       [&] { return WideCharToMultiByte(CP_UTF8, WC_NO_BEST_FIT_CHARS, u"a", 1, narrow, 8, nullptr, nullptr); },
       ERROR_INVALID_FLAGS},
      {"strict flag outside UTF-8",
       [&] { return WideCharToMultiByte(1252, WC_ERR_INVALID_CHARS, u"a", 1, narrow, 8, nullptr, nullptr); },
       ERROR_INVALID_FLAGS},
      {"UTF-16 is no multi-byte page",
       [&] { return WideCharToMultiByte(1200, 0, u"a", 1, narrow, 8, nullptr, nullptr); }, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(c.call(), 0) << c.what;
    EXPECT_EQ(GetLastError(), c.err) << c.what;
  }
}

TEST(TextConvGbk, MatchesPythonCodecBothWays) {
  if (!HavePython()) GTEST_SKIP() << "python3 not available";
  std::mt19937 rng(936);
  std::vector<Units> texts;
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i) {
    Units u;
    int n = 1 + static_cast<int>(rng() % 16);
    for (int k = 0; k < n; ++k)
      u.push_back(rng() % 4 == 0 ? static_cast<char16_t>(0x20 + rng() % 0x5F)        // ASCII
                                 : static_cast<char16_t>(0x4E00 + rng() % 0x51A6));  // CJK U+4E00..U+9FA5
    texts.push_back(u);
    // The hex form of the text serves twice: as Python's input and as the expected result of the
    // way back.
    lines.push_back(Hex(u));
  }
  auto want = RunPython(
      "import sys\n"
      "for line in sys.stdin:\n"
      "    print(bytes.fromhex(line.strip()).decode('utf-16-be').encode('gbk').hex())\n",
      lines);
  ASSERT_EQ(want.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    // Starts as TRUE, so the conversion itself must reset it to show that no default character was
    // used.
    BOOL used = TRUE;
    EXPECT_EQ(Hex(ToMulti(936, texts[i], 0, nullptr, nullptr, &used)), want[i]) << lines[i];
    EXPECT_FALSE(used);
    // The way back starts from Python's bytes and not from the ones just produced, so matching
    // mistakes in both directions cannot cancel out.
    EXPECT_EQ(Hex(ToWide(936, Unhex(want[i]))), lines[i]);
  }
}

TEST(TextConvGbk, UnmappableAndInvalidInput) {
  // Known vectors.
  EXPECT_EQ(Hex(ToMulti(936, u"\u4e2d\u6587")), "d6d0cec4");
  EXPECT_EQ(Hex(ToWide(936, Unhex("d6d0cec4"))), Hex(Units(u"\u4e2d\u6587")));

  // A character GBK lacks becomes the default character.
  BOOL used = FALSE;
  // The emoji is two UTF-16 units but one character, so it gives a single '?', the default when
  // the caller names none.
  EXPECT_EQ(ToMulti(936, u"a\U0001F600b", 0, nullptr, nullptr, &used), "a?b");
  EXPECT_TRUE(used);
  EXPECT_EQ(ToMulti(936, u"a\u0e01", 0, nullptr, "*", &used), "a*");
  EXPECT_TRUE(used);
  // An unpaired surrogate has no GBK character either.
  EXPECT_EQ(ToMulti(936, Units{u'x', char16_t(0xD800)}), "x?");

  // A lead byte without its trail byte, and a byte that starts nothing.
  EXPECT_EQ(Hex(ToWide(936, Unhex("61d6"))), Hex(Units(u"a\ufffd")));
  // Only the bad byte is replaced. The 41 after it is decoded on its own and is not swallowed as a
  // trail byte.
  EXPECT_EQ(Hex(ToWide(936, Unhex("ff41"))), Hex(Units(u"\ufffdA")));
  DWORD err = 0;
  // The result is dropped because only the error matters: the input that gave a replacement above
  // must now fail.
  ToWide(936, Unhex("61d6"), MB_ERR_INVALID_CHARS, &err);
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
}

TEST(TextConv, SingleByteCodePages) {
  // In the 7-bit page 20127 the byte e9 has no character and becomes U+FFFD, while 28591 maps each
  // byte to the code point of the same number, as ff to U+00FF.
  struct Dec {
    UINT cp;
    const char* hex;
    Units want;
  } decodes[] = {
      {1252, "80e9", u"\u20ac\u00e9"},
      {1252, "81", u"\u0081"},  // unassigned in the standard table, passed through as
                                // Windows does
      {28591, "80ff", u"\u0080\u00ff"},
      {20127, "41", u"A"},
      {20127, "e9", u"\ufffd"},
      {1251, "c0", u"\u0410"},
  };
  for (const auto& d : decodes) EXPECT_EQ(Hex(ToWide(d.cp, Unhex(d.hex))), Hex(d.want)) << d.cp << " " << d.hex;

  struct Enc {
    UINT cp;
    Units in;
    const char* hex;
    bool usedDefault;
  } encodes[] = {
      {1252, u"\u20ac\u00e9", "80e9", false},
      {1252, u"\u0081", "81", false},
      {28591, u"\u20ac", "3f", true},
      {20127, u"caf\u00e9", "6361663f", true},
  };
  for (const auto& e : encodes) {
    // Starts as the opposite of the expected value, so a call that left the flag alone would fail
    // the check in either case.
    BOOL used = !e.usedDefault;
    EXPECT_EQ(Hex(ToMulti(e.cp, e.in, 0, nullptr, nullptr, &used)), e.hex) << e.cp;
    EXPECT_EQ(used != FALSE, e.usedDefault) << e.cp;
  }
  EXPECT_TRUE(IsValidCodePage(936));
  EXPECT_TRUE(IsValidCodePage(CP_UTF8));
  // The same number is refused as an unknown code page by the conversion in the argument test.
  EXPECT_FALSE(IsValidCodePage(4242));
}
