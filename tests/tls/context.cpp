// TLS contexts: credentials from files and from memory, client CA names, the pass phrase of an
// encrypted key, server-name mapping and the default server-name callback, the cipher list.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "support/tls_fixture.h"
#include "tls/SSLContext.h"

using namespace tw;
using namespace tw::test;

namespace {

// The tests build CSSLContext objects from a shared test PKI, through InitContext or its server
// and client shorthands, and then check what arrived in the underlying SSL_CTX. The helpers read
// certificates, trust store and CA names back through OpenSSL and turn them into subject strings
// that can be compared. Failures are judged by the return value together with the thread's last
// error, which has to be read before another call can replace it. Server-name tests add further
// contexts behind the default one and address them by index.
std::string SubjectOf(X509* x) {
  if (x == nullptr) return "";
  char buf[256] = {};
  // The one-line form puts a slash before each field, as in /CN=localhost, and is cut to fit the
  // buffer. Expected subjects in the tests are written in this form.
  X509_NAME_oneline(X509_get_subject_name(x), buf, sizeof(buf));
  return buf;
}

// Puts the context's own certificate first and the extra chain certificates after it in their
// stored order, so a vector comparison also checks the order. The pointers obtained here are
// borrowed and must not be freed.
std::vector<std::string> ChainOf(SSL_CTX* ctx) {
  std::vector<std::string> subjects{SubjectOf(SSL_CTX_get0_certificate(ctx))};
  STACK_OF(X509)* chain = nullptr;
  SSL_CTX_get0_chain_certs(ctx, &chain);
  // With no extra chain the pointer stays null and OpenSSL reports a count of -1, so the loop is
  // skipped.
  for (int i = 0; i < sk_X509_num(chain); ++i) subjects.push_back(SubjectOf(sk_X509_value(chain, i)));
  return subjects;
}

// A set, because the order within the store does not matter to the tests. It also hides repeated
// subjects, so it cannot show whether a duplicate was stored twice.
std::set<std::string> StoreOf(SSL_CTX* ctx) {
  std::set<std::string> subjects;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  // A store can hold revocation lists besides certificates; for those the lookup gives null and
  // the entry is passed over.
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
    if (X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) subjects.insert(SubjectOf(x));
  return subjects;
}

// Unlike the store, this stays a vector: a repeated name or a changed order must show up in the
// comparison.
std::vector<std::string> ClientCaNamesOf(SSL_CTX* ctx) {
  std::vector<std::string> names;
  STACK_OF(X509_NAME)* list = SSL_CTX_get_client_CA_list(ctx);
  for (int i = 0; i < sk_X509_NAME_num(list); ++i) {
    char buf[256] = {};
    X509_NAME_oneline(sk_X509_NAME_value(list, i), buf, sizeof(buf));
    names.push_back(buf);
  }
  return names;
}

// What a successful initialisation left in the default SSL_CTX.
struct TLoaded {
  std::vector<std::string> chain;
  std::set<std::string> store;
  std::vector<std::string> clientCas;
  bool hasKey = false;
  // True while the password callback still has user data registered.
  bool keepsPassword = false;
};

// Call it only after a successful initialisation, since the default SSL_CTX is used without a null
// check.
TLoaded Inspect(CSSLContext& context) {
  SSL_CTX* ctx = context.GetDefaultContext();
  TLoaded loaded;
  // A context may have no certificate at all, as in the case without credentials. The chain then
  // stays empty instead of holding one blank subject.
  if (SSL_CTX_get0_certificate(ctx) != nullptr) loaded.chain = ChainOf(ctx);
  loaded.store = StoreOf(ctx);
  loaded.clientCas = ClientCaNamesOf(ctx);
  loaded.hasKey = SSL_CTX_get0_privatekey(ctx) != nullptr;
  loaded.keepsPassword = SSL_CTX_get_default_passwd_cb_userdata(ctx) != nullptr;
  return loaded;
}

const char* const kRoot = "/CN=Tarnwell Test Root";
const char* const kInter = "/CN=Tarnwell Test Intermediate";

}  // namespace

