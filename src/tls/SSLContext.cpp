/*
 * Builds and owns the OpenSSL contexts that TLS sessions are made from. Initialize creates the
 * default context, kept at index 0; a server may then add more and map host names to them.
 * CreateContext does the work for both: ciphers, then CAs, then key and certificates, read from
 * files or PEM text. During a server handshake the server-name callback picks an index, and the
 * session switches to that context. One lock guards the context list, the name map and the
 * callback. Contexts are built outside it, so the state is checked again before a new one is
 * stored.
 */
#include "tls/SSLContext.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <unordered_map>

#include "common/Globals.h"
#include "frame/SocketAddress.h"
#include "platform/Files.h"
#include "platform/LastError.h"

namespace tw {

namespace {

// The session-id context of every server SSL_CTX in the process: 1 for the first, then 2, ...
volatile LONG g_lSessionIdCounter = 0;

// Returns FALSE so that a caller can set its error and leave, or assign the result, in one
// expression.
BOOL Fail(DWORD dwError) {
  ::SetLastError(dwError);
  return FALSE;
}

// The pass phrase of an encrypted key or PEM object comes only from the password configured for
// that key, and only while it is loaded (the user data below); without one the read fails instead
// of asking on a terminal.
int PassPhraseCallback(char* pBuffer, int iSize, int /*iWriting*/, void* pUserData) {
  if (pUserData == nullptr || pBuffer == nullptr) return -1;
  const char* lpszPassword = static_cast<const char*>(pUserData);
  const size_t nLength = std::strlen(lpszPassword);
  // OpenSSL takes the length from the return value, so no terminating zero is copied and a
  // password of exactly iSize bytes still fits. A longer one is refused rather than cut short.
  if (iSize < 0 || nLength > static_cast<size_t>(iSize)) return -1;
  std::memcpy(pBuffer, lpszPassword, nLength);
  return static_cast<int>(nLength);
}

// Hands the password to the context's pass-phrase callback for one scope.
class CKeyPasswordScope {
 public:
  // The context keeps the pointer, not a copy, so the string must outlive the scope. For a null or
  // empty password the user data is left alone, and with none set PassPhraseCallback refuses an
  // encrypted key.
  CKeyPasswordScope(SSL_CTX* ctx, LPCSTR lpszPassword) : m_ctx(ctx) {
    if (IsStrNotEmptyA(lpszPassword)) SSL_CTX_set_default_passwd_cb_userdata(m_ctx, const_cast<char*>(lpszPassword));
  }
  // Clears the user data even when the constructor set none, so that no later PEM read follows a
  // pointer to the caller's string.
  ~CKeyPasswordScope() { SSL_CTX_set_default_passwd_cb_userdata(m_ctx, nullptr); }

  // A copy's destructor would clear the password while the first scope still needs it.
  CKeyPasswordScope(const CKeyPasswordScope&) = delete;
  CKeyPasswordScope& operator=(const CKeyPasswordScope&) = delete;

