// Address text detection, parsing, resolution and formatting; the address holder's identity rules;
// host address lists; the address^host splitter; client connection ids.
#include "frame/SocketAddress.h"

#include "platform/Winsock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace tw;

namespace {

// Checks the address functions, largely with tables of texts: detecting the family, parsing and
// looking up into a holder, formatting back, listing host addresses, the holder's copy and key
// rules, splitting address^host and generating ids. Many tests turn text into a holder and format
// it again through one helper, which returns "<fail>" when formatting fails so that a comparison
// shows a readable mismatch. Last-error values are set to 0 before a number of the calls, so that
// a leftover code cannot pass for a fresh one.
std::string Text(const TSocketAddress& addr, USHORT* pPort = nullptr) {
  char sz[64];
  int len = sizeof(sz);
  ADDRESS_FAMILY family;
  USHORT port;
  if (!SocketAddressToString(addr, family, sz, len, port)) return "<fail>";
  if (pPort) *pPort = port;
  return sz;
}

TEST(AddressText, DetectFamily) {
  struct Case {
    const char* text;
    ADDRESS_FAMILY family;
  };
  // Detection sorts texts and does not validate them: a ':' gives AF_INET6, four dotted numbers
  // from 0 to 255 give AF_INET, and the rest give 0. A leading space or sign is tolerated as long
  // as the value fits, so "-0" passes and "-1" does not. 4294967297 is 2^32 + 1 and would turn
  // into 1 if the number wrapped at 32 bits, so that row checks overflow.
  const Case cases[] = {
      {"192.168.0.1", AF_INET},
      {"0.0.0.0", AF_INET},
      {"255.255.255.255", AF_INET},
      {"192.168.0.256", 0},
      {"1.2.3.4x", 0},
      {"1.2.3", 0},
      {"1.2.3.4.5", 0},
      {"-1.2.3.4", 0},
      {"localhost", 0},
      {"", 0},
      {nullptr, 0},
      {"::1", AF_INET6},
      {"fe80::1%3", AF_INET6},
      {"[::1]:80", AF_INET6},
      {"host:80", AF_INET6},  // any ':' means IPv6
      {"99999999999999999999.1.1.1", 0},
      {"1.1.1.4294967297", 0},
      {"1.2.3.4 ", 0},
      {"1..2.3", 0},
      {"1.2.3.", 0},
      {"+1.2.3.4", AF_INET},
      {"-0.2.3.4", AF_INET},  // the parser then refuses
      {" 1.2.3.4", AF_INET},
      {"001.002.003.004", AF_INET},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectAddressFamily(c.text), c.family) << (c.text ? c.text : "(null)");
}

TEST(AddressText, IsIPAddressAndKind) {
  struct Case {
    const char* text;
    BOOL ok;
    EnIPAddressKind kind;
  };
  // This check parses the whole text, so "::1::2" fails although its colons alone would make the
  // detector call it IPv6.
  const Case cases[] = {
      {"10.0.0.1", TRUE, IAK_IPV4},  {"::ffff:1.2.3.4", TRUE, IAK_IPV6}, {"::1", TRUE, IAK_IPV6},
      {"localhost", FALSE, IAK_ANY}, {"1.2.3.4x", FALSE, IAK_ANY},       {"::1::2", FALSE, IAK_ANY},
      {"fe80::1%3", FALSE, IAK_ANY},  // a scope is not part of an IP literal
  };
  for (const auto& c : cases) {
    // 77 matches no kind in the table, so a variable left alone can be told from one set to
    // IAK_ANY.
    auto kind = static_cast<EnIPAddressKind>(77);
    EXPECT_EQ(IsIPAddress(c.text, &kind), c.ok) << c.text;
    // On failure the kind is left as the caller had it.
    EXPECT_EQ(kind, c.ok ? c.kind : static_cast<EnIPAddressKind>(77)) << c.text;
  }
  EXPECT_TRUE(IsIPAddress("127.0.0.1"));  // kind pointer is optional
}

TEST(AddressText, ResolveLiteralsAndNames) {
  struct Case {
    const char* text;
    USHORT port;
    ADDRESS_FAMILY family;
    const char* formatted;
    USHORT expectPort;
    ULONG scope;
  };
  // A scope written after '%' ends up in the scope id and not in the formatted text: "fe80::1%3"
  // gives "fe80::1" with scope 3.
  const Case cases[] = {
      {"127.0.0.1", 0, AF_INET, "127.0.0.1", 0, 0},
      {"127.0.0.1", 80, AF_INET, "127.0.0.1", 80, 0},
      {"10.1.2.3:8080", 0, 0, nullptr, 0, 0},  // ':' makes it IPv6 text, which it is not
      {"::1", 443, AF_INET6, "::1", 443, 0},
      {"fe80::1%3", 9, AF_INET6, "fe80::1", 9, 3},
      {"[::1]:8080", 0, AF_INET6, "::1", 8080, 0},  // a port in the text stays when none is given
      {"[::1]:8080", 81, AF_INET6, "::1", 81, 0},   // and a given port replaces it
      {"::ffff:1.2.3.4", 1, AF_INET6, "::ffff:1.2.3.4", 1, 0},
      {"localhost", 5000, AF_INET, "127.0.0.1", 5000, 0},
  };
  for (const auto& c : cases) {
    // Family 0 leaves the choice to the text being resolved.
    TSocketAddress addr(0, TRUE);
    BOOL ok = ResolveHostAddress(c.text, c.port, addr);
    if (c.formatted == nullptr) {
      EXPECT_FALSE(ok) << c.text;
      continue;
    }
    ASSERT_TRUE(ok) << c.text << " error " << WSAGetLastError();
    if (std::strcmp(c.text, "localhost") == 0 && addr.IsIPv6()) {
      EXPECT_EQ(Text(addr), "::1");  // a resolver that lists ::1 first
    } else {
      EXPECT_EQ(addr.family, c.family) << c.text;
      EXPECT_EQ(Text(addr), c.formatted) << c.text;
    }
    EXPECT_EQ(addr.GetPort(), c.expectPort) << c.text;
    // An IPv4 address has no scope id, so the scope column counts for IPv6 rows only.
    if (addr.IsIPv6()) {
      EXPECT_EQ(addr.addr6.sin6_scope_id, c.scope) << c.text;
    }
  }
}

TEST(AddressText, LiteralOnlyAndLookupFailures) {
  TSocketAddress addr(0, TRUE);
  // StringToSocketAddress never looks a name up.
  WSASetLastError(0);
  EXPECT_FALSE(StringToSocketAddress("localhost", 80, addr));
  EXPECT_EQ(WSAGetLastError(), WSAEADDRNOTAVAIL);
  WSASetLastError(0);
  EXPECT_FALSE(StringToSocketAddress("", 80, addr));
  EXPECT_EQ(WSAGetLastError(), WSAEADDRNOTAVAIL);
  // The holder starts without a family, and this function sets it from the text.
  // ParseSocketAddress below instead relies on the family already in the holder.
  ASSERT_TRUE(StringToSocketAddress("192.0.2.7", 7, addr));
  EXPECT_EQ(Text(addr), "192.0.2.7");

  // A holder without a family cannot take a literal.
  TSocketAddress none(0, TRUE);
  WSASetLastError(0);
  EXPECT_FALSE(ParseSocketAddress("1.2.3.4", 1, none));
  EXPECT_EQ(WSAGetLastError(), WSAEADDRNOTAVAIL);

  // A text the detector takes for a literal but the parser refuses.
  EXPECT_FALSE(ResolveHostAddress(":::", 1, addr));

  WSASetLastError(0);
  EXPECT_FALSE(ResolveHostAddress("no-such-host.invalid", 80, addr));
  // The .invalid domain is reserved and never resolves, but the code depends on the resolver, so
  // any non-zero error will do.
  EXPECT_NE(WSAGetLastError(), 0);
}

TEST(AddressText, FormatTooSmallBufferRule) {
  TSocketAddress v4(AF_INET, TRUE), v6(AF_INET6, TRUE);
  ASSERT_TRUE(StringToSocketAddress("127.0.0.1", 4242, v4));
  ASSERT_TRUE(StringToSocketAddress("2001:db8::1", 4243, v6));

  struct Case {
    const TSocketAddress* addr;
    int capacity;
    BOOL ok;
    int lengthOut;
  };
  // The length goes in as capacity and comes out as the size used with terminator, or on failure
  // as a size that fits any address of the family: 16 for IPv4, 46 for IPv6. "2001:db8::1" has 11
  // characters, so capacity 11 fails and 12 succeeds.
  const Case cases[] = {
      {&v4, 4, FALSE, 16}, {&v4, 9, FALSE, 16},  // "127.0.0.1" needs 10 with its terminator
      {&v4, 10, TRUE, 10}, {&v4, 16, TRUE, 10}, {&v6, 11, FALSE, 46}, {&v6, 12, TRUE, 12}, {&v6, 46, TRUE, 12},
  };
  for (const auto& c : cases) {
    char sz[64];
    // The fill makes a write into a buffer that is too short visible.
    std::memset(sz, 'x', sizeof(sz));
    int len = c.capacity;
    ADDRESS_FAMILY family = 0;
    USHORT port = 0;
    SetLastError(0);
    EXPECT_EQ(SocketAddressToString(*c.addr, family, sz, len, port), c.ok) << c.capacity;
    EXPECT_EQ(len, c.lengthOut) << c.capacity;
    // Family and port are reported either way.
    EXPECT_EQ(family, c.addr->family);
    EXPECT_EQ(port, c.addr->GetPort());
    if (c.ok) {
      EXPECT_EQ(static_cast<int>(std::strlen(sz)) + 1, len);
    } else {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
      EXPECT_EQ(sz[0], 'x') << "nothing is written into a short buffer";
    }
  }
}

TEST(AddressText, GetIPAddressOfLiteralAndName) {
  char sz[64];
  int len = sizeof(sz);
  auto kind = IAK_ANY;
  ASSERT_TRUE(GetIPAddress("::1", sz, len, kind));
  EXPECT_STREQ(sz, "::1");
  EXPECT_EQ(kind, IAK_IPV6);

  len = sizeof(sz);
  ASSERT_TRUE(GetIPAddress("localhost", sz, len, kind));
  EXPECT_TRUE((kind == IAK_IPV4 && std::string(sz) == "127.0.0.1") || (kind == IAK_IPV6 && std::string(sz) == "::1"))
      << sz;

  len = 3;
  EXPECT_FALSE(GetIPAddress("10.0.0.1", sz, len, kind));
  // The short-buffer rule of the formatter shows through here: the caller gets 16 back, a capacity
  // that suits a second try.
  EXPECT_EQ(len, 16);
}

TEST(HostAddressList, LiteralsNamesAndFilters) {
  LPTIPAddressList list = nullptr;
  // Starts at -1, so the 0 expected after the failure must have been written by the call.
  int count = -1;

  WSASetLastError(0);
  // An IPv4 literal filtered for IPv6 leaves no entry, and an empty result counts as a failure,
  // with nothing for the caller to free.
  EXPECT_FALSE(EnumHostIPAddresses("127.0.0.1", IAK_IPV6, &list, count));
  EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(count, 0);

  ASSERT_TRUE(EnumHostIPAddresses("127.0.0.1", IAK_ANY, &list, count));
  ASSERT_EQ(count, 1);
  EXPECT_EQ(list[0]->type, IAK_IPV4);
  EXPECT_STREQ(list[0]->address, "127.0.0.1");
  EXPECT_EQ(list[1], nullptr);
  // The caller owns the list and has to free it before the pointer is reused for the next one.
  EXPECT_TRUE(FreeHostIPAddresses(list));

  ASSERT_TRUE(EnumHostIPAddresses("::1", IAK_IPV6, &list, count));
  ASSERT_EQ(count, 1);
  EXPECT_EQ(list[0]->type, IAK_IPV6);
  EXPECT_STREQ(list[0]->address, "::1");
  EXPECT_TRUE(FreeHostIPAddresses(list));

  // A name: every entry of the filtered family, the list ended by null.
  ASSERT_TRUE(EnumHostIPAddresses("localhost", IAK_IPV4, &list, count));
  ASSERT_GE(count, 1);
  int loopbacks = 0;
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(list[i]->type, IAK_IPV4);
    loopbacks += std::string(list[i]->address) == "127.0.0.1";
  }
  EXPECT_EQ(loopbacks, 1) << "each address once, not once per socket type";
  EXPECT_EQ(list[count], nullptr);
  EXPECT_TRUE(FreeHostIPAddresses(list));

