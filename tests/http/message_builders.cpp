// Message builders: request and status lines, header blocks, chunks, reason phrases, URL splitting;
// built messages read by python's h11 and http.client; text that would split a message refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/HttpEndpoint.h"
#include "http/HttpHelper.h"
#include "support/Subprocess.h"
#include "support/http_fixture.h"

using namespace tw::http;

namespace {

// Gathers the scattered buffers into the one byte run a gathered send would put on the wire. It
// copies by length, so the result stays valid when the caller reuses its buffer array.
std::string Join(const WSABUF* bufs, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s.append(bufs[i].buf, bufs[i].len);
  return s;
}

// The same string is passed to each call and compared in full afterwards, which shows that the
// line builders replace its content, whereas BuildHeaderLines appends to it.
TEST(Builders, RequestAndStatusLines) {
  CStringA s;
  // The method comes out in upper case. The version carries the major number in its low byte and
  // the minor in its high byte, so 0x0101 is HTTP/1.1 and 0x0001 is HTTP/1.0.
  ASSERT_TRUE(BuildRequestLine("get", "/a?b=1", 0x0101, s));
  EXPECT_STREQ(s, "GET /a?b=1 HTTP/1.1\r\n");
  ASSERT_TRUE(BuildRequestLine("Patch", "/x#section", 0x0001, s));
  EXPECT_STREQ(s, "PATCH /x HTTP/1.0\r\n");  // the fragment is not sent
  // A null reason is filled in from the library's own phrase for the code; the "Fine" case below
  // shows that a reason given by the caller wins.
  ASSERT_TRUE(BuildStatusLine(0x0101, 404, nullptr, s));
  EXPECT_STREQ(s, "HTTP/1.1 404 Not Found\r\n");
  ASSERT_TRUE(BuildStatusLine(0x0101, 299, nullptr, s));
  EXPECT_STREQ(s, "HTTP/1.1 299 Miscellaneous Persistent Warning\r\n");
  ASSERT_TRUE(BuildStatusLine(0x0001, 200, "Fine", s));
  EXPECT_STREQ(s, "HTTP/1.0 200 Fine\r\n");
  EXPECT_STREQ(FormatHttpVersion(0x0101, s), "HTTP/1.1");

  // Phrases are compared byte for byte, so rewording one in the library also means changing it
  // here. "***" is the answer for a code without a phrase, which keeps the result from being null
  // or empty.
  struct {
    USHORT code;
    const char* text;
  } texts[] = {{302, "Move temporarily"},
               {524, "Timeout Occured"},
               {418, "I'm a teapot"},
               {100, "Continue"},
               {600, "Unparseable Response Headers"},
               {0, "***"},
               {427, "***"},
               {432, "***"},
               {528, "***"},
               {601, "***"}};
  for (const auto& t : texts) EXPECT_STREQ(GetStatusText(t.code), t.text) << t.code;
}

// A header the caller gives suppresses the automatic one of the same name. Automatic lines follow
// the caller's in a fixed order: Content-Length, Connection or Host, then Cookie, and a blank line
// closes the block.
TEST(Builders, HeaderBlocksAddWhatTheCallerLeftOut) {
  // A single cookie keeps the expected text exact; with two, the order in the map is left open, as
  // the last check of this test allows.
  CHttpCookieMap one{{"a", "1"}};
  const THttpNameValue te[] = {{"Transfer-Encoding", "chunked"}};
  // The lower-case spelling is not recognised as the caller's Transfer-Encoding, so a
  // Content-Length of 9 is still added in that row.
  const THttpNameValue teLower[] = {{"transfer-encoding", "chunked"}};
  const THttpNameValue conn[] = {{"Connection", "Upgrade"}};
  const THttpNameValue host[] = {{"Host", "given"}};
  const THttpNameValue twice[] = {{"X-A", "1"}, {"X-A", "2"}};
  struct Case {
    const char* name;
    const THttpNameValue* headers;
    int count;
    const CHttpCookieMap* cookies;
    // A response states its length even when it is 0, while a request states it just for a body
    // above 0. Neither does so when "Transfer-Encoding" is among the caller's headers.
    int body;
    // Host belongs to requests: the "response close" row passes "h" and port 80, and neither shows
    // in its expected text.
    BOOL request;
    // 1 writes keep-alive and 0 writes close; the rows with -1 or 2 get no Connection line at all.
    int conn;
    const char* host;
    USHORT port;
    const char* expected;
  } cases[] = {
      {"empty response", nullptr, 0, nullptr, 0, FALSE, 1, nullptr, 0,
       "Content-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
      {"response close", nullptr, 0, nullptr, 3, FALSE, 0, "h", 80, "Content-Length: 3\r\nConnection: close\r\n\r\n"},
      {"request without body", nullptr, 0, nullptr, 0, TRUE, -1, "10.0.0.1", 8080, "Host: 10.0.0.1:8080\r\n\r\n"},
      {"request with body", nullptr, 0, nullptr, 5, TRUE, -1, "10.0.0.1", 0,
       "Content-Length: 5\r\nHost: 10.0.0.1\r\n\r\n"},
      {"transfer-encoding", te, 1, nullptr, 9, FALSE, 2, nullptr, 0, "Transfer-Encoding: chunked\r\n\r\n"},
      {"names match as written", teLower, 1, nullptr, 9, FALSE, 2, nullptr, 0,
       "transfer-encoding: chunked\r\nContent-Length: 9\r\n\r\n"},
      {"caller's connection", conn, 1, nullptr, 0, TRUE, 1, nullptr, 0, "Connection: Upgrade\r\n\r\n"},
      {"caller's host", host, 1, nullptr, 0, TRUE, -1, "auto", 0, "Host: given\r\n\r\n"},
      {"cookie", nullptr, 0, &one, 0, TRUE, -1, "h", 0, "Host: h\r\nCookie: a=1\r\n\r\n"},
      {"duplicates kept", twice, 2, nullptr, 0, TRUE, -1, nullptr, 0, "X-A: 1\r\nX-A: 2\r\n\r\n"},
      // An IPv6 literal stands in brackets, with a port or without.
      {"IPv6 host and port", nullptr, 0, nullptr, 0, TRUE, -1, "::1", 8080, "Host: [::1]:8080\r\n\r\n"},
      {"IPv6 host", nullptr, 0, nullptr, 0, TRUE, -1, "fe80::1", 0, "Host: [fe80::1]\r\n\r\n"},
      {"bracketed already", nullptr, 0, nullptr, 0, TRUE, -1, "[::1]", 81, "Host: [::1]:81\r\n\r\n"},
  };
  for (const Case& c : cases) {
    // The text already in the string must survive, because callers build the request or status
    // line first and then append the header block to it.
    CStringA s("LINE\r\n");
    ASSERT_TRUE(BuildHeaderLines(c.headers, c.count, c.cookies, c.body, c.request, c.conn, c.host, c.port, s))
        << c.name;
    EXPECT_EQ(std::string(s), std::string("LINE\r\n") + c.expected) << c.name;
  }
  CHttpCookieMap two{{"a", "1"}, {"b", "2"}};
  CStringA s;
  ASSERT_TRUE(BuildHeaderLines(nullptr, 0, &two, 0, TRUE, -1, nullptr, 0, s));
  // Both orders are accepted, so the test does not depend on how the cookie map orders its
  // entries; the "; " between pairs is fixed.
  EXPECT_TRUE(std::string(s) == "Cookie: a=1; b=2\r\n\r\n" || std::string(s) == "Cookie: b=2; a=1\r\n\r\n") << s;
}

// A refusal must leave the output as it was. The headers go behind a line that is already built,
// and half a block left there could be sent by mistake.
TEST(Builders, TextThatWouldSplitTheMessageIsRefused) {
  // A blank, a colon, a line break and a control character are refused in a name. The inner arrays
  // of one let a row be passed straight on as a header list with count 1.
  const THttpNameValue badNames[][1] = {{{"X Bad", "1"}}, {{"X:Y", "1"}}, {{"X\r\nEvil", "1"}}, {{"X\x01", "1"}}};
  // A CR or an LF alone is refused as well as the pair, since a lenient reader may take either one
  // as the end of the line.
  const THttpNameValue badValues[][1] = {{{"X", "a\r\nEvil: 1"}}, {{"X", "a\nb"}}, {{"X", "a\rb"}}};
  for (const auto& h : badNames) {
    CStringA s("keep");
    ::SetLastError(0);
    EXPECT_FALSE(BuildHeaderLines(h, 1, nullptr, 0, FALSE, 1, nullptr, 0, s)) << h[0].name;
    // The last error is set to 0 before the call, so a code left over from an earlier failure
    // cannot satisfy this check.
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_STREQ(s, "keep");
  }
  for (const auto& h : badValues) {
    CStringA s("keep");
    EXPECT_FALSE(BuildHeaderLines(h, 1, nullptr, 0, FALSE, 1, nullptr, 0, s)) << h[0].value;
    EXPECT_STREQ(s, "keep");
  }
  // One string serves all the remaining refusals and is compared twice further down. If a
  // comparison fails, one of the calls before it wrote to the string.
  CStringA s("keep");
  // The host is checked like a header value, because it ends up inside the Host line.
  EXPECT_FALSE(BuildHeaderLines(nullptr, 0, nullptr, 0, TRUE, -1, "h\r\nX: 1", 0, s));
  // Cookie names and values are checked too: a blank or a line break in the name, and a line break
  // in the value, each refuse the whole block.
  for (const CHttpCookieMap& m :
       {CHttpCookieMap{{"a b", "1"}}, CHttpCookieMap{{"a", "1\r\nX: 2"}}, CHttpCookieMap{{"a\n", "1"}}})
    EXPECT_FALSE(BuildHeaderLines(nullptr, 0, &m, 0, TRUE, -1, nullptr, 0, s));
  EXPECT_STREQ(s, "keep");
  EXPECT_FALSE(AppendHeaderLine("X", "1\r\n", s));

  // An empty method is refused along with those holding blanks, tabs or line breaks, as the
  // request line is split at its blanks.
  for (const char* method : {"GET /", "GE\rT", "G\nET", "", "GET\t"})
    EXPECT_FALSE(BuildRequestLine(method, "/", 0x0101, s));
  // A blank in the target would look like the start of the version. Control characters, DEL (0x7f)
  // among them, are refused as well.
  for (const char* path : {"/a b", "/a\r\nX: 1", "/\t", "/\x7f"})
    EXPECT_FALSE(BuildRequestLine("GET", path, 0x0101, s));
  EXPECT_FALSE(BuildStatusLine(0x0101, 200, "OK\r\nSet-Cookie: x=1", s));
  EXPECT_STREQ(s, "keep");
  char szLen[12];
  WSABUF bufs[5];
  // This extension would end the size line early and add a last chunk of its own. The builder
  // returns the number of buffers filled, so 0 is how it reports the refusal.
  EXPECT_EQ(BuildChunkBuffers(reinterpret_cast<const BYTE*>("x"), 1, "a=1\r\n0\r\n\r\n", szLen, bufs), 0);
}

// Sizes are written in lower-case hex, so 26 bytes become "1a". An extension gets a ";" in front
// unless it brings its own, and an empty one counts as none.
TEST(Builders, ChunksAndMessageBuffers) {
  const std::string data(26, 'z');
  struct Case {
    int len;
    const char* ext;
    // Without an extension a chunk takes three buffers, and an extension adds two. A chunk of size
    // 0 has no data buffer, which gives 2 and 4.
    int count;
    std::string wire;
  } cases[] = {
      {26, nullptr, 3, "1a\r\n" + data + "\r\n"},
      {26, "x=1", 5, "1a;x=1\r\n" + data + "\r\n"},
      {26, ";x=1", 5, "1a;x=1\r\n" + data + "\r\n"},
      {0, nullptr, 2, "0\r\n\r\n"},
      {0, "", 2, "0\r\n\r\n"},
      {0, "e", 4, "0;e\r\n\r\n"},
  };
  for (const Case& c : cases) {
    char szLen[12];
    // Five entries are needed for the largest count in the table, a chunk with both data and an
    // extension.
    WSABUF bufs[5];
    const int n = BuildChunkBuffers(reinterpret_cast<const BYTE*>(data.data()), c.len, c.ext, szLen, bufs);
    EXPECT_EQ(n, c.count);
    EXPECT_EQ(Join(bufs, n), c.wire);
  }
  CStringA header("H\r\n\r\n");
  WSABUF two[2];
  BuildMessageBuffers(header, reinterpret_cast<const BYTE*>("body"), 4, two);
  EXPECT_EQ(Join(two, 2), "H\r\n\r\nbody");
  // Without a body the second entry is still filled in, with length 0, so a sender can pass both
  // entries whatever the message holds.
  BuildMessageBuffers(header, nullptr, 0, two);
  EXPECT_EQ(two[1].len, 0u);
}

// The scheme matches in any case and sets the port when the URL names none, 80 or 443. Brackets
// are taken off an IPv6 host, and an absent path becomes "/".
TEST(Builders, SplitHttpUrlAndFixRequestPath) {
  struct Case {
    const char* url;
    BOOL ok;
    BOOL https;
    const char* host;
    // A port that is not a number gives 0, but a colon with nothing after it refuses the URL.
    // 70000 is 4464 in the table because 70000 - 65536 = 4464.
    USHORT port;
    // The fragment stays in the path here; it is BuildRequestLine that cuts it off later.
    const char* path;
  } cases[] = {
      {"HTTPS://[::1]:8443/x?y", TRUE, TRUE, "::1", 8443, "/x?y"},
      {"http://10.0.0.1", TRUE, FALSE, "10.0.0.1", 80, "/"},
      {"https://h.example/a/b#f", TRUE, TRUE, "h.example", 443, "/a/b#f"},
      {"http://h:abc/", TRUE, FALSE, "h", 0, "/"},
      {"http://h:70000/", TRUE, FALSE, "h", 4464, "/"},  // kept in 16 bits
      {"http://h:/", FALSE, FALSE, nullptr, 0, nullptr},
      {"http://[::1]x/", FALSE, FALSE, nullptr, 0, nullptr},
      {"http://[::1/", FALSE, FALSE, nullptr, 0, nullptr},
      {"ftp://h/", FALSE, FALSE, nullptr, 0, nullptr},
      {"http:///p", FALSE, FALSE, nullptr, 0, nullptr},
      {"http://-h/", FALSE, FALSE, nullptr, 0, nullptr},
  };
  for (const Case& c : cases) {
    // The outputs are fresh for each row, so a value from the row before cannot pass for a result.
    BOOL https = FALSE;
    CStringA host, path;
    USHORT port = 0;
    EXPECT_EQ(SplitHttpUrl(c.url, https, host, port, path), c.ok) << c.url;
    // After a refusal the outputs are not looked at, so nothing here fixes what they hold.
    if (!c.ok) continue;
    EXPECT_EQ(https, c.https) << c.url;
    EXPECT_STREQ(host, c.host) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
    EXPECT_STREQ(path, c.path) << c.url;
  }
  CStringA p;
  EXPECT_STREQ(FixRequestPath(FALSE, "", p), "/");
  EXPECT_STREQ(FixRequestPath(TRUE, "", p), "/");
  EXPECT_STREQ(FixRequestPath(FALSE, "a/b", p), "/a/b");
  EXPECT_STREQ(FixRequestPath(TRUE, "a/b", p), "a/b");
  EXPECT_STREQ(FixRequestPath(TRUE, "10.0.0.1:443", p), "10.0.0.1:443");
}

// Builds a request and a response as an endpoint does and hands them to h11 and http.client.
const char kPyCheckMessages[] = R"PY(
import io, sys, h11, http.client
%FRAMING%
request, response = read_list()
out = []
server = h11.Connection(h11.SERVER)
server.receive_data(request)
while True:
    e = server.next_event()
    if e is h11.NEED_DATA or isinstance(e, h11.EndOfMessage):
        break
    if isinstance(e, h11.Request):
        out.append(b'%s %s' % (e.method, e.target))
        out += [b'%s=%s' % (n, v) for n, v in e.headers]
    elif isinstance(e, h11.Data):
        out.append(b'data ' + bytes(e.data))
client = h11.Connection(h11.CLIENT)
client.send(h11.Request(method='GET', target='/', headers=[('Host', 'h')]))
client.receive_data(response)
while True:
    e = client.next_event()
    if e is h11.NEED_DATA or isinstance(e, h11.EndOfMessage):
        break
    if isinstance(e, h11.Response):
        out.append(b'%d %s' % (e.status_code, e.reason))
        out += [b'%s=%s' % (n, v) for n, v in e.headers]
    elif isinstance(e, h11.Data):
        out.append(b'data ' + bytes(e.data))
class Sock:
    def makefile(self, mode):
        return io.BytesIO(response)
r = http.client.HTTPResponse(Sock())
r.begin()
out.append(b'http.client %d %s %s' % (r.status, r.reason.encode(), r.read()))
write_list(out)
)PY";

// Both messages are put together in the order real use needs: first line, header block, then the
// body as a separate buffer. Python's parsers then judge the joined bytes independently of this
// library.
TEST(Builders, BuiltMessagesPassStrictParsers) {
  const THttpNameValue reqHeaders[] = {{"Accept", "*/*"}, {"X-Two", "a"}, {"X-Two", "b"}};
  CHttpCookieMap cookies{{"sid", "abc"}};
  CStringA request, fixed;
  // The path is changed in two steps: FixRequestPath makes "/upload?x=1#frag" of it, then
  // BuildRequestLine drops "#frag", which leaves the "/upload?x=1" expected below.
  ASSERT_TRUE(BuildRequestLine("post", FixRequestPath(FALSE, "upload?x=1#frag", fixed), 0x0101, request));
  ASSERT_TRUE(BuildHeaderLines(reqHeaders, 3, &cookies, 5, TRUE, -1, "h.example", 8080, request));
  WSABUF bufs[2];
  BuildMessageBuffers(request, reinterpret_cast<const BYTE*>("hello"), 5, bufs);
  // The bytes must be copied out here, because the same two buffers are filled again for the
  // response.
  const std::string reqWire = Join(bufs, 2);

  const THttpNameValue respHeaders[] = {{"Content-Type", "text/plain"}};
  CStringA response;
  ASSERT_TRUE(BuildStatusLine(0x0101, 201, nullptr, response));
  ASSERT_TRUE(BuildHeaderLines(respHeaders, 1, nullptr, 2, FALSE, 1, nullptr, 0, response));
  BuildMessageBuffers(response, reinterpret_cast<const BYTE*>("ok"), 2, bufs);
  const std::string respWire = Join(bufs, 2);

  std::string script = kPyCheckMessages;
  // The 9 is the length of "%FRAMING%". The inserted code supplies read_list and write_list, which
  // the script calls, so it has to go in before the script runs.
  script.replace(script.find("%FRAMING%"), 9, tw::test::kPyFraming);
  bool ok = false;
  const std::string out = tw::test::RunSystemPython(script, tw::test::PackList({reqWire, respWire}), &ok);
  ASSERT_TRUE(ok) << out;
  // h11 reports header names in lower case, hence "accept" for "Accept". The two x-two entries
  // show that repeated headers arrive separately and in order, and the last entry is http.client's
  // own reading of the same response.
  const std::vector<std::string> expected = {"POST /upload?x=1", "accept=*/*",
                                             "x-two=a",          "x-two=b",
                                             "content-length=5", "host=h.example:8080",
                                             "cookie=sid=abc",   "data hello",
                                             "201 Created",      "content-type=text/plain",
                                             "content-length=2", "connection=keep-alive",
                                             "data ok",          "http.client 201 Created ok"};
  EXPECT_EQ(tw::test::UnpackList(out), expected);
}

// A chunked response built chunk by chunk, read by h11.
TEST(Builders, ChunkedBodyPassesH11) {
  // Naming the transfer encoding keeps BuildHeaderLines from adding Content-Length, and -1 keeps
  // it from adding Connection, so the chunks alone frame the body.
  const THttpNameValue te[] = {{"Transfer-Encoding", "chunked"}};
  CStringA head;
  ASSERT_TRUE(BuildStatusLine(0x0101, 200, nullptr, head));
  ASSERT_TRUE(BuildHeaderLines(te, 1, nullptr, 0, FALSE, -1, nullptr, 0, head));
  std::string wire(head);
  // The empty piece has to come last: its length of 0 builds "0\r\n\r\n", the chunk that ends the
  // body.
  for (const char* piece : {"first ", "second", ""}) {
    char szLen[12];
    WSABUF bufs[5];
    // Just "second" starts with 's', so it alone gets an extension and goes out as
    // "6;n=2\r\nsecond\r\n". For the empty piece the test reads the terminating NUL, which is
    // valid.
    const int n = BuildChunkBuffers(reinterpret_cast<const BYTE*>(piece), static_cast<int>(strlen(piece)),
                                    *piece == 's' ? "n=2" : nullptr, szLen, bufs);
    wire += Join(bufs, n);
  }
  // h11 accepts a response once a request has been sent, so the script sends one first. It prints
  // "end" or "need", which tells an unfinished body from a complete one.
  const char script[] = R"PY(
import sys, h11
c = h11.Connection(h11.CLIENT)
c.send(h11.Request(method='GET', target='/', headers=[('Host', 'h')]))
c.receive_data(sys.stdin.buffer.read())
body = b''
while True:
    e = c.next_event()
    if isinstance(e, h11.Data):
        body += bytes(e.data)
    elif isinstance(e, h11.EndOfMessage) or e is h11.NEED_DATA:
        print('end' if isinstance(e, h11.EndOfMessage) else 'need', body.decode())
        break
)PY";
  bool ok = false;
  EXPECT_EQ(tw::test::RunSystemPython(script, wire, &ok), "end first second\n");
  EXPECT_TRUE(ok);
  // And by this library's own parser, extensions included.
  tw::test::FakeHttpOwner owner;
  tw::test::FakeConnection conn;
  tw::test::FakeHttpObj obj(FALSE, &owner, &conn);
  ASSERT_EQ(tw::test::Feed(obj, wire), HR_OK) << owner.recorder.Joined();
  EXPECT_EQ(owner.recorder.body, "first second");
  EXPECT_EQ(owner.recorder.events.back(), "complete");
}

