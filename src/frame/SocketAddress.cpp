// Socket addresses and name resolution.
#include "frame/SocketAddress.h"

#include "platform/Winsock.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace tw {

// ---------------------------------------------------------------------------------------------------
// TSocketAddress

TSocketAddress::TSocketAddress(ADDRESS_FAMILY f, BOOL bZeroAddr) {
  // Without bZeroAddr the bytes after the family word stay uninitialised, so a holder built that
  // way must be filled before its port or address is read. Clearing starts past the family word to
  // keep the value just stored.
  family = f;
  if (bZeroAddr)
    memset(reinterpret_cast<BYTE*>(static_cast<void*>(this)) + sizeof(family), 0, sizeof(*this) - sizeof(family));
}

void TSocketAddress::CopyTo(TSocketAddress& other) const {
  // An IPv4 copy moves 16 bytes, so bytes 16 to 27 of the target keep what they held. The self
  // test is needed because memcpy may not be given overlapping ranges.
  if (this != &other) memcpy(static_cast<void*>(&other), this, AddrSize());
}

void TSocketAddress::Reset() { memset(static_cast<void*>(this), 0, sizeof(*this)); }

size_t TSocketAddress::Hash() const {
  ATLASSERT(IsSpecified());
  const auto* p = reinterpret_cast<const BYTE*>(this);
  size_t hash = 0x811C9DC5;
  // KeySize is also what EqualTo compares, so holders that compare equal hash equal. Changing the
  // range in one place only would break maps keyed by address. For IPv6 the flow label and scope
  // id belong to the key.
  for (int i = 0, n = KeySize(); i < n; ++i) {
    hash *= 16777619;
    hash ^= p[i];
  }
  return hash;
}

BOOL TSocketAddress::EqualTo(const TSocketAddress& other) const {
  ATLASSERT(IsSpecified() && other.IsSpecified());
  // The length comes from this holder alone. That suffices for mixed families, because the family
  // word lies in the first two bytes and already makes the comparison fail.
  return memcmp(this, &other, KeySize()) == 0;
}

// ---------------------------------------------------------------------------------------------------
// TIPAddressValue

TIPAddressValue::TIPAddressValue(ADDRESS_FAMILY f, BOOL bZeroAddr) {
  family = f;
  if (bZeroAddr) memset(bytes, 0, sizeof(bytes));
}

const TIPAddressValue g_IPv4AnyValue(AF_INET, TRUE);
const TIPAddressValue g_IPv6AnyValue(AF_INET6, TRUE);

// ---------------------------------------------------------------------------------------------------
// Parsing, lookup and formatting

ADDRESS_FAMILY DetectAddressFamily(LPCSTR lpszAddress) {
  if (lpszAddress == nullptr || lpszAddress[0] == 0) return 0;
  if (strchr(lpszAddress, ':') != nullptr) return AF_INET6;

  // Four numbers separated by dots and nothing after the last, each 0..255. A number may carry
  // leading white space and a sign, as a scanf "%d" takes it; digits beyond any useful size are
  // still consumed but saturate, so no input overflows.
  LPCSTR p = lpszAddress;
  for (int i = 0; i < 4; ++i) {
    // The dot is required before every number but the first. For "1.2.3" the fourth round finds
    // the terminator instead of a dot and returns, so the scan does not run past the end of the
    // text.
    if (i > 0 && *p++ != '.') return 0;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p < '0' || *p > '9') return 0;
    long value = 0;
    // Once value exceeds 255 it stops growing while the digits are still skipped: "99999" goes 9,
    // 99, 999 and stays 999, which the range test below refuses.
    for (; *p >= '0' && *p <= '9'; ++p)
      if (value <= 255) value = value * 10 + (*p - '0');
    // The sign matters only for a non-zero number: "-0" passes as 0, "-1" makes the text a host
    // name.
    if (negative && value != 0) return 0;
    if (value > 255) return 0;
  }
  return *p == 0 ? AF_INET : 0;
}