 private:
  SSL_CTX* m_ctx;
};

// PathFileExistsA also accepts a directory, which can't be read as a PEM file, hence the second
// test.
BOOL IsExistingFile(LPCSTR lpszPath) {
  return IsStrNotEmptyA(lpszPath) && ::PathFileExistsA(lpszPath) && !::PathIsDirectoryA(lpszPath);
}

// The subject names of the PEM certificates in the BIO, each name once, as the list of CA names a
// server sends with its certificate request.
BOOL LoadClientCaNames(SSL_CTX* ctx, BIO* bio) {
  STACK_OF(X509_NAME)* names = nullptr;
  // Finds duplicates by name hash. The pointers are borrowed from the names stack, which owns the
  // copies; a multimap is used because different names may share a hash.
  std::unordered_multimap<unsigned long, X509_NAME*> seen;
  DWORD dwError = 0;

  // Null user data makes the callback refuse, so an encrypted object ends the read instead of
  // prompting.
  while (X509* x = PEM_read_bio_X509(bio, nullptr, PassPhraseCallback, nullptr)) {
    X509_NAME* subject = X509_get_subject_name(x);
    // The subject belongs to the certificate, which is freed on the next line, so the list needs
    // its own copy.
    X509_NAME* copy = subject != nullptr ? X509_NAME_dup(subject) : nullptr;
    X509_free(x);
    if (subject == nullptr) dwError = ERROR_NO_DATA;
    if (dwError == 0 && copy == nullptr) dwError = ERROR_CREATE_FAILED;
    // The stack is made at the first usable name. If it is still null after the loop, no
    // certificate was read.
    if (dwError == 0 && names == nullptr && (names = sk_X509_NAME_new_null()) == nullptr) dwError = ERROR_CREATE_FAILED;
    if (dwError != 0) {
      X509_NAME_free(copy);
      break;
    }
    const unsigned long ulHash = X509_NAME_hash_ex(copy, nullptr, nullptr, nullptr);
    auto range = seen.equal_range(ulHash);
    bool bKnown = false;
    // The hash only narrows the search; the full comparison decides whether two names are equal.
    // Three certificates with subjects A, B and A give the list A, B.
    for (auto it = range.first; it != range.second && !bKnown; ++it) bKnown = X509_NAME_cmp(it->second, copy) == 0;
    if (bKnown) {
      X509_NAME_free(copy);
      continue;
    }
    // From a successful push on, the stack owns the copy. Until then each exit has to free it
    // here.
    if (sk_X509_NAME_push(names, copy) <= 0) {
      X509_NAME_free(copy);
      dwError = ERROR_WRITE_FAULT;
      break;
    }
    seen.emplace(ulHash, copy);
  }

  if (dwError == 0 && names == nullptr) dwError = ERROR_EMPTY;
  if (dwError != 0) {
    // Frees the stack together with the names in it; a null stack is accepted.
    sk_X509_NAME_pop_free(names, X509_NAME_free);
    return Fail(dwError);
  }
  // The context takes ownership of the stack, so it must not be freed after this call.
  SSL_CTX_set_client_CA_list(ctx, names);
  // The read that ended the loop left its entry in the error queue.
  ERR_clear_error();
  return TRUE;
}

BOOL SetClientCaListFile(SSL_CTX* ctx, LPCSTR lpszFile) {
  BIO* bio = BIO_new_file(lpszFile, "r");
  if (bio == nullptr) return Fail(ERROR_EMPTY);
  BOOL bOk = LoadClientCaNames(ctx, bio);
  BIO_free(bio);
  return bOk;
}

BOOL SetClientCaListPem(SSL_CTX* ctx, LPCSTR lpszPem) {
  // A length of -1 means the text is zero-terminated. The BIO reads the caller's memory without
  // copying it, so the text must stay valid until BIO_free.
  BIO* bio = BIO_new_mem_buf(lpszPem, -1);
  if (bio == nullptr) return Fail(ERROR_CREATE_FAILED);
  BOOL bOk = LoadClientCaNames(ctx, bio);
  BIO_free(bio);
  return bOk;
}

// A bit test, since the mode can combine flags: SSL_VERIFY_PEER with
// SSL_VERIFY_FAIL_IF_NO_PEER_CERT (1 + 2 = 3) verifies the peer, while the second flag alone (2)
// does not.
bool VerifiesPeer(int iVerifyMode) { return (iVerifyMode & SSL_VERIFY_PEER) != 0; }

BOOL LoadCaFromFiles(SSL_CTX* ctx, EnSSLSessionMode enMode, int iVerifyMode, LPCSTR lpszCA) {
  // No CA is not an error here; CreateContext then gives a client the system's CAs.
  if (IsStrEmptyA(lpszCA)) return TRUE;
  if (!::PathFileExistsA(lpszCA)) return Fail(ERROR_FILE_NOT_FOUND);
  const BOOL bDirectory = ::PathIsDirectoryA(lpszCA);
  // OpenSSL takes a bundle file and a hashed directory as separate arguments, so exactly one of
  // the two is set.
  if (!SSL_CTX_load_verify_locations(ctx, bDirectory ? nullptr : lpszCA, bDirectory ? lpszCA : nullptr))
    return Fail(ERROR_INVALID_DATA);
  // A directory is looked up by hash and names no CAs to send.
  if (enMode == SSM_SERVER && VerifiesPeer(iVerifyMode) && !bDirectory) return SetClientCaListFile(ctx, lpszCA);
  return TRUE;
}

BOOL LoadKeyAndChainFromFiles(SSL_CTX* ctx, LPCSTR lpszCert, LPCSTR lpszKey, LPCSTR lpszPassword) {
  // A certificate is optional. Without one the key and password arguments are ignored, and the
  // context presents no certificate.
  if (IsStrEmptyA(lpszCert)) return TRUE;
  if (!IsExistingFile(lpszCert) || !IsExistingFile(lpszKey)) return Fail(ERROR_FILE_NOT_FOUND);
  {
    // The inner block limits the password to the key read; the certificate file is read after it
    // has been cleared.
    CKeyPasswordScope password(ctx, lpszPassword);
    if (SSL_CTX_use_PrivateKey_file(ctx, lpszKey, SSL_FILETYPE_PEM) != 1) return Fail(ERROR_INVALID_PASSWORD);
  }
  if (SSL_CTX_use_certificate_chain_file(ctx, lpszCert) != 1) return Fail(ERROR_INVALID_DATA);
  // Confirms that the key belongs to the certificate. Without this check a mismatched pair would
  // only show up when handshakes fail.
  if (SSL_CTX_check_private_key(ctx) != 1) return Fail(ERROR_INVALID_ACCESS);
  return TRUE;
}

BOOL AddCaPemToStore(SSL_CTX* ctx, LPCSTR lpszPem) {
  BIO* bio = BIO_new_mem_buf(lpszPem, -1);
  if (bio == nullptr) return Fail(ERROR_CREATE_FAILED);
  DWORD dwError = 0;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  STACK_OF(X509_INFO)* infos = nullptr;
  if (store == nullptr) dwError = ERROR_NOT_FOUND;
  if (dwError == 0) {
    // Reads certificates and revocation lists in one pass, so a single text may mix both.
    infos = PEM_X509_INFO_read_bio(bio, nullptr, PassPhraseCallback, nullptr);
    if (infos == nullptr || sk_X509_INFO_num(infos) == 0) dwError = ERROR_NO_DATA;
  }
  int iAdded = 0;
  // After a failed read infos may be null, but dwError is then set and stops the loop before its
  // first step. The first entry that the store refuses ends it too.
  for (int i = 0; dwError == 0 && i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 != nullptr) {
      // The store takes its own reference, so the entries can all be freed with infos below.
      if (X509_STORE_add_cert(store, info->x509) != 1)
        dwError = ERROR_INVALID_DATA;
      else
        ++iAdded;
    }
    if (dwError == 0 && info->crl != nullptr) {
      if (X509_STORE_add_crl(store, info->crl) != 1)
        dwError = ERROR_INVALID_DATA;
      else
        ++iAdded;
    }
  }
  // Text that parses but holds neither a certificate nor a revocation list, such as a lone private
  // key, counts as a failure, because the caller asked for a CA and would get none.
  if (dwError == 0 && iAdded == 0) dwError = ERROR_EMPTY;
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  BIO_free(bio);
  return dwError == 0 ? TRUE : Fail(dwError);
}

BOOL LoadCaFromMemory(SSL_CTX* ctx, EnSSLSessionMode enMode, int iVerifyMode, LPCSTR lpszPem) {
  if (IsStrEmptyA(lpszPem)) return TRUE;
  if (!AddCaPemToStore(ctx, lpszPem)) return FALSE;
  // The same text is read a second time, now for the subject names that tell clients which issuers
  // the server accepts.
  if (enMode == SSM_SERVER && VerifiesPeer(iVerifyMode)) return SetClientCaListPem(ctx, lpszPem);
  return TRUE;
}

BOOL UsePrivateKeyPem(SSL_CTX* ctx, LPCSTR lpszPem) {
  BIO* bio = BIO_new_mem_buf(lpszPem, -1);
  if (bio == nullptr) return Fail(ERROR_CREATE_FAILED);
  // Takes the callback and password from the context, so the caller must hold a CKeyPasswordScope
  // around this call for an encrypted key.
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, SSL_CTX_get_default_passwd_cb(ctx),
                                           SSL_CTX_get_default_passwd_cb_userdata(ctx));
  DWORD dwError = 0;
  if (pkey == nullptr)
    dwError = ERROR_INVALID_PASSWORD;
  else if (SSL_CTX_use_PrivateKey(ctx, pkey) != 1)
    dwError = ERROR_INVALID_DATA;
  // The context holds its own reference to the key after a successful call, so this one is
  // released on success and failure alike.
  EVP_PKEY_free(pkey);
  BIO_free(bio);
  return dwError == 0 ? TRUE : Fail(dwError);
}

