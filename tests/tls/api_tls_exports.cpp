// The TLS exports through the shared library and the public header alone.
#include <gtest/gtest.h>

#include <thread>

#include "Tarnwell.h"

// Without a context there is nothing to map: the default context, never a crash.
TEST(TlsExports, DefaultServerNameCallbackWithoutContext) {
  EXPECT_EQ(TW_SSL_DefaultServerNameCallback("www.example.test", nullptr), 0);
  EXPECT_EQ(TW_SSL_DefaultServerNameCallback(nullptr, nullptr), 0);
  // It is a callback of the type a TLS server takes.
  FnServerNameCallback fn = &TW_SSL_DefaultServerNameCallback;
  EXPECT_EQ(fn("a.b", nullptr), 0);
}

TEST(TlsExports, RemoveThreadLocalStateOnAnyThread) {
  TW_SSL_RemoveThreadLocalState(0);
  std::thread([] { TW_SSL_RemoveThreadLocalState(12345); }).join();
  TW_SSL_RemoveThreadLocalState(0);
}