  WSASetLastError(0);
  // An unsupported filter value has its own error, distinct from the one for a host without
  // matching addresses.
  EXPECT_FALSE(EnumHostIPAddresses("localhost", static_cast<EnIPAddressKind>(3), &list, count));
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
  EXPECT_FALSE(EnumHostIPAddresses("no-such-host.invalid", IAK_ANY, &list, count));
  EXPECT_EQ(list, nullptr);

  EXPECT_FALSE(FreeHostIPAddresses(nullptr));
}

TEST(SocketAddressHolder, SizesCopyAndAny) {
  EXPECT_EQ(TSocketAddress::AddrSize(AF_INET), 16);
  EXPECT_EQ(TSocketAddress::AddrSize(AF_INET6), 28);
  // Without a family the larger of the two sizes is used, which covers either view.
  EXPECT_EQ(TSocketAddress::AddrSize(0), 28);
  // The IPv4 key is family, port and address, 2 + 2 + 4 = 8 bytes.
  EXPECT_EQ(TSocketAddress::KeySize(AF_INET), 8);
  EXPECT_EQ(TSocketAddress::KeySize(AF_INET6), 28);

  TSocketAddress src(AF_INET, TRUE), dst(AF_INET6, TRUE);
  ASSERT_TRUE(StringToSocketAddress("10.9.8.7", 99, src));
  // The IPv6 address field covers bytes 8 to 23 of the holder. An IPv4 copy ends after byte 15, so
  // byte 20 keeps this marker.
  std::memset(dst.addr6.sin6_addr.s6_addr, 0xAB, 16);
  src.CopyTo(dst);
  EXPECT_TRUE(dst.IsIPv4());
  EXPECT_EQ(Text(dst), "10.9.8.7");
  EXPECT_EQ(dst.GetPort(), 99);
  // Only AddrSize bytes are copied: the tail of the bigger view is left alone.
  EXPECT_EQ(reinterpret_cast<const BYTE*>(&dst)[20], 0xAB);
  // Copying a holder onto itself must leave its contents intact.
  src.CopyTo(src);
  EXPECT_EQ(Text(src), "10.9.8.7");

  dst.Reset();
  EXPECT_FALSE(dst.IsSpecified());
  // Unlike the copy, Reset clears the full holder, including bytes outside the IPv4 view.
  EXPECT_EQ(reinterpret_cast<const BYTE*>(&dst)[20], 0);

  // Constructing without the zero flag leaves the rest alone.
  TSocketAddress* placed = new (&dst) TSocketAddress(AF_INET6, FALSE);
  EXPECT_TRUE(placed->IsIPv6());

  const TSocketAddress& any4 = GetAnyAddress(AF_INET);
  const TSocketAddress& any6 = GetAnyAddress(AF_INET6);
  // The any addresses are shared objects returned by reference, so repeated calls give the same
  // object; family 0 gets the IPv6 one.
  EXPECT_EQ(&GetAnyAddress(0), &any6);
  EXPECT_EQ(&GetAnyAddress(AF_INET), &any4);
  EXPECT_EQ(Text(any4), "0.0.0.0");
  EXPECT_EQ(Text(any6), "::");
  EXPECT_EQ(any4.GetPort(), 0);
}