// The same credentials from files and from PEM texts give the same context, or fail the same way.
TEST(TlsContext, CredentialsFromMemoryEqualThoseFromFiles) {
  const TTestPki& pki = TestPki();
  struct TCase {
    const char* name;
    TContextSetup setup;
    DWORD fileError;    // 0: succeeds
    DWORD memoryError;  // 0: succeeds
  };
  // Builds the setup of one table row; a null pointer leaves that credential out. The loop below
  // decides whether it is loaded from files or from memory.
  auto server = [&](const TPemFile* cert, const TPemFile* key, const char* password, const TPemFile* ca,
                    int verify = 0) {
    TContextSetup setup;
    setup.cert = cert;
    setup.key = key;
    setup.password = password;
    setup.ca = ca;
    setup.verify = verify;
    return setup;
  };
  // The two error columns differ where the source itself matters. A missing key is a file not
  // found in one form and an invalid parameter in the other, and PEM data without the wanted
  // certificate is invalid data from a file but ERROR_NO_DATA or ERROR_EMPTY from memory.
  const std::vector<TCase> cases = {
      {"chain and key", server(&pki.localhostChain, &pki.leafKey, nullptr, nullptr), 0, 0},
      {"encrypted key with its password", server(&pki.localhostChain, &pki.leafKeyEncrypted, kKeyPassword, nullptr), 0,
       0},
      {"encrypted key, no password", server(&pki.localhostChain, &pki.leafKeyEncrypted, nullptr, nullptr),
       ERROR_INVALID_PASSWORD, ERROR_INVALID_PASSWORD},
      {"encrypted key, wrong password", server(&pki.localhostChain, &pki.leafKeyEncrypted, "wrong", nullptr),
       ERROR_INVALID_PASSWORD, ERROR_INVALID_PASSWORD},
      {"key of another certificate", server(&pki.localhostChain, &pki.clientKey, nullptr, nullptr),
       ERROR_INVALID_ACCESS, ERROR_INVALID_ACCESS},
      {"certificate without key", server(&pki.localhostChain, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND,
       ERROR_INVALID_PARAMETER},
      {"a key as certificate", server(&pki.leafKey, &pki.leafKey, nullptr, nullptr), ERROR_INVALID_DATA, ERROR_NO_DATA},
      {"CA with a duplicate entry, verifying clients",
       server(&pki.localhostChain, &pki.leafKey, nullptr, &pki.rootWithDuplicate, SSL_VERIFY_PEER), 0, 0},
      {"CA of only a key", server(nullptr, nullptr, nullptr, &pki.leafKey), ERROR_INVALID_DATA, ERROR_EMPTY},
      {"no credentials at all", server(nullptr, nullptr, nullptr, nullptr), 0, 0},
      {"1024-bit key, below the security level", server(&pki.small, &pki.smallKey, nullptr, nullptr),
       ERROR_INVALID_DATA, ERROR_INVALID_DATA},
  };
  for (const TCase& c : cases) {
    TLoaded results[2];
    for (int memory = 0; memory < 2; ++memory) {
      SCOPED_TRACE(std::string(c.name) + (memory ? " (memory)" : " (files)"));
      TContextSetup setup = c.setup;
      setup.fromMemory = memory != 0;
      CSSLContext context;
      const DWORD expected = memory ? c.memoryError : c.fileError;
      ::SetLastError(0);
      // The last error was just set to 0, so the code checked below cannot be a leftover from the
      // previous case.
      const BOOL ok = InitContext(context, setup);
      EXPECT_EQ(ok, expected == 0);
      EXPECT_EQ(context.IsValid(), ok);
      if (!ok) {
        EXPECT_EQ(::GetLastError(), expected);
        // A failed initialisation must leave no partly filled default context behind.
        EXPECT_EQ(context.GetContextAt(0), nullptr);
        // The matching entry of results stays empty, which is why the comparison after the loop
        // needs both forms to have succeeded.
        continue;
      }
      results[memory] = Inspect(context);
      EXPECT_FALSE(results[memory].keepsPassword) << "the password outlived the key's loading";
    }
    if (c.fileError == 0 && c.memoryError == 0) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(results[0].chain, results[1].chain);
      EXPECT_EQ(results[0].store, results[1].store);
      EXPECT_EQ(results[0].clientCas, results[1].clientCas);
      EXPECT_EQ(results[0].hasKey, results[1].hasKey);
    }
  }
}

