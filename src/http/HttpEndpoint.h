// What every HTTP endpoint (server, agent, client, blocking client) builds the same way before it hands
// buffers to its transport: chunks, WebSocket frames, request heads, file bodies, and the names its
// traces carry. Each sender takes the transport's gather send as fnSend(const WSABUF*, int) -> BOOL.
#pragma once

#include <memory>
#include <new>

#include "Tarnwell.h"
#include "frame/SmallFile.h"
#include "http/HttpHelper.h"
#include "http/HttpObj.h"
#include "platform/AtlString.h"
#include "platform/LastError.h"

namespace tw {

class CTcpServer;
class CTcpAgent;
class CTcpClient;
class CSSLServer;
class CSSLAgent;
class CSSLClient;

namespace http {

// The transport's name in an HTTP component's trace texts ("CHttpServerT<class CTcpServer,80>").
template <class T>
constexpr const char* TransportName();
template <>
constexpr const char* TransportName<CTcpServer>() {
  return "CTcpServer";
}
template <>
constexpr const char* TransportName<CTcpAgent>() {
  return "CTcpAgent";
}
template <>
constexpr const char* TransportName<CTcpClient>() {
  return "CTcpClient";
}
template <>
constexpr const char* TransportName<CSSLServer>() {
  return "CSSLServer";
}
template <>
constexpr const char* TransportName<CSSLAgent>() {
  return "CSSLAgent";
}
template <>
constexpr const char* TransportName<CSSLClient>() {
  return "CSSLClient";
}

inline BOOL FailWith(DWORD dwError) {
  ::SetLastError(dwError);
  return FALSE;
}

// A body given as pointer and length: a null pointer only with no bytes, no negative length.
inline BOOL IsBodyValid(const BYTE* pData, int iLength) {
  ATLASSERT(pData != nullptr || iLength <= 0);
  return pData != nullptr || iLength <= 0;
}

// One chunk of a chunked body; a length of 0 sends the last chunk.
template <class FnSend>
BOOL SendHttpChunk(const BYTE* pData, int iLength, LPCSTR lpszExtensions, FnSend&& fnSend) {
  if (iLength < 0 || !IsBodyValid(pData, iLength)) return FailWith(ERROR_INVALID_PARAMETER);
  char szLen[12];
  WSABUF szBuffers[5];
  const int iCount = BuildChunkBuffers(pData, iLength, lpszExtensions, szLen, szBuffers);
  if (iCount == 0) return FALSE;
  return fnSend(szBuffers, iCount);
}

// One WebSocket frame. A server's frames go unmasked and straight from the caller's buffer; an agent's
// or client's are masked in a copy (the caller's payload stays as it is), with a fresh random key when
// the caller gives none.
template <class FnSend>
BOOL SendWSFrame(BOOL bMasked, BOOL bFinal, BYTE iReserved, BYTE iOperationCode, const BYTE lpszMask[4],
                 const BYTE* pData, int iLength, ULONGLONG ullBodyLen, FnSend&& fnSend) {
  if (iLength < 0 || !IsBodyValid(pData, iLength)) return FailWith(ERROR_INVALID_PARAMETER);
  BYTE szHeader[kMaxWSHeaderSize];
  WSABUF szBuffers[2];
  if (!bMasked) {
    if (!BuildWSFrame(bFinal, iReserved, iOperationCode, nullptr, const_cast<BYTE*>(pData), iLength, ullBodyLen,
                      szHeader, szBuffers))
      return FALSE;
    return fnSend(szBuffers, 2);
  }

  BYTE szMask[4];
  if (lpszMask != nullptr)
    std::memcpy(szMask, lpszMask, sizeof(szMask));
  else if (!GenerateWSMask(szMask))
    return FailWith(ERROR_GEN_FAILURE);
  std::unique_ptr<BYTE[]> pCopy;
  if (iLength > 0) {
    pCopy.reset(new (std::nothrow) BYTE[static_cast<size_t>(iLength)]);
    if (!pCopy) return FailWith(ERROR_NOT_ENOUGH_MEMORY);
    std::memcpy(pCopy.get(), pData, static_cast<size_t>(iLength));
  }
  if (!BuildWSFrame(bFinal, iReserved, iOperationCode, szMask, pCopy.get(), iLength, ullBodyLen, szHeader, szBuffers))
    return FALSE;
  return fnSend(szBuffers, 2);
}

// Hands the bytes of a file of 1 to 0x3FFFFF bytes to fnBody(const BYTE*, int) -> BOOL while they are
// held; otherwise the low 16 bits of the read's HRESULT become the last error.
template <class FnBody>
BOOL WithSmallFileBody(LPCSTR lpszFileName, FnBody&& fnBody) {
  CAtlFile file;
  CAtlFileMapping<> fmap;
  const HRESULT hr = ReadSmallFile(lpszFileName, file, fmap, TW_SMALL_FILE_PACKAGE_LIMIT);
  if (FAILED(hr)) return FailWith(static_cast<DWORD>(hr) & 0xFFFF);
  return fnBody(static_cast<const BYTE*>(fmap.GetData()), static_cast<int>(fmap.GetMappingSize()));
}

// The head of a request sent on a connection whose response-side message object is obj: records the
// method and path with the object (a response to HEAD has no body) and reloads its cookie map for the
// host and path, then writes the request line and the header lines into strHead. The Host header
// carries the host text and, unless it is usDefaultPort, usPort; a CONNECT has none.
template <class THttpObj>
BOOL BuildRequestHead(THttpObj& obj, LPCSTR lpszMethod, LPCSTR lpszPath, const THttpNameValue* lpHeaders,
                      int iHeaderCount, int iBodyLength, EnHttpVersion enVersion, LPCSTR lpszHost, USHORT usPort,
                      USHORT usDefaultPort, CStringA& strHead) {
  ATLASSERT(lpszMethod);
  const BOOL bConnect = lpszMethod != nullptr && CStringA(lpszMethod).CompareNoCase("CONNECT") == 0;
  if (bConnect) {
    lpszHost = nullptr;
    usPort = 0;
  } else if (usPort == usDefaultPort) {
    usPort = 0;
  }
  CStringA strPath;
  FixRequestPath(bConnect, lpszPath, strPath);
  // The line is checked before the object records anything of it.
  if (!BuildRequestLine(lpszMethod, strPath, static_cast<USHORT>(enVersion), strHead)) return FALSE;
  obj.SetRequestPath(lpszMethod, strPath);
  obj.ReloadCookies();
  const CHttpCookieMap& cookies = obj.GetCookieMap();
  return BuildHeaderLines(lpHeaders, iHeaderCount, cookies.empty() ? nullptr : &cookies, iBodyLength, TRUE, -1,
                          lpszHost, usPort, strHead);
}

}  // namespace http
}  // namespace tw
