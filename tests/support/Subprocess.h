// Runs outside peers (python3, command-line tools) on byte strings through temporary files.
#pragma once

#include <string>
#include <vector>

namespace tw::test {

// Runs `command` (a shell command line) with `input` on its standard input and returns what it
// wrote to standard output; *ok is false when the command failed.
std::string RunCommand(const std::string& command, const std::string& input, bool* ok = nullptr);

// Runs a python3 script with `input` on stdin (bytes: sys.stdin.buffer) and returns its stdout.
std::string RunPython(const std::string& script, const std::string& input, bool* ok = nullptr);

// A temporary file path that is unique across parallel tests.
std::string UniqueTempPath(const std::string& tag);

}  // namespace tw::test

namespace tw::test {

// Length-prefixed lists of byte strings (4-byte little-endian length, then the bytes), for
// handing a whole table of cases to one python run. Python side: see kPyFraming.
std::string PackList(const std::vector<std::string>& items);
std::vector<std::string> UnpackList(const std::string& data);

// Python helpers `read_list()` and `write_list(items)` speaking the format above.
extern const char* const kPyFraming;

// Deterministic test data: random bytes, or text-like bytes that compress well.
std::string RandomBytes(size_t size, unsigned seed);
std::string TextLikeBytes(size_t size, unsigned seed);

}  // namespace tw::test