// The first PEM certificate is the end-entity certificate, every further one its chain.
BOOL UseCertChainPem(SSL_CTX* ctx, LPCSTR lpszPem) {
  BIO* bio = BIO_new_mem_buf(lpszPem, -1);
  if (bio == nullptr) return Fail(ERROR_CREATE_FAILED);
  pem_password_cb* cb = SSL_CTX_get_default_passwd_cb(ctx);
  void* ud = SSL_CTX_get_default_passwd_cb_userdata(ctx);
  // The queue is read below to tell the end of the text from a failure.
  ERR_clear_error();
  DWORD dwError = 0;
  // The AUX form also accepts a certificate that carries OpenSSL's trust settings (a TRUSTED
  // CERTIFICATE block).
  X509* x = PEM_read_bio_X509_AUX(bio, nullptr, cb, ud);
  if (x == nullptr)
    dwError = ERROR_NO_DATA;
  else if (SSL_CTX_use_certificate(ctx, x) != 1 || ERR_peek_error() != 0)
    dwError = ERROR_INVALID_DATA;
  else if (SSL_CTX_clear_chain_certs(ctx) != 1)
    dwError = ERROR_FUNCTION_FAILED;
  // Order in the text is kept: with server, intermediate 1 and intermediate 2, the first is
  // already in x and this loop adds the other two as the chain.
  while (dwError == 0) {
    X509* ca = PEM_read_bio_X509(bio, nullptr, cb, ud);
    if (ca == nullptr) {
      const unsigned long ulError = ERR_peek_last_error();
      // "No start line" means that no further PEM block follows, the normal end of the text. Any
      // other reason means a block was found but could not be read, and the whole load fails.
      if (ERR_GET_LIB(ulError) == ERR_LIB_PEM && ERR_GET_REASON(ulError) == PEM_R_NO_START_LINE)
        ERR_clear_error();
      else
        dwError = ERROR_FUNCTION_FAILED;
      break;
    }
    // The add0 form takes over the caller's reference when it succeeds, so ca is freed only on
    // failure, unlike x, which is freed in both cases.
    if (SSL_CTX_add0_chain_cert(ctx, ca) != 1) {
      X509_free(ca);
      dwError = ERROR_FUNCTION_FAILED;
    }
  }
  X509_free(x);
  BIO_free(bio);
  return dwError == 0 ? TRUE : Fail(dwError);
}