TEST(TlsContext, ChainCaStoreAndClientCaNamesAsLoaded) {
  const TTestPki& pki = TestPki();
  for (bool memory : {false, true}) {
    SCOPED_TRACE(memory ? "memory" : "files");
    TContextSetup setup;
    setup.cert = &pki.localhostChain;
    setup.key = &pki.leafKey;
    // This CA text repeats an entry. The store check cannot see that, but the client CA list below
    // would show a third name if duplicates were kept.
    setup.ca = &pki.rootWithDuplicate;
    setup.verify = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    setup.fromMemory = memory;
    CSSLContext context;
    ASSERT_TRUE(InitContext(context, setup)) << ::GetLastError();
    TLoaded loaded = Inspect(context);
    // The leaf comes first and its issuer second; the root appears only in the trust store.
    EXPECT_EQ(loaded.chain, (std::vector<std::string>{"/CN=localhost", kInter}));
    EXPECT_TRUE(loaded.hasKey);
    EXPECT_EQ(loaded.store, (std::set<std::string>{kRoot, kInter}));
    // Each name once, in the text's order.
    EXPECT_EQ(loaded.clientCas, (std::vector<std::string>{kRoot, kInter}));
  }
  // A CA directory names no CAs; without peer verification no names are sent either.
  struct {
    const char* caPath;
    const TPemFile* ca;
    int verify;
  } const noNames[] = {{pki.caDirectory.c_str(), nullptr, SSL_VERIFY_PEER}, {nullptr, &pki.root, 0}};
  // The first row verifies peers but has only a directory, the second has a CA file but
  // verification off. Each lacks one of the two conditions for sending names.
  for (const auto& c : noNames) {
    TContextSetup setup;
    setup.cert = &pki.localhostChain;
    setup.key = &pki.leafKey;
    setup.ca = c.ca;
    setup.caPath = c.caPath;
    setup.verify = c.verify;
    setup.fromMemory = false;
    CSSLContext context;
    ASSERT_TRUE(InitContext(context, setup)) << ::GetLastError();
    EXPECT_TRUE(Inspect(context).clientCas.empty());
  }
}

// The system's trusted CAs are added only to a client that was given no CA of its own: a CA given
// to a context is its whole trust.
TEST(TlsContext, SystemTrustOnlyForClientsWithoutACa) {
  const TTestPki& pki = TestPki();
  // Stands in for the system's trust with a single recognisable root, so a store that took it in
  // can be told apart. It must exist before the contexts are initialised.
  CSystemTrustOverride system(pki.otherRoot.path);
  for (bool memory : {false, true}) {
    SCOPED_TRACE(memory ? "memory" : "files");
    CSSLContext server, client, bareClient, bareServer;
    ASSERT_TRUE(InitServerContext(server, SSL_VERIFY_PEER, memory));
    ASSERT_TRUE(InitClientContext(client, SSL_VERIFY_PEER, memory));
    TContextSetup setup;
    setup.mode = SSM_CLIENT;
    setup.verify = SSL_VERIFY_PEER;
    setup.fromMemory = memory;
    ASSERT_TRUE(InitContext(bareClient, setup));
    // The same setup is used again with only the mode changed, so the differing stores below can
    // come from nothing else.
    setup.mode = SSM_SERVER;
    ASSERT_TRUE(InitContext(bareServer, setup));
    // Had the system's CA been added as well, this set would hold two subjects instead of one.
    EXPECT_EQ(Inspect(server).store, std::set<std::string>{kRoot});
    EXPECT_EQ(Inspect(client).store, std::set<std::string>{kRoot});
    EXPECT_EQ(Inspect(bareClient).store, std::set<std::string>{"/CN=Tarnwell Other Root"});
    EXPECT_TRUE(Inspect(bareServer).store.empty());
  }
}

