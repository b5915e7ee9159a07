/*
 * Runs the Base64 and URL encoders and decoders against fixed vectors and against Python. Call
 * does the common work: it passes the capacity in through the length argument, then records the
 * code, the returned length and the state of the bytes past the buffer. The tests rely on that
 * length having three meanings: the size produced on success, the size needed after -5, and 0
 * after malformed input. The Python tests use random inputs and compare both directions.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/SysEncoding.h"
#include "support/Subprocess.h"

using namespace tw;

using namespace tw::frame;
using tw::test::PackList;
using tw::test::RunPython;
using tw::test::UnpackList;

namespace {

const BYTE* B(const std::string& s) { return reinterpret_cast<const BYTE*>(s.data()); }

using Helper = int (*)(const BYTE*, DWORD, BYTE*, DWORD&);

// data stays empty unless rc is 0, so a failed call always compares equal to "".
struct Out {
  int rc;
  DWORD len;
  std::string data;
  bool terminated;
  bool guardIntact;
};

// Runs a helper into a buffer of `capacity` bytes followed by guard bytes.
Out Call(Helper fn, const std::string& src, DWORD capacity) {
  std::vector<BYTE> buf(capacity + 8, 0xAB);
  DWORD len = capacity;
  Out o{};
  o.rc = fn(B(src), static_cast<DWORD>(src.size()), buf.data(), len);
  o.len = len;
  if (o.rc == 0) o.data.assign(reinterpret_cast<char*>(buf.data()), len);
  // buf[len] is looked at only when len is below the capacity; past that point it would be a guard
  // byte.
  o.terminated = (o.rc == 0 && len < capacity && buf[len] == 0);
  o.guardIntact = true;
  for (DWORD i = capacity; i < capacity + 8; ++i) o.guardIntact &= (buf[i] == 0xAB);
  return o;
}

std::vector<std::string> RandomInputs() {
  std::vector<std::string> v;
  // 97 is prime, so the 40 lengths are distinct, from 0 to 92, and cover the three possible
  // remainders modulo 3 that decide Base64 padding.
  for (unsigned i = 0; i < 40; ++i) v.push_back(tw::test::RandomBytes(i * 7 % 97, 100 + i));
  v.push_back(" a b~*._-+%/?&=");
  return v;
}

}  // namespace

TEST(Base64, VectorsAndLengthRules) {
  struct {
    const char* src;
    const char* encoded;
  } vectors[] = {{"", ""},        {"a", "YQ=="},          {"ab", "YWI="},
                 {"abc", "YWJj"}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& v : vectors) {
    const std::string src = v.src, enc = v.encoded;
    // The bound is exact, four characters for each started group of three bytes: 1 byte gives 4
    // and 6 bytes give 8.
    EXPECT_EQ(GuessBase64EncodeBound(static_cast<DWORD>(src.size())), enc.size());
    Out e = Call(&Base64Encode, src, static_cast<DWORD>(enc.size()) + 1);
    EXPECT_EQ(e.rc, 0);
    EXPECT_EQ(e.data, enc);
    EXPECT_TRUE(e.terminated);
    Out d = Call(&Base64Decode, enc, static_cast<DWORD>(src.size()) + 1);
    EXPECT_EQ(d.rc, 0) << enc;
    EXPECT_EQ(d.data, src);
  }
  DWORD len = 0;
  // A null destination with length 0 asks for the size: the code is -5 and len becomes 4.
  EXPECT_EQ(Base64Encode(B(std::string("abc")), 3, nullptr, len), -5);
  EXPECT_EQ(len, 4u);
  Out exact = Call(&Base64Encode, "abc", 4);  // fills the buffer: no terminator
  EXPECT_EQ(exact.rc, 0);
  EXPECT_EQ(exact.data, "YWJj");
  EXPECT_TRUE(exact.guardIntact);
  Out small = Call(&Base64Encode, "abc", 3);
  EXPECT_EQ(small.rc, -5);
  EXPECT_EQ(small.len, 4u);
  EXPECT_TRUE(small.guardIntact);

  // An encoding that does not fit in 32 bits is refused before anything is read or written.
  const BYTE tiny[1] = {0};
  BYTE dest[8] = {};
  // 0xC0000000 bytes are 2^30 groups of three and need 2^32 characters, just one more than a DWORD
  // can hold.
  for (DWORD huge : {0xFFFFFFFFu, 0xC0000000u}) {
    DWORD cap = sizeof(dest);
    EXPECT_EQ(Base64Encode(tiny, huge, dest, cap), -5);
    EXPECT_EQ(GuessBase64EncodeBound(huge), 0u);
  }
}

TEST(Base64, DecodeRejectsMalformedInput) {
  // Padding may be missing or incomplete, and spaces, CR and LF are skipped, but a tab is not. A
  // '=' may not come before data or after a complete group. A single leftover character such as
  // "Y" carries only 6 bits, too few for a byte, so it is malformed.
  struct {
    const char* text;
    int rc;
    const char* decoded;
  } cases[] = {
      {"YWI", 0, "ab"},      {"YQ", 0, "a"},     {"YQ=", 0, "a"},      {"YWJjYQ==\r\n", 0, "abca"},
      {"YW Jj\n", 0, "abc"}, {"Y", -3, ""},      {"YWJjY", -3, ""},    {"====", -3, ""},
      {"YWJj====", -3, ""},  {"Y===", -3, ""},   {"YQ==YQ==", -3, ""}, {"YQ=a", -3, ""},
      {"=YWJ", -3, ""},      {"YW\tJj", -3, ""}, {"YW*J", -3, ""},     {"YWJj=", -3, ""},
  };
  for (const auto& c : cases) {
    const std::string text = c.text;
    Out o = Call(&Base64Decode, text, GuessBase64DecodeBound(B(text), static_cast<DWORD>(text.size())) + 1);
    EXPECT_EQ(o.rc, c.rc) << text;
    if (c.rc == 0) {
      EXPECT_EQ(o.data, c.decoded) << text;
    } else {
      EXPECT_EQ(o.len, 0u) << text;
    }
    EXPECT_TRUE(o.guardIntact) << text;
  }
  DWORD len = 99;
  EXPECT_EQ(Base64Decode(B(std::string("YWJj")), 4, nullptr, len), -5);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(GuessBase64DecodeBound(B(std::string("Y")), 1), 0u);
}

TEST(Base64, MatchesPythonBothWays) {
  const std::vector<std::string> inputs = RandomInputs();
  bool ok = false;
  const std::vector<std::string> py = UnpackList(RunPython(std::string(tw::test::kPyFraming) + R"PY(
import base64
write_list([base64.b64encode(x) for x in read_list()])
)PY",
                                                           PackList(inputs), &ok));
  ASSERT_TRUE(ok);
  ASSERT_EQ(py.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    // The capacity is exactly the bound, with no spare byte, so a bound that is too low fails the
    // call.
    Out e = Call(&Base64Encode, inputs[i], GuessBase64EncodeBound(static_cast<DWORD>(inputs[i].size())));
    ASSERT_EQ(e.rc, 0);
    EXPECT_EQ(e.data, py[i]);
    Out d = Call(&Base64Decode, py[i], GuessBase64DecodeBound(B(py[i]), static_cast<DWORD>(py[i].size())));
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.data, inputs[i]);
  }
}

TEST(Url, VectorsAndLengthRules) {
  // Letters, digits and "-_.*" pass unchanged, a space becomes '+', and other bytes become %XX in
  // capitals. In "%41%2b+" the escapes give 'A' and a literal '+', and only the bare '+' becomes a
  // space.
  struct {
    Helper fn;
    const char* src;
    int rc;
    const char* out;
  } cases[] = {
      {&UrlEncode, "a b~", 0, "a+b%7E"},
      {&UrlEncode, "A-z_0.9*", 0, "A-z_0.9*"},
      {&UrlEncode, "\x01\xff", 0, "%01%FF"},
      {&UrlDecode, "%41%2b+", 0, "A+ "},
      {&UrlDecode, "%4a%4A", 0, "JJ"},
      {&UrlDecode, "plain", 0, "plain"},
      {&UrlDecode, "ab%4", -3, ""},
      {&UrlDecode, "%", -3, ""},
      // '%' must be followed by two hexadecimal digits; other characters are no byte value.
      {&UrlDecode, "%zz", -3, ""},
      {&UrlDecode, "a%4g", -3, ""},
      {&UrlDecode, "%!!", -3, ""},
      {&UrlDecode, "%%41", -3, ""},
      {&UrlDecode, "%G0", -3, ""},
  };
  for (const auto& c : cases) {
    Out o = Call(c.fn, c.src, 64);
    EXPECT_EQ(o.rc, c.rc) << c.src;
    EXPECT_EQ(o.data, c.out) << c.src;
    if (c.rc == 0) {
      EXPECT_TRUE(o.terminated);
    } else {
      EXPECT_EQ(o.len, 0u);
    }
  }

  // A buffer of exactly the encoded length gets no terminator; one byte less is -5 with the bound.
  Out exact = Call(&UrlEncode, "a b~", 6);
  EXPECT_EQ(exact.rc, 0);
  EXPECT_EQ(exact.data, "a+b%7E");
  EXPECT_TRUE(exact.guardIntact);
  // 'a', '+' and 'b' take three places, so capacities 5 and 4 end inside the escape "%7E" and 1
  // ends before the '+'. The reported need is 6 in each case.
  for (DWORD cap : {5u, 4u, 1u}) {
    Out o = Call(&UrlEncode, "a b~", cap);
    EXPECT_EQ(o.rc, -5) << cap;
    EXPECT_EQ(o.len, 6u);
    EXPECT_TRUE(o.guardIntact);
  }
  Out dsmall = Call(&UrlDecode, "%41%42", 1);
  EXPECT_EQ(dsmall.rc, -5);
  EXPECT_EQ(dsmall.len, 2u);
  DWORD len = 0;
  EXPECT_EQ(UrlDecode(B(std::string("%41bc")), 5, nullptr, len), -5);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(GuessUrlEncodeBound(B(std::string("a b~")), 4), 6u);
  // The bound counts an escape as three characters for one byte without looking at its digits, so
  // "%%%" gives 1 although decoding it would fail. A lone '%' adds nothing.
  EXPECT_EQ(GuessUrlDecodeBound(B(std::string("%%%")), 3), 1u);
  EXPECT_EQ(GuessUrlDecodeBound(B(std::string("%")), 1), 0u);
}

TEST(Url, MatchesPythonBothWays) {
  const std::vector<std::string> inputs = RandomInputs();
  bool ok = false;
  const std::vector<std::string> py = UnpackList(RunPython(std::string(tw::test::kPyFraming) + R"PY(
import urllib.parse
# Python keeps '~' unescaped; the form encoding here escapes it.
write_list([urllib.parse.quote_plus(x, safe='*').replace('~', '%7E').encode() for x in read_list()])
)PY",
                                                           PackList(inputs), &ok));
  ASSERT_TRUE(ok);
  ASSERT_EQ(py.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    Out e = Call(&UrlEncode, inputs[i], GuessUrlEncodeBound(B(inputs[i]), static_cast<DWORD>(inputs[i].size())) + 1);
    ASSERT_EQ(e.rc, 0);
    EXPECT_EQ(e.data, py[i]);
  }
  // Python's encoding of the same bytes, and its decoding of ours.
  std::vector<std::string> ours;
  for (const std::string& s : py) {
    Out d = Call(&UrlDecode, s, static_cast<DWORD>(s.size()) + 1);
    ASSERT_EQ(d.rc, 0);
    ours.push_back(d.data);
  }
  for (size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(ours[i], inputs[i]);
  // '+' is turned into a space before unquoting; afterwards a plus that came from %2B would be
  // turned too. py can stand for our output, since the first loop compared the two.
  const std::vector<std::string> back = UnpackList(RunPython(std::string(tw::test::kPyFraming) + R"PY(
import urllib.parse
write_list([urllib.parse.unquote_to_bytes(x.replace(b'+', b' ')) for x in read_list()])
)PY",
                                                             PackList(py), &ok));
  ASSERT_EQ(back, inputs);
}