BOOL LoadKeyAndChainFromMemory(SSL_CTX* ctx, LPCSTR lpszCert, LPCSTR lpszKey, LPCSTR lpszPassword) {
  if (IsStrEmptyA(lpszCert)) return TRUE;
  // A certificate without its key is refused before anything is parsed.
  if (IsStrEmptyA(lpszKey)) return Fail(ERROR_INVALID_PARAMETER);
  {
    CKeyPasswordScope password(ctx, lpszPassword);
    if (!UsePrivateKeyPem(ctx, lpszKey)) return FALSE;
  }
  if (!UseCertChainPem(ctx, lpszCert)) return FALSE;
  if (SSL_CTX_check_private_key(ctx) != 1) return Fail(ERROR_INVALID_ACCESS);
  return TRUE;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------------------------

BOOL CSSLContext::Initialize(EnSSLSessionMode enSessionMode, int iVerifyMode, BOOL bFromMemory, LPCSTR lpszPemCert,
                             LPCSTR lpszPemKey, LPCSTR lpszKeyPassword, LPCSTR lpszCAPemCert,
                             FnServerNameCallback fnServerNameCallback) {
  // An early refusal that saves loading the files; the test that decides is the one under the lock
  // below.
  if (IsValid()) {
    TRACE("CSSLContext::Initialize: the context is initialised already\n");
    return Fail(ERROR_INVALID_STATE);
  }
  SSL_CTX* ctx =
      CreateContext(enSessionMode, iVerifyMode, bFromMemory, lpszPemCert, lpszPemKey, lpszKeyPassword, lpszCAPemCert);
  if (ctx == nullptr) return FALSE;
  {
    CWriteLock lock(m_lock);
    if (m_sslCtx == nullptr) {
      m_enSessionMode = enSessionMode;
      // The first entry, so the default context gets index 0, which the server-name callbacks use
      // to mean "stay with the default".
      m_lsSslCtx.push_back(ctx);
      InstallServerNameCallback(fnServerNameCallback);
      // Stored last, with release order, so that a thread which sees the pointer with an acquiring
      // load also sees the mode, list and callback written before it.
      __atomic_store_n(&m_sslCtx, ctx, __ATOMIC_RELEASE);
      return TRUE;
    }
  }
  // Another thread initialised the context meanwhile.
  SSL_CTX_free(ctx);
  return Fail(ERROR_INVALID_STATE);
}

int CSSLContext::AddServerContext(int iVerifyMode, BOOL bFromMemory, LPCSTR lpszPemCert, LPCSTR lpszPemKey,
                                  LPCSTR lpszKeyPassword, LPCSTR lpszCAPemCert) {
  // Failures have two values: 0 when the component is in the wrong state or mode, -1 when the
  // context could not be built. Neither can be a valid result, since index 0 belongs to the
  // default context.
  if (!IsValid()) {
    ::SetLastError(ERROR_INVALID_STATE);
    return 0;
  }
  if (GetSessionMode() != SSM_SERVER) {
    ::SetLastError(ERROR_INVALID_OPERATION);
    return 0;
  }
  SSL_CTX* ctx =
      CreateContext(SSM_SERVER, iVerifyMode, bFromMemory, lpszPemCert, lpszPemKey, lpszKeyPassword, lpszCAPemCert);
  if (ctx == nullptr) return -1;
  CWriteLock lock(m_lock);
  if (m_sslCtx == nullptr) {
    // Released meanwhile.
    SSL_CTX_free(ctx);
    ::SetLastError(ERROR_INVALID_STATE);
    return 0;
  }
  m_lsSslCtx.push_back(ctx);
  // With only the default context present, the first added one is entry 1 of 2, so 1 is returned.
  // Contexts are only appended until Cleanup, so an index keeps its meaning until then.
  return static_cast<int>(m_lsSslCtx.size() - 1);
}

BOOL CSSLContext::MapServerName(LPCSTR lpszServerName, int iContextIndex) {
  if (lpszServerName == nullptr || iContextIndex < 0 || IsIPAddress(lpszServerName))
    return Fail(ERROR_INVALID_PARAMETER);
  // Only the first dot is looked at: "a.b." passes, "a.", ".a" and "localhost" do not.
  const char* lpszDot = std::strchr(lpszServerName, '.');
  if (lpszDot == nullptr || lpszDot == lpszServerName || lpszDot[1] == 0) return Fail(ERROR_INVALID_PARAMETER);

  CWriteLock lock(m_lock);
  // Checked under the lock that also covers the insert, so a stored index referred to an existing
  // context at that moment. Index 0 is accepted and maps a name to the default context.
  if (static_cast<size_t>(iContextIndex) >= m_lsSslCtx.size()) return Fail(ERROR_INVALID_INDEX);
  // Mapping a name again replaces its earlier index.
  m_mpServerNames.insert_or_assign(CStringA(lpszServerName), iContextIndex);
  return TRUE;
}

void CSSLContext::Cleanup() {
  {
    CWriteLock lock(m_lock);
    if (m_sslCtx != nullptr) {
      // Drops the list's references. An SSL object holds its own reference to its context, so
      // sessions still open keep theirs alive until they are freed.
      for (SSL_CTX* ctx : m_lsSslCtx) SSL_CTX_free(ctx);
      m_lsSslCtx.clear();
      m_mpServerNames.clear();
      __atomic_store_n(&m_sslCtx, static_cast<SSL_CTX*>(nullptr), __ATOMIC_RELEASE);
    }
    // A handshake that outlives the cleanup finds this null in InternalServerNameCallback and is
    // refused.
    m_fnServerNameCallback = nullptr;
  }
  RemoveThreadLocalState(::GetCurrentThreadId());
}

// The result carries no reference of its own, and the lock is released on return, so the pointer
// must not be used past a Cleanup.
SSL_CTX* CSSLContext::GetContextAt(int iIndex) const {
  CReadLock lock(m_lock);
  return ContextAtLocked(iIndex);
}

// The caller must hold m_lock. InternalServerNameCallback uses this form to keep its lock from the
// lookup until the switch is done.
SSL_CTX* CSSLContext::ContextAtLocked(int iIndex) const {
  if (iIndex < 0 || static_cast<size_t>(iIndex) >= m_lsSslCtx.size()) return nullptr;
  return m_lsSslCtx[static_cast<size_t>(iIndex)];
}

EnSSLSessionMode CSSLContext::GetSessionMode() const {
  CReadLock lock(m_lock);
  return m_enSessionMode;
}

// The mode is written only on success, and is read under the same lock as the context, so the two
// belong together.
SSL* CSSLContext::NewSSL(EnSSLSessionMode& enSessionMode) {
  CReadLock lock(m_lock);
  if (m_sslCtx == nullptr) {
    ::SetLastError(ERROR_INVALID_STATE);
    return nullptr;
  }
  // SSL_new takes a reference to the context, so the result stays usable after the lock is
  // released.
  SSL* ssl = SSL_new(m_sslCtx);
  if (ssl == nullptr) {
    ::SetLastError(ERROR_CREATE_FAILED);
    return nullptr;
  }
  enSessionMode = m_enSessionMode;
  return ssl;
}

SSL_CTX* CSSLContext::CreateContext(EnSSLSessionMode enSessionMode, int iVerifyMode, BOOL bFromMemory,
                                    LPCSTR lpszPemCert, LPCSTR lpszPemKey, LPCSTR lpszKeyPassword,
                                    LPCSTR lpszCAPemCert) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr) {
    ::SetLastError(ERROR_CREATE_FAILED);
    return nullptr;
  }
  // Sessions never send or wait for close_notify, and never renegotiate: a renegotiation would
  // leave a write of application data waiting for the peer's handshake messages.
  SSL_CTX_set_quiet_shutdown(ctx, 1);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // A null callback leaves the verdict to OpenSSL's own chain check.
  SSL_CTX_set_verify(ctx, iVerifyMode, nullptr);
  SSL_CTX_set_default_passwd_cb(ctx, PassPhraseCallback);

  // The list is read when the context is built, so a later change affects only contexts created
  // after it. A string that yields no usable cipher fails the creation.
  BOOL bOk = SSL_CTX_set_cipher_list(ctx, m_strCipherList) == 1 ? TRUE : Fail(ERROR_EMPTY);
  if (bOk && enSessionMode == SSM_SERVER) {
    // Sessions are resumed only under a matching id context, so a distinct number keeps one server
    // context from resuming a session of another.
    const LONG lSessionId = ::InterlockedIncrement(&g_lSessionIdCounter);
    SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>(&lSessionId), sizeof(lSessionId));
  }
  if (bOk && bFromMemory) {
    // The CA comes first, and a failure there skips the key and certificate. The last error is
    // then that of the first step that failed.
    bOk = LoadCaFromMemory(ctx, enSessionMode, iVerifyMode, lpszCAPemCert) &&
          LoadKeyAndChainFromMemory(ctx, lpszPemCert, lpszPemKey, lpszKeyPassword);
  } else if (bOk) {
    bOk = LoadCaFromFiles(ctx, enSessionMode, iVerifyMode, lpszCAPemCert) &&
          LoadKeyAndChainFromFiles(ctx, lpszPemCert, lpszPemKey, lpszKeyPassword);
  }
  // The system's trusted CAs only for a client that was given no CA of its own: a configured CA
  // is the whole trust of a context.
  if (bOk && enSessionMode == SSM_CLIENT && IsStrEmptyA(lpszCAPemCert) && SSL_CTX_set_default_verify_paths(ctx) != 1)
    bOk = Fail(ERROR_FUNCTION_FAILED);

  if (!bOk) {
    // Saved because freeing the context may change the last error, which the caller is to see.
    const DWORD dwError = ::GetLastError();
    SSL_CTX_free(ctx);
    ::SetLastError(dwError);
    return nullptr;
  }
  return ctx;
}