// Without a password for an encrypted key the TLS library would ask for one on the controlling
// terminal and wait. Here the key is loaded in a child whose controlling terminal is a pseudo
// terminal the test reads: no prompt may appear and the load must fail at once.
TEST(TlsContext, EncryptedKeyWithoutPasswordFailsWithoutAskingOnTheTerminal) {
  const TTestPki& pki = TestPki();
  // O_NOCTTY keeps the pseudo terminal from becoming the test process's own controlling terminal;
  // only the child is to have it.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  // ptsname returns a pointer to static storage, so the name is copied before the fork.
  const std::string slaveName = ::ptsname(master);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setsid();
    // The child has just become leader of a new session without a controlling terminal, which is
    // what allows the ioctl below to give it this one.
    const int slave = ::open(slaveName.c_str(), O_RDWR);
    // The exit status tells the outcomes apart: 3 for a terminal that did not open, 1 for a wrong
    // result, 0 for success. _exit ends the child without running the exit handlers it inherited
    // from the test program.
    if (slave < 0) ::_exit(3);
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    for (bool memory : {false, true}) {
      TContextSetup setup;
      setup.cert = &pki.localhostChain;
      setup.key = &pki.leafKeyEncrypted;
      setup.fromMemory = memory;
      CSSLContext context;
      // The error is looked at only when initialisation failed; an unexpected success ends the
      // child with 1 straight away.
      if (InitContext(context, setup) || ::GetLastError() != ERROR_INVALID_PASSWORD) ::_exit(1);
    }
    ::_exit(0);
  }

  std::string terminal;
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Collects what the child writes while waiting for it to end. The poll gives up after 100 ms, so
  // a silent child is still checked about ten times a second.
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
      char buf[256];
      const ssize_t n = ::read(master, buf, sizeof(buf));
      if (n > 0) terminal.append(buf, static_cast<size_t>(n));
    }
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
  }
  // Zero means the child is still running after the deadline. If the loop already collected it,
  // this call fails with -1 and leaves the status from the loop untouched.
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "the key's loading waited for a pass phrase";
  }
  ::close(master);
  // OpenSSL's standard prompt for an encrypted PEM key contains these words.
  EXPECT_EQ(terminal.find("pass phrase"), std::string::npos) << terminal;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(TlsContext, MapServerNameChecksNameAndIndex) {
  CSSLContext context;
  // Nothing to map to before the context exists.
  ::SetLastError(0);
  // Even index 0 is out of range here, because the default context comes into being with the
  // initialisation.
  EXPECT_FALSE(context.MapServerName("a.b", 0));
  EXPECT_EQ(::GetLastError(), ERROR_INVALID_INDEX);

  ASSERT_TRUE(InitServerContext(context));
  // An accepted name has a dot between non-empty labels, may end in one more dot, and is not an IP
  // address. A negative index is an invalid parameter, while 1 is well formed but has no context
  // yet, hence the different error.
  struct {
    const char* name;
    int index;
    DWORD error;  // 0: accepted
  } const cases[] = {
      {"a.b", 0, 0},
      {"a.b.", 0, 0},
      {"localhost", 0, ERROR_INVALID_PARAMETER},
      {"a.", 0, ERROR_INVALID_PARAMETER},
      {".a", 0, ERROR_INVALID_PARAMETER},
      {"127.0.0.1", 0, ERROR_INVALID_PARAMETER},
      {"::1", 0, ERROR_INVALID_PARAMETER},
      {nullptr, 0, ERROR_INVALID_PARAMETER},
      {"a.b", -1, ERROR_INVALID_PARAMETER},
      {"a.b", 1, ERROR_INVALID_INDEX},
  };
  for (const auto& c : cases) {
    // A std::string must not be built from a null pointer, so the null case gets a printable
    // label.
    SCOPED_TRACE(std::string(c.name != nullptr ? c.name : "(null)") + " -> " + std::to_string(c.index));
    ::SetLastError(0);
    EXPECT_EQ(context.MapServerName(c.name, c.index), c.error == 0);
    if (c.error != 0) {
      EXPECT_EQ(::GetLastError(), c.error);
    }
  }
}