TEST(SocketAddressHolder, HashAndEqualityKeys) {
  TSocketAddress a(AF_INET, TRUE), b(AF_INET, TRUE), c(AF_INET, TRUE);
  ASSERT_TRUE(StringToSocketAddress("192.0.2.1", 5000, a));
  ASSERT_TRUE(StringToSocketAddress("192.0.2.1", 5000, b));
  ASSERT_TRUE(StringToSocketAddress("192.0.2.1", 5001, c));
  // sin_zero is not part of an IPv4 key.
  std::memset(b.addr4.sin_zero, 0x5A, sizeof(b.addr4.sin_zero));
  EXPECT_EQ(a.Hash(), b.Hash());
  EXPECT_TRUE(a.EqualTo(b));
  EXPECT_FALSE(a.EqualTo(c));
  EXPECT_NE(a.Hash(), c.Hash());

  // FNV-1 over the 8 key bytes, worked by hand.
  size_t expected = 0x811C9DC5;
  // The multiplication comes before the XOR, and swapping them would give a different hash. The
  // value is a size_t, so on a 64-bit build the products are not cut to 32 bits.
  for (int i = 0; i < 8; ++i) expected = (expected * 16777619) ^ reinterpret_cast<const BYTE*>(&a)[i];
  EXPECT_EQ(a.Hash(), expected);

  // For IPv6 every byte counts, scope id included.
  TSocketAddress x(AF_INET6, TRUE), y(AF_INET6, TRUE);
  ASSERT_TRUE(StringToSocketAddress("fe80::1%1", 7, x));
  ASSERT_TRUE(StringToSocketAddress("fe80::1%2", 7, y));
  EXPECT_FALSE(x.EqualTo(y));
  // The scope id is the sole difference between the two addresses, so making it equal makes the
  // keys equal.
  y.addr6.sin6_scope_id = 1;
  EXPECT_TRUE(x.EqualTo(y));
  EXPECT_EQ(x.Hash(), y.Hash());

  // The functors key a map by holder pointers.
  EXPECT_TRUE(TSocketAddressEqual()(&a, &b));
  // The functors take pointers but work on what they point to: a and b are separate objects and
  // still count as one key.
  EXPECT_EQ(TSocketAddressHash()(&a), a.Hash());
}

