// A server's TLS session fed what a peer sends, through its memory BIO, as the TLS server does
// with each receive. The first byte picks the case:
//   bits 0-1  0: the input is what a client sends first (a ClientHello, then whatever follows);
//             1: a client session completes the handshake in memory first, then the input goes
//                in as raw records of the established connection;
//             2: the same, but the input is plaintext the client encrypts, so real records of
//                every size reach the server's decryption;
//   bit 2     with 1 and 2, TLS 1.2 instead of TLS 1.3;
//   bits 3-7  the size of each receive: 0 for the whole input at once, else n * n * 4 bytes.
// The server's own output is handed back to the client (cases 1 and 2) or dropped. The server's
// certificate is made when the target starts (an EC P-256 key, self-signed for fuzz.test).
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/BufferPool.h"
#include "tls/SSLContext.h"
#include "tls/SSLSession.h"

namespace {

struct TEnd;

struct TPlugins {
  TEnd* end;
  BOOL RawSend(const WSABUF* pBuffer);
  EnHandleResult NotifyHandshake() { return HR_OK; }
  EnHandleResult NotifyReceive(const BYTE* pData, int iLength);
};

// One side of a connection in memory: its session and the ciphertext it sent to the other side.
struct TEnd {
  tw::CItemPool items;
  tw::CSSLSession session{items};
  std::string outbox;
  std::string received;
  TEnd() { items.Setup(); }
  ~TEnd() { session.Close(); }
  TPlugins Plugins() { return TPlugins{this}; }
  EnHandleResult Deliver(const std::string& bytes) {
    if (bytes.empty()) return HR_OK;
    TPlugins plugins = Plugins();
    return tw::DecryptAndDeliver(plugins, session, reinterpret_cast<const BYTE*>(bytes.data()),
                                 static_cast<int>(bytes.size()));
  }
};

BOOL TPlugins::RawSend(const WSABUF* pBuffer) {
  end->outbox.append(pBuffer->buf, pBuffer->len);
  return TRUE;
}

// Copied, so the sanitizers see every byte handed to the listener.
EnHandleResult TPlugins::NotifyReceive(const BYTE* pData, int iLength) {
  end->received.append(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength));
  return HR_OK;
}

std::string ToPem(int (*write)(BIO*, void*), void* pObject) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string pem;
  if (write(bio, pObject) == 1) {
    char* p = nullptr;
    const long n = BIO_get_mem_data(bio, &p);
    pem.assign(p, static_cast<size_t>(n));
  }
  BIO_free(bio);
  return pem;
}

int WriteCert(BIO* bio, void* p) { return PEM_write_bio_X509(bio, static_cast<X509*>(p)); }
int WriteKey(BIO* bio, void* p) {
  return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(p), nullptr, nullptr, 0, nullptr, nullptr);
}

// A throw-away key and a self-signed certificate for it, as PEM texts.
bool MakeCredentials(std::string& cert, std::string& key) {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  X509* x509 = X509_new();
  bool ok = pkey != nullptr && x509 != nullptr;
  if (ok) {
    X509_set_version(x509, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
    X509_gmtime_adj(X509_getm_notBefore(x509), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x509), 3600L * 24 * 365);
    X509_set_pubkey(x509, pkey);
    X509_NAME* name = X509_get_subject_name(x509);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fuzz.test"), -1, -1,
                               0);
    X509_set_issuer_name(x509, name);
    ok = X509_sign(x509, pkey, EVP_sha256()) > 0;
  }
  if (ok) {
    cert = ToPem(WriteCert, x509);
    key = ToPem(WriteKey, pkey);
    ok = !cert.empty() && !key.empty();
  }
  X509_free(x509);
  EVP_PKEY_free(pkey);
  return ok;
}

struct TContexts {
  tw::CSSLContext server, client;
  TContexts() {
    std::string cert, key;
    if (!MakeCredentials(cert, key) ||
        !server.Initialize(tw::SSM_SERVER, 0, TRUE, cert.c_str(), key.c_str(), nullptr, nullptr, nullptr) ||
        !client.Initialize(tw::SSM_CLIENT, 0, TRUE, nullptr, nullptr, nullptr, nullptr, nullptr))
      std::abort();
  }
};

TContexts& Contexts() {
  static TContexts* pContexts = new TContexts;  // lives as long as the process
  return *pContexts;
}

// Runs client and server into each other until neither has anything to say; false when either
// side failed.
bool Exchange(TEnd& client, TEnd& server) {
  while (!client.outbox.empty() || !server.outbox.empty()) {
    std::string toServer, toClient;
    toServer.swap(client.outbox);
    if (server.Deliver(toServer) == HR_ERROR) return false;
    toClient.swap(server.outbox);
    if (client.Deliver(toClient) == HR_ERROR) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t settings = data[0];
  const int iCase = settings & 3;
  if (iCase == 3) return 0;
  const size_t step = (settings >> 3) == 0 ? size : static_cast<size_t>(settings >> 3) * (settings >> 3) * 4;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

  TContexts& contexts = Contexts();
  const int iVersion = (settings & 4) ? TLS1_2_VERSION : TLS1_3_VERSION;
  if (iCase != 0) SSL_CTX_set_max_proto_version(contexts.client.GetDefaultContext(), iVersion);

  TEnd server, client;
  if (!server.session.Open(contexts.server)) std::abort();
  if (iCase != 0) {
    if (!client.session.Open(contexts.client, "fuzz.test")) std::abort();
    TPlugins plugins = client.Plugins();
    if (tw::PumpHandshake(plugins, client.session) != HR_OK) std::abort();
    // Two sessions of this library that fail to agree are a fault of their own.
    if (!Exchange(client, server) || !server.session.IsReady() || !client.session.IsReady()) std::abort();
  }

  if (iCase == 2) {
    for (size_t at = 0; at < input.size(); at += step) {
      const std::string piece = input.substr(at, step);
      WSABUF buffer = {static_cast<ULONG>(piece.size()), const_cast<char*>(piece.data())};
      TPlugins plugins = client.Plugins();
      if (!tw::EncryptAndSend(plugins, &client.session, &buffer, 1)) std::abort();
      if (!Exchange(client, server)) std::abort();
    }
    // What the client encrypted reaches the server's listener whole and in order.
    if (server.received != input) std::abort();
    return 0;
  }

  // The peer's bytes, receive by receive, until the session ends the connection.
  for (size_t at = 0; at < input.size(); at += step) {
    if (server.Deliver(input.substr(at, step)) == HR_ERROR) break;
    server.outbox.clear();
  }
  return 0;
}
