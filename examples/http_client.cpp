// Fetches an http:// or https:// URL with the blocking HTTP client and prints the status line and
// headers to standard error, the body to standard output (or a file).
//
//   example_http_client URL [--method GET] [--header "Name: value"]... [--data TEXT] [--out FILE]
//                           [--timeout 10000] [--ca CA.pem]
//
// An https:// server must show a certificate for the URL's host that the system's CA store (or the
// --ca file) vouches for.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Tarnwell.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s URL [--method M] [--header \"Name: value\"]... [--data TEXT] [--out FILE]\n",
                 argv[0]);
    return 2;
  }
  const char* url = argv[1];
  std::string method = "GET", data, out, ca;
  DWORD timeout = 10000;
  std::vector<std::string> names, values;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--method") method = v;
    if (k == "--data") data = v;
    if (k == "--out") out = v;
    if (k == "--ca") ca = v;
    if (k == "--timeout") timeout = static_cast<DWORD>(std::atol(v.c_str()));
    const size_t colon = v.find(':');
    if (k == "--header" && colon != std::string::npos) {
      names.push_back(v.substr(0, colon));
      values.push_back(v.substr(
          v.find_first_not_of(' ', colon + 1) == std::string::npos ? v.size() : v.find_first_not_of(' ', colon + 1)));
    }
  }
  std::vector<THttpNameValue> headers;
  for (size_t i = 0; i < names.size(); ++i) headers.push_back({names[i].c_str(), values[i].c_str()});

  const bool bHttps = std::strncmp(url, "https://", 8) == 0;
  IHttpSyncClient* pClient = bHttps ? TW_Create_HttpsSyncClient() : TW_Create_HttpSyncClient();
  pClient->SetRequestTimeout(timeout);
  // Verify the server (mode 1): against the system's CA store, or the given file.
  if (bHttps && !pClient->InitSSLContext(1, nullptr, nullptr, nullptr, ca.empty() ? nullptr : ca.c_str())) {
    std::fprintf(stderr, "cannot set up TLS (error %u)\n", SYS_GetLastError());
    TW_Destroy_HttpsSyncClient(pClient);
    return 1;
  }
  const BOOL ok = pClient->OpenUrl(method.c_str(), url, headers.data(), static_cast<int>(headers.size()),
                                   reinterpret_cast<const BYTE*>(data.data()), static_cast<int>(data.size()));
  int status = 0;
  if (!ok) {
    std::fprintf(stderr, "%s failed: %s (error %u)\n", url, pClient->GetLastErrorDesc(), SYS_GetLastError());
    status = 1;
  } else {
    const USHORT version = pClient->GetVersion();
    std::fprintf(stderr, "HTTP/%d.%d %u\n", version & 0xFF, version >> 8, pClient->GetStatusCode());
    DWORD count = 0;
    pClient->GetAllHeaders(nullptr, count);
    std::vector<THttpNameValue> received(count);
    if (count > 0 && pClient->GetAllHeaders(received.data(), count))
      for (const THttpNameValue& h : received) std::fprintf(stderr, "%s: %s\n", h.name, h.value);
    const BYTE* body = nullptr;
    int length = 0;
    pClient->GetResponseBody(&body, &length);
    FILE* f = out.empty() ? stdout : std::fopen(out.c_str(), "wb");
    if (f == nullptr) {
      std::fprintf(stderr, "cannot write %s\n", out.c_str());
      status = 1;
    } else {
      if (length > 0) std::fwrite(body, 1, static_cast<size_t>(length), f);
      if (f != stdout) std::fclose(f);
      std::fprintf(stderr, "(%d bytes)\n", length);
    }
  }
  if (bHttps)
    TW_Destroy_HttpsSyncClient(pClient);
  else
    TW_Destroy_HttpSyncClient(pClient);
  return status;
}
