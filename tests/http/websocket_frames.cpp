// WebSocket frames: the reader fed whole and in one-byte pieces, the masking rule, the frame builder,
// and both checked against python websockets' own frame parser and writer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/HttpHelper.h"
#include "http/WebSocket.h"
#include "support/Subprocess.h"
#include "support/http_fixture.h"

using tw::http::BuildWSFrame;
using tw::http::kMaxWSHeaderSize;
using tw::http::THttpWSContext;
using tw::http::THttpWSHeader;

namespace {

// One frame as the reader reported it. len is the length announced in the header, and payload
// gathers the bytes that arrived, so payload can be shorter than len while a frame is incomplete.
struct Frame {
  BOOL fin;
  BYTE rsv;
  BYTE op;
  bool masked;
  ULONGLONG len;
  std::string payload;
};

// Records the events of a frame reader.
struct Owner {
  // Tells the reader which side it plays: TRUE expects masked frames, FALSE unmasked ones.
  BOOL request = TRUE;
  std::vector<Frame> frames;
  std::vector<int> bodyEvents;  // bytes per body event of the current frame
  int completes = 0;
  EnHandleResult headerResult = HR_OK;
  // Set only by a test that wants to query the reader from inside a body event; while it is null
  // the query is skipped.
  THttpWSContext<Owner>* ctx = nullptr;
  ULONGLONG remainAtFirstBody = 0;

  BOOL IsRequest() const { return request; }
  EnHandleResult OnWSMessageHeader(BOOL bFinal, BYTE iReserved, BYTE iOperationCode, const BYTE* lpszMask,
                                   ULONGLONG ullBodyLen) {
    // Only the presence of a mask is recorded, since the pointer belongs to the caller. Tests that
    // need the key bytes ask GetMessageState.
    frames.push_back({bFinal, iReserved, iOperationCode, lpszMask != nullptr, ullBodyLen, ""});
    return headerResult;
  }
  EnHandleResult OnWSMessageBody(const BYTE* pData, int iLength) {
    // An empty payload marks the first body event of the frame, so this check has to come before
    // the append below.
    if (ctx != nullptr && frames.back().payload.empty())
      ctx->GetMessageState(nullptr, nullptr, nullptr, nullptr, nullptr, &remainAtFirstBody);
    frames.back().payload.append(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength));
    bodyEvents.push_back(iLength);
    return HR_OK;
  }
  EnHandleResult OnWSMessageComplete() {
    completes++;
    return HR_OK;
  }
};

// A frame on the wire, written by hand (not by the builder under test).
std::string Wire(BOOL fin, BYTE rsv, BYTE op, const std::string& payload, const BYTE* key, int lengthForm = 0) {
  std::string f;
  // First byte: the final bit on top, three reserved bits, then four bits of opcode. A final frame
  // with rsv 5 and opcode 0xB gives 0x80 | 0x50 | 0x0B = 0xDB.
  f += static_cast<char>((fin ? 0x80 : 0) | (rsv << 4) | op);
  const size_t n = payload.size();
  const char m = key ? static_cast<char>(0x80) : 0;
  // Form 0 picks the shortest encoding that fits. A caller may name a longer one, which is how the
  // cases send 5 bytes in the 16-bit and 64-bit forms.
  if (lengthForm == 0) lengthForm = n <= 125 ? 7 : (n <= 0xFFFF ? 16 : 64);
  if (lengthForm == 7) {
    f += static_cast<char>(m | n);
  } else if (lengthForm == 16) {
    // The marker 126 announces a two-byte length, high byte first: 300 is sent as 0x01 0x2C.
    f += static_cast<char>(m | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n);
  } else {
    f += static_cast<char>(m | 127);
    // Eight bytes, high byte first: 70000 is 0x11170 and ends in 01 11 70 after five zero bytes.
    // The cast makes the shift by 56 valid whatever the width of size_t.
    for (int i = 7; i >= 0; i--) f += static_cast<char>(static_cast<ULONGLONG>(n) >> (8 * i));
  }
  if (key) f.append(reinterpret_cast<const char*>(key), 4);
  // The key repeats every four bytes counted from the start of the payload, so byte 4 uses key[0]
  // again.
  for (size_t i = 0; i < n; i++) f += static_cast<char>(key ? payload[i] ^ key[i % 4] : payload[i]);
  return f;
}

// The pattern repeats every 26 bytes, which is not a multiple of the key's four, so lost, repeated
// or wrongly unmasked bytes show up in a comparison.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

