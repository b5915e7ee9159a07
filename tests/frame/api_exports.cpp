// The shared library exports exactly the functions the public header declares, and they work
// through the header alone, as an application sees them.
#include "Tarnwell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace {

// Scans the header as plain text, so preprocessor conditionals have no effect on which names are
// found. A file that cannot be opened reads as empty text and gives an empty set, which the caller
// has to reject.
std::set<std::string> HeaderExports() {
  std::ifstream in(std::string(TW_TEST_SOURCE_DIR) + "/include/Tarnwell.h");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Every "TW_API <type> NAME(" declaration: the last identifier before the first parenthesis.
  std::set<std::string> names;
  // Resuming one character past the previous hit guarantees progress and still finds a later
  // declaration when this match is skipped.
  for (size_t at = text.find("TW_API "); at != std::string::npos; at = text.find("TW_API ", at + 1)) {
    // Stopping at a semicolon or brace as well keeps a match that is not a function from borrowing
    // the parenthesis of a later declaration.
    const size_t paren = text.find_first_of("(;{}", at);
    if (paren == std::string::npos || text[paren] != '(') continue;
    size_t end = paren;
    while (end > at && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    // For "TW_API void SYS_Free (" the first loop steps back over the space, and this one then
    // walks back to the S, leaving "SYS_Free".
    size_t begin = end;
    while (begin > at && (std::isalnum(static_cast<unsigned char>(text[begin - 1])) || text[begin - 1] == '_')) --begin;
    const std::string name = text.substr(begin, end - begin);
    // rfind with position 0 can match only at the start, so this is a prefix test. It drops other
    // words that precede a parenthesis, such as __attribute__ in a macro definition.
    if (name.rfind("TW_", 0) == 0 || name.rfind("SYS_", 0) == 0) names.insert(name);
  }
  return names;
}

// Asks nm for the dynamic symbols the library itself defines, leaving out the ones it imports. If
// nm cannot run, the set comes back empty and the comparison reports every header name as not
// exported.
std::set<std::string> LibraryExports() {
  const std::string cmd = std::string("nm -D --defined-only '") + TW_LIBRARY_PATH + "'";
  std::set<std::string> names;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return names;
  char line[512];
  while (std::fgets(line, sizeof(line), p) != nullptr) {
    char addr[64], type[8], name[400];
    // Requiring all three fields skips lines of another shape. Each width is one less than its
    // array, which leaves room for the terminating null.
    if (std::sscanf(line, "%63s %7s %399s", addr, type, name) == 3) {
      std::string n = name;
      // Cutting at the first @ handles both version forms: "name@V1" and "name@@V1" each become
      // "name".
      const size_t at = n.find('@');  // symbol versions, if any
      if (at != std::string::npos) n.resize(at);
      names.insert(n);
    }
  }
  pclose(p);
  return names;
}

// The context value is the address of the caller's string. Appending lets a codec deliver its
// output in several pieces, and the string must live until Process returns.
BOOL Append(const BYTE* pData, int iLength, ULONG_PTR pContext) {
  reinterpret_cast<std::string*>(pContext)->append(reinterpret_cast<const char*>(pData), iLength);
  return TRUE;
}

}  // namespace

TEST(Exports, SymbolTableMatchesTheHeader) {
  const std::set<std::string> header = HeaderExports();
  const std::set<std::string> library = LibraryExports();
  // Without this check, two empty sets would agree and both loops below would pass without
  // comparing anything.
  ASSERT_FALSE(header.empty());
  // The two loops take the difference in each direction, and EXPECT lets one run list every
  // mismatch by name.
  for (const std::string& n : header) EXPECT_TRUE(library.count(n)) << "declared but not exported: " << n;
  for (const std::string& n : library) EXPECT_TRUE(header.count(n)) << "exported but not declared: " << n;
}