// The default callback looks the name up, then each parent domain that still holds a dot; the
// most specific mapping wins and case does not matter.
TEST(TlsContext, DefaultServerNameCallbackFindsTheNameOrItsParents) {
  const TTestPki& pki = TestPki();
  CSSLContext context;
  ASSERT_TRUE(InitServerContext(context));
  EXPECT_EQ(CSSLContext::DefaultServerNameCallback("y.z", &context), 0) << "no names mapped";
  // The default context holds index 0, so the two additions must return 1 and 2.
  for (int i = 1; i <= 2; ++i)
    ASSERT_EQ(context.AddServerContext(0, TRUE, pki.alpha.pem.c_str(), pki.leafKey.pem.c_str(), nullptr, nullptr), i);
  ASSERT_TRUE(context.MapServerName("y.z", 1));
  ASSERT_TRUE(context.MapServerName("X.Y.Z", 1));
  ASSERT_TRUE(context.MapServerName("x.y.z", 2));  // the same entry as X.Y.Z: the later index holds

  // For v.w.y.z the lookup tries v.w.y.z, then w.y.z, then y.z and finds 1; q.x.y.z already stops
  // at x.y.z with 2. Whole labels are compared, not plain text endings: x.yz leads only to yz,
  // which has no dot, so the result is the default 0.
  const std::pair<const char*, int> cases[] = {
      {"y.z", 1}, {"Y.z", 1},  {"w.y.z", 1}, {"v.w.y.z", 1}, {"x.y.z", 2}, {"X.Y.Z", 2}, {"q.x.y.z", 2},
      {"z", 0},   {"x.yz", 0}, {"yz", 0},    {"y.zz", 0},    {"", 0},      {".y.z", 1},
  };
  for (const auto& [name, index] : cases) {
    // The member function and the exported one must agree for each name.
    EXPECT_EQ(CSSLContext::DefaultServerNameCallback(name, &context), index) << name;
    EXPECT_EQ(TW_SSL_DefaultServerNameCallback(name, &context), index) << name;
  }
  EXPECT_EQ(CSSLContext::DefaultServerNameCallback(nullptr, &context), 0);
  EXPECT_EQ(TW_SSL_DefaultServerNameCallback("y.z", nullptr), 0);
}

