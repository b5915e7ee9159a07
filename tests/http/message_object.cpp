// The HTTP message object against a fake endpoint: events for requests and responses fed whole, in
// one-byte pieces and pipelined; the parse limits; upgrades; accessors; cookies of both sides.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/HttpObj.h"
#include "support/http_fixture.h"

using tw::http::CHttpCookieMgr;
using tw::http::THttpParseLimits;
using tw::test::FakeConnection;
using tw::test::FakeHttpObj;
using tw::test::FakeHttpOwner;
using tw::test::Feed;

namespace {

// One message and what it must produce: the recorder's events joined by "|", and the body bytes
// gathered in one string.
struct ParseCase {
  const char* name;
  BOOL request;
  const char* text;
  const char* events;
  const char* body;
};

// A trailer is reported as a header between "chunk 0" and its chunk-end. Chunk extensions leave no
// event, and the last chunk has no body event.
const ParseCase kParseCases[] = {
    {"get", TRUE, "GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n", "begin|request GET /a?b=1|header Host: x|headers|complete",
     ""},
    {"post", TRUE, "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
     "begin|request POST /p|header Content-Length: 5|headers|body|complete", "hello"},
    {"chunked with extensions and trailers", TRUE,
     "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n3\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n",
     "begin|request POST /c|header Transfer-Encoding: chunked|headers|chunk 5|body|chunk-end|chunk 3|body|chunk-end|"
     "chunk 0|header X-Trailer: t|chunk-end|complete",
     "helloabc"},
    {"response", FALSE, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc",
     "begin|status 200 OK|header Content-Length: 3|headers|body|complete", "abc"},
    {"chunked response", FALSE, "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nno\r\n0\r\n\r\n",
     "begin|status 404 Not Found|header Transfer-Encoding: chunked|headers|chunk 2|body|chunk-end|chunk 0|chunk-end|"
     "complete",
     "no"},
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

// Expecting the same text for both step sizes means that names, values and reason phrases split
// over receives must still come out as one event each.
TEST_P(ParseTest, WholeInOneBytePiecesAndPipelined) {
  const ParseCase& c = GetParam();
  // Step 0 feeds the text in one call and step 1 feeds it byte by byte.
  for (size_t step : {size_t{0}, size_t{1}}) {
    FakeHttpOwner owner;
    FakeConnection conn;
    FakeHttpObj obj(c.request, &owner, &conn);
    ASSERT_EQ(Feed(obj, c.text, step), HR_OK) << "step " << step;
    EXPECT_EQ(owner.recorder.Joined(), c.events) << "step " << step;
    // The event list shows a single "body" however many pieces arrived, so the bytes themselves
    // have to be compared separately.
    EXPECT_EQ(owner.recorder.body, c.body);
  }
  // Two messages in one receive: both are read, each from its own message begin.
  FakeHttpOwner owner;
  FakeConnection conn;
  FakeHttpObj obj(c.request, &owner, &conn);
  // The second copy must start cleanly right where the first ends, so the expected events are
  // simply the row's events twice.
  ASSERT_EQ(Feed(obj, std::string(c.text) + c.text), HR_OK);
  EXPECT_EQ(owner.recorder.Joined(), std::string(c.events) + "|" + c.events);
  EXPECT_EQ(owner.recorder.body, std::string(c.body) + c.body);
}

// Googletest allows just letters, digits and underscores in a parameter name, so blanks are
// replaced. Row names must still differ after that, since duplicate names are rejected.
INSTANTIATE_TEST_SUITE_P(Messages, ParseTest, ::testing::ValuesIn(kParseCases), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

TEST(MessageObject, HeadResponseHasNoBodyWhateverItsLength) {
  FakeHttpOwner owner;
  FakeConnection conn;
  FakeHttpObj obj(FALSE, &owner, &conn);
  // The request has to be recorded before the response is fed; nothing in the response itself
  // tells that it answers a HEAD.
  obj.SetRequestPath("HEAD", "/");
  // The announced 100 bytes never come. If the object waited for them, the second status line
  // would be swallowed as body instead of starting a new message.
  ASSERT_EQ(Feed(obj, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n"), HR_OK);
  EXPECT_EQ(owner.recorder.Joined(),
            "begin|status 200 OK|header Content-Length: 100|headers|complete|begin|status 204 No Content|headers|"
            "complete");
}

TEST(MessageObject, HeaderLookupsIgnoreCaseAndKeepArrivalOrder) {
  FakeHttpOwner owner;
  FakeConnection conn;
  FakeHttpObj obj(TRUE, &owner, &conn);
  // Feeding single bytes makes the object assemble names and values from pieces. The block has
  // five header lines, three of them X-A in differing case.
  ASSERT_EQ(Feed(obj, "GET / HTTP/1.1\r\nContent-Type: text/x\r\nX-A: 1\r\nHost: h\r\nx-a: 2\r\nX-A: 3\r\n\r\n", 1),
            HR_OK);
  LPCSTR v = nullptr;
  ASSERT_TRUE(obj.GetHeader("content-type", &v));
  EXPECT_STREQ(v, "text/x");
  EXPECT_STREQ(obj.GetContentType(), "text/x");
  EXPECT_STREQ(obj.GetHost(), "h");
  EXPECT_EQ(obj.GetTransferEncoding(), nullptr);

  LPCSTR values[3] = {};
  // The count goes in as the room in the array and comes back as the number of matches. With room
  // for two of three, the first two are still stored and the result is FALSE.
  DWORD n = 2;
  EXPECT_FALSE(obj.GetHeaders("X-A", values, n));  // three lines, room for two
  EXPECT_EQ(n, 3u);
  EXPECT_STREQ(values[0], "1");
  EXPECT_STREQ(values[1], "2");
  n = 3;
  EXPECT_TRUE(obj.GetHeaders("x-A", values, n));
  EXPECT_STREQ(values[2], "3");
  n = 5;
  // A null array asks for the count alone: the result is FALSE, and n becomes 3 whatever it was
  // before.
  EXPECT_FALSE(obj.GetHeaders("X-A", nullptr, n));
  EXPECT_EQ(n, 3u);
  n = 5;
  // A name that is not there gives FALSE as well, so a caller tells it from a short array by the
  // count of 0.
  EXPECT_FALSE(obj.GetHeaders("Nope", values, n));
  EXPECT_EQ(n, 0u);

  THttpNameValue all[5];
  // Four is one short of the five lines. The failed call sets n to 5, and the next call relies on
  // that value.
  n = 4;
  EXPECT_FALSE(obj.GetAllHeaders(all, n));  // too small: nothing stored
  EXPECT_EQ(n, 5u);
  ASSERT_TRUE(obj.GetAllHeaders(all, n));
  // Lines of one name are adjacent and in arrival order.
  std::string xa;
  // Picks the values of the X-A lines in whatever case they were sent; "123" shows that their
  // arrival order was kept.
  for (const auto& h : all)
    if (CStringA(h.name).CompareNoCase("X-A") == 0) xa += h.value;
  EXPECT_EQ(xa, "123");
  LPCSTR names[5];
  n = 5;
  EXPECT_TRUE(obj.GetAllHeaderNames(names, n));
}

// These values are read after the whole message has been consumed, so they must outlast the
// parser's own progress through it.
TEST(MessageObject, KeepAliveAndLengthAreTheMessagesAfterExecuteReturns) {
  struct Case {
    const char* text;
    // HTTP/1.1 keeps the connection unless told to close, HTTP/1.0 closes unless told to keep it,
    // and a body after the headers does not change the answer.
    BOOL keepAlive;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", TRUE},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", FALSE},
      {"GET / HTTP/1.0\r\n\r\n", FALSE},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", TRUE},
      {"POST / HTTP/1.1\r\nConnection: close\r\nContent-Length: 4\r\n\r\nabcd", FALSE},
  };
  for (const Case& c : cases) {
    FakeHttpOwner owner;
    FakeConnection conn;
    FakeHttpObj obj(TRUE, &owner, &conn);
    ASSERT_EQ(Feed(obj, c.text), HR_OK);
    EXPECT_EQ(obj.IsKeepAlive(), c.keepAlive) << c.text;
  }
  FakeHttpOwner owner;
  FakeConnection conn;
  FakeHttpObj obj(FALSE, &owner, &conn);
  ASSERT_EQ(Feed(obj, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd"), HR_OK);
  // The answer must be the announced length, 4, and not what is left to read, which is 0 by now.
  EXPECT_EQ(obj.GetContentLength(), 4u);
  EXPECT_EQ(obj.GetVersion(), 0x0101);
  EXPECT_EQ(obj.GetStatusCode(), 200);
}

TEST(MessageObject, RequestTargetFieldsAndMethod) {
  struct Case {
    const char* line;
    // One bit for each EnUrlField value. 0x3F sets the six lowest bits, which are scheme, host,
    // port, path, query and fragment.
    USHORT fieldSet;
    // Indexed by EnUrlField. On a request, a part the target lacks reads as an empty string and
    // not as null.
    const char* fields[HUF_MAX];
  } cases[] = {
      {"GET /p/q?x=1 HTTP/1.1", (1 << HUF_PATH) | (1 << HUF_QUERY), {"", "", "", "/p/q", "x=1", "", ""}},
      {"GET http://h.example:8080/p?q=1#f HTTP/1.1", 0x3F, {"http", "h.example", "8080", "/p", "q=1", "f", ""}},
      {"CONNECT h.example:443 HTTP/1.1", (1 << HUF_HOST) | (1 << HUF_PORT), {"", "h.example", "443", "", "", "", ""}},
  };
  for (const Case& c : cases) {
    FakeHttpOwner owner;
    FakeConnection conn;
    FakeHttpObj obj(TRUE, &owner, &conn);
    // Read while the message is current: a CONNECT upgrades, which drops the message.
    owner.recorder.hooks["headers"] = [&] {
      // These checks run inside Feed, from the headers event, so everything the hook captures by
      // reference must live until Feed returns.
      EXPECT_EQ(obj.GetUrlFieldSet(), c.fieldSet) << c.line;
      for (int i = 0; i < HUF_MAX; i++)
        EXPECT_STREQ(obj.GetUrlField(static_cast<EnUrlField>(i)), c.fields[i]) << c.line;
    };
    ASSERT_EQ(Feed(obj, std::string(c.line) + "\r\nHost: h\r\n\r\n"), HR_OK) << c.line;
    // Makes sure the headers event took place; without it the hook would not have run, and its
    // checks would pass unnoticed.
    EXPECT_NE(owner.recorder.Joined().find("headers"), std::string::npos);
  }
  FakeHttpOwner owner;
  FakeConnection conn;
  FakeHttpObj req(TRUE, &owner, &conn);
  ASSERT_EQ(Feed(req, "PATCH /x HTTP/1.1\r\n\r\n"), HR_OK);
  EXPECT_EQ(req.GetMethod(), 28);
  EXPECT_STREQ(req.GetMethodStr(), "PATCH");
  EXPECT_STREQ(req.GetRequestPath(), "/x");
  // An index just past the last field is answered with null and does not read beyond the stored
  // fields.
  EXPECT_EQ(req.GetUrlField(HUF_MAX), nullptr);

  // A response object has no target of its own, so URL fields are null and the method is -1 until
  // a request is recorded in it.
  FakeHttpObj resp(FALSE, &owner, &conn);
  EXPECT_EQ(resp.GetUrlField(HUF_QUERY), nullptr);
  EXPECT_EQ(resp.GetMethod(), -1);
  // The method is recognised in lower case too, and 1 is the number of GET.
  resp.SetRequestPath("get", "/g");
  EXPECT_EQ(resp.GetMethod(), 1);
  EXPECT_STREQ(resp.GetRequestPath(), "/g");
  resp.SetRequestPath("PRI", "/g");  // known to the parser, not a method a request is recorded with
  // The GET recorded just before is gone, so a request with an unsuitable method does not leave
  // the earlier one in place.
  EXPECT_EQ(resp.GetMethod(), -1);
  EXPECT_EQ(resp.GetMethodStr(), nullptr);
}

TEST(MessageObject, OverlongTargetIsRefusedBeforeItIsSplit) {
  // With the slash this is 70,001 bytes, above both the 65,536 of the first limit and the 65,535
  // that a 16-bit length can hold.
  const std::string target = "/" + std::string(70000, 'a');
  // The token limit refuses it first; raised, the splitter's 16-bit limit still does, where it would
  // have split a cut copy of the target.
  for (DWORD dwTokenLimit : {DWORD{64 * 1024}, DWORD{1024 * 1024}}) {
    FakeHttpOwner owner;
    FakeConnection conn;
    FakeHttpObj obj(TRUE, &owner, &conn);
    THttpParseLimits limits;
    limits.dwMaxTokenSize = dwTokenLimit;
    // The limits are set before the first byte is fed, so they cover the whole message.
    obj.SetParseLimits(limits);
    EXPECT_EQ(Feed(obj, "GET " + target + " HTTP/1.1\r\n\r\n"), HR_ERROR);
    ASSERT_FALSE(owner.recorder.events.empty());
    EXPECT_EQ(owner.recorder.events.back().rfind("error ", 0), 0u) << owner.recorder.events.back();
    // The owner must not see a request event, because its target could then have been a shortened
    // one.
    EXPECT_EQ(owner.recorder.Joined().find("request"), std::string::npos);
  }
  // Exactly 65,535 bytes still splits.
  FakeHttpOwner owner;
  FakeConnection conn;
  FakeHttpObj obj(TRUE, &owner, &conn);
  // The slash and 65,534 letters make 65,535 bytes, which fits the limits the object starts with.
  EXPECT_EQ(Feed(obj, "GET " + std::string("/") + std::string(65534, 'b') + " HTTP/1.1\r\n\r\n"), HR_OK);
  EXPECT_EQ(std::string(obj.GetRequestPath()).size(), 65535u);
}

TEST(MessageObject, ParseLimitsRefuseEndlessHeadersAndAreSettable) {
  // 1001 short lines go one past a limit of 1000 lines while staying small in bytes, so the count
  // alone refuses them.
  std::string manyLines = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 1001; i++) manyLines += "X-" + std::to_string(i) + ": v\r\n";
  manyLines += "\r\n";
  // Each value of 60,000 bytes is within 65,536, but five of them make over 300,000 bytes, so it
  // is the size of the whole block that is refused.
  std::string bigBlock = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 5; i++) bigBlock += "X-" + std::to_string(i) + ": " + std::string(60000, 'v') + "\r\n";
  bigBlock += "\r\n";
  struct Case {
    const char* name;
    BOOL request;
    std::string text;
    const char* reason;
    // The numbers are the token size, the block size and the line count, in that order. Each row
    // raises what its text exceeds: 2000 lines let 1001 pass, and 1 << 20 bytes let 300,000 pass.
    THttpParseLimits raised;
  } cases[] = {
      {"header value",
       TRUE,
       "GET / HTTP/1.1\r\nX: " + std::string(70000, 'v') + "\r\n\r\n",
       "Header value too long",
       {1 << 20, 1 << 20, 1000}},
      {"header name",
       TRUE,
       "GET / HTTP/1.1\r\n" + std::string(70000, 'n') + ": v\r\n\r\n",
       "Header name too long",
       {1 << 20, 1 << 20, 1000}},
      {"reason phrase",
       FALSE,
       "HTTP/1.1 200 " + std::string(70000, 'r') + "\r\n\r\n",
       "Reason phrase too long",
       {1 << 20, 1 << 20, 1000}},
      {"header count", TRUE, manyLines, "Too many header lines", {1 << 16, 1 << 20, 2000}},
      {"header block", TRUE, bigBlock, "Header block too large", {1 << 16, 1 << 20, 1000}},
  };
  for (const Case& c : cases) {
    // Pieces of 4096 bytes are each far below the limits, so the object has to add up lengths over
    // receives. The same error is expected as for a single feed.
    for (size_t step : {size_t{0}, size_t{4096}}) {
      FakeHttpOwner owner;
      FakeConnection conn;
      FakeHttpObj obj(c.request, &owner, &conn);
      EXPECT_EQ(Feed(obj, c.text, step), HR_ERROR) << c.name;
      EXPECT_EQ(owner.recorder.events.back(), std::string("error ") + std::to_string(HPE_USER) + " " + c.reason)
          << c.name;
      LPCSTR desc = nullptr;
      // The code and reason stay readable on the object after the failure, and match what the
      // error event carried.
      EXPECT_EQ(obj.GetParseErrorCode(&desc), HPE_USER);
      EXPECT_STREQ(desc, c.reason);
    }
    FakeHttpOwner owner;
    FakeConnection conn;
    FakeHttpObj obj(c.request, &owner, &conn);
    // The same text must now pass, which proves that the limit under test, and not some other
    // fault in the text, caused the refusal.
    obj.SetParseLimits(c.raised);
    EXPECT_EQ(Feed(obj, c.text), HR_OK) << c.name << " with the limit raised";
  }
}

// The recorder is told to return a given result from one event, which stops the parser there.
// Whatever the parser itself knows of the cause, the caller must get a description that is not
// empty.
TEST(MessageObject, ParseErrorsAlwaysCarryADescription) {
  struct Case {
    const char* kind;
    int result;
    // -1 marks rows where just the description is checked and the numeric code is left open.
    int code;
  } cases[] = {
      {"headers", PARSE_ERROR, HPE_CB_HEADERS_COMPLETE},
      {"begin", PARSE_SKIP_BODY, -1},  // codes the parser leaves without a reason
      {"body", PARSE_SKIP_BODY, -1},
      {"body", PARSE_UPGRADE, -1},
      {"header", PARSE_ERROR, HPE_CB_HEADER_VALUE_COMPLETE},
      {"begin", PARSE_ERROR, HPE_CB_MESSAGE_BEGIN},
  };
  for (const Case& c : cases) {
    FakeHttpOwner owner;
    FakeConnection conn;
    FakeHttpObj obj(TRUE, &owner, &conn);
    owner.recorder.results[c.kind] = c.result;
    // The request has a header and a two-byte body, so the begin, header, headers and body events
    // each get a chance to return the planted result.
    EXPECT_EQ(Feed(obj, "POST / HTTP/1.1\r\nX: 1\r\nContent-Length: 2\r\n\r\nab"), HR_ERROR) << c.kind;
    const std::string last = owner.recorder.events.back();
    EXPECT_EQ(last.rfind("error ", 0), 0u) << last;
    EXPECT_EQ(last.find("<null>"), std::string::npos) << last;
    LPCSTR desc = nullptr;
    const USHORT code = obj.GetParseErrorCode(&desc);
    if (c.code >= 0) {
      EXPECT_EQ(code, c.code) << c.kind;
    }
    ASSERT_NE(desc, nullptr);
    EXPECT_NE(desc[0], '\0');
  }
  // Malformed input.
  FakeHttpOwner owner;
  FakeConnection conn;
  FakeHttpObj obj(TRUE, &owner, &conn);
  LPCSTR desc = nullptr;
  // Before anything is fed the code is 0, and even then there is a description.
  EXPECT_EQ(obj.GetParseErrorCode(&desc), 0);
  EXPECT_STREQ(desc, "HPE_OK");
  EXPECT_EQ(Feed(obj, "GET / HTP/1.1\r\n\r\n"), HR_ERROR);
  EXPECT_NE(obj.GetParseErrorCode(&desc), 0);
  EXPECT_NE(desc, nullptr);
}

// Builds a frame as a client sends it: the final-fragment bit with the opcode, the mask bit with
// the length, the four key bytes, then the payload XORed with the repeating key.
std::string MaskedFrame(const std::string& payload, BYTE opcode = 1) {
  const BYTE key[4] = {0x11, 0x22, 0x33, 0x44};
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  // The length shares its byte with the mask bit, so payloads must stay at 125 bytes or fewer; 126
  // and 127 announce a longer length field, which is not written here.
  f += static_cast<char>(0x80 | payload.size());
  f.append(reinterpret_cast<const char*>(key), 4);
  // For "hello", 'h' (0x68) with 0x11 gives 0x79, and the fifth byte, 'o', uses 0x11 again because
  // 4 % 4 is 0.
  for (size_t i = 0; i < payload.size(); i++) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

// There is no key or version header, so the message object takes this as a WebSocket upgrade
// without checking the handshake.
const char kWsRequest[] = "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";

TEST(MessageObject, WebSocketUpgradeHandsTheRestToTheFrameReader) {
  for (size_t step : {size_t{0}, size_t{1}}) {
    FakeHttpOwner owner;
    FakeConnection conn;
    FakeHttpObj obj(TRUE, &owner, &conn);
    // The frame follows the request in the same stream. What is left of a receive after the blank
    // line has to go to the frame reader and not be parsed as a second request.
    ASSERT_EQ(Feed(obj, kWsRequest + MaskedFrame("hello"), step), HR_OK);
    const std::string events = owner.recorder.Joined();
    // The HTTP message completes before the upgrade is announced, and the first frame is reported
    // after that.
    EXPECT_NE(events.find("headers|complete|upgrade 1|ws-header fin=1 rsv=0 op=1 mask=1 len=5|ws-body"),
              std::string::npos)
        << events;
    EXPECT_EQ(events.substr(events.size() - 6), "ws-end");
    EXPECT_EQ(owner.recorder.body, "hello");
    EXPECT_EQ(obj.GetUpgradeType(), UPG_WEBSOCKET);
    EXPECT_TRUE(obj.IsUpgrade());
    EXPECT_FALSE(obj.GetHeader("Host", nullptr));  // the upgrading message was dropped
    BOOL fin = FALSE;
    BYTE op = 0;
    // Outputs the caller does not want may be null. The state of the last frame can still be read
    // after its end.
    EXPECT_TRUE(obj.GetWSMessageState(&fin, nullptr, &op, nullptr, nullptr, nullptr));
    EXPECT_TRUE(fin);
    EXPECT_EQ(op, 1);
    // The reset drops the upgrade and the frame state, so the object reads HTTP again and has no
    // frame to report.
    obj.Reset(FALSE);
    EXPECT_EQ(obj.GetUpgradeType(), UPG_NONE);
    EXPECT_FALSE(obj.GetWSMessageState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  }
}

TEST(MessageObject, UpgradingMessageWithABodySplitOverReceives) {
  // The parser flags the upgrade at the end of the headers but reads the body before it stops: the
  // bytes of the body that arrive later must not reach the frame reader, which does not exist yet.
  const std::string head =
      "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nContent-Length: 4\r\n\r\n";
  // The third size ends the first receive after "ab", so "cd" arrives together with the whole
  // frame; the small sizes split the headers, the body and the frame.
  for (size_t step : {size_t{1}, size_t{3}, head.size() + 2}) {
    FakeHttpOwner owner;
    FakeConnection conn;
    FakeHttpObj obj(TRUE, &owner, &conn);
    ASSERT_EQ(Feed(obj, head + "abcd" + MaskedFrame("hi"), step), HR_OK) << step;
    const std::string events = owner.recorder.Joined();
    EXPECT_NE(events.find("headers|body|complete|upgrade 1|ws-header fin=1 rsv=0 op=1 mask=1 len=2"), std::string::npos)
        << step << ": " << events;
    // The HTTP body and the unmasked frame payload are gathered in one string, so "abcd" followed
    // by "hi" shows that no byte was lost or read twice at the switch.
    EXPECT_EQ(owner.recorder.body, "abcdhi");
  }
  // The same for a response on the agent side, with an unknown upgrade: the body stays HTTP.
  FakeHttpOwner owner;
  FakeConnection conn;
  FakeHttpObj obj(FALSE, &owner, &conn);
  // The three bytes after the headers come one at a time and are passed on as three raw events,
  // none of them held back.
  ASSERT_EQ(Feed(obj, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\nraw", 1), HR_OK);
  EXPECT_NE(owner.recorder.Joined().find("upgrade -1|raw 1|raw 1|raw 1"), std::string::npos) << owner.recorder.Joined();
}

TEST(MessageObject, TunnelUnknownAndForcedUpgradesGoToTheTransport) {
  struct Case {
    const char* text;
    // It is tested for null and nothing else: any text makes the headers event return
    // PARSE_UPGRADE.
    const char* headersResult;
    EnUpgradeKind kind;
  } cases[] = {
      {"CONNECT h.example:443 HTTP/1.1\r\nHost: h.example:443\r\n\r\nrawbytes", nullptr, UPG_TUNNEL},
      {"GET / HTTP/1.1\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\nrawbytes", nullptr, UPG_UNKNOWN},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\nrawbytes", "forced", UPG_NONE},
  };
  for (const Case& c : cases) {
    FakeHttpOwner owner;
    FakeConnection conn;
    FakeHttpObj obj(TRUE, &owner, &conn);
    // The owner can turn a plain request into an upgrade through this result. The kind is then
    // UPG_NONE, as the message itself asked for nothing.
    if (c.headersResult) owner.recorder.results["headers"] = PARSE_UPGRADE;
    ASSERT_EQ(Feed(obj, c.text), HR_OK) << c.text;
    // The eight bytes behind the headers arrive in one raw event right after the upgrade.
    EXPECT_NE(owner.recorder.Joined().find("upgrade " + std::to_string(c.kind) + "|raw 8"), std::string::npos)
        << owner.recorder.Joined();
    EXPECT_EQ(owner.recorder.raw, "rawbytes");
    // Once upgraded, later receives skip the HTTP parser; "more" would otherwise be a malformed
    // request line.
    ASSERT_EQ(Feed(obj, "more"), HR_OK);
    EXPECT_EQ(owner.recorder.raw, "rawbytesmore");
  }
}

TEST(MessageObject, RefusedUpgradeClosesWithoutParseError) {
  // Each of these results from the upgrade event counts as a refusal, PARSE_UPGRADE included,
  // although it is what the headers event uses to ask for an upgrade.
  for (int result : {PARSE_SKIP_BODY, PARSE_ERROR, PARSE_UPGRADE}) {
    FakeHttpOwner owner;
    FakeConnection conn;
    FakeHttpObj obj(TRUE, &owner, &conn);
    owner.recorder.results["upgrade"] = result;
    EXPECT_EQ(Feed(obj, kWsRequest + MaskedFrame("x")), HR_ERROR);
    // The upgrade is the last event, so no error follows it, and the frame sent behind the request
    // is not read.
    EXPECT_EQ(owner.recorder.events.back(), "upgrade 1");
  }
}

TEST(MessageObject, RequestCookieHeader) {
  FakeHttpOwner owner;
  FakeConnection conn;
  FakeHttpObj obj(TRUE, &owner, &conn);
  // The later a=3 replaces a=1. The empty part, "=x" without a name and "word" without "=" are
  // skipped. The line named "cookie" in lower case is not read, and the empty Cookie line adds
  // nothing.
  ASSERT_EQ(Feed(obj,
                 "GET / HTTP/1.1\r\nCookie: a=1; b=2;; a=3; =x; word; c = 4 \r\ncookie: lower=1\r\n"
                 "Cookie:\r\n\r\n"),
            HR_OK);
  LPCSTR v = nullptr;
  ASSERT_TRUE(obj.GetCookie("a", &v));
  EXPECT_STREQ(v, "3");
  ASSERT_TRUE(obj.GetCookie("b", &v));
  EXPECT_STREQ(v, "2");
  ASSERT_TRUE(obj.GetCookie("c ", &v));  // blanks around "=" stay
  EXPECT_STREQ(v, " 4");
  // Cookie names are compared with case, unlike header names.
  EXPECT_FALSE(obj.GetCookie("A", &v));
  EXPECT_FALSE(obj.GetCookie("lower", &v));
  THttpNameValue all[3];
  DWORD n = 3;
  // Room for three is exactly enough for "a", "b" and "c ", which also proves that no skipped part
  // was stored.
  EXPECT_TRUE(obj.GetAllCookies(all, n));
  EXPECT_EQ(n, 3u);
  // The next message starts without them.
  ASSERT_EQ(Feed(obj, "GET / HTTP/1.1\r\n\r\n"), HR_OK);
  n = 0;
  // With no cookies the result is FALSE and the count 0, just as for a header that is not there.
  EXPECT_FALSE(obj.GetAllCookies(nullptr, n));
  EXPECT_EQ(n, 0u);
}

// Puts each string on its own Set-Cookie line and ends with a zero length, so the message
// completes without waiting for the connection to close.
std::string Response(const std::vector<std::string>& setCookies) {
  std::string r = "HTTP/1.1 200 OK\r\n";
  for (const std::string& c : setCookies) r += "Set-Cookie: " + c + "\r\n";
  return r + "Content-Length: 0\r\n\r\n";
}

TEST(MessageObject, SetCookieFollowsTheRulesOfTheRequestHost) {
  struct Case {
    const char* host;
    BOOL tls;
    const char* setCookie;
    const char* storedDomain;  // null: not stored
  } cases[] = {
      {"www.example.com", FALSE, "a=1", "www.example.com"},
      {"www.example.com", FALSE, "a=1; Domain=example.com", "example.com"},
      {"www.example.com", FALSE, "a=1; Domain=.EXAMPLE.com", "example.com"},
      {"www.example.com", FALSE, "a=1; Domain=www.example.com", "www.example.com"},
      {"www.example.com", FALSE, "a=1; Domain=com", nullptr},
      {"www.example.co.uk", FALSE, "a=1; Domain=co.uk", nullptr},
      {"foo.github.io", FALSE, "a=1; Domain=github.io", nullptr},
      {"www.example.com", FALSE, "a=1; Domain=other.com", nullptr},
      {"www.example.com", FALSE, "a=1; Domain=ample.com", nullptr},
      {"www.example.com", FALSE, "a=1; Domain=sub.www.example.com", nullptr},
      {"www.example.com", FALSE, "a=1; Secure", nullptr},
      {"www.example.com", TRUE, "a=1; Secure", "www.example.com"},
      {"10.0.0.1", FALSE, "a=1", "10.0.0.1"},
      {"10.0.0.1", FALSE, "a=1; Domain=0.0.1", nullptr},
      {"localhost", FALSE, "a=1; Domain=localhost", "localhost"},
      {"www.example.com", FALSE, "a b=1", nullptr},  // a name no Cookie line could carry
  };
  for (const Case& c : cases) {
    CHttpCookieMgr mgr;
    FakeHttpOwner owner;
    owner.pCookieMgr = &mgr;
    // The owner supplies the host and whether the connection is encrypted, and the Secure rows
    // depend on the latter.
    owner.requestHost = c.host;
    owner.encrypted = c.tls;
    FakeConnection conn;
    FakeHttpObj obj(FALSE, &owner, &conn);
    obj.SetRequestPath("GET", "/");
    ASSERT_EQ(Feed(obj, Response({c.setCookie})), HR_OK) << c.setCookie;
    // Holds the last domain in the list below that yields the cookie, or null if none does, so a
    // cookie stored under a wrong domain is named in the failure.
    const char* stored = nullptr;
    for (const char* d : {"www.example.com", "example.com", "com", "co.uk", "github.io", "other.com", "ample.com",
                          "sub.www.example.com", "10.0.0.1", "0.0.1", "localhost", "www.example.co.uk"})
      if (mgr.GetCookie(d, "/", "a") != nullptr) stored = d;
    if (c.storedDomain == nullptr) {
      EXPECT_EQ(stored, nullptr) << c.host << " " << c.setCookie << " stored under " << stored;
      // The response's own cookie map must agree with the store: a refused cookie is in neither.
      EXPECT_FALSE(obj.GetCookie("a", nullptr)) << c.setCookie;
    } else {
      EXPECT_STREQ(stored, c.storedDomain) << c.host << " " << c.setCookie;
      EXPECT_TRUE(obj.GetCookie("a", nullptr)) << c.setCookie;
    }
  }
}

// One bad Set-Cookie line must not cost the response or its neighbours: the message completes
// without an error, and the readable cookies on later lines are stored.
TEST(MessageObject, ASetCookieThatCannotBeReadIsSkippedAlone) {
  CHttpCookieMgr mgr;
  FakeHttpOwner owner;
  owner.pCookieMgr = &mgr;
  FakeConnection conn;
  FakeHttpObj obj(FALSE, &owner, &conn);
  // The query holds slashes on purpose. Taking the directory before cutting the query would give
  // "/app/login?next=/a/" instead of "/app/".
  obj.SetRequestPath("GET", "/app/login?next=/a/b");
  ASSERT_EQ(Feed(obj, Response({"=x", "bad=1; expires=0", "old=1; expires=Fri, 31 Dec 99999 23:59:59 GMT", "ok=1",
                                "later=2; Path=/"})),
            HR_OK);
  EXPECT_EQ(owner.recorder.Joined().find("error"), std::string::npos);
  EXPECT_NE(owner.recorder.Joined().find("complete"), std::string::npos);
  // Without a Path the cookie takes the request's directory, the query cut off.
  EXPECT_NE(mgr.GetCookie("www.example.com", "/app/", "ok"), nullptr);
  EXPECT_NE(mgr.GetCookie("www.example.com", "/", "later"), nullptr);
  EXPECT_EQ(mgr.GetCookie("www.example.com", "/app/", "bad"), nullptr);

  // Without a cookie store nothing enters the message's map.
  FakeHttpOwner plain;
  // This owner has no cookie manager set, and then even a valid Set-Cookie is not kept in the
  // message.
  FakeHttpObj obj2(FALSE, &plain, &conn);
  obj2.SetRequestPath("GET", "/");
  ASSERT_EQ(Feed(obj2, Response({"a=1"})), HR_OK);
  EXPECT_FALSE(obj2.GetCookie("a", nullptr));
}

// The cookies of a response enter the shared store, and from there those that fit the next request
// are loaded back into the message object.
TEST(MessageObject, ThirdPartySwitchAndReloadForTheNextRequest) {
  CHttpCookieMgr mgr;
  mgr.SetEnableThirdPartyCookie(FALSE);
  FakeHttpOwner owner;
  owner.pCookieMgr = &mgr;
  FakeConnection conn;
  FakeHttpObj obj(FALSE, &owner, &conn);
  obj.SetRequestPath("GET", "/");
  // Max-Age=0 means the cookie has expired already, so "gone" must not show up in the message's
  // map.
  ASSERT_EQ(Feed(obj, Response({"a=1; Domain=example.com", "s=2; Max-Age=100", "gone=1; Max-Age=0"})), HR_OK);
  EXPECT_NE(mgr.GetCookie("example.com", "/", "a"), nullptr);
  LPCSTR v = nullptr;
  EXPECT_TRUE(obj.GetCookie("s", &v));
  EXPECT_FALSE(obj.GetCookie("gone", &v));

  // The last argument marks the cookie secure. The next one is limited to "/x/", so each of the
  // two has one reason to be left out of the reload.
  ASSERT_TRUE(mgr.SetCookie("sec", "1", "www.example.com", "/", 100, FALSE, TRUE));
  ASSERT_TRUE(mgr.SetCookie("deep", "1", "www.example.com", "/x/", 100));
  // The new path must be recorded first, as the reload matches the stored cookies against it:
  // "/index.html" is not under "/x/".
  obj.SetRequestPath("GET", "/index.html");
  ASSERT_TRUE(obj.ReloadCookies());
  EXPECT_TRUE(obj.GetCookie("a", &v));
  EXPECT_TRUE(obj.GetCookie("s", &v));
  EXPECT_FALSE(obj.GetCookie("sec", &v));  // secure, and the connection is not
  EXPECT_FALSE(obj.GetCookie("deep", &v));
  owner.encrypted = TRUE;
  // A change of the connection's state takes effect with a reload, so "sec" appears after this
  // second call.
  ASSERT_TRUE(obj.ReloadCookies());
  EXPECT_TRUE(obj.GetCookie("sec", &v));
}

// A second object takes over the state of a live one, so it can be queried while the live object
// goes on or is reset.
TEST(MessageObject, CopiesServeQueriesOfTheLastResponse) {
  FakeHttpOwner owner;
  FakeConnection conn;
  FakeHttpObj live(FALSE, &owner, &conn);
  FakeHttpObj snapshot(FALSE, &owner, &conn);
  FakeHttpObj other(TRUE, &owner, &conn);
  live.SetRequestPath("GET", "/ws");
  ASSERT_EQ(Feed(live, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"), HR_OK);
  // An unmasked frame, as a server sends, with 3 of 5 payload bytes.
  ASSERT_EQ(Feed(live, std::string("\x82\x05"
                                   "abc",
                                   5)),
            HR_OK);
  // Copying from itself is refused, and so is copying from a request object into a response
  // object.
  EXPECT_FALSE(snapshot.CopyData(snapshot));
  EXPECT_FALSE(snapshot.CopyData(other));
  ASSERT_TRUE(snapshot.CopyData(live));
  ASSERT_TRUE(snapshot.CopyWSContext(live));
  EXPECT_EQ(snapshot.GetStatusCode(), 101);
  EXPECT_EQ(snapshot.GetUpgradeType(), UPG_WEBSOCKET);
  BYTE op = 0;
  ULONGLONG len = 0, left = 0;
  ASSERT_TRUE(snapshot.GetWSMessageState(nullptr, nullptr, &op, nullptr, &len, &left));
  EXPECT_EQ(op, 2);
  EXPECT_EQ(len, 5u);
  // Five bytes were announced and three have arrived, so two are left. The copy carries this
  // progress and not just the frame header.
  EXPECT_EQ(left, 2u);
  live.Reset(TRUE);
  // After the reset the live object has no frame state. Copying that succeeds and clears what the
  // snapshot held before.
  ASSERT_TRUE(snapshot.CopyWSContext(live));
  EXPECT_FALSE(snapshot.GetWSMessageState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

TEST(MessageObject, FinishCompletesABodyEndedByTheConnection) {
  FakeHttpOwner owner;
  FakeConnection conn;
  FakeHttpObj obj(FALSE, &owner, &conn);
  // The response has neither a length nor chunks, so its body runs until the connection closes and
  // the parser cannot tell by itself that it is over.
  ASSERT_EQ(Feed(obj, "HTTP/1.1 200 OK\r\n\r\nuntil close"), HR_OK);
  EXPECT_EQ(owner.recorder.events.back(), "body");
  // Stands for the close of the connection: it ends the open message, and the complete event comes
  // from here.
  obj.FinishParse();
  EXPECT_EQ(owner.recorder.events.back(), "complete");
  EXPECT_EQ(owner.recorder.body, "until close");
}

}  // namespace