TEST(Exports, CodecsAndHelpersThroughTheLibrary) {
  const std::string text(5000, 'x');
  // All six objects are created before the first iteration. The braced list needs one common pair
  // type, so every factory must return the same two interface types.
  for (auto [make, unmake] :
       {std::pair{TW_Create_GZipCompressor(&Append), TW_Create_GZipDecompressor(&Append)},
        std::pair{TW_Create_ZLibCompressor(&Append, -15), TW_Create_ZLibDecompressor(&Append, -15)},
        std::pair{TW_Create_BrotliCompressor(&Append, 5), TW_Create_BrotliDecompressor(&Append)}}) {
    ASSERT_NE(make, nullptr);
    ASSERT_NE(unmake, nullptr);
    std::string packed, unpacked;
    // No further call follows, so this one must write the whole compressed stream for the round
    // trip to match.
    EXPECT_TRUE(make->Process(reinterpret_cast<const BYTE*>(text.data()), static_cast<int>(text.size()), TRUE,
                              reinterpret_cast<ULONG_PTR>(&packed)));
    EXPECT_TRUE(unmake->Process(reinterpret_cast<const BYTE*>(packed.data()), static_cast<int>(packed.size()),
                                reinterpret_cast<ULONG_PTR>(&unpacked)));
    EXPECT_EQ(unpacked, text);
    TW_Destroy_Compressor(make);
    TW_Destroy_Decompressor(unmake);
  }
  TW_Destroy_Compressor(nullptr);
  TW_Destroy_Decompressor(nullptr);

  // Three input bytes encode to four characters. The zeroed eight-byte buffer keeps the result
  // terminated even if only those four are written.
  BYTE b64[8] = {};
  DWORD len = sizeof(b64);
  EXPECT_EQ(SYS_Base64Encode(reinterpret_cast<const BYTE*>("abc"), 3, b64, len), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b64)), "YWJj");
  EXPECT_EQ(SYS_SwapEndian16(0x1234), 0x3412);
  EXPECT_EQ(SYS_SwapEndian32(0x12345678u), 0x78563412u);
  EXPECT_EQ(TW_GetTarnwellVersion(), 0x05090101u);

  // SYS_Alloca hands out a heap block that outlives the call; SYS_Free releases it.
  char* block = static_cast<char*>(SYS_Alloca(4096));
  ASSERT_NE(block, nullptr);
  block[0] = 'a';
  block[4095] = 'z';
  SYS_Free(block);
  // A 32-byte block grows to 65536 bytes. Realloc may move it, so only the returned pointer is
  // freed.
  void* grown = SYS_Realloc(SYS_Calloc(4, 8), 1 << 16);
  ASSERT_NE(grown, nullptr);
  SYS_Free(grown);
  SYS_Free(nullptr);
}

namespace {

// Atomic because the pool's two workers may run tasks at the same time.
std::atomic<int> g_socketTasksRun{0};
// Checks length and content before counting, so a damaged buffer shows up as a low total.
void CountSocketTask(TSocketTask* pTask) {
  if (pTask->iBuffLen == 5 && std::string(reinterpret_cast<char*>(pTask->pBuffer), 5) == "hello") ++g_socketTasksRun;
}

}  // namespace

TEST(Exports, ThreadPoolAndSocketTasksThroughTheLibrary) {
  ITWThreadPool* pool = TW_Create_ThreadPool();
  ASSERT_NE(pool, nullptr);
  ASSERT_TRUE(pool->Start(2));
  // An adopted buffer from SYS_Malloc is freed by the task (asan reports it otherwise).
  BYTE* buf = static_cast<BYTE*>(SYS_Malloc(5));
  std::memcpy(buf, "hello", 5);
  TSocketTask* adopted = TW_Create_SocketTaskObj(&CountSocketTask, nullptr, 7, buf, 5, TBUF_ADOPT);
  ASSERT_NE(adopted, nullptr);
  ASSERT_TRUE(pool->SubmitSocketTask(adopted));
  // These bytes are a string literal, not a heap block, so this task must not try to free them as
  // the adopted one does.
  TSocketTask* copied =
      TW_Create_SocketTaskObj(&CountSocketTask, nullptr, 8, reinterpret_cast<const BYTE*>("hello"), 5);
  ASSERT_TRUE(pool->SubmitSocketTask(copied));
  ASSERT_TRUE(pool->Stop());
  // Read only after Stop has returned; a total of 2 requires both submitted tasks to have run by
  // then.
  EXPECT_EQ(g_socketTasksRun.load(), 2);

  // Never submitted: destroyed by its owner.
  BYTE* own = static_cast<BYTE*>(SYS_Malloc(5));
  TW_Destroy_SocketTaskObj(TW_Create_SocketTaskObj(&CountSocketTask, nullptr, 9, own, 5, TBUF_ADOPT));
  TW_Destroy_SocketTaskObj(nullptr);
  TW_Destroy_ThreadPool(pool);
  TW_Destroy_ThreadPool(nullptr);
}

