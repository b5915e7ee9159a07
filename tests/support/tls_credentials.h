// Test credentials for the TLS tests, made with the openssl command line the first time a test
// asks for them and kept under the build directory (never in the source tree): 2048-bit RSA keys,
// the size the TLS library's default security level asks for.
//
//   root           self-signed CA "Tarnwell Test Root"
//   inter          intermediate CA signed by root
//   localhost      leaf signed by inter: DNS localhost, IP 127.0.0.1 and ::1; its chain file holds
//                  the leaf, then inter
//   alpha          leaf signed by root: www.alpha.test and alpha.test
//   beta           leaf signed by root: beta.test and *.beta.test
//   client         client leaf "Tarnwell Test Client" signed by root
//   otherRoot      an unrelated self-signed CA, with otherLocalhost (DNS localhost, IP 127.0.0.1)
//                  and otherClient signed by it
// Every server leaf shares one key (leafKey, also encrypted with kKeyPassword as leafKeyEncrypted);
// the clients share clientKey. small is a self-signed certificate with a 1024-bit key, below what
// the default security level accepts.
#pragma once

#include <string>

namespace tw::test {

struct TPemFile {
  std::string path;  // the PEM file
  std::string pem;   // its text
};

struct TTestPki {
  TPemFile root, inter, otherRoot;
  TPemFile localhost, localhostChain, alpha, beta, client, otherLocalhost, otherClient;
  TPemFile leafKey, leafKeyEncrypted, clientKey;
  TPemFile rootWithDuplicate;  // root, root again, then inter
  TPemFile small, smallKey;    // a self-signed certificate with a 1024-bit key
  std::string caDirectory;     // a hashed directory holding root and inter
};

inline constexpr const char* kKeyPassword = "tarnwell-test-pass";

// Made once per build directory (parallel test processes wait for the first one); a failure to
// make them fails the calling test.
const TTestPki& TestPki();

std::string ReadTextFile(const std::string& path);

}  // namespace tw::test
