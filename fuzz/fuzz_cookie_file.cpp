// The cookie file loader: any file loads without harm, and what it kept saves and loads back the
// same.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "http/HttpCookie.h"

namespace {

std::string TempPath(const char* tag) { return "/tmp/tw-fuzz-cookies-" + std::to_string(getpid()) + tag; }

size_t CountCookies(tw::http::CHttpCookieMgr& mgr, const std::string& file) {
  // The saved file holds one cookie line per live persistent cookie.
  if (!mgr.SaveToFile(file.c_str(), FALSE)) abort();
  FILE* f = std::fopen(file.c_str(), "r");
  if (f == nullptr) abort();
  size_t n = 0;
  int c, prev = '\n';
  while ((c = std::fgetc(f)) != EOF) {
    if (prev == '\n' && c == '\t') n++;
    prev = c;
  }
  std::fclose(f);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string input = TempPath(".in"), saved = TempPath(".saved"), again = TempPath(".again");
  FILE* f = std::fopen(input.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  tw::http::CHttpCookieMgr mgr;
  if (!mgr.LoadFromFile(input.c_str(), FALSE)) return 0;
  const size_t n = CountCookies(mgr, saved);
  tw::http::CHttpCookieMgr back;
  if (!back.LoadFromFile(saved.c_str(), FALSE)) abort();
  if (CountCookies(back, again) != n) abort();
  return 0;
}
