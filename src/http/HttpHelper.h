// HTTP/1.x message builders: request and status lines, header blocks with the headers the library
// adds itself, message, chunk and WebSocket frame buffers for gather sends; the reason phrases; the
// splitting of absolute http and https URLs and the repair of request paths. No state, no locks.
//
// Text that reaches the wire is checked first, so outside input cannot split a message: header
// names must be RFC 9110 tokens, header values, the reason phrase, the host, cookie values and chunk
// extensions must hold no CR, LF or NUL, methods must be tokens, paths must hold no space or other
// control character, and cookie names must be tokens. A builder given such text fails with
// ERROR_INVALID_PARAMETER and writes nothing.
#pragma once

#include "Tarnwell.h"
#include "http/HttpObj.h"
#include "http/HttpText.h"
#include "platform/AtlString.h"

namespace tw::http {

// Keep-alive modes of BuildHeaderLines.
inline constexpr int kConnectionClose = 0;
inline constexpr int kConnectionKeepAlive = 1;

// Appends "name: value" and CR LF.
BOOL AppendHeaderLine(LPCSTR lpszName, LPCSTR lpszValue, CStringA& strValue);
// The reason phrase of a status code, "***" for a code without one.
LPCSTR GetStatusText(USHORT usStatusCode);
CStringA& FormatHttpVersion(USHORT usVersion, CStringA& strResult);

// "METHOD path HTTP/x.y" and CR LF; the method is written in upper case and a fragment of the path is
// not sent.
BOOL BuildRequestLine(LPCSTR lpszMethod, LPCSTR lpszPath, USHORT usVersion, CStringA& strValue);
// "HTTP/x.y code reason" and CR LF; a null reason is the code's standard phrase.
BOOL BuildStatusLine(USHORT usVersion, USHORT usStatusCode, LPCSTR lpszDesc, CStringA& strValue);
// Appends the caller's headers (records with an empty name are skipped), then unless the caller gave
// them: Content-Length (not for a request without a body, and not beside Transfer-Encoding),
// Connection (mode 0 close, 1 keep-alive, others none), Host (requests with a host, an IPv6 literal
// in brackets; ":port" unless 0) and one Cookie line, then the empty line. The caller-header tests match names exactly
// as written; an empty body gives "Content-Length: 0" also on 101 and 204 responses.
BOOL BuildHeaderLines(const THttpNameValue* lpHeaders, int iHeaderCount, const CHttpCookieMap* pCookies,
                      int iBodyLength, BOOL bRequest, int iConnFlag, LPCSTR lpszHost, USHORT usPort,
                      CStringA& strValue);
// Buffer 0 the header text, buffer 1 the body.
void BuildMessageBuffers(const CStringA& strHeader, const BYTE* pBody, int iLength, WSABUF szBuffer[2]);
// One chunk: size line ("1a;ext" with extensions), data, CR LF; a length of 0 builds the last chunk. The
// size line goes into szLen. The number of buffers filled (2 to 5), 0 for refused extensions.
int BuildChunkBuffers(const BYTE* pData, int iLength, LPCSTR lpszExtensions, char szLen[12], WSABUF bufs[5]);
// One WebSocket frame announcing ullBodyLen payload bytes (0: iLength) of which this call carries
// iLength. With a mask the payload is masked in the caller's buffer. Buffer 0 is the header in
// szHeader, buffer 1 the payload. FALSE (ERROR_INVALID_PARAMETER) when ullBodyLen < iLength.
BOOL BuildWSFrame(BOOL bFinal, BYTE iReserved, BYTE iOperationCode, const BYTE lpszMask[4], BYTE* pData, int iLength,
                  ULONGLONG ullBodyLen, BYTE szHeader[kMaxWSHeaderSize], WSABUF szBuffer[2]);
// A fresh unpredictable mask for a client frame (RFC 6455 section 5.3).
BOOL GenerateWSMask(BYTE lpszMask[4]);

// "http://host[:port][/path]" or "https://...", the host a name, an IPv4 address or "[IPv6]". The
// port is kept in 16 bits (the default port of the scheme when none is given); the path keeps the
// query and fragment and is "/" when the URL has none. User information is not recognised.
BOOL SplitHttpUrl(const CStringA& strUrl, BOOL& bHttps, CStringA& strHost, USHORT& usPort, CStringA& strPath);
// The path with a leading "/" (a CONNECT target stays as it is unless empty).
CStringA& FixRequestPath(BOOL bConnect, LPCSTR lpszPath, CStringA& strPath);

}  // namespace tw::http
