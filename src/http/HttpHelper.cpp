/*
 * Turns the parts of an HTTP message or WebSocket frame into text and WSABUF arrays, and takes
 * URLs apart for requests. A start-line builder replaces the contents of the caller's string, so
 * it must run before BuildHeaderLines, which appends the fields and the closing empty line;
 * BuildMessageBuffers then points at the result. The buffer builders store pointers to the
 * caller's text, payload and scratch arrays, so those must stay alive and unchanged until the send
 * is done with them. Builders check their input before writing and report a refusal through the
 * last error.
 */
#include "http/HttpHelper.h"

#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "common/SysHelper.h"
#include "frame/SocketOption.h"
#include "platform/CrtIo.h"
#include "platform/Random.h"
#include "platform/LastError.h"

namespace tw::http {

namespace {

// Lets a failed check set the error and leave in one statement. BuildChunkBuffers returns a count,
// so it calls this for the error alone and returns 0 itself.
BOOL Refuse() {
  ::SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

bool StartsWithNoCase(const CStringA& str, const char* pszPrefix) {
  const int n = static_cast<int>(std::strlen(pszPrefix));
  return str.GetLength() >= n && str.Left(n).CompareNoCase(pszPrefix) == 0;
}

struct TStatusText {
  USHORT usCode;
  LPCSTR lpszText;
};

// Must stay in ascending order of code, without duplicates, because GetStatusText halves its way
// through it. An entry out of place can become unreachable.
const TStatusText kStatusTexts[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {110, "Response Is Stale"},
    {111, "Revalidation Failed"},
    {112, "Disconnected Operation"},
    {113, "Heuristic Expiration"},
    {199, "Miscellaneous Warning"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {214, "Transformation Applied"},
    {226, "IM Used"},
    {299, "Miscellaneous Persistent Warning"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Move temporarily"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {306, "Switch Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {419, "Page Expired"},
    {420, "Enhance Your Calm"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Unordered Collection"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {430, "Request Header Fields Too Large Unofficial"},
    {431, "Request Header Fields Too Large"},
    {440, "Login Timeout"},
    {444, "No Response"},
    {449, "Retry With"},
    {450, "Blocked By Parental Control"},
    {451, "Unavailable For Legal Reasons"},
    {460, "Client Closed Load Balance Request"},
    {463, "Invalid X-Forwarded-For"},
    {494, "Request Header Too Large"},
    {495, "SSL Certificate Error"},
    {496, "SSL Certificate Required"},
    {497, "HTTP Request Sent To HTTPS Port"},
    {498, "Invalid Token"},
    {499, "Client Closed Request"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {509, "Bandwidth Limit Exceeded"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
    {520, "Web Server Unknown Error"},
    {521, "Web Server Is Down"},
    {522, "Connection Timeout"},
    {523, "Origin Is Unreachable"},
    {524, "Timeout Occured"},
    {525, "SSL Handshake Failed"},
    {526, "Invalid SSL Certificate"},
    {527, "Railgun Error"},
    {529, "Site Is Overloaded"},
    {530, "Site Is Frozen"},
    {561, "Identity Provider Authentication Error"},
    {598, "Network Read Timeout"},
    {599, "Network Connect Timeout"},
    {600, "Unparseable Response Headers"},
};

}  // namespace

// Both parts are checked before the first Append, so a refused line leaves strValue as it was.
BOOL AppendHeaderLine(LPCSTR lpszName, LPCSTR lpszValue, CStringA& strValue) {
  if (!IsHttpToken(lpszName) || !IsHttpFieldValue(lpszValue)) return Refuse();
  strValue.Append(lpszName);
  strValue.Append(": ");
  strValue.Append(lpszValue);
  strValue.Append("\r\n");
  return TRUE;
}

LPCSTR GetStatusText(USHORT usStatusCode) {
  // The search range is lo up to but not including hi. With the 100 entries above, 404 is found by
  // probing 420, 305, 408, 402, 405 and then 404. A code such as 427 narrows the range to nothing
  // and falls through to the placeholder.
  size_t lo = 0, hi = sizeof(kStatusTexts) / sizeof(kStatusTexts[0]);
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (kStatusTexts[mid].usCode == usStatusCode) return kStatusTexts[mid].lpszText;
    if (kStatusTexts[mid].usCode < usStatusCode)
      lo = mid + 1;
    else
      hi = mid;
  }
  return "***";
}

// The low byte is the major version and the high byte the minor: 0x0101 gives "HTTP/1.1" and
// 0x0001 gives "HTTP/1.0". The returned reference is strResult itself.
CStringA& FormatHttpVersion(USHORT usVersion, CStringA& strResult) {
  strResult.Format("HTTP/%d.%d", static_cast<int>(usVersion & 0xFF), static_cast<int>(usVersion >> 8));
  return strResult;
}

// Replaces whatever strValue held. For "get", "/a?b#c" and 0x0101 it becomes "GET /a?b HTTP/1.1".
// The target is checked before the fragment is cut, so a forbidden character in the fragment also
// refuses the line.
BOOL BuildRequestLine(LPCSTR lpszMethod, LPCSTR lpszPath, USHORT usVersion, CStringA& strValue) {
  ATLASSERT(lpszMethod);
  if (!IsHttpToken(lpszMethod) || !IsHttpRequestTarget(lpszPath)) return Refuse();
  CStringA strMethod(lpszMethod);
  strMethod.MakeUpper();
  // A fragment only means something to the client.
  CStringA strPath(lpszPath);
  const int iFragment = strPath.Find('#');
  if (iFragment >= 0) strPath.Truncate(iFragment);
  strValue.Format("%s %s HTTP/%d.%d%s", strMethod.GetString(), strPath.GetString(), static_cast<int>(usVersion & 0xFF),
                  static_cast<int>(usVersion >> 8), "\r\n");
  return TRUE;
}

// The phrase is looked up before the check, so both sources pass through it. Code 799 with a null
// reason gives "HTTP/1.1 799 ***".
BOOL BuildStatusLine(USHORT usVersion, USHORT usStatusCode, LPCSTR lpszDesc, CStringA& strValue) {
  if (lpszDesc == nullptr) lpszDesc = GetStatusText(usStatusCode);
  if (!IsHttpFieldValue(lpszDesc)) return Refuse();
  strValue.Format("HTTP/%d.%d %d %s%s", static_cast<int>(usVersion & 0xFF), static_cast<int>(usVersion >> 8),
                  static_cast<int>(usStatusCode), lpszDesc, "\r\n");
  return TRUE;
}

BOOL BuildHeaderLines(const THttpNameValue* lpHeaders, int iHeaderCount, const CHttpCookieMap* pCookies,
                      int iBodyLength, BOOL bRequest, int iConnFlag, LPCSTR lpszHost, USHORT usPort,
                      CStringA& strValue) {
  ATLASSERT(iHeaderCount <= 0 || lpHeaders);
  // A count of zero or less means no caller headers, and then lpHeaders may be null.
  if (iHeaderCount > 0 && lpHeaders == nullptr) return Refuse();

  // Everything is checked before anything is written.
  for (int i = 0; i < iHeaderCount; i++) {
    const THttpNameValue& header = lpHeaders[i];
    // Both loops skip records with an empty name, so the value of such a record is neither checked
    // nor written.
    if (IsStrEmptyA(header.name)) continue;
    if (!IsHttpToken(header.name) || !IsHttpFieldValue(header.value)) return Refuse();
  }
  // A response never writes lpszHost, so it is checked for requests only.
  if (bRequest && !IsHttpFieldValue(lpszHost)) return Refuse();
  // This is the only check the cookies get: the Cookie line below is appended directly, without
  // AppendHeaderLine.
  if (pCookies != nullptr) {
    for (const auto& [name, value] : *pCookies)
      if (!IsHttpToken(name) || !IsHttpFieldValue(value)) return Refuse();
  }

  // The set keeps the caller's name pointers, not copies, which is enough for the length of this
  // call. It only answers whether a name was given; a name that occurs twice is still written
  // twice.
  std::unordered_set<const char*, TCharPtrHash, TCharPtrEqual> szHeaderNames;
  for (int i = 0; i < iHeaderCount; i++) {
    const THttpNameValue& header = lpHeaders[i];
    ATLASSERT(!IsStrEmptyA(header.name));
    if (IsStrEmptyA(header.name)) continue;
    szHeaderNames.insert(header.name);
    // The result can be ignored because the first pass already checked this name and value.
    AppendHeaderLine(header.name, header.value, strValue);
  }

  // Transfer-Encoding rules the length out because a message must not announce its body in both
  // ways. A request with 5 body bytes gets "Content-Length: 5"; one with none gets no line.
  if (!(bRequest && iBodyLength < 1) && szHeaderNames.count("Content-Length") == 0 &&
      szHeaderNames.count("Transfer-Encoding") == 0) {
    char szBodyLength[16];
    std::snprintf(szBodyLength, sizeof(szBodyLength), "%d", iBodyLength);
    AppendHeaderLine("Content-Length", szBodyLength, strValue);
  }

  // Values other than the two modes, such as the -1 passed by BuildRequestHead, leave the
  // connection header to the caller.
  if ((iConnFlag == kConnectionClose || iConnFlag == kConnectionKeepAlive) && szHeaderNames.count("Connection") == 0)
    AppendHeaderLine("Connection", iConnFlag == kConnectionClose ? "close" : "keep-alive", strValue);

  if (bRequest && !IsStrEmptyA(lpszHost) && szHeaderNames.count("Host") == 0) {
    // An IPv6 literal stands in brackets, with or without a port (RFC 9110 section 7.2).
    CStringA strHost;
    // SplitHttpUrl returns an IPv6 host without its brackets, so they are put back here: "::1"
    // with port 8080 becomes "[::1]:8080". The test for "[" keeps a host that already has them
    // from being wrapped twice.
    if (std::strchr(lpszHost, ':') != nullptr && lpszHost[0] != '[')
      strHost.Format("[%s]", lpszHost);
    else
      strHost = lpszHost;
    if (usPort != 0) strHost.AppendFormat(":%u", static_cast<unsigned>(usPort));
    AppendHeaderLine("Host", strHost, strValue);
  }

  // All cookies share one line, in the map's order, for example "Cookie: a=1; b=2".
  if (pCookies != nullptr && !pCookies->empty()) {
    strValue.Append("Cookie: ");
    bool bFirst = true;
    for (const auto& [name, value] : *pCookies) {
      if (!bFirst) strValue.Append("; ");
      bFirst = false;
      strValue.Append(name);
      strValue.AppendChar('=');
      strValue.Append(value);
    }
    strValue.Append("\r\n");
  }

  // The empty line ends the head even when no header was written. Nothing may be appended to
  // strValue afterwards except body bytes.
  strValue.Append("\r\n");
  return TRUE;
}

// Nothing is copied: buffer 0 points into strHeader, so changing or destroying that string before
// the send has finished with it leaves a dangling pointer. The casts are there because WSABUF has
// no const form.
void BuildMessageBuffers(const CStringA& strHeader, const BYTE* pBody, int iLength, WSABUF szBuffer[2]) {
  ATLASSERT(pBody != nullptr || iLength == 0);
  szBuffer[0].buf = const_cast<CHAR*>(strHeader.GetString());
  szBuffer[0].len = static_cast<ULONG>(strHeader.GetLength());
  szBuffer[1].buf = reinterpret_cast<CHAR*>(const_cast<BYTE*>(pBody));
  szBuffer[1].len = static_cast<ULONG>(iLength);
}

int BuildChunkBuffers(const BYTE* pData, int iLength, LPCSTR lpszExtensions, char szLen[12], WSABUF bufs[5]) {
  ATLASSERT(iLength == 0 || pData != nullptr);
  static char s_szCRLF[] = "\r\n";
  if (!IsHttpFieldValue(lpszExtensions)) {
    Refuse();
    return 0;
  }
  int i = 0;
  if (IsStrEmptyA(lpszExtensions)) {
    // The longest line is eight hex digits, CR LF and the terminating NUL, 11 of the 12 bytes. A
    // length of 26 gives "1a".
    std::snprintf(szLen, 12, "%x\r\n", static_cast<unsigned>(iLength));
    bufs[i].buf = szLen;
    bufs[i++].len = static_cast<ULONG>(std::strlen(szLen));
  } else {
    // No blank before the ";": strict parsers (this library's own among them) refuse one.
    std::snprintf(szLen, 12, "%x%s", static_cast<unsigned>(iLength), lpszExtensions[0] == ';' ? "" : ";");
    // The extensions go out from the caller's own text, so their length does not matter to szLen.
    // A length of 26 with "ext" gives five buffers: "1a;", "ext", CR LF, the data and CR LF.
    bufs[i].buf = szLen;
    bufs[i++].len = static_cast<ULONG>(std::strlen(szLen));
    bufs[i].buf = const_cast<CHAR*>(lpszExtensions);
    bufs[i++].len = static_cast<ULONG>(std::strlen(lpszExtensions));
    bufs[i].buf = s_szCRLF;
    bufs[i++].len = 2;
  }
  // A zero length skips the data buffer. Without extensions that leaves "0", CR LF and CR LF,
  // which ends the chunked body with no trailer fields.
  if (iLength > 0) {
    bufs[i].buf = reinterpret_cast<CHAR*>(const_cast<BYTE*>(pData));
    bufs[i++].len = static_cast<ULONG>(iLength);
  }
  bufs[i].buf = s_szCRLF;
  bufs[i++].len = 2;
  return i;
}

BOOL BuildWSFrame(BOOL bFinal, BYTE iReserved, BYTE iOperationCode, const BYTE lpszMask[4], BYTE* pData, int iLength,
                  ULONGLONG ullBodyLen, BYTE szHeader[kMaxWSHeaderSize], WSABUF szBuffer[2]) {
  ATLASSERT(pData != nullptr || iLength == 0);
  const ULONGLONG ullLength = static_cast<ULONGLONG>(iLength < 0 ? 0 : iLength);
  // Zero stands for a frame carried whole by this call. A larger total announces payload that the
  // caller must still send after this piece.
  if (ullBodyLen == 0) ullBodyLen = ullLength;
  if (ullBodyLen < ullLength) return Refuse();

  THttpWSHeader header(szHeader, TRUE);
  header.SetFinal(bFinal ? 1 : 0);
  header.SetRsv(iReserved);
  header.SetOpCode(iOperationCode);
  header.SetMask(lpszMask != nullptr ? 1 : 0);
  // Counts the header bytes in use and doubles as the offset of the next part. It starts at the
  // two fixed bytes and can reach 2 + 8 + 4 = 14.
  int iHeaderLen = 2;

  // The shortest form that fits is chosen: 125 sits in the length field itself, 126 takes the
  // marker 126 and two more bytes, and 65536 takes the marker 127 and eight more.
  if (ullBodyLen <= 125) {
    header.SetLen(static_cast<BYTE>(ullBodyLen));
  } else if (ullBodyLen <= 0xFFFF) {
    header.SetLen(126);
    header.SetExtLen(static_cast<USHORT>(ullBodyLen));
    iHeaderLen += 2;
  } else {
    header.SetLen(127);
    // The length travels in network byte order. It is copied bytewise because szHeader + 2 need
    // not be aligned for a 64-bit write.
    const ULONGLONG ullNet = HToN64(ullBodyLen);
    std::memcpy(szHeader + 2, &ullNet, sizeof(ullNet));
    iHeaderLen += 8;
  }

  // The key follows the length directly, then the payload is XORed in place. Running the same
  // buffer through again with the same key would unmask it, so SendWSFrame passes a copy. Without
  // a key pData is left untouched, which lets SendWSFrame hand over the caller's const data.
  if (lpszMask != nullptr) {
    std::memcpy(szHeader + iHeaderLen, lpszMask, 4);
    iHeaderLen += 4;
    for (int i = 0; i < iLength; i++) pData[i] ^= lpszMask[i % 4];
  }

  szBuffer[0].buf = reinterpret_cast<CHAR*>(szHeader);
  szBuffer[0].len = static_cast<ULONG>(iHeaderLen);
  szBuffer[1].buf = reinterpret_cast<CHAR*>(pData);
  szBuffer[1].len = static_cast<ULONG>(ullLength);
  return TRUE;
}

// On FALSE the mask must not be used; SendWSFrame gives up with ERROR_GEN_FAILURE.
BOOL GenerateWSMask(BYTE lpszMask[4]) { return RtlGenRandom(lpszMask, 4) ? TRUE : FALSE; }

BOOL SplitHttpUrl(const CStringA& strUrl, BOOL& bHttps, CStringA& strHost, USHORT& usPort, CStringA& strPath) {
  int iSchemeEnd;
  if (StartsWithNoCase(strUrl, "http://")) {
    bHttps = FALSE;
    iSchemeEnd = 7;
  } else if (StartsWithNoCase(strUrl, "https://")) {
    bHttps = TRUE;
    iSchemeEnd = 8;
  } else {
    return FALSE;
  }

  CStringA strFullHost;
  // The search starts behind the scheme, whose own slashes would otherwise be found first.
  const int iSlash = strUrl.Find('/', iSchemeEnd);
  if (iSlash < 0) {
    strFullHost = strUrl.Mid(iSchemeEnd);
    strPath = "/";
  } else {
    strFullHost = strUrl.Mid(iSchemeEnd, iSlash - iSchemeEnd);
    strPath = strUrl.Mid(iSlash);
  }
  if (strFullHost.IsEmpty()) return FALSE;

  CStringA strPort;
  const char ch = strFullHost[0];
  if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) {
    const int iColon = strFullHost.Find(':');
    if (iColon < 0) {
      strHost = strFullHost;
    } else {
      strHost = strFullHost.Left(iColon);
      strPort = strFullHost.Mid(iColon + 1);
      if (strPort.IsEmpty()) return FALSE;
    }
  } else if (ch == '[') {
    // For "[::1]:8080" iClose is 4, so the host is the three characters from index 1 and the port
    // text starts at index 6. Only a colon may follow the bracket.
    const int iClose = strFullHost.ReverseFind(']');
    if (iClose < 0) return FALSE;
    strHost = strFullHost.Mid(1, iClose - 1);
    if (iClose + 1 < strFullHost.GetLength()) {
      if (strFullHost[iClose + 1] != ':') return FALSE;
      strPort = strFullHost.Mid(iClose + 2);
      if (strPort.IsEmpty()) return FALSE;
    }
  } else {
    return FALSE;
  }

  // Empty port text here means that no colon was given, since a colon with nothing behind it was
  // refused above.
  usPort = strPort.IsEmpty() ? (bHttps ? 443 : 80) : static_cast<USHORT>(std::strtoul(strPort, nullptr, 10));
  return TRUE;
}

// "a/b" becomes "/a/b", an empty path becomes "/", and a CONNECT target such as "host:443" is
// kept. Emptiness is tested first so that strPath[0] is read only when there is a character.
CStringA& FixRequestPath(BOOL bConnect, LPCSTR lpszPath, CStringA& strPath) {
  strPath = lpszPath;
  if (strPath.IsEmpty() || (!bConnect && strPath[0] != '/')) strPath.Insert(0, '/');
  return strPath;
}

}  // namespace tw::http