const BYTE kKey[4] = {0x37, 0xFA, 0x21, 0x3D};

// Runs each case four times: as the request side with a mask and as the other side without, and
// for each side in one receive and byte by byte. All four runs must report the same frame.
TEST(WebSocketReader, FramesOfEveryLengthFormWholeAndInPieces) {
  struct Case {
    const char* name;
    BOOL fin;
    BYTE rsv;
    BYTE op;
    size_t len;
    int form;
  } cases[] = {
      {"empty text", TRUE, 0, 1, 0, 7},
      {"short text", TRUE, 0, 1, 5, 7},
      {"125 in 7 bits", TRUE, 0, 2, 125, 7},
      {"126 in 16 bits", TRUE, 0, 2, 126, 16},
      {"300 in 16 bits", TRUE, 0, 2, 300, 16},
      {"70000 in 64 bits", TRUE, 0, 2, 70000, 64},
      {"short in 16 bits", TRUE, 0, 2, 5, 16},
      {"short in 64 bits", TRUE, 0, 2, 5, 64},
      {"fragment", FALSE, 0, 1, 3, 7},
      {"continuation", TRUE, 0, 0, 3, 7},
      {"ping", TRUE, 0, 9, 4, 7},
      {"rsv and unknown opcode", TRUE, 5, 0xB, 2, 7},
  };
  for (const Case& c : cases) {
    for (BOOL request : {TRUE, FALSE}) {
      const std::string payload = Pattern(c.len);
      const std::string wire = Wire(c.fin, c.rsv, c.op, payload, request ? kKey : nullptr, c.form);
      // The smallest wire here is two bytes, an empty frame without a mask, so step is never 0 and
      // the loop below advances.
      for (size_t step : {wire.size(), size_t{1}}) {
        Owner owner;
        owner.request = request;
        THttpWSContext<Owner> ctx(&owner);
        // Parse takes a mutable pointer, so each run works on its own copy and wire stays intact
        // for the next step size.
        std::string buffer = wire;
        for (size_t at = 0; at < buffer.size(); at += step)
          ASSERT_EQ(ctx.Parse(reinterpret_cast<BYTE*>(buffer.data() + at),
                              static_cast<int>(std::min(step, buffer.size() - at))),
                    HR_OK)
              << c.name;
        ASSERT_EQ(owner.frames.size(), 1u) << c.name;
        const Frame& f = owner.frames[0];
        EXPECT_EQ(f.fin, c.fin);
        EXPECT_EQ(f.rsv, c.rsv);
        EXPECT_EQ(f.op, c.op);
        EXPECT_EQ(f.masked, static_cast<bool>(request));
        EXPECT_EQ(f.len, c.len);
        EXPECT_EQ(f.payload, payload) << c.name << " step " << step;
        EXPECT_EQ(owner.completes, 1);
        // One body event per receive that carries payload, none for an empty one.
        EXPECT_EQ(owner.bodyEvents.size(), c.len == 0 ? 0u : (step == 1 ? c.len : 1u)) << c.name;
      }
    }
  }
}

TEST(WebSocketReader, OneByteAtATimeRaisesTheHeaderOnlyWhenItIsWhole) {
  Owner owner;
  THttpWSContext<Owner> ctx(&owner);
  owner.ctx = &ctx;
  std::string wire = Wire(TRUE, 0, 1, "hello", kKey);
  // The header is 2 + 4 = 6 bytes: flags and length, then the key. After five bytes one key byte
  // is still missing, so no header event may come yet.
  for (size_t i = 0; i < 5; i++) {
    ASSERT_EQ(ctx.Parse(reinterpret_cast<BYTE*>(&wire[i]), 1), HR_OK);
    EXPECT_TRUE(owner.frames.empty()) << i;
  }
  ASSERT_EQ(ctx.Parse(reinterpret_cast<BYTE*>(&wire[5]), 1), HR_OK);
  ASSERT_EQ(owner.frames.size(), 1u);
  BOOL fin = FALSE;
  // The start values differ from the expected ones, so the checks below fail if GetMessageState
  // leaves an output unwritten.
  BYTE rsv = 9, op = 0;
  const BYTE* mask = nullptr;
  ULONGLONG len = 0, left = 0;
  ASSERT_TRUE(ctx.GetMessageState(&fin, &rsv, &op, &mask, &len, &left));
  EXPECT_TRUE(fin);
  EXPECT_EQ(rsv, 0);
  EXPECT_EQ(op, 1);
  ASSERT_NE(mask, nullptr);
  EXPECT_EQ(std::memcmp(mask, kKey, 4), 0);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(left, 5u);
  for (size_t i = 6; i < wire.size(); i++) ASSERT_EQ(ctx.Parse(reinterpret_cast<BYTE*>(&wire[i]), 1), HR_OK);
  // The remaining length is already reduced when the body event runs: the first of five bytes has
  // been taken, which leaves 4.
  EXPECT_EQ(owner.remainAtFirstBody, 4u);
  EXPECT_EQ(owner.frames[0].payload, "hello");
  EXPECT_EQ(owner.completes, 1);
  // Once the frame is complete its state is cleared, so the old mask and length do not carry over
  // to the next frame.
  ctx.GetMessageState(nullptr, nullptr, nullptr, &mask, &len, &left);
  EXPECT_EQ(mask, nullptr);
  EXPECT_EQ(len, 0u);
}