BOOL ParseIPAddress(LPCSTR lpszAddress, TIPAddressValue& value) {
  value.family = DetectAddressFamily(lpszAddress);
  if (value.family == 0) return FALSE;
  return InetPtonA(value.family, lpszAddress, value.bytes) == 1;
}

BOOL IsIPAddress(LPCSTR lpszAddress, EnIPAddressKind* penKind) {
  TIPAddressValue value;
  BOOL isOK = ParseIPAddress(lpszAddress, value);
  if (isOK && penKind != nullptr) *penKind = value.IsIPv4() ? IAK_IPV4 : IAK_IPV6;
  return isOK;
}

BOOL ParseSocketAddress(LPCSTR lpszAddress, USHORT usPort, TSocketAddress& addr) {
  if (!addr.IsSpecified()) {
    WSASetLastError(WSAEADDRNOTAVAIL);
    return FALSE;
  }
  int iLen = addr.AddrSize();
  if (WSAStringToAddressA(const_cast<LPSTR>(lpszAddress), addr.family, nullptr, addr.SockAddr(), &iLen) == SOCKET_ERROR)
    return FALSE;
  // A port written in the text stays when none is given.
  if (usPort != 0) addr.SetPort(usPort);
  return TRUE;
}

BOOL LookupHostAddress(LPCSTR lpszHost, USHORT usPort, TSocketAddress& addr) {
  // The family word is spared because it is the caller's filter, read into the hints below. The
  // rest is cleared so that a 16-byte IPv4 result leaves no old bytes behind it.
  memset(reinterpret_cast<BYTE*>(static_cast<void*>(&addr)) + sizeof(addr.family), 0,
         sizeof(addr) - sizeof(addr.family));

  ADDRINFOA hints{};
  hints.ai_flags = AI_V4MAPPED | AI_ADDRCONFIG;
  hints.ai_family = addr.family;
  PADDRINFOA pInfo = nullptr;
  int rs = GetAddrInfoA(lpszHost, nullptr, &hints, &pInfo);
  if (rs != NO_ERROR) {
    WSASetLastError(rs);
    return FALSE;
  }

  BOOL isOK = FALSE;
  for (PADDRINFOA p = pInfo; p != nullptr; p = p->ai_next) {
    // The first usable entry in resolver order wins. The length test keeps the copy inside the
    // 28-byte holder, and the copy replaces the family filter with the family actually found.
    if ((p->ai_family == AF_INET || p->ai_family == AF_INET6) && p->ai_addrlen <= sizeof(addr)) {
      memcpy(static_cast<void*>(&addr), p->ai_addr, p->ai_addrlen);
      isOK = TRUE;
      break;
    }
  }
  freeaddrinfo(pInfo);

  // The lookup was given no service name, so the port has to be set here, after the copy that
  // would have overwritten it.
  if (isOK)
    addr.SetPort(usPort);
  else
    WSASetLastError(WSAHOST_NOT_FOUND);
  return isOK;
}

BOOL ResolveHostAddress(LPCSTR lpszHost, USHORT usPort, TSocketAddress& addr) {
  addr.family = DetectAddressFamily(lpszHost);
  return addr.family != 0 ? ParseSocketAddress(lpszHost, usPort, addr) : LookupHostAddress(lpszHost, usPort, addr);
}

BOOL StringToSocketAddress(LPCSTR lpszAddress, USHORT usPort, TSocketAddress& addr) {
  addr.family = DetectAddressFamily(lpszAddress);
  return ParseSocketAddress(lpszAddress, usPort, addr);
}

