// Command-line options of the demos: "--name value" pairs.
#pragma once

#include <cstdlib>
#include <cstring>

namespace demo_args {

// The integer after the option, or def when the option is not given.
inline int Arg(int argc, char** argv, const char* name, int def) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return def;
}

// The text after the option, or def when the option is not given.
inline const char* TextArg(int argc, char** argv, const char* name, const char* def) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  return def;
}

}  // namespace demo_args