TEST(AddressSplit, CaretSeparatesHost) {
  struct Case {
    const char* text;
    const char* address;
    const char* host;
    BOOL valid;
    bool copied;
  };
  // The split is at the first '^', so "a^b^c" gives address "a" and host "b^c". An empty or absent
  // host falls back to the address. Bytes above 0x7F, as in a UTF-8 name, are accepted; where char
  // is signed they are negative, so a plain comparison with 0x20 would take them for control
  // characters.
  const Case cases[] = {
      {"10.0.0.5^gateway", "10.0.0.5", "gateway", TRUE, true},
      {"10.0.0.5^", "10.0.0.5", "10.0.0.5", TRUE, true},
      {"10.0.0.5", "10.0.0.5", "10.0.0.5", TRUE, false},
      {"a^b^c", "a", "b^c", TRUE, true},
      {"^name", "", "name", TRUE, true},
      {"1.2.3.4^h\xC3\xA9te.example", "1.2.3.4", "h\xC3\xA9te.example", TRUE, true},
      // The host becomes a TLS server name and an HTTP Host header: control characters refuse the
      // whole address, leaving nothing to resolve.
      {"1.2.3.4^evil\r\nX-Injected: 1", "", "", FALSE, true},
      {"1.2.3.4^a\nb", "", "", FALSE, true},
      {"1.2.3.4^a\tb", "", "", FALSE, true},
      {"1.2.3.4^a\x7F", "", "", FALSE, true},
  };
  for (const auto& c : cases) {
    TAddressSplit split(c.text);
    EXPECT_STREQ(split.lpszAddress, c.address) << c.text;
    EXPECT_STREQ(split.lpszHost, c.host) << c.text;
    EXPECT_EQ(split.IsValid(), c.valid) << c.text;
    if (!c.valid) {
      TSocketAddress addr(0, TRUE);
      // A refused split has an empty address, so a caller that does not ask IsValid still fails
      // when it resolves.
      EXPECT_FALSE(ResolveHostAddress(split.lpszAddress, 80, addr)) << c.text;
    }
    // Pointers are compared here, not texts. Without a '^' the split refers to the caller's own
    // string, which therefore has to outlive it; with one it works on a copy.
    EXPECT_EQ(split.lpszAddress != c.text, c.copied) << c.text;
    if (!c.copied) {
      EXPECT_EQ(split.lpszHost, c.text);
    }
  }
}

TEST(ConnectionId, UniqueAndNeverZeroAcrossThreads) {
  constexpr int kThreads = 8, kEach = 5000;
  std::vector<std::vector<CONNID>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread fills only its own inner vector, and the outer one was sized before the
      // threads started, so no lock is needed.
      ids[t].reserve(kEach);
      for (int i = 0; i < kEach; ++i) ids[t].push_back(GenerateConnectionID());
    });
  for (auto& th : threads) th.join();
  std::set<CONNID> all;
  for (const auto& v : ids) {
    // is_sorted accepts equal neighbours, so duplicates are caught by the set instead: 8 threads
    // with 5000 ids each must leave 40000 distinct values.
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));  // each thread sees a rising sequence
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(all.count(0), 0u);
}

}  // namespace