TEST(WebSocketReader, SeveralFramesInOneReceiveAndTheMaskingRule) {
  Owner owner;
  THttpWSContext<Owner> ctx(&owner);
  // An unfinished text frame, the empty continuation that ends it, and a pong, 8 + 6 + 8 bytes in
  // one buffer. The reader must go on after each frame, and the empty one still counts as a
  // completed frame.
  std::string two = Wire(FALSE, 0, 1, "ab", kKey) + Wire(TRUE, 0, 0, "", kKey) + Wire(TRUE, 0, 10, "cd", kKey);
  ASSERT_EQ(ctx.Parse(reinterpret_cast<BYTE*>(two.data()), static_cast<int>(two.size())), HR_OK);
  ASSERT_EQ(owner.frames.size(), 3u);
  EXPECT_EQ(owner.frames[0].payload, "ab");
  EXPECT_EQ(owner.frames[2].payload, "cd");
  EXPECT_EQ(owner.completes, 3);

  for (BOOL request : {TRUE, FALSE}) {
    Owner o;
    o.request = request;
    THttpWSContext<Owner> c(&o);
    // Builds the opposite of what each side accepts: no mask for the request side, a mask for the
    // other.
    std::string wrong = Wire(TRUE, 0, 1, "x", request ? nullptr : kKey);
    ::SetLastError(0);
    EXPECT_EQ(c.Parse(reinterpret_cast<BYTE*>(wrong.data()), static_cast<int>(wrong.size())), HR_ERROR);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    // The frame is refused before the header event, so the owner never hears of it.
    EXPECT_TRUE(o.frames.empty());
  }

  Owner refusing;
  // An owner can stop the reader from the header event. Its error becomes the result of Parse, and
  // the payload, although already in the buffer, is not delivered.
  refusing.headerResult = HR_ERROR;
  THttpWSContext<Owner> c(&refusing);
  std::string frame = Wire(TRUE, 0, 1, "xyz", kKey);
  EXPECT_EQ(c.Parse(reinterpret_cast<BYTE*>(frame.data()), static_cast<int>(frame.size())), HR_ERROR);
  EXPECT_TRUE(refusing.bodyEvents.empty());
}