// Called with the write lock held, after the mode is set and the default context is in the list;
// front() depends on that.
void CSSLContext::InstallServerNameCallback(FnServerNameCallback fnServerNameCallback) {
  if (m_enSessionMode != SSM_SERVER) return;
  m_fnServerNameCallback = fnServerNameCallback != nullptr ? fnServerNameCallback : &DefaultServerNameCallback;
  // Only the default context gets the callback, because NewSSL makes each session from it. Added
  // contexts are reached through the switch in InternalServerNameCallback.
  SSL_CTX* ctx = m_lsSslCtx.front();
  if (SSL_CTX_set_tlsext_servername_callback(ctx, &InternalServerNameCallback) != 1 ||
      SSL_CTX_set_tlsext_servername_arg(ctx, this) != 1) {
    ATLASSERT(!"CSSLContext::InstallServerNameCallback");
    AtlThrow(E_FAIL);
  }
}

// ---------------------------------------------------------------------------------------------
// Server names
// ---------------------------------------------------------------------------------------------

int CSSLContext::InternalServerNameCallback(SSL* ssl, int* /*piAlert*/, void* pArg) {
  CSSLContext* pThis = static_cast<CSSLContext*>(pArg);
  const char* lpszServerName = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  // The client sent no host name: the handshake goes on with the default context.
  if (lpszServerName == nullptr) return SSL_TLSEXT_ERR_NOACK;

  FnServerNameCallback fnCallback;
  {
    CReadLock lock(pThis->m_lock);
    // Copied under the lock, so the call below works with one value even if Cleanup clears the
    // member meanwhile.
    fnCallback = pThis->m_fnServerNameCallback;
  }
  // Released while this handshake ran.
  if (fnCallback == nullptr) {
    ::SetLastError(ERROR_INVALID_STATE);
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  // The callback runs without the lock: it may call DefaultServerNameCallback or configure.
  const int iIndex = fnCallback(lpszServerName, pThis);
  if (iIndex == 0) return SSL_TLSEXT_ERR_OK;
  if (iIndex < 0) {
    ::SetLastError(ERROR_INVALID_NAME);
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }

  // The lock is taken again because the list may have changed during the callback. It is held
  // through the switch, so Cleanup can't free ctx before the session has its own reference.
  CReadLock lock(pThis->m_lock);
  SSL_CTX* ctx = pThis->ContextAtLocked(iIndex);
  if (ctx == nullptr) {
    ::SetLastError(ERROR_INVALID_INDEX);
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  SSL_set_SSL_CTX(ssl, ctx);
  // The SSL object took its verify settings from the default context when it was made; from here
  // on the selected context's own apply (a server-name context may demand client certificates).
  SSL_set_verify(ssl, SSL_CTX_get_verify_mode(ctx), SSL_CTX_get_verify_callback(ctx));
  SSL_set_verify_depth(ssl, SSL_CTX_get_verify_depth(ctx));
  return SSL_TLSEXT_ERR_OK;
}

// Returns the index for the longest mapped suffix, or 0 for the default context. With
// "example.com" mapped to 2, "a.b.example.com" is tried whole, then as "b.example.com", then as
// "example.com", which gives 2. A mapping thus covers the name itself and its subdomains at any
// depth.
int __stdcall CSSLContext::DefaultServerNameCallback(LPCSTR lpszServerName, PVOID pContext) {
  const CSSLContext* pThis = static_cast<const CSSLContext*>(pContext);
  if (pThis == nullptr || lpszServerName == nullptr) return 0;
  CReadLock lock(pThis->m_lock);
  if (pThis->m_mpServerNames.empty()) return 0;
  // "x.y.z", then "y.z"; the last label alone and a name without a dot are never looked up.
  for (LPCSTR lpszCandidate = lpszServerName; const char* lpszDot = std::strchr(lpszCandidate, '.');
       lpszCandidate = lpszDot + 1) {
    auto it = pThis->m_mpServerNames.find(CStringA(lpszCandidate));
    if (it != pThis->m_mpServerNames.end()) return it->second;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The TLS library's process and thread state
// ---------------------------------------------------------------------------------------------

void CSSLContext::RemoveThreadLocalState(DWORD /*dwThreadID*/) { OPENSSL_thread_stop(); }

namespace {

// Starts the TLS library with its error texts while the library loads; at unload it releases the
// unloading thread's TLS state.
class CSSLInitializer {
 public:
  // Explicit start-up here means that the error texts are loaded before the first context is made.
  CSSLInitializer() { OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr); }
  ~CSSLInitializer() { CSSLContext::RemoveThreadLocalState(::GetCurrentThreadId()); }

  // One instance stands for the library's lifetime; a copy would run the destructor's release a
  // second time.
  CSSLInitializer(const CSSLInitializer&) = delete;
  CSSLInitializer& operator=(const CSSLInitializer&) = delete;
};

// Row 4 of the load table (common/Globals.h).
TW_GLOBAL_ROW(4) CSSLInitializer g_sslInitializer;

}  // namespace

}  // namespace tw
