/*
 * Checks the streaming compressors and decompressors against outside implementations and against
 * each other. A test builds a codec with Collect as its callback, passes the address of a Sink as
 * the context of a Process call, and compares the bytes gathered there with a shared payload. The
 * payload and the streams that python and the brotli tool make from it are built on first use and
 * then reused by later tests. A Sink keeps accumulating, so a test that goes on to another stream
 * needs a new or cleared one. The tests also cover flushing, cancelling, corrupt input, refused
 * arguments and the reset that lets one object handle several streams in a row.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "frame/Compressor.h"
#include "support/Subprocess.h"

using namespace tw;

using namespace tw::frame;
using tw::test::PackList;
using tw::test::RunCommand;
using tw::test::RunPython;
using tw::test::UnpackList;

namespace {

// Borrows the string's bytes without copying, so the string has to outlive the call that reads
// them.
const BYTE* B(const std::string& s) { return reinterpret_cast<const BYTE*>(s.data()); }

// Collects what a codec hands to its callback.
struct Sink {
  std::string data;
  // Largest piece accepted so far; tests compare it with the buffer size given to the codec, which
  // is the upper limit for one callback.
  size_t maxPiece = 0;
  int pieces = 0;
  // The default of -1 can't match, because pieces counts up from 0, so a plain Sink accepts
  // everything.
  int cancelAtPiece = -1;  // the callback returns FALSE on this piece (0-based)
};

// The counter moves before the piece is judged, so a refused piece is counted but its bytes are
// not stored. With cancelAtPiece = 2, pieces 0 and 1 are appended and the third call returns
// FALSE.
BOOL Collect(const BYTE* pData, int iLength, ULONG_PTR pContext) {
  Sink* sink = reinterpret_cast<Sink*>(pContext);
  if (sink->pieces++ == sink->cancelAtPiece) return FALSE;
  sink->data.append(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength));
  sink->maxPiece = std::max(sink->maxPiece, static_cast<size_t>(iLength));
  return TRUE;
}

// The context is the Sink's bare address, so the Sink must stay alive for the whole call. Since it
// is passed per call and not at creation, one codec can write to a different Sink each time.
ULONG_PTR Ctx(Sink& sink) { return reinterpret_cast<ULONG_PTR>(&sink); }

// Objects from the Create functions go back through the matching Destroy function, not through a
// plain delete.
struct CompressorDeleter {
  void operator()(ITWCompressor* p) const { DestroyCompressor(p); }
};
struct DecompressorDeleter {
  void operator()(ITWDecompressor* p) const { DestroyDecompressor(p); }
};
using CompressorPtr = std::unique_ptr<ITWCompressor, CompressorDeleter>;
using DecompressorPtr = std::unique_ptr<ITWDecompressor, DecompressorDeleter>;

enum class Codec { Zlib, Brotli };

// Window bits follow zlib's convention: 15 is a zlib stream, 31 (15 + 16) gzip, -15 raw deflate
// without a header, and 47 (15 + 32) detects zlib or gzip from the header. Brotli ignores the
// argument here, so callers may pass 0 or 15 for it.
DecompressorPtr MakeDecompressor(Codec codec, int windowBits, DWORD buffSize) {
  if (codec == Codec::Brotli) return DecompressorPtr(CreateBrotliDecompressor(&Collect, buffSize));
  if (windowBits == 47) return DecompressorPtr(CreateGZipDecompressor(&Collect, buffSize));
  return DecompressorPtr(CreateZLibDecompressor(&Collect, windowBits, buffSize));
}

// Unlike in MakeDecompressor, the window bits matter for brotli too, so callers pass 22 or 18
// there and 15 for zlib. Gzip is chosen by 31.
CompressorPtr MakeCompressor(Codec codec, int windowBits, DWORD buffSize) {
  if (codec == Codec::Brotli) return CompressorPtr(CreateBrotliCompressor(&Collect, 5, windowBits, 0, buffSize));
  if (windowBits == 31) return CompressorPtr(CreateGZipCompressor(&Collect, 6, 8, 8, 0, buffSize));
  return CompressorPtr(CreateZLibCompressor(&Collect, windowBits, 6, 8, 8, 0, buffSize));
}

// Feeds `stream` to the decompressor in random pieces of 1..maxChunk bytes.
bool FeedInChunks(ITWDecompressor* d, const std::string& stream, size_t maxChunk, Sink& sink, unsigned seed) {
  // A fixed seed gives the same cuts on every run, so a failure can be repeated.
  std::mt19937 gen(seed);
  size_t pos = 0;
  while (pos < stream.size()) {
    // The modulo gives 0..maxChunk-1 and the 1 added rules out an empty piece, so the loop always
    // advances; min trims the last piece to what is left. maxChunk must not be 0.
    const size_t n = std::min(stream.size() - pos, 1 + gen() % maxChunk);
    // Stops at the first failure, which leaves that call's error code for the caller to print.
    if (!d->Process(B(stream) + pos, static_cast<int>(n), Ctx(sink))) return false;
    pos += n;
  }
  return true;
}

// 40000 compressible bytes followed by 3000 random ones that hardly compress, so a codec meets
// both kinds in one stream. Fixed seeds keep the 43000 bytes the same.
const std::string& Payload() {
  static const std::string payload = tw::test::TextLikeBytes(40000, 7) + tw::test::RandomBytes(3000, 8);
  return payload;
}

// The payload compressed by peers nobody here wrote: python's zlib and gzip, the brotli tool.
struct PeerStreams {
  std::string zlib, gzip, raw, brotli;
};
// The lambda runs once, on the first call. It uses EXPECT because gtest's ASSERT macros need a
// function returning void; after a failure the affected streams may be left empty.
const PeerStreams& Peers() {
  static const PeerStreams peers = [] {
    PeerStreams p;
    bool ok = false;
    // The script's output order, zlib, gzip, raw, must match the indexes read below.
    const std::vector<std::string> made = UnpackList(RunPython(std::string(tw::test::kPyFraming) + R"PY(
import zlib, gzip
x = read_list()[0]
raw = zlib.compressobj(9, zlib.DEFLATED, -15)
write_list([zlib.compress(x), gzip.compress(x), raw.compress(x) + raw.flush()])
)PY",
                                                               PackList({Payload()}), &ok));
    EXPECT_TRUE(ok);
    EXPECT_EQ(made.size(), 3u);
    // Guards the indexing when the script failed and returned fewer items.
    if (made.size() == 3) {
      p.zlib = made[0];
      p.gzip = made[1];
      p.raw = made[2];
    }
    p.brotli = RunCommand("brotli -c -q 6", Payload(), &ok);
    EXPECT_TRUE(ok);
    return p;
  }();
  return peers;
}

}  // namespace

TEST(StreamCodecs, PeerStreamsDecodeInRandomChunksWithSmallBuffers) {
  const PeerStreams& peers = Peers();
  struct Row {
    Codec codec;
    int windowBits;
    const std::string* stream;
  };
  // The value 47 is paired with both gzip and zlib data to show that the header decides.
  const Row streams[] = {{Codec::Zlib, 15, &peers.zlib}, {Codec::Zlib, 31, &peers.gzip},
                         {Codec::Zlib, 47, &peers.gzip}, {Codec::Zlib, 47, &peers.zlib},
                         {Codec::Zlib, -15, &peers.raw}, {Codec::Brotli, 0, &peers.brotli}};
  // A buffer of 1 forces a callback for every output byte, while 16384 lets large pieces through.
  const DWORD buffSizes[] = {1, 7, 256, 16384};
  const size_t chunkSizes[] = {1, 17, 4096, 1 << 20};
  // Advances with each combination, so the cuts differ from one to the next but stay the same
  // between runs.
  unsigned seed = 1;
  for (const Row& row : streams) {
    for (DWORD buffSize : buffSizes) {
      for (size_t chunk : chunkSizes) {
        if (buffSize == 1 && chunk == 1 && row.codec == Codec::Brotli) continue;  // slow, adds nothing
        SCOPED_TRACE(testing::Message() << "codec " << static_cast<int>(row.codec) << " wbits " << row.windowBits
                                        << " buffer " << buffSize << " chunk " << chunk);
        DecompressorPtr d = MakeDecompressor(row.codec, row.windowBits, buffSize);
        ASSERT_TRUE(d && d->IsValid());
        Sink sink;
        ASSERT_TRUE(FeedInChunks(d.get(), *row.stream, chunk, sink, seed++)) << GetLastError();
        // Success from the feed doesn't prove completeness, since a decoder also accepts an
        // unfinished stream; the comparison does.
        EXPECT_TRUE(sink.data == Payload());
        EXPECT_LE(sink.maxPiece, buffSize);
      }
    }
  }
}

TEST(StreamCodecs, OurStreamsDecodeInPeersAndFlushedPrefixesDecodeAtOnce) {
  const std::string& payload = Payload();
  const std::string head = payload.substr(0, 10000);
  const std::string tail = payload.substr(10000);
  struct Row {
    Codec codec;
    int windowBits;
    DWORD buffSize;
    size_t chunk;
  };
  // The chunk sizes cover many small calls and, with 1 << 20, a single call for the head and
  // another for the tail.
  const Row rows[] = {{Codec::Zlib, 15, 1, 333},   {Codec::Zlib, 15, 4096, 1 << 20},
                      {Codec::Zlib, 31, 5, 64},    {Codec::Zlib, -15, 100, 1000},
                      {Codec::Brotli, 22, 3, 500}, {Codec::Brotli, 18, 65536, 9000}};
  std::vector<std::string> zlibFamily;  // (wbits as text, whole stream, flushed prefix) per row
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "codec " << static_cast<int>(row.codec) << " wbits " << row.windowBits
                                    << " buffer " << row.buffSize << " chunk " << row.chunk);
    CompressorPtr c = MakeCompressor(row.codec, row.windowBits, row.buffSize);
    ASSERT_TRUE(c && c->IsValid());
    Sink sink;
    for (int stream = 0; stream < 2; ++stream) {  // the second stream shows the object reset itself
      // Drops the first stream's bytes, so the second is judged alone.
      sink = Sink();
      for (size_t pos = 0; pos < head.size(); pos += row.chunk) {
        const size_t n = std::min(row.chunk, head.size() - pos);
        // Flushes on the last piece of the head and nowhere else. With chunks of 333, thirty calls
        // cover 9990 bytes and the call for the remaining 10 carries the flush.
        ASSERT_TRUE(c->ProcessEx(B(head) + pos, static_cast<int>(n), FALSE, pos + n == head.size(), Ctx(sink)));
      }
      // Must be copied before the tail is fed, while the Sink holds just the flushed output.
      const std::string prefix = sink.data;
      for (size_t pos = 0; pos < tail.size(); pos += row.chunk) {
        const size_t n = std::min(row.chunk, tail.size() - pos);
        ASSERT_TRUE(c->Process(B(tail) + pos, static_cast<int>(n), FALSE, Ctx(sink)));
      }
      // The stream end comes from a last call that carries no data at all.
      ASSERT_TRUE(c->Process(nullptr, 0, TRUE, Ctx(sink)));
      EXPECT_LE(sink.maxPiece, row.buffSize);

      // The flushed prefix decodes at once to everything given before the flush.
      DecompressorPtr d = MakeDecompressor(row.codec, row.windowBits, 4096);
      Sink prefixOut;
      // The prefix has no stream end, yet the call succeeds: running out of input is not an error.
      ASSERT_TRUE(d->Process(B(prefix), static_cast<int>(prefix.size()), Ctx(prefixOut)));
      EXPECT_TRUE(prefixOut.data == head);

      if (row.codec == Codec::Brotli) {
        bool ok = false;
        EXPECT_TRUE(RunCommand("brotli -d -c", sink.data, &ok) == payload);
        EXPECT_TRUE(ok);
      } else {
        zlibFamily.push_back(std::to_string(row.windowBits));
        zlibFamily.push_back(sink.data);
        zlibFamily.push_back(prefix);
      }
    }
  }
  bool ok = false;
  // One python run checks all the zlib-family streams. The eof and unused_data assertions demand
  // exactly one complete stream with nothing after it; the prefix gets a decoder of its own.
  const std::vector<std::string> decoded = UnpackList(RunPython(std::string(tw::test::kPyFraming) + R"PY(
import zlib
items = read_list()
out = []
for i in range(0, len(items), 3):
    wbits = int(items[i])
    whole = zlib.decompressobj(wbits)
    data = whole.decompress(items[i + 1])
    assert whole.eof and not whole.unused_data
    out += [data, zlib.decompressobj(wbits).decompress(items[i + 2])]
write_list(out)
)PY",
                                                                PackList(zlibFamily), &ok));
  ASSERT_TRUE(ok);
  // Three items go in and two come out per stream: four zlib-family rows with two streams each
  // make 24 items and 16 results.
  ASSERT_EQ(decoded.size(), zlibFamily.size() / 3 * 2);
  for (size_t i = 0; i < decoded.size(); i += 2) {
    EXPECT_TRUE(decoded[i] == payload) << i;
    EXPECT_TRUE(decoded[i + 1] == head) << i;
  }
}

TEST(StreamCodecs, EmptyStreamStillGetsItsEnd) {
  for (Codec codec : {Codec::Zlib, Codec::Brotli}) {
    CompressorPtr c = MakeCompressor(codec, codec == Codec::Zlib ? 15 : 22, 64);
    Sink sink;
    ASSERT_TRUE(c->Process(nullptr, 0, TRUE, Ctx(sink)));
    // Even without data the format needs some bytes to mark a complete stream.
    ASSERT_FALSE(sink.data.empty());
    DecompressorPtr d = MakeDecompressor(codec, 15, 64);
    Sink out;
    EXPECT_TRUE(d->Process(B(sink.data), static_cast<int>(sink.data.size()), Ctx(out)));
    EXPECT_TRUE(out.data.empty());
  }
}

TEST(StreamCodecs, TwoStreamsInOneCallDeliverOnlyTheFirst) {
  const PeerStreams& peers = Peers();
  for (const auto& [codec, stream] : {std::pair{Codec::Zlib, &peers.zlib}, std::pair{Codec::Brotli, &peers.brotli}}) {
    DecompressorPtr d = MakeDecompressor(codec, 15, 1000);
    Sink sink;
    const std::string twice = *stream + *stream;
    // The call reports success although the second half of its input is not decoded.
    ASSERT_TRUE(d->Process(B(twice), static_cast<int>(twice.size()), Ctx(sink)));
    EXPECT_TRUE(sink.data == Payload());
    // The rest was dropped and the object was reset: the next call starts a new stream.
    sink = Sink();
    ASSERT_TRUE(d->Process(B(*stream), static_cast<int>(stream->size()), Ctx(sink)));
    EXPECT_TRUE(sink.data == Payload());
  }
}

TEST(StreamCodecs, CancelAndCorruptionFailAndTheNextStreamStartsFresh) {
  const PeerStreams& peers = Peers();
  const std::string& payload = Payload();
  for (Codec codec : {Codec::Zlib, Codec::Brotli}) {
    SCOPED_TRACE(static_cast<int>(codec));
    const std::string& stream = codec == Codec::Zlib ? peers.zlib : peers.brotli;

    DecompressorPtr d = MakeDecompressor(codec, 15, 512);
    Sink sink;
    sink.cancelAtPiece = 2;
    // Clears the old code, so the value checked below must come from this call.
    SetLastError(0);
    EXPECT_FALSE(d->Process(B(stream), static_cast<int>(stream.size()), Ctx(sink)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANCELLED));
    // The payload is far longer than 1024 bytes, so the two accepted pieces are full buffers.
    EXPECT_EQ(sink.data.size(), 2u * 512u);  // pieces already delivered stay delivered
    sink = Sink();
    ASSERT_TRUE(d->Process(B(stream), static_cast<int>(stream.size()), Ctx(sink)));
    EXPECT_TRUE(sink.data == payload);

    // Corrupt data: invalid, and the decoder is fresh again afterwards.
    std::string bad = stream;
    // Bytes 0 and 1 stay intact, which keeps zlib's two-byte header valid and puts the damage in
    // the data behind it. XOR with a nonzero value changes every byte it touches.
    for (size_t i = 2; i < 40; ++i) bad[i] = static_cast<char>(bad[i] ^ 0x5A);
    sink = Sink();
    EXPECT_FALSE(d->Process(B(bad), static_cast<int>(bad.size()), Ctx(sink)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    sink = Sink();
    ASSERT_TRUE(d->Process(B(stream), static_cast<int>(stream.size()), Ctx(sink)));
    EXPECT_TRUE(sink.data == payload);

    // A compressor cancelled mid-stream starts a new, independent stream on the next call.
    CompressorPtr c = MakeCompressor(codec, codec == Codec::Zlib ? 15 : 22, 64);
    Sink cs;
    // Refuses the very first piece, so the cancelled stream leaves nothing in the Sink.
    cs.cancelAtPiece = 0;
    EXPECT_FALSE(c->Process(B(payload), static_cast<int>(payload.size()), TRUE, Ctx(cs)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANCELLED));
    cs = Sink();
    // Short input of a different length: leftovers from the cancelled stream would show up in the
    // decoded result.
    ASSERT_TRUE(c->Process(B(payload), 100, TRUE, Ctx(cs)));
    DecompressorPtr check = MakeDecompressor(codec, 15, 4096);
    Sink out;
    ASSERT_TRUE(check->Process(B(cs.data), static_cast<int>(cs.data.size()), Ctx(out)));
    EXPECT_TRUE(out.data == payload.substr(0, 100));
  }
}

TEST(StreamCodecs, InvalidObjectsAndArguments) {
  Sink sink;
  const BYTE data[4] = {1, 2, 3, 4};

  // zlib's levels end at 9. The factory still returns an object, so callers must ask IsValid, and
  // Reset can't repair it.
  CompressorPtr badLevel(CreateZLibCompressor(&Collect, 15, 10, 8, 8, 0, 1024));
  ASSERT_TRUE(badLevel);
  EXPECT_FALSE(badLevel->IsValid());
  EXPECT_FALSE(badLevel->Reset());
  EXPECT_FALSE(badLevel->Process(data, 4, TRUE, Ctx(sink)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_STATE));
  // 3 is below zlib's smallest window of 8 bits.
  DecompressorPtr badBits(CreateZLibDecompressor(&Collect, 3, 1024));
  EXPECT_FALSE(badBits->IsValid());
  EXPECT_FALSE(badBits->Process(data, 4, Ctx(sink)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_STATE));

  // A zero-size buffer and a negative length could never make progress.
  for (Codec codec : {Codec::Zlib, Codec::Brotli}) {
    CompressorPtr c0 = MakeCompressor(codec, codec == Codec::Zlib ? 15 : 22, 0);
    DecompressorPtr d0 = MakeDecompressor(codec, 15, 0);
    CompressorPtr c = MakeCompressor(codec, codec == Codec::Zlib ? 15 : 22, 64);
    DecompressorPtr d = MakeDecompressor(codec, 15, 64);
    // Cleared before each call because the same code is expected several times in a row, and a
    // stale one would pass the check.
    SetLastError(0);
    EXPECT_FALSE(c0->Process(data, 4, TRUE, Ctx(sink)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    EXPECT_FALSE(d0->Process(data, 4, Ctx(sink)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Pieces reach the callback with an int length: a buffer above INT_MAX is refused too.
    CompressorPtr cHuge = MakeCompressor(codec, codec == Codec::Zlib ? 15 : 22, 0x80000000u);
    // 0x80000000 is 2147483648, one more than INT_MAX.
    DecompressorPtr dHuge = MakeDecompressor(codec, 15, 0x80000000u);
    SetLastError(0);
    EXPECT_FALSE(cHuge->Process(data, 4, TRUE, Ctx(sink)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    EXPECT_FALSE(dHuge->Process(data, 4, Ctx(sink)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    EXPECT_FALSE(c->Process(data, -1, FALSE, Ctx(sink)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    EXPECT_FALSE(d->Process(data, -1, Ctx(sink)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  // One Sink served all the refused calls, so this shows that none of them reached the callback
  // with data.
  EXPECT_TRUE(sink.data.empty());
  // Destroying null must simply return; there is nothing further to check.
  DestroyCompressor(nullptr);
  DestroyDecompressor(nullptr);
}

// Window bits above 24 switch the compressor to brotli's large-window format, on every reset; the
// decompressor reads those streams (and the standard ones, above), in pieces and across resets.
TEST(StreamCodecs, BrotliLargeWindowsRoundTrip) {
  const std::string& payload = Payload();
  // Starts at 24, the last standard size, to pin both sides of the switch: 24 expects FALSE, 25 to
  // 30 expect TRUE.
  for (int lgwin = 24; lgwin <= 30; lgwin++) {
    CTWBrotliCompressor c(&Collect, 5, lgwin, 0, 4096);
    ASSERT_TRUE(c.IsValid());
    EXPECT_EQ(c.IsLargeWindow(), lgwin > 24 ? TRUE : FALSE) << lgwin;
    Sink first;
    ASSERT_TRUE(c.Process(B(payload), static_cast<int>(payload.size()), TRUE, Ctx(first)));  // resets
    EXPECT_EQ(c.IsLargeWindow(), lgwin > 24 ? TRUE : FALSE) << lgwin;
    // The finished stream above already reset the object; this covers the explicit reset as well.
    ASSERT_TRUE(c.Reset());
    EXPECT_EQ(c.IsLargeWindow(), lgwin > 24 ? TRUE : FALSE) << lgwin;
    Sink second;
    ASSERT_TRUE(c.Process(B(payload), static_cast<int>(payload.size()), TRUE, Ctx(second)));

    // One decompressor reads both streams, so the second also depends on its reset after the
    // first.
    DecompressorPtr d = MakeDecompressor(Codec::Brotli, 0, 1000);
    for (const Sink* stream : {&first, &second}) {
      Sink out;
      EXPECT_TRUE(FeedInChunks(d.get(), stream->data, 700, out, static_cast<unsigned>(lgwin))) << lgwin;
      EXPECT_TRUE(out.data == payload) << lgwin;
    }
  }
}
