/*
 * Feeds sample byte strings through the one-shot zlib, gzip and brotli helpers and checks the
 * return code, the output length and the bytes around the end of the buffer. RunHelper carries the
 * usual call: it passes the capacity in through the length argument and reads the produced size
 * back from it. Interoperability is checked in both directions, with our output decoded by Python
 * or the brotli tool and theirs by our decoders. The other checks pin down the codes for short
 * buffers, broken input and sizes near the DWORD limit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/SysCompress.h"
#include "support/Subprocess.h"

using namespace tw;

using namespace tw::frame;
using tw::test::PackList;
using tw::test::RunCommand;
using tw::test::RunPython;
using tw::test::UnpackList;

namespace {

const BYTE* B(const std::string& s) { return reinterpret_cast<const BYTE*>(s.data()); }

using OneShot = int (*)(const BYTE*, DWORD, BYTE*, DWORD&);

// Runs a one-shot helper into a buffer of exactly `capacity` bytes (plus a guard byte).
struct Out {
  int rc;
  DWORD len;
  std::string data;
  bool terminated;
  bool guardIntact;
};
Out RunHelper(OneShot fn, const std::string& src, DWORD capacity, DWORD initialLen = ~0u) {
  // The extra byte also keeps the vector non-empty, so data() is usable when capacity is 0.
  std::vector<BYTE> buf(capacity + 1, 0xAB);
  // len goes in as the room available and comes back as the size produced. ~0u stands for "same as
  // capacity".
  DWORD len = (initialLen == ~0u) ? capacity : initialLen;
  Out o{};
  o.rc = fn(B(src), static_cast<DWORD>(src.size()), buf.data(), len);
  o.len = len;
  if (o.rc == 0) o.data.assign(reinterpret_cast<char*>(buf.data()), len);
  // The tests of rc and len come first so that buf[len] is read only inside the room given; output
  // that fills the buffer counts as not terminated.
  o.terminated = (o.rc == 0 && len < capacity && buf[len] == 0);
  o.guardIntact = (buf[capacity] == 0xAB);
  return o;
}

std::vector<std::string> Payloads() {
  return {std::string(),
          std::string("a"),
          std::string("abc"),
          tw::test::RandomBytes(1000, 1),
          tw::test::TextLikeBytes(200000, 2),
          tw::test::RandomBytes(70000, 3)};
}

}  // namespace

TEST(SysCompress, ZlibAndGzipInteropWithPython) {
  const std::vector<std::string> payloads = Payloads();

  // Ours -> python.
  std::vector<std::string> zlibOut, gzipOut;
  for (const std::string& p : payloads) {
    for (auto [fn, gz, sink] : {std::tuple{&Compress, FALSE, &zlibOut}, std::tuple{&GZipCompress, TRUE, &gzipOut}}) {
      // The buffer is exactly the guessed bound, so a bound that is too small shows up as a failed
      // call.
      const DWORD cap = GuessCompressBound(static_cast<DWORD>(p.size()), gz);
      Out o = RunHelper(fn, p, cap);
      ASSERT_EQ(o.rc, 0) << p.size();
      EXPECT_TRUE(o.guardIntact);
      sink->push_back(o.data);
    }
  }
  bool ok = false;
  const std::string back = RunPython(std::string(tw::test::kPyFraming) + R"PY(
import zlib, gzip
items = read_list()
n = len(items) // 2
write_list([zlib.decompress(x) for x in items[:n]] + [gzip.decompress(x) for x in items[n:]])
)PY",
                                     PackList([&] {
                                       // The script splits its list in the middle, so the zlib
                                       // results must come first and both halves must have the
                                       // same length.
                                       std::vector<std::string> all = zlibOut;
                                       all.insert(all.end(), gzipOut.begin(), gzipOut.end());
                                       return all;
                                     }()),
                                     &ok);
  ASSERT_TRUE(ok);
  const std::vector<std::string> decoded = UnpackList(back);
  ASSERT_EQ(decoded.size(), 2 * payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(decoded[i], payloads[i]) << "zlib " << i;
    EXPECT_EQ(decoded[payloads.size() + i], payloads[i]) << "gzip " << i;
  }

  // Python -> ours: zlib, gzip, raw deflate; the gzip decoder also takes zlib data.
  const std::vector<std::string> made = UnpackList(RunPython(std::string(tw::test::kPyFraming) + R"PY(
import zlib, gzip
out = []
for x in read_list():
    raw = zlib.compressobj(6, zlib.DEFLATED, -15)
    out += [zlib.compress(x, 9), gzip.compress(x), raw.compress(x) + raw.flush()]
write_list(out)
)PY",
                                                             PackList(payloads), &ok));
  ASSERT_TRUE(ok);
  // Three results per payload in the order zlib, gzip, raw: payload 1 sits at indexes 3, 4 and 5.
  ASSERT_EQ(made.size(), 3 * payloads.size());
  // Negative window bits tell zlib to expect raw deflate with no header or checksum. Without a
  // capture the lambda converts to the OneShot pointer type.
  auto rawInflate = [](const BYTE* s, DWORD n, BYTE* d, DWORD& l) { return UncompressEx(s, n, d, l, -15); };
  for (size_t i = 0; i < payloads.size(); ++i) {
    const std::string& p = payloads[i];
    const DWORD cap = static_cast<DWORD>(p.size()) + 1;
    struct {
      OneShot fn;
      const std::string& src;
      const char* what;
    } cases[] = {{&Uncompress, made[3 * i], "zlib"},
                 {&GZipUncompress, made[3 * i + 1], "gzip"},
                 {&GZipUncompress, made[3 * i], "zlib via gzip"},
                 {rawInflate, made[3 * i + 2], "raw"}};
    for (const auto& c : cases) {
      Out o = RunHelper(c.fn, c.src, cap);
      ASSERT_EQ(o.rc, 0) << c.what << " " << i;
      EXPECT_EQ(o.data, p) << c.what << " " << i;
      EXPECT_TRUE(o.terminated) << c.what;
    }
    // A gzip stream ends with its uncompressed size modulo 2^32, so the guess is exact for these
    // payloads.
    EXPECT_EQ(GZipGuessUncompressBound(B(made[3 * i + 1]), static_cast<DWORD>(made[3 * i + 1].size())), p.size());
  }
}

TEST(SysCompress, LengthRules) {
  const std::string abc = "abc";
  Out big = RunHelper(&Compress, abc, 64);
  ASSERT_EQ(big.rc, 0);
  EXPECT_TRUE(big.terminated);
  const DWORD size = big.len;

  // Exactly fitting: no terminator; one byte short: -5 and the length is left alone.
  Out exact = RunHelper(&Compress, abc, size);
  EXPECT_EQ(exact.rc, 0);
  EXPECT_EQ(exact.len, size);
  EXPECT_TRUE(exact.guardIntact);
  Out shortBy1 = RunHelper(&Compress, abc, size - 1);
  EXPECT_EQ(shortBy1.rc, -5);
  EXPECT_EQ(shortBy1.len, size - 1);
  EXPECT_TRUE(shortBy1.guardIntact);

  DWORD len = 100;
  EXPECT_EQ(Compress(B(abc), 3, nullptr, len), -5);
  // zlib levels go from -1 to 9, so 10 gives Z_STREAM_ERROR, and that wins over the null
  // destination.
  EXPECT_EQ(CompressEx(B(abc), 3, nullptr, len, 10, 8, 15, 8, 0), -2);  // bad level passes zlib's code

  // Uncompress: truncated input is invalid (-3); a complete stream into too little room is -5.
  const std::string z = big.data;
  // "abc" needs 3 bytes: room for 3 or 4 succeeds and 2 gives -5. Dropping the last byte of z cuts
  // only into the closing checksum, yet the result is -3 although the data itself would fit.
  struct {
    std::string src;
    DWORD cap;
    int rc;
  } cases[] = {
      {z, 3, 0},
      {z, 4, 0},
      {z, 2, -5},
      {z.substr(0, z.size() - 1), 16, -3},
      {z.substr(0, 2), 16, -3},
      {"not zlib at all", 16, -3},
      {std::string(), 16, -3},
  };
  for (const auto& c : cases) {
    Out o = RunHelper(&Uncompress, c.src, c.cap);
    EXPECT_EQ(o.rc, c.rc) << c.src.size() << "/" << c.cap;
    if (c.rc == 0) {
      EXPECT_EQ(o.data, abc);
    }
    EXPECT_TRUE(o.guardIntact);
  }

  EXPECT_EQ(GuessCompressBound(0, FALSE), 13u);
  EXPECT_EQ(GuessCompressBound(0, TRUE), 29u);
  // Near the top of the DWORD range the bound no longer fits: 0, never a wrapped small value.
  EXPECT_EQ(GuessCompressBound(0xFFFFFFFFu, FALSE), 0u);
  EXPECT_EQ(GuessCompressBound(0xFFF00000u, TRUE), 0u);
  // 0xF0000000 is 256 MiB below the top of the range, which leaves enough space for the margin, so
  // a real bound comes back.
  EXPECT_GT(GuessCompressBound(0xF0000000u, TRUE), 0xF0000000u);
  const std::string gz19(19, '\x1f');
  // At 19 bytes the answer is 0 even with the leading 1f 8b. The longer case below has 2 + 14 + 4
  // = 20 bytes, and its last four, 04 03 02 01, are read low byte first as 0x01020304.
  EXPECT_EQ(GZipGuessUncompressBound(B(std::string("\x1f\x8b") + std::string(17, 'x')), 19), 0u);
  EXPECT_EQ(GZipGuessUncompressBound(B(gz19), 19), 0u);
  EXPECT_EQ(GZipGuessUncompressBound(B(std::string("\x1f\x8b") + std::string(14, 'x') + "\x04\x03\x02\x01"), 20),
            0x01020304u);
  EXPECT_EQ(GZipGuessUncompressBound(B(std::string(20, 'x')), 20), 0u);
}

TEST(SysCompress, BrotliInteropWithCommandLineTool) {
  bool ok = false;
  for (const std::string& p : Payloads()) {
    // Ours -> brotli -d.
    const DWORD cap = BrotliGuessCompressBound(static_cast<DWORD>(p.size()));
    Out o = RunHelper(&BrotliCompress, p, cap);
    ASSERT_EQ(o.rc, 0) << p.size();
    EXPECT_TRUE(o.guardIntact);
    EXPECT_EQ(RunCommand("brotli -d -c", o.data, &ok), p);
    EXPECT_TRUE(ok);

    // brotli -> ours.
    const std::string made = RunCommand("brotli -c -q 5", p, &ok);
    ASSERT_TRUE(ok);
    Out d = RunHelper(&BrotliUncompress, made, static_cast<DWORD>(p.size()) + 1);
    ASSERT_EQ(d.rc, 0) << p.size();
    EXPECT_EQ(d.data, p);
    // Size 0 has no smaller buffer: 0 - 1 would wrap to 0xFFFFFFFF. For the one-byte payload the
    // room becomes 0.
    if (!p.empty()) {
      Out small = RunHelper(&BrotliUncompress, made, static_cast<DWORD>(p.size()) - 1);
      EXPECT_EQ(small.rc, -5);
      EXPECT_TRUE(small.guardIntact);
      // The room is ample here, so a missing last byte must be told apart from a short buffer: -3,
      // not -5.
      Out truncated = RunHelper(&BrotliUncompress, made.substr(0, made.size() - 1), static_cast<DWORD>(p.size()) + 1);
      EXPECT_EQ(truncated.rc, -3);
    }
  }
  // Too small a destination for the encoder is reported as -3; garbage to the decoder as -3.
  const std::string text = tw::test::RandomBytes(500, 9);
  // Compress answers -5 in the same situation, so callers cannot treat the codes of the two
  // encoders alike.
  EXPECT_EQ(RunHelper(&BrotliCompress, text, 10).rc, -3);
  EXPECT_EQ(RunHelper(&BrotliUncompress, std::string("\xff\xff\xff\xff garbage"), 100).rc, -3);
  EXPECT_EQ(BrotliGuessCompressBound(0), 2u);
}

// Window bits above 24 make large-window streams, which the one-shot decoder reads back.
TEST(SysCompress, BrotliLargeWindowsRoundTrip) {
  const std::string p = tw::test::TextLikeBytes(100000, 4) + tw::test::RandomBytes(2000, 5);
  const DWORD cap = BrotliGuessCompressBound(static_cast<DWORD>(p.size()));
  for (int lgwin = 25; lgwin <= 30; lgwin++) {
    for (int quality : {5, 11}) {
      std::vector<BYTE> packed(cap);
      DWORD packedLen = cap;
      ASSERT_EQ(BrotliCompressEx(B(p), static_cast<DWORD>(p.size()), packed.data(), packedLen, quality, lgwin, 0), 0)
          << lgwin;
      const std::string made(reinterpret_cast<const char*>(packed.data()), packedLen);
      // Room for exactly the payload, so success leaves no place for a terminator and the guard
      // byte shows an overrun.
      Out d = RunHelper(&BrotliUncompress, made, static_cast<DWORD>(p.size()));
      EXPECT_EQ(d.rc, 0) << lgwin << " q" << quality;
      EXPECT_TRUE(d.data == p) << lgwin << " q" << quality;
      EXPECT_TRUE(d.guardIntact);
    }
  }
}
