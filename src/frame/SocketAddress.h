// Socket addresses and name resolution: the family-tagged address holder every component stores
// peer, bind and cast addresses in, text parsing and formatting, name lookup, host address lists,
// the wildcard addresses, the client connection-id counter and the address^host splitter.
//
// All text is 8-bit. Failures return FALSE with the reason in the Winsock last error, as the calls
// underneath leave it, unless a function says otherwise.
#pragma once

#include "Tarnwell.h"
#include "platform/Platform.h"

#include <cstddef>

namespace tw {

// A 28-byte holder of an IPv4 or IPv6 socket address (native layout), tagged by its family word:
// AF_INET, AF_INET6 or 0 (unspecified).
struct TSocketAddress {
  union {
    ADDRESS_FAMILY family;
    SOCKADDR addr;
    SOCKADDR_IN addr4;
    SOCKADDR_IN6 addr6;
  };

  // Stores the family; with bZeroAddr clears every byte after the family word.
  explicit TSocketAddress(ADDRESS_FAMILY f = 0, BOOL bZeroAddr = FALSE);

  static int AddrSize(ADDRESS_FAMILY f) { return f == AF_INET ? sizeof(SOCKADDR_IN) : sizeof(SOCKADDR_IN6); }
  // Bytes that identify the address: family, port and IPv4 address (not sin_zero), or all 28.
  static int KeySize(ADDRESS_FAMILY f) { return f == AF_INET ? 8 : sizeof(SOCKADDR_IN6); }
  // Room for the address text with its terminator (INET_ADDRSTRLEN / INET6_ADDRSTRLEN).
  static int MaxTextLength(ADDRESS_FAMILY f) { return f == AF_INET ? 16 : 46; }

  int AddrSize() const { return AddrSize(family); }
  int KeySize() const { return KeySize(family); }

  SOCKADDR* SockAddr() { return &addr; }
  const SOCKADDR* SockAddr() const { return &addr; }
  // The IPv4 address field for AF_INET, otherwise the IPv6 one.
  void* SinAddr() { return IsIPv4() ? static_cast<void*>(&addr4.sin_addr) : static_cast<void*>(&addr6.sin6_addr); }
  const void* SinAddr() const {
    return IsIPv4() ? static_cast<const void*>(&addr4.sin_addr) : static_cast<const void*>(&addr6.sin6_addr);
  }

  // Port in host order.
  USHORT GetPort() const { return ntohs(addr4.sin_port); }
  void SetPort(USHORT usPort) { addr4.sin_port = htons(usPort); }

  BOOL IsIPv4() const { return family == AF_INET; }
  BOOL IsIPv6() const { return family == AF_INET6; }
  BOOL IsSpecified() const { return IsIPv4() || IsIPv6(); }

  // Copies the first AddrSize bytes into other (nothing when both are the same holder).
  void CopyTo(TSocketAddress& other) const;
  // Clears the whole holder (family 0).
  void Reset();

  // FNV-1 over the first KeySize bytes (multiply, then XOR), from 0x811C9DC5.
  size_t Hash() const;
  // The first KeySize bytes of both holders are equal.
  BOOL EqualTo(const TSocketAddress& other) const;
};

static_assert(sizeof(TSocketAddress) == 28);
static_assert(offsetof(SOCKADDR_IN, sin_port) == offsetof(SOCKADDR_IN6, sin6_port));

// Key functors over holder pointers, for maps keyed by peer address.
struct TSocketAddressHash {
  size_t operator()(const TSocketAddress* p) const { return p->Hash(); }
};
struct TSocketAddressEqual {
  bool operator()(const TSocketAddress* a, const TSocketAddress* b) const { return a->EqualTo(*b); }
};

// A family word and a 16-byte address field (IN_ADDR or IN6_ADDR).
struct TIPAddressValue {
  ADDRESS_FAMILY family;
  union {
    BYTE bytes[16];
    IN_ADDR addr4;
    IN6_ADDR addr6;
  };