TEST(WebSocketHeader, ViewSetsAndReadsBits) {
  // Starting from all ones shows that stale bits do not survive. No call below names the reserved
  // bits or the mask bit, yet both have to end up clear for 0x81 and 0x05.
  BYTE b[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  THttpWSHeader h(b, TRUE);
  h.SetFinal(1);
  h.SetOpCode(1);
  h.SetLen(5);
  EXPECT_EQ(b[0], 0x81);
  EXPECT_EQ(b[1], 0x05);
  // The extended length is stored high byte first whatever the host order: 300 = 0x012C puts 0x01
  // in b[2] and 0x2C in b[3].
  h.SetExtLen(300);
  EXPECT_EQ(h.GetExtLen(), 300);
  EXPECT_EQ(b[2], 0x01);
  EXPECT_EQ(b[3], 0x2C);
}

// Checks the header size at each boundary of the length forms: 2 bytes, plus 2 or 8 for an
// extended length, plus 4 for a mask, so 65536 masked bytes need 2 + 8 + 4 = 14. In the case {20,
// 200} the whole length of 200 picks the form, so the header takes 4 bytes although the piece
// alone would fit the short one.
TEST(WebSocketBuilder, LengthFormsMaskAndWholeLength) {
  struct Case {
    size_t piece;
    ULONGLONG whole;
    bool mask;
    ULONG headerSize;
  } cases[] = {
      {125, 0, false, 2}, {126, 0, false, 4},   {65535, 0, false, 4}, {65536, 0, false, 10}, {125, 0, true, 6},
      {126, 0, true, 8},  {65536, 0, true, 14}, {20, 0, false, 2},    {20, 200, false, 4},   {0, 0, false, 2},
  };
  for (const Case& c : cases) {
    std::string payload = Pattern(c.piece);
    BYTE header[kMaxWSHeaderSize];
    WSABUF bufs[2];
    ASSERT_TRUE(BuildWSFrame(TRUE, 0, 2, c.mask ? kKey : nullptr, reinterpret_cast<BYTE*>(payload.data()),
                             static_cast<int>(payload.size()), c.whole, header, bufs));
    EXPECT_EQ(bufs[0].len, c.headerSize) << c.piece;
    EXPECT_EQ(bufs[1].len, c.piece);
    // Read back: the announced length is the whole one.
    Owner owner;
    owner.request = c.mask ? TRUE : FALSE;
    THttpWSContext<Owner> ctx(&owner);
    std::string wire(bufs[0].buf, bufs[0].len);
    wire.append(bufs[1].buf, bufs[1].len);
    ASSERT_EQ(ctx.Parse(reinterpret_cast<BYTE*>(wire.data()), static_cast<int>(wire.size())), HR_OK);
    ASSERT_EQ(owner.frames.size(), 1u);
    // A whole length of 0 means that the piece is the entire message. With 20 of 200 bytes the
    // reader announces 200, delivers the 20 and still returns HR_OK, waiting for the rest.
    EXPECT_EQ(owner.frames[0].len, c.whole ? c.whole : c.piece);
    // Compared with a fresh pattern, because the builder was given payload through a mutable
    // pointer.
    EXPECT_EQ(owner.frames[0].payload, Pattern(c.piece));
  }
  std::string payload = Pattern(20);
  BYTE header[kMaxWSHeaderSize];
  // Cleared first, so that the null check below can tell that a refused call left the buffers
  // untouched.
  WSABUF bufs[2] = {};
  ::SetLastError(0);
  // A whole length of 10 cannot hold a piece of 20 bytes, so the builder refuses.
  EXPECT_FALSE(BuildWSFrame(TRUE, 0, 2, nullptr, reinterpret_cast<BYTE*>(payload.data()), 20, 10, header, bufs));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(bufs[0].buf, nullptr);

  BYTE m1[4], m2[4];
  bool differ = false;
  // Two random masks may be equal by chance, so one equal pair is no failure; only eight equal
  // pairs in a row are.
  for (int i = 0; i < 8 && !differ; i++) {
    ASSERT_TRUE(tw::http::GenerateWSMask(m1));
    ASSERT_TRUE(tw::http::GenerateWSMask(m2));
    differ = std::memcmp(m1, m2, 4) != 0;
  }
  EXPECT_TRUE(differ);
}

// Reads items made of 'M' or 'U' (masked or not) and the raw frame. Frame.parse is a generator, so
// its result arrives as the value of StopIteration. Each answer holds fin, opcode, length and an
// end flag, then the data; the flag is 1 when the parser consumed every byte, which proves that
// the announced length matches the bytes sent.
const char kPyReadFrames[] = R"PY(
import sys
from websockets.frames import Frame
from websockets.streams import StreamReader
%FRAMING%
out = []
for item in read_list():
    masked = item[:1] == b'M'
    reader = StreamReader()
    reader.feed_data(item[1:])
    reader.feed_eof()
    parser = Frame.parse(reader.read_exact, mask=masked)
    try:
        while True:
            next(parser)
    except StopIteration as stop:
        f = stop.value
    out.append(b'%d %d %d %d ' % (f.fin, f.opcode.value, len(f.data), 1 if reader.at_eof() else 0) + f.data)
write_list(out)
)PY";

// The reverse direction: each item is 'M' or 'U', then 'F' for a final frame or another letter,
// then one opcode byte and the payload. The answer is the serialized frame.
const char kPyWriteFrames[] = R"PY(
import sys
from websockets.frames import Frame, Opcode
%FRAMING%
out = []
for item in read_list():
    masked = item[:1] == b'M'
    fin = item[1:2] == b'F'
    op = Opcode(item[2])
    out.append(Frame(op, item[3:], fin=fin).serialize(mask=masked))
write_list(out)
)PY";

std::string WithFraming(const char* script) {
  std::string s = script;
  // The marker is nine characters long and must be present in the script: if find fails, replace
  // throws std::out_of_range.
  s.replace(s.find("%FRAMING%"), 9, tw::test::kPyFraming);
  return s;
}