TEST(TlsContext, InitializeAndServerContextsOutOfTurn) {
  const TTestPki& pki = TestPki();
  CSSLContext server;
  ::SetLastError(0);
  // On failure the result is 0, which cannot be mistaken for a new context because added ones are
  // numbered from 1.
  EXPECT_EQ(server.AddServerContext(0, TRUE, pki.alpha.pem.c_str(), pki.leafKey.pem.c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(::GetLastError(), ERROR_INVALID_STATE);

  ASSERT_TRUE(InitServerContext(server));
  SSL_CTX* first = server.GetDefaultContext();
  EXPECT_EQ(server.GetSessionMode(), SSM_SERVER);
  ::SetLastError(0);
  // A second initialisation is refused and must not replace the live SSL_CTX; the pointer saved
  // above proves that it is still the same one.
  EXPECT_FALSE(InitServerContext(server));
  EXPECT_EQ(::GetLastError(), ERROR_INVALID_STATE);
  EXPECT_EQ(server.GetDefaultContext(), first);

  // A failed server-name context leaves the context as it was.
  EXPECT_LT(server.AddServerContext(0, TRUE, pki.alpha.pem.c_str(), pki.clientKey.pem.c_str(), nullptr, nullptr), 1);
  // The certificate and key do not belong together, the same error as for a default context with a
  // mismatched key.
  EXPECT_EQ(::GetLastError(), ERROR_INVALID_ACCESS);
  EXPECT_EQ(server.GetContextAt(1), nullptr);
  // The failed attempt used up no index, so this first success gets 1.
  EXPECT_EQ(server.AddServerContext(0, TRUE, pki.alpha.pem.c_str(), pki.leafKey.pem.c_str(), nullptr, nullptr), 1);
  EXPECT_NE(server.GetContextAt(1), nullptr);
  // With contexts 0 and 1 present, the indexes just outside on both sides give null.
  EXPECT_EQ(server.GetContextAt(-1), nullptr);
  EXPECT_EQ(server.GetContextAt(2), nullptr);

  CSSLContext client;
  ASSERT_TRUE(InitClientContext(client));
  EXPECT_EQ(client.GetSessionMode(), SSM_CLIENT);
  ::SetLastError(0);
  // An initialised client is refused with a different error from an uninitialised context: the
  // mode is wrong here, not the moment.
  EXPECT_EQ(client.AddServerContext(0, TRUE, pki.alpha.pem.c_str(), pki.leafKey.pem.c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(::GetLastError(), ERROR_INVALID_OPERATION);

  // Cleanup empties everything; the context can be initialised again.
  server.Cleanup();
  EXPECT_FALSE(server.IsValid());
  EXPECT_EQ(server.GetContextAt(0), nullptr);
  EXPECT_FALSE(server.MapServerName("a.b", 0));
  EXPECT_TRUE(InitServerContext(server));
}

// The cipher list applies to the contexts made after it and governs TLS 1.2 and below; the TLS
// 1.3 suites stay the TLS library's.
TEST(TlsContext, CipherListAppliesToTls12AndBelow) {
  CSSLContext context;
  EXPECT_STREQ(context.GetCipherList(), "DEFAULT:!aNULL:!eNULL:!SSLv2:!SSLv3");
  context.SetCipherList("NO-SUCH-CIPHER");
  ::SetLastError(0);
  // The unknown name leaves no usable cipher, and this surfaces at initialisation, not when the
  // list is set.
  EXPECT_FALSE(InitServerContext(context));
  EXPECT_EQ(::GetLastError(), ERROR_EMPTY);

  // The failed attempt left the context uninitialised, so it can be tried again with a new list
  // and without Cleanup.
  context.SetCipherList("ECDHE-RSA-AES128-GCM-SHA256");
  ASSERT_TRUE(InitServerContext(context));
  std::set<std::string> names;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context.GetDefaultContext());
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i)
    names.insert(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
  // The first name was asked for. The second is a TLS 1.3 suite and is present without being
  // listed, and the third shows that other TLS 1.2 ciphers were left out.
  EXPECT_TRUE(names.count("ECDHE-RSA-AES128-GCM-SHA256"));
  EXPECT_TRUE(names.count("TLS_AES_256_GCM_SHA384"));
  EXPECT_FALSE(names.count("ECDHE-RSA-AES256-GCM-SHA384"));
}

TEST(TlsContext, RemoveThreadLocalStateOnAnyThread) {
  // The state of a thread that used the TLS library is released, and the library goes on working
  // on that thread afterwards.
  std::thread([] {
    CSSLContext context;
    ASSERT_TRUE(InitServerContext(context));
    // Released while the first context still exists; building another one afterwards shows that
    // the library sets up its thread state again when needed.
    TW_SSL_RemoveThreadLocalState(::GetCurrentThreadId());
    CSSLContext again;
    EXPECT_TRUE(InitClientContext(again));
    CSSLContext::RemoveThreadLocalState();
  }).join();
}