  // Stores the family; with bZeroAddr clears the address field.
  explicit TIPAddressValue(ADDRESS_FAMILY f = 0, BOOL bZeroAddr = FALSE);
  BOOL IsIPv4() const { return family == AF_INET; }
};

// Process-wide cleared values of both families.
extern const TIPAddressValue g_IPv4AnyValue;
extern const TIPAddressValue g_IPv6AnyValue;

// EnIPAddressKind, TIPAddressEntry and LPTIPAddressList are public (Tarnwell.h).

// AF_INET for a dotted quad of four numbers 0..255, AF_INET6 for any text holding ':', otherwise 0
// (a host name, or null/empty text).
ADDRESS_FAMILY DetectAddressFamily(LPCSTR lpszAddress);
// Parses an IP literal of the detected family into value.
BOOL ParseIPAddress(LPCSTR lpszAddress, TIPAddressValue& value);
// TRUE for an IPv4 or IPv6 literal; stores its kind when penKind is not null.
BOOL IsIPAddress(LPCSTR lpszAddress, EnIPAddressKind* penKind = nullptr);
// Parses a literal of the holder's family (set by the caller); a non-zero port replaces the text's.
BOOL ParseSocketAddress(LPCSTR lpszAddress, USHORT usPort, TSocketAddress& addr);
// Looks a host name up with the holder's family as filter (0: any) and stores the port.
BOOL LookupHostAddress(LPCSTR lpszHost, USHORT usPort, TSocketAddress& addr);
// A literal is parsed, a host name looked up in either family.
BOOL ResolveHostAddress(LPCSTR lpszHost, USHORT usPort, TSocketAddress& addr);
// A literal of either family only; a name fails with WSAEADDRNOTAVAIL.
BOOL StringToSocketAddress(LPCSTR lpszAddress, USHORT usPort, TSocketAddress& addr);
// Stores the family and port (host order), then writes the address text. iAddressLen: capacity in,
// text length plus terminator out. Too small: FALSE, ERROR_INVALID_PARAMETER and iAddressLen set to
// MaxTextLength of the family.
BOOL SocketAddressToString(const TSocketAddress& addr, ADDRESS_FAMILY& usFamily, LPSTR lpszAddress, int& iAddressLen,
                           USHORT& usPort);
BOOL GetSocketLocalAddress(SOCKET socket, LPSTR lpszAddress, int& iAddressLen, USHORT& usPort);
BOOL GetSocketRemoteAddress(SOCKET socket, LPSTR lpszAddress, int& iAddressLen, USHORT& usPort);
// Resolves the host and writes the first address's text and kind.
BOOL GetIPAddress(LPCSTR lpszHost, LPSTR lpszIP, int& iIPLen, EnIPAddressKind& enKind);
// Every IPv4/IPv6 address of the host (filtered by kind), in resolver order; free the list with
// FreeHostIPAddresses.
BOOL EnumHostIPAddresses(LPCSTR lpszHost, EnIPAddressKind enKind, LPTIPAddressList* lpppIPAddr, int& iIPAddrCount);
BOOL FreeHostIPAddresses(LPTIPAddressList lppIPAddr);

// The wildcard address (port 0) of AF_INET, or of AF_INET6 for any other family.
const TSocketAddress& GetAnyAddress(ADDRESS_FAMILY usFamily);

// The next client connection id from a process-wide 64-bit counter; never 0.
CONNID GenerateConnectionID();

// Splits a remote address written address^host at the first caret: lpszAddress is what to resolve and
// connect to, lpszHost the host name to keep. Without a caret both are the given text and nothing is
// copied; an empty host part falls back to the address part.
//
// The host part becomes a TLS server name and an HTTP Host header, so it must hold no control
// characters (CR, LF, ...): when it does, IsValid() is FALSE, both parts are empty text (which
// resolves to nothing), and callers refuse the address with ERROR_INVALID_PARAMETER.
struct TAddressSplit {
  LPCSTR lpszAddress;
  LPCSTR lpszHost;

  explicit TAddressSplit(LPCSTR lpszOriginAddress);
  ~TAddressSplit();
  TAddressSplit(const TAddressSplit&) = delete;
  TAddressSplit& operator=(const TAddressSplit&) = delete;

  BOOL IsValid() const { return m_bValid; }

 private:
  char* m_pszCopy = nullptr;
  BOOL m_bValid = TRUE;
};

// The remote host of a client as its interface hands it out: FALSE for an empty host (nothing
// written). Otherwise iHostLen becomes the host's length plus the terminator; when the buffer is
// not null and at least that long the host is copied, usPort set and the result is TRUE.
BOOL CopyRemoteHost(const CStringA& strHost, USHORT usHostPort, CHAR lpszHost[], int& iHostLen, USHORT& usPort);

}  // namespace tw