TEST(WebSocketPeer, FramesBuiltHereAreReadByPythonWebsockets) {
  struct Case {
    BOOL fin;
    BYTE op;
    size_t len;
    bool mask;
  } cases[] = {{TRUE, 1, 0, true},      {TRUE, 1, 5, true},     {TRUE, 2, 125, false}, {TRUE, 2, 126, true},
               {TRUE, 2, 65535, false}, {TRUE, 2, 65536, true}, {FALSE, 1, 3, true},   {TRUE, 0, 3, true},
               {TRUE, 9, 4, false},     {TRUE, 8, 2, true}};
  std::vector<std::string> items, expected;
  for (const Case& c : cases) {
    // The body of a close frame begins with a two-byte status code, high byte first, so letters
    // would not do: 0x03E8 is 1000.
    std::string payload = c.op == 8 ? std::string("\x03\xe8", 2) : Pattern(c.len);
    BYTE header[kMaxWSHeaderSize];
    WSABUF bufs[2];
    // The builder works on a copy, which keeps payload plain for the expected text below.
    std::string data = payload;
    ASSERT_TRUE(BuildWSFrame(c.fin, 0, c.op, c.mask ? kKey : nullptr, reinterpret_cast<BYTE*>(data.data()),
                             static_cast<int>(data.size()), 0, header, bufs));
    // Built with append: g++ 12 at -O3 reports a false -Wrestrict for "literal" + std::string.
    items.push_back(std::string(c.mask ? "M" : "U").append(bufs[0].buf, bufs[0].len).append(bufs[1].buf, bufs[1].len));
    // For the masked five-byte text this gives "1 1 5 1 abcde": final, opcode 1, five bytes,
    // nothing left over, then the data.
    expected.push_back(std::to_string(c.fin ? 1 : 0) + " " + std::to_string(c.op) + " " +
                       std::to_string(payload.size()) + " 1 " + payload);
  }
  bool ok = false;
  const std::string out = tw::test::RunSystemPython(WithFraming(kPyReadFrames), tw::test::PackList(items), &ok);
  ASSERT_TRUE(ok) << out;
  EXPECT_EQ(tw::test::UnpackList(out), expected);
}

// Here the peer chooses the mask keys, so the reader has to unmask with the key found in each
// frame and not with one known to the test.
TEST(WebSocketPeer, FramesWrittenByPythonWebsocketsAreReadHere) {
  struct Case {
    bool mask;
    bool fin;
    BYTE op;
    size_t len;
  } cases[] = {{true, true, 1, 0},      {true, true, 1, 11},  {true, true, 2, 126}, {true, true, 2, 70000},
               {false, true, 2, 65535}, {false, false, 1, 5}, {false, true, 0, 5},  {true, true, 9, 3}};
  std::vector<std::string> items;
  for (const Case& c : cases)
    items.push_back(std::string(c.mask ? "M" : "U") + (c.fin ? "F" : "N") + static_cast<char>(c.op) + Pattern(c.len));
  bool ok = false;
  const std::string out = tw::test::RunSystemPython(WithFraming(kPyWriteFrames), tw::test::PackList(items), &ok);
  ASSERT_TRUE(ok) << out;
  const std::vector<std::string> frames = tw::test::UnpackList(out);
  // The loop below indexes cases by frame number, so a missing or extra answer has to end the test
  // here.
  ASSERT_EQ(frames.size(), std::size(cases));
  for (size_t i = 0; i < frames.size(); i++) {
    for (size_t step : {frames[i].size(), size_t{1}}) {
      Owner owner;
      owner.request = cases[i].mask ? TRUE : FALSE;  // clients mask, servers do not
      THttpWSContext<Owner> ctx(&owner);
      std::string buffer = frames[i];
      for (size_t at = 0; at < buffer.size(); at += step)
        ASSERT_EQ(ctx.Parse(reinterpret_cast<BYTE*>(buffer.data() + at),
                            static_cast<int>(std::min(step, buffer.size() - at))),
                  HR_OK);
      ASSERT_EQ(owner.frames.size(), 1u);
      EXPECT_EQ(owner.frames[0].fin, cases[i].fin ? TRUE : FALSE);
      EXPECT_EQ(owner.frames[0].op, cases[i].op);
      EXPECT_EQ(owner.frames[0].payload, Pattern(cases[i].len));
    }
  }
}

}  // namespace