TEST(Exports, AddressAndByteOrderHelpersThroughTheLibrary) {
  EnIPAddressKind kind = IAK_ANY;
  EXPECT_TRUE(SYS_IsIPAddress("::1", &kind));
  EXPECT_EQ(kind, IAK_IPV6);
  EXPECT_FALSE(SYS_IsIPAddress("not-an-ip"));
  char ip[64] = {};
  int len = sizeof(ip);
  ASSERT_TRUE(SYS_GetIPAddress("127.0.0.1", ip, len, kind));
  EXPECT_EQ(std::string(ip), "127.0.0.1");
  EXPECT_EQ(kind, IAK_IPV4);
  LPTIPAddressList list = nullptr;
  int count = 0;
  // The result is an array ended by a null entry: one address at index 0 and null at index 1. It
  // goes back through its matching free function.
  ASSERT_TRUE(SYS_EnumHostIPAddresses("127.0.0.1", IAK_ANY, &list, count));
  ASSERT_EQ(count, 1);
  EXPECT_EQ(std::string(list[0]->address), "127.0.0.1");
  EXPECT_EQ(list[1], nullptr);
  EXPECT_TRUE(SYS_FreeHostIPAddresses(list));
  EXPECT_TRUE(SYS_IsLittleEndian());
  // On a little-endian host the conversion reverses all eight bytes, and applying it both ways
  // must restore 42.
  EXPECT_EQ(SYS_HToN64(0x0102030405060708ull), 0x0807060504030201ull);
  EXPECT_EQ(SYS_NToH64(SYS_HToN64(42)), 42u);
}

// Listeners that accept everything; the components below are never started.
template <class Base, class T>
class QuietListener : public Base {
 public:
  EnHandleResult OnHandshake(T*, CONNID) override { return HR_OK; }
  EnHandleResult OnSend(T*, CONNID, const BYTE*, int) override { return HR_OK; }
  EnHandleResult OnReceive(T*, CONNID, int) override { return HR_OK; }
  EnHandleResult OnReceive(T*, CONNID, const BYTE*, int) override { return HR_OK; }
  EnHandleResult OnClose(T*, CONNID, EnSocketOp, int) override { return HR_OK; }
};
// Servers and agents also report their shutdown.
template <class Base, class T>
class QuietComplexListener : public QuietListener<Base, T> {
 public:
  EnHandleResult OnShutdown(T*) override { return HR_OK; }
};
class QuietServerListener : public QuietComplexListener<ITcpServerListener, ITcpServer> {
 public:
  EnHandleResult OnPrepareListen(ITcpServer*, SOCKET) override { return HR_OK; }
  EnHandleResult OnAccept(ITcpServer*, CONNID, UINT_PTR) override { return HR_OK; }
};
class QuietAgentListener : public QuietComplexListener<ITcpAgentListener, ITcpAgent> {
 public:
  EnHandleResult OnPrepareConnect(ITcpAgent*, CONNID, SOCKET) override { return HR_OK; }
  EnHandleResult OnConnect(ITcpAgent*, CONNID) override { return HR_OK; }
};

class QuietClientListener : public QuietListener<ITcpClientListener, ITcpClient> {
 public:
  EnHandleResult OnPrepareConnect(ITcpClient*, CONNID, SOCKET) override { return HR_OK; }
  EnHandleResult OnConnect(ITcpClient*, CONNID) override { return HR_OK; }
};

TEST(Exports, ComponentFactoriesAndNullDestroys) {
  // The listeners are declared before any component, so they outlive every object that was given
  // their address.
  QuietServerListener serverListener;
  QuietAgentListener agentListener;
  QuietClientListener clientListener;
  // Pull and pack factories hand out the mix-in view; destroying it deletes the whole object.
  ITcpClient* client = TW_Create_TcpClient(&clientListener);
  ASSERT_NE(client, nullptr);
  TW_Destroy_TcpClient(client);
  IPullClient* pull = TW_Create_TcpPullClient(&clientListener);
  ASSERT_NE(pull, nullptr);
  TW_Destroy_TcpPullClient(pull);
  IPackClient* pack = TW_Create_TcpPackClient(&clientListener);
  ASSERT_NE(pack, nullptr);
  TW_Destroy_TcpPackClient(pack);
  TW_Destroy_TcpClient(nullptr);
  TW_Destroy_TcpPullClient(nullptr);
  TW_Destroy_TcpPackClient(nullptr);
  ITcpServer* server = TW_Create_TcpServer(&serverListener);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->GetState(), SS_STOPPED);
  TW_Destroy_TcpServer(server);
  ITcpAgent* agent = TW_Create_TcpAgent(&agentListener);
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->GetState(), SS_STOPPED);
  TW_Destroy_TcpAgent(agent);
  TW_Destroy_TcpServer(nullptr);
  TW_Destroy_TcpAgent(nullptr);
}