// BuildRequestHead joins the steps tested above: it fixes the path, writes the request line and
// headers, and records the request in the message object that will read the response.
TEST(Builders, RequestHeadsOfAgentsAndClients) {
  tw::test::FakeHttpOwner owner;
  tw::test::FakeConnection conn;
  // A Content-Length of the caller's stands even when it differs from the body: this 9 is sent for
  // a body of 5, and no second line is added.
  const THttpNameValue cl[] = {{"Content-Length", "9"}};
  struct Case {
    const char* method;
    const char* path;
    const THttpNameValue* headers;
    int count;
    int body;
    const char* host;
    // The port is left out of Host when it equals defaultPort, so 80 vanishes with the default 80
    // but is written when the default is 443. An empty host gives no Host line.
    USHORT port;
    const char* expected;
    // The default lets the plain rows leave this out, so it must stay the last member.
    USHORT defaultPort = 80;
  } cases[] = {
      {"get", "index.html", nullptr, 0, 0, "example.com", 80, "GET /index.html HTTP/1.1\r\nHost: example.com\r\n\r\n"},
      {"GET", "", nullptr, 0, 0, "example.com", 8080, "GET / HTTP/1.1\r\nHost: example.com:8080\r\n\r\n"},
      {"POST", "/p", nullptr, 0, 5, "h", 80, "POST /p HTTP/1.1\r\nContent-Length: 5\r\nHost: h\r\n\r\n"},
      {"PUT", "/p", cl, 1, 5, "h", 80, "PUT /p HTTP/1.1\r\nContent-Length: 9\r\nHost: h\r\n\r\n"},
      // A CONNECT names its target as it is and carries no Host of its own.
      {"CONNECT", "example.com:443", nullptr, 0, 0, "h", 8080, "CONNECT example.com:443 HTTP/1.1\r\n\r\n"},
      {"connect", "", nullptr, 0, 0, "h", 8080, "CONNECT / HTTP/1.1\r\n\r\n"},
      {"GET", "/", nullptr, 0, 0, "::1", 8080, "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n"},
      {"GET", "/", nullptr, 0, 0, "", 8080, "GET / HTTP/1.1\r\n\r\n"},
      // Over TLS the default port is 443, and 80 is written.
      {"GET", "/", nullptr, 0, 0, "h", 443, "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 443},
      {"GET", "/", nullptr, 0, 0, "h", 80, "GET / HTTP/1.1\r\nHost: h:80\r\n\r\n", 443},
  };
  for (const Case& c : cases) {
    // Each row gets its own object, because building a head records the request in it.
    tw::test::FakeHttpObj obj(FALSE, &owner, &conn);
    CStringA head;
    ASSERT_TRUE(BuildRequestHead(obj, c.method, c.path, c.headers, c.count, c.body, HV_1_1, c.host, c.port,
                                 c.defaultPort, head))
        << c.method << " " << c.path;
    EXPECT_EQ(std::string(head), c.expected) << c.method << " " << c.path;
  }
  // The request is recorded for its response (no body after HEAD), and a refused line records nothing.
  tw::test::FakeHttpObj obj(FALSE, &owner, &conn);
  CStringA head;
  ASSERT_TRUE(BuildRequestHead(obj, "HEAD", "/h", nullptr, 0, 0, HV_1_0, "h", 80, 80, head));
  EXPECT_EQ(std::string(head), "HEAD /h HTTP/1.0\r\nHost: h\r\n\r\n");
  EXPECT_STREQ(obj.GetMethodStr(), "HEAD");
  // The blank in "G T" refuses the line before anything is recorded, so the object still answers
  // with the "/h" of the HEAD request.
  EXPECT_FALSE(BuildRequestHead(obj, "G T", "/x", nullptr, 0, 0, HV_1_1, "h", 80, 80, head));
  EXPECT_STREQ(obj.GetRequestPath(), "/h");
}

}  // namespace