BOOL SocketAddressToString(const TSocketAddress& addr, ADDRESS_FAMILY& usFamily, LPSTR lpszAddress, int& iAddressLen,
                           USHORT& usPort) {
  // Family and port are stored before anything can fail, so a caller whose text buffer is too
  // small still receives them.
  usFamily = addr.family;
  usPort = addr.GetPort();

  // Format into room that always fits, then apply the caller's capacity, so the too-small rule does
  // not depend on how the formatter reports a short buffer.
  char szText[64];
  if (InetNtopA(addr.family, addr.SinAddr(), szText, sizeof(szText)) == nullptr) return FALSE;

  int iNeeded = static_cast<int>(strlen(szText)) + 1;
  if (lpszAddress == nullptr || iAddressLen < iNeeded) {
    iAddressLen = TSocketAddress::MaxTextLength(addr.family);
    WSASetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  memcpy(lpszAddress, szText, iNeeded);
  iAddressLen = iNeeded;
  return TRUE;
}

namespace {

template <class Fn>
BOOL GetSocketAddress(Fn fn, SOCKET socket, LPSTR lpszAddress, int& iAddressLen, USHORT& usPort) {
  // Family 0 makes AddrSize give 28, the larger of the two sizes, so the socket call has room for
  // either family and fills in the real one.
  TSocketAddress addr(0);
  int iLen = addr.AddrSize();
  if (fn(socket, addr.SockAddr(), &iLen) != NO_ERROR) return FALSE;
  ADDRESS_FAMILY usFamily;
  return SocketAddressToString(addr, usFamily, lpszAddress, iAddressLen, usPort);
}

}  // namespace

BOOL GetSocketLocalAddress(SOCKET socket, LPSTR lpszAddress, int& iAddressLen, USHORT& usPort) {
  return GetSocketAddress([](SOCKET s, SOCKADDR* a, int* n) { return getsockname(s, a, n); }, socket, lpszAddress,
                          iAddressLen, usPort);
}

BOOL GetSocketRemoteAddress(SOCKET socket, LPSTR lpszAddress, int& iAddressLen, USHORT& usPort) {
  return GetSocketAddress([](SOCKET s, SOCKADDR* a, int* n) { return getpeername(s, a, n); }, socket, lpszAddress,
                          iAddressLen, usPort);
}

BOOL GetIPAddress(LPCSTR lpszHost, LPSTR lpszIP, int& iIPLen, EnIPAddressKind& enKind) {
  TSocketAddress addr(0);
  if (!ResolveHostAddress(lpszHost, 0, addr)) return FALSE;
  enKind = addr.IsIPv4() ? IAK_IPV4 : IAK_IPV6;
  ADDRESS_FAMILY usFamily;
  USHORT usPort;
  return SocketAddressToString(addr, usFamily, lpszIP, iIPLen, usPort);
}

// ---------------------------------------------------------------------------------------------------
// Host address lists

namespace {

void FreeEntry(TIPAddressEntry* pEntry) {
  if (pEntry == nullptr) return;
  delete[] pEntry->address;
  delete pEntry;
}

// Builds the null-terminated entry list of the given addresses; FALSE (nothing allocated) when there
// are none or memory runs out.
BOOL BuildIPAddressList(const TSocketAddress* pAddrs, int iCount, LPTIPAddressList* lpppIPAddr, int& iIPAddrCount) {
  if (iCount <= 0) return FALSE;

  // The trailing parentheses null every slot, including the extra one at the end. The list is
  // therefore terminated at each step of the loop, which lets FreeHostIPAddresses release a
  // half-built one.
  auto** ppList = new (std::nothrow) TIPAddressEntry*[iCount + 1]();
  if (ppList == nullptr) {
    WSASetLastError(WSA_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  for (int i = 0; i < iCount; ++i) {
    const TSocketAddress& addr = pAddrs[i];
    // The room is 22 bytes for IPv4 and 52 for IPv6, more than the longest text, so the
    // formatter's too-small case cannot arise here.
    int iLen = TSocketAddress::MaxTextLength(addr.family) + 6;
    auto* pszText = new (std::nothrow) char[iLen];
    auto* pEntry = pszText ? new (std::nothrow) TIPAddressEntry{addr.IsIPv4() ? IAK_IPV4 : IAK_IPV6, pszText} : nullptr;
    ADDRESS_FAMILY usFamily;
    USHORT usPort;
    if (pEntry == nullptr || !SocketAddressToString(addr, usFamily, pszText, iLen, usPort)) {
      // An entry owns its text, so the text is freed directly only when no entry was made to hold
      // it. The entries stored in earlier rounds go with the list.
      if (pEntry == nullptr) delete[] pszText;
      FreeEntry(pEntry);
      FreeHostIPAddresses(ppList);
      WSASetLastError(WSA_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    ppList[i] = pEntry;
  }
  *lpppIPAddr = ppList;
  iIPAddrCount = iCount;
  return TRUE;
}

}  // namespace

BOOL EnumHostIPAddresses(LPCSTR lpszHost, EnIPAddressKind enKind, LPTIPAddressList* lpppIPAddr, int& iIPAddrCount) {
  *lpppIPAddr = nullptr;
  iIPAddrCount = 0;

  ADDRESS_FAMILY usFamily;
  switch (enKind) {
    case IAK_ANY:
      // Family 0 is AF_UNSPEC to the resolver, so both families are returned; it also switches off
      // the family check on literals below.
      usFamily = 0;
      break;
    case IAK_IPV4:
      usFamily = AF_INET;
      break;
    case IAK_IPV6:
      usFamily = AF_INET6;
      break;
    default:
      WSASetLastError(WSAEAFNOSUPPORT);
      return FALSE;
  }

  ADDRESS_FAMILY usLiteral = DetectAddressFamily(lpszHost);
  // A literal needs no resolver and gives a list of one. One of the wrong kind, such as "::1" with
  // IAK_IPV4, is reported as a host not found.
  if (usLiteral != 0) {
    if (usFamily != 0 && usFamily != usLiteral) {
      WSASetLastError(WSAHOST_NOT_FOUND);
      return FALSE;
    }
    TSocketAddress addr(usLiteral);
    if (!ParseSocketAddress(lpszHost, 0, addr)) return FALSE;
    return BuildIPAddressList(&addr, 1, lpppIPAddr, iIPAddrCount);
  }

  ADDRINFOA hints{};
  hints.ai_flags = AI_ALL;
  hints.ai_family = usFamily;
  // One entry per address: the resolver here would otherwise repeat each address once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  PADDRINFOA pInfo = nullptr;
  int rs = GetAddrInfoA(lpszHost, nullptr, &hints, &pInfo);
  if (rs != NO_ERROR) {
    WSASetLastError(rs);
    return FALSE;
  }

  // This count is an upper bound, as it ignores the length test applied when copying. The array
  // cannot overflow, and the number really copied is what goes to BuildIPAddressList.
  int iCount = 0;
  for (PADDRINFOA p = pInfo; p != nullptr; p = p->ai_next)
    if (p->ai_family == AF_INET || p->ai_family == AF_INET6) ++iCount;

  BOOL isOK = FALSE;
  if (iCount > 0) {
    auto* pAddrs = new (std::nothrow) TSocketAddress[iCount];
    if (pAddrs != nullptr) {
      int i = 0;
      for (PADDRINFOA p = pInfo; p != nullptr; p = p->ai_next) {
        if ((p->ai_family == AF_INET || p->ai_family == AF_INET6) && p->ai_addrlen <= sizeof(TSocketAddress)) {
          // The array's default constructor sets only the family, so each holder is cleared before
          // a shorter IPv4 address is copied in.
          pAddrs[i].Reset();
          memcpy(static_cast<void*>(&pAddrs[i]), p->ai_addr, p->ai_addrlen);
          ++i;
        }
      }
      isOK = BuildIPAddressList(pAddrs, i, lpppIPAddr, iIPAddrCount);
      // The list holds its own formatted text and no pointer into this array, so the array can go
      // at once.
      delete[] pAddrs;
    } else {
      WSASetLastError(WSA_NOT_ENOUGH_MEMORY);
    }
  } else {
    WSASetLastError(WSAHOST_NOT_FOUND);
  }
  freeaddrinfo(pInfo);
  return isOK;
}

BOOL FreeHostIPAddresses(LPTIPAddressList lppIPAddr) {
  if (lppIPAddr == nullptr) return FALSE;
  // The walk relies on the null terminator alone, so no count is needed, and a list must not be
  // altered by its holder before it is freed.
  for (TIPAddressEntry** pp = lppIPAddr; *pp != nullptr; ++pp) FreeEntry(*pp);
  delete[] lppIPAddr;
  return TRUE;
}

// ---------------------------------------------------------------------------------------------------
// Wildcard addresses, connection ids, address^host

const TSocketAddress& GetAnyAddress(ADDRESS_FAMILY usFamily) {
  // Local statics are built on first use, so the returned reference is valid even during static
  // initialisation elsewhere. The cleared bytes give both the wildcard address and port 0.
  static const TSocketAddress s_any4(AF_INET, TRUE);
  static const TSocketAddress s_any6(AF_INET6, TRUE);
  return usFamily == AF_INET ? s_any4 : s_any6;
}

namespace {
volatile LONG64 s_llConnectionID = 0;
}

CONNID GenerateConnectionID() {
  auto id = static_cast<CONNID>(InterlockedIncrement64(&s_llConnectionID));
  // The increment comes before the value is taken, so the first id is 1. A zero can appear only
  // when the counter wraps or the cast drops its set bits; one more step passes it.
  if (id == 0) id = static_cast<CONNID>(InterlockedIncrement64(&s_llConnectionID));
  return id;
}

namespace {

BOOL HasControlChar(LPCSTR psz) {
  for (; *psz != 0; ++psz) {
    // Through a signed char, bytes from 0x80 up would be negative and count as below 0x20, so
    // UTF-8 text would be refused.
    auto c = static_cast<unsigned char>(*psz);
    if (c < 0x20 || c == 0x7F) return TRUE;
  }
  return FALSE;
}

}  // namespace

TAddressSplit::TAddressSplit(LPCSTR lpszOriginAddress) {
  ATLASSERT(lpszOriginAddress != nullptr);
  // Without a caret both pointers stay on the caller's text, which must then outlive this object.
  lpszAddress = lpszHost = lpszOriginAddress;

  LPCSTR pCaret = strchr(lpszOriginAddress, '^');
  if (pCaret == nullptr) return;

  size_t len = strlen(lpszOriginAddress);
  m_pszCopy = new char[len + 1];
  memcpy(m_pszCopy, lpszOriginAddress, len + 1);
  char* pSplit = m_pszCopy + (pCaret - lpszOriginAddress);
  *pSplit = 0;

  lpszAddress = m_pszCopy;
  lpszHost = pSplit[1] != 0 ? pSplit + 1 : m_pszCopy;
  if (HasControlChar(lpszHost)) {
    // Refused: both parts become empty, so a caller that does not ask IsValid() still cannot
    // resolve, connect or pass the host on.
    m_bValid = FALSE;
    m_pszCopy[0] = 0;
    lpszAddress = lpszHost = m_pszCopy;
  }
}

TAddressSplit::~TAddressSplit() { delete[] m_pszCopy; }

BOOL CopyRemoteHost(const CStringA& strHost, USHORT usHostPort, CHAR lpszHost[], int& iHostLen, USHORT& usPort) {
  if (strHost.IsEmpty()) return FALSE;
  int iNeeded = strHost.GetLength() + 1;
  BOOL isOK = FALSE;
  if (lpszHost != nullptr && iHostLen >= iNeeded) {
    memcpy(lpszHost, strHost.GetString(), static_cast<size_t>(iNeeded));
    usPort = usHostPort;
    isOK = TRUE;
  }
  // The needed size is reported on success and failure alike, so a caller can retry: "example.com"
  // with a capacity of 11 fails and returns 12.
  iHostLen = iNeeded;
  return isOK;
}

}  // namespace tw
