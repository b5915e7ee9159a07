// The process-wide cookie store: load a cookie file (if it exists), store a cookie, show its
// Set-Cookie text and expiry, and save the file again.
//
//   example_cookie_jar [file] [name=value] [domain] [path] [max-age]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Tarnwell.h"

int main(int argc, char* argv[]) {
  const char* file = argc > 1 ? argv[1] : "cookies.txt";
  const std::string pair = argc > 2 ? argv[2] : "session=hello";
  const char* domain = argc > 3 ? argv[3] : "example.com";
  const char* path = argc > 4 ? argv[4] : "/";
  const int maxAge = argc > 5 ? std::atoi(argv[5]) : 3600;

  const size_t eq = pair.find('=');
  const std::string name = pair.substr(0, eq);
  const std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);

  if (TW_HttpCookie_MGR_LoadFromFile(file, FALSE))
    std::printf("loaded %s\n", file);
  else if (SYS_GetLastError() != 2)  // a missing file is fine: it is created below
    std::printf("could not read %s (error %u), starting empty\n", file, SYS_GetLastError());

  if (!TW_HttpCookie_MGR_SetCookie(name.c_str(), value.c_str(), domain, path, maxAge, TRUE, FALSE, 2)) {
    std::fprintf(stderr, "the cookie was refused (error %u)\n", SYS_GetLastError());
    return 1;
  }

  char text[8192];
  int length = sizeof(text);
  if (TW_HttpCookie_HLP_ToString(text, length, name.c_str(), value.c_str(), domain, path, maxAge, TRUE, FALSE, 2))
    std::printf("Set-Cookie: %s\n", text);
  length = sizeof(text);
  if (TW_HttpCookie_HLP_MakeExpiresStr(text, length, TW_HttpCookie_HLP_MaxAgeToExpires(maxAge)))
    std::printf("expires %s (in %d s)\n", text,
                TW_HttpCookie_HLP_ExpiresToMaxAge(TW_HttpCookie_HLP_MaxAgeToExpires(maxAge)));

  if (!TW_HttpCookie_MGR_SaveToFile(file, TRUE)) {
    std::fprintf(stderr, "could not save %s (error %u)\n", file, SYS_GetLastError());
    return 1;
  }
  std::printf("saved %s\n", file);
  return 0;
}
