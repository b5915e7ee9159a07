/*
 * Makes a set of test certificates and keys with the openssl command and hands it out as one
 * shared structure. TestPki first tries to load the files from a fixed directory and runs the
 * script only if one is missing or empty. MakePki works in a scratch directory and renames the
 * finished set into place. A mutex orders the threads of a process and a file lock the separate
 * processes, so that one makes the set and the others reuse it.
 */
#include "support/tls_credentials.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

namespace tw::test {

namespace {

// Writes every file into the current directory. Extensions go through files of their own (no
// bash process substitution), and every certificate lasts ten years.
const char* const kMakePki = R"SH(
set -e
ext() { f=$1; shift; printf '%s\n' "$@" > "$f.ext"; }
ca_ext='basicConstraints=critical,CA:TRUE'
ca_use='keyUsage=critical,keyCertSign,cRLSign'
openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 3650 -subj '/CN=Tarnwell Test Root' \
  -addext "$ca_ext" -addext "$ca_use" 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout other-root.key -out other-root.pem -days 3650 \
  -subj '/CN=Tarnwell Other Root' -addext "$ca_ext" -addext "$ca_use" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout inter.key -out inter.csr -subj '/CN=Tarnwell Test Intermediate' 2>/dev/null
ext inter 'basicConstraints=critical,CA:TRUE,pathlen:0' "$ca_use"
openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -CAcreateserial -days 3650 -extfile inter.ext \
  -out inter.pem 2>/dev/null
openssl genrsa -out leaf.key 2048 2>/dev/null
openssl genrsa -out client.key 2048 2>/dev/null
leaf() { # name subject issuer san usage
  openssl req -new -key "${6:-leaf.key}" -out "$1.csr" -subj "$2" 2>/dev/null
  ext "$1" "subjectAltName=$4" "extendedKeyUsage=$5" 'basicConstraints=CA:FALSE'
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -days 3650 -extfile "$1.ext" \
    -out "$1.pem" 2>/dev/null
}
leaf localhost '/CN=localhost' inter 'DNS:localhost,IP:127.0.0.1,IP:::1' serverAuth
leaf alpha '/CN=www.alpha.test' root 'DNS:www.alpha.test,DNS:alpha.test' serverAuth
leaf beta '/CN=beta.test' root 'DNS:beta.test,DNS:*.beta.test' serverAuth
leaf client '/CN=Tarnwell Test Client' root 'DNS:client.test' clientAuth client.key
leaf other-localhost '/CN=localhost' other-root 'DNS:localhost,IP:127.0.0.1' serverAuth
leaf other-client '/CN=Tarnwell Other Client' other-root 'DNS:client.test' clientAuth client.key
openssl req -x509 -newkey rsa:1024 -nodes -keyout small.key -out small.pem -days 3650 -subj '/CN=small' 2>/dev/null
cat localhost.pem inter.pem > localhost-chain.pem
cat root.pem root.pem inter.pem > root-duplicate.pem
openssl pkey -in leaf.key -aes256 -passout pass:"$1" -out leaf-encrypted.key
mkdir ca-dir
cp root.pem inter.pem ca-dir/
openssl rehash ca-dir
rm -f ./*.csr ./*.ext ./*.srl
)SH";

std::string Directory() { return std::string(TW_TEST_BINARY_DIR) + "/tls-test-pki"; }

// The scratch directory carries the pid, and the rm in front clears what an earlier process with
// the same pid may have left. The script's set -e turns a failed step into a failed run, and the
// && chain then stops before dir is touched, so a half-made set does not land there. The password
// reaches the script as $1, which encrypts leaf-encrypted.key.
bool MakePki(const std::string& dir) {
  const std::string work = dir + ".tmp." + std::to_string(::getpid());
  const std::string script = work + ".sh";
  {
    std::ofstream out(script);
    out << kMakePki;
  }
  const std::string command = "rm -rf '" + work + "' && mkdir -p '" + work + "' && cd '" + work + "' && sh '" + script +
                              "' '" + kKeyPassword + "' && cd / && rm -rf '" + dir + "' && mv '" + work + "' '" + dir +
                              "'";
  const int rc = std::system(command.c_str());
  std::remove(script.c_str());
  if (rc != 0) std::system(("rm -rf '" + work + "'").c_str());
  return rc == 0;
}

TPemFile Load(const std::string& dir, const char* name) {
  TPemFile file;
  file.path = dir + "/" + name;
  file.pem = ReadTextFile(file.path);
  return file;
}

// An empty pem fails the whole set, because ReadTextFile gives an empty string for a file it
// cannot open. A new credential needs a load, a place in the list below and a step in the script;
// an older set on disk then fails here and is made again. caDirectory is only a path and is not
// checked.
bool LoadPki(const std::string& dir, TTestPki& pki) {
  pki.root = Load(dir, "root.pem");
  pki.inter = Load(dir, "inter.pem");
  pki.otherRoot = Load(dir, "other-root.pem");
  pki.localhost = Load(dir, "localhost.pem");
  pki.localhostChain = Load(dir, "localhost-chain.pem");
  pki.alpha = Load(dir, "alpha.pem");
  pki.beta = Load(dir, "beta.pem");
  pki.client = Load(dir, "client.pem");
  pki.otherLocalhost = Load(dir, "other-localhost.pem");
  pki.otherClient = Load(dir, "other-client.pem");
  pki.leafKey = Load(dir, "leaf.key");
  pki.leafKeyEncrypted = Load(dir, "leaf-encrypted.key");
  pki.clientKey = Load(dir, "client.key");
  pki.rootWithDuplicate = Load(dir, "root-duplicate.pem");
  pki.small = Load(dir, "small.pem");
  pki.smallKey = Load(dir, "small.key");
  pki.caDirectory = dir + "/ca-dir";
  for (const TPemFile* f : {&pki.root, &pki.inter, &pki.otherRoot, &pki.localhost, &pki.localhostChain, &pki.alpha,
                            &pki.beta, &pki.client, &pki.otherLocalhost, &pki.otherClient, &pki.leafKey,
                            &pki.leafKeyEncrypted, &pki.clientKey, &pki.rootWithDuplicate, &pki.small, &pki.smallKey})
    if (f->pem.empty()) return false;
  return true;
}

}  // namespace

std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const TTestPki& TestPki() {
  static TTestPki pki;
  static bool bLoaded = false;
  static std::mutex mutex;
  // Held through loading and making, so other threads wait for the finished set. After a success
  // pki is not written again, which lets callers read the returned reference without the mutex.
  std::lock_guard<std::mutex> guard(mutex);
  if (bLoaded) return pki;

  const std::string dir = Directory();
  // One process makes the files; the others wait on the lock and then find them.
  const std::string lockPath = dir + ".lock";
  // The lock file lies beside the directory and not in it, since MakePki removes and replaces the
  // directory. O_CLOEXEC keeps the shell that MakePki starts from inheriting the descriptor and,
  // with it, the lock.
  const int fd = ::open(lockPath.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (fd >= 0) ::flock(fd, LOCK_EX);
  // Loading comes first under the lock, so a process that had to wait finds the files and skips
  // the making.
  bool bOk = LoadPki(dir, pki) || (MakePki(dir) && LoadPki(dir, pki));
  if (fd >= 0) {
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }
  if (!bOk) ADD_FAILURE() << "the test credentials could not be made in " << dir;
  // Set only on success: after a failure the next call tries again.
  bLoaded = bOk;
  return pki;
}

}  // namespace tw::test
