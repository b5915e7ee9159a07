// The HTTP examples as a user runs them: the file server answers inside its folder only, whatever a
// request path holds, and echoes WebSocket messages; the client fetches a URL; over HTTPS with the
// server's throwaway certificate, which the client and curl trust when given it.
#include <gtest/gtest.h>

#include <string>

#include "support/Subprocess.h"
#include "support/client_peer.h"
#include "support/http_endpoint_fixture.h"
#include "support/http_fixture.h"

using namespace tw::test;

namespace {

// Runs the built example programs as child processes and compares what they print with exact
// strings. The fixture lays out a site folder with a file and a link that lead outside it, then
// starts the server on port 0, so the system picks a free port. Each test needs that port from the
// server's first line before it can build a URL. The HTTPS test starts its own server, because it
// also reads a second line that names the certificate file.
const std::string kExamples = std::string(TW_TEST_BINARY_DIR) + "/examples/";

// The port number that follows the prefix in an example's line; empty when there is none.
std::string PortAfter(const std::string& line, const std::string& prefix) {
  const size_t at = line.find(prefix);
  if (at == std::string::npos) return "";
  const size_t begin = at + prefix.size();
  // No character after the digits gives npos, and the line's end stands in. With prefix "port ",
  // the line "port 8080/x" has begin 5 and end 9, which gives "8080".
  const size_t end = line.find_first_not_of("0123456789", begin);
  return line.substr(begin, (end == std::string::npos ? line.size() : end) - begin);
}

class FileServerExample : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root.Write("site/hello.txt", "hello from the site\n");
    m_root.Write("site/sub/index.html", "<p>index</p>\n");
    m_root.Write("secret.txt", "outside the site\n");
    // The link points at the parent of the site, so /link-out/secret.txt names a file that exists;
    // its 404 comes from the refusal, not from a missing file.
    RunCommand("ln -s '" + m_root.Path() + "' '" + m_root.Path() + "/site/link-out'", "");
    // With exec the server takes the shell's place under the same process ID, so killing the child
    // ends the server itself.
    m_server = std::make_unique<CPeerProcess>("exec '" + kExamples + "example_http_server' --root '" + m_root.Path() +
                                              "/site' --port 0 --seconds 60");
    const std::string line = m_server->FirstLine(15000);
    m_port = PortAfter(line, "127.0.0.1:");
    ASSERT_FALSE(m_port.empty()) << line;
  }
  // GoogleTest calls this even when the port assertion in SetUp fails, so the server does not
  // outlive the test then either.
  void TearDown() override { m_server->Kill(); }

  std::string Get(const std::string& path) {
    // Without --path-as-is curl would resolve "/../" itself and the server would never see it. The
    // -w format adds a space and the status after the body, hence "not found\n 404".
    return RunCommand("curl -sS --path-as-is --max-time 10 -w ' %{http_code}' 'http://127.0.0.1:" + m_port + path + "'",
                      "");
  }

  // Declared before m_server and so destroyed after it: the folder outlasts the process object
  // that serves from it.
  CTempDir m_root;
  std::unique_ptr<CPeerProcess> m_server;
  std::string m_port;
};

TEST_F(FileServerExample, ServesInsideItsFolderOnly) {
  struct Case {
    const char* path;
    std::string expected;
  };
  // %2e is a dot, %2f a slash and %00 a zero byte, at which a C string would end and leave
  // "/hello.txt". Dots that stay inside the site still get 200.
  const Case cases[] = {
      {"/hello.txt", "hello from the site\n 200"},        {"/sub/", "<p>index</p>\n 200"},
      {"/sub/../hello.txt", "hello from the site\n 200"}, {"/../secret.txt", "not found\n 404"},
      {"/%2e%2e/secret.txt", "not found\n 404"},          {"/sub/..%2f..%2fsecret.txt", "not found\n 404"},
      {"/link-out/secret.txt", "not found\n 404"},        {"//etc/passwd", "not found\n 404"},
      {"/hello.txt%00.png", "not found\n 404"},           {"/missing", "not found\n 404"},
  };
  for (const Case& c : cases) EXPECT_EQ(Get(c.path), c.expected) << c.path;
}

TEST_F(FileServerExample, EchoesWebSocketMessages) {
  const std::string out = RunSystemPython(R"PY(
import asyncio, sys, websockets
async def main():
    async with websockets.connect('ws://127.0.0.1:%s/ws' % sys.stdin.read().strip()) as ws:
        await ws.send('ping me')
        print(await ws.recv())
        await ws.send(b'\x00\x01')
        print((await ws.recv()).hex())
asyncio.run(main())
)PY",
                                          m_port);
  EXPECT_EQ(out, "ping me\n0001\n");
}

TEST_F(FileServerExample, TheClientExampleFetchesAFile) {
  bool ok = false;
  const std::string out = RunCommand("'" + kExamples + "example_http_client' http://127.0.0.1:" + m_port +
                                         "/hello.txt --header 'X-Note: from the example' 2>/dev/null",
                                     "", &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(out, "hello from the site\n");
  // The order of redirections matters: stderr takes over the captured output first, then stdout is
  // dropped, so only stderr is searched for the status line.
  const std::string head =
      RunCommand("'" + kExamples + "example_http_client' http://127.0.0.1:" + m_port + "/missing 2>&1 >/dev/null", "");
  EXPECT_NE(head.find("HTTP/1.1 404"), std::string::npos) << head;
}

TEST(HttpsFileServerExample, ServesOverTlsWithAThrowawayCertificate) {
  CTempDir root;
  root.Write("site/hello.txt", "hello over TLS\n");
  // The certificate's folder goes below the test's own (outside the site), which goes away with it.
  CBackgroundPeer server("TMPDIR='" + root.Path() + "' exec '" + kExamples + "example_http_server' --root '" +
                         root.Path() + "/site' --port 0 --seconds 60 --https 1");
  const std::string serving = server.ReadLine(20000);
  const std::string port = PortAfter(serving, "https://127.0.0.1:");
  ASSERT_FALSE(port.empty()) << serving;
  const std::string certLine = server.ReadLine();
  ASSERT_EQ(certLine.rfind("certificate: ", 0), 0u) << certLine;
  // 13 is the length of "certificate: ", checked just above.
  const std::string cert = certLine.substr(13);
  bool ok = false;
  EXPECT_EQ(RunCommand("'" + kExamples + "example_http_client' https://localhost:" + port + "/hello.txt --ca '" + cert +
                           "' 2>/dev/null",
                       "", &ok),
            "hello over TLS\n");
  EXPECT_TRUE(ok);
  // Without the certificate the client refuses the server.
  EXPECT_EQ(RunCommand("'" + kExamples + "example_http_client' https://localhost:" + port + "/hello.txt 2>/dev/null",
                       "", &ok),
            "");
  // ok was true after the first fetch, so this also needs the second call to have overwritten it.
  EXPECT_FALSE(ok);
  EXPECT_EQ(RunCommand("curl -sS --max-time 10 --cacert '" + cert + "' https://localhost:" + port + "/hello.txt", ""),
            "hello over TLS\n");
}

}  // namespace
