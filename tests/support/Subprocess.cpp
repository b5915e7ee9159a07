/*
 * Feeds byte strings to shell commands and python3 scripts through temporary files, collects what
 * they print, and builds the data such runs exchange. RunPython saves its script and hands over to
 * RunCommand, which writes the input, blocks in std::system and reads the output back; both take
 * their file names from UniqueTempPath. PackList and UnpackList share their framing with the
 * Python helpers in kPyFraming, so one run can carry many cases.
 */
#include "support/Subprocess.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace tw::test {

namespace {

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string UniqueTempPath(const std::string& tag) {
  // The process id keeps test processes apart and the atomic counter keeps calls within one
  // process apart, so tag "in" gives for example /tmp/tw-in-4711-0. No file is created here.
  static std::atomic<unsigned> counter{0};
  const char* dir = std::getenv("TMPDIR");
  std::ostringstream os;
  os << (dir != nullptr ? dir : "/tmp") << "/tw-" << tag << "-" << ::getpid() << "-" << counter++;
  return os.str();
}

std::string RunCommand(const std::string& command, const std::string& input, bool* ok) {
  const std::string in = UniqueTempPath("in");
  const std::string out = UniqueTempPath("out");
  WriteFile(in, input);
  // The parentheses make a subshell, so the redirections cover a whole list such as "a; b" and not
  // just its last command.
  const std::string line = "(" + command + ") <'" + in + "' >'" + out + "'";
  const int rc = std::system(line.c_str());
  std::string result = ReadFile(out);
  std::remove(in.c_str());
  std::remove(out.c_str());
  if (ok != nullptr) *ok = (rc == 0);
  return result;
}

std::string RunPython(const std::string& script, const std::string& input, bool* ok) {
  const std::string path = UniqueTempPath("py") + ".py";
  WriteFile(path, script);
  std::string result = RunCommand("python3 '" + path + "'", input, ok);
  std::remove(path.c_str());
  return result;
}

}  // namespace tw::test

#include <random>

namespace tw::test {

std::string PackList(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    const uint32_t n = static_cast<uint32_t>(item.size());
    // Lowest byte first: a length of 300 (0x12C) is written as 2C 01 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    out += item;
  }
  return out;
}

std::vector<std::string> UnpackList(const std::string& data) {
  std::vector<std::string> items;
  size_t pos = 0;
  while (pos + 4 <= data.size()) {
    uint32_t n = 0;
    // Without the cast to unsigned char, a byte such as 0x80 could be sign-extended and set all
    // the higher bits of n.
    for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<unsigned char>(data[pos + i])) << (8 * i);
    pos += 4;
    // A length that runs past the end stops the loop: the cut-off item is dropped and the whole
    // items before it are kept.
    if (pos + n > data.size()) break;
    items.push_back(data.substr(pos, n));
    pos += n;
  }
  return items;
}

const char* const kPyFraming = R"PY(
import sys, struct
def read_list():
    data = sys.stdin.buffer.read()
    items, pos = [], 0
    while pos + 4 <= len(data):
        (n,) = struct.unpack_from('<I', data, pos)
        pos += 4
        items.append(data[pos:pos + n])
        pos += n
    return items
def write_list(items):
    out = sys.stdout.buffer
    for item in items:
        out.write(struct.pack('<I', len(item)))
        out.write(item)
    out.flush()
)PY";

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

std::string TextLikeBytes(size_t size, unsigned seed) {
  static const char* const words[] = {"tarnwell ", "socket ",     "buffer ",   "stream ",     "deflate ",
                                      "\n",        "connection ", "listener ", "0123456789 ", "HTTP/1.1 200 OK\r\n"};
  std::mt19937 gen(seed);
  std::string s;
  while (s.size() < size) s += words[gen() % (sizeof(words) / sizeof(words[0]))];
  // The loop adds whole words and may overshoot, so the last one is cut to reach the exact size.
  s.resize(size);
  return s;
}

}  // namespace tw::test
