// The library's exported functions: each one allocates, checks for null or forwards, nothing more.
#include <cstdlib>
#include <new>

#include "Tarnwell.h"
#include "frame/Compressor.h"
#include "frame/ExportNew.h"
#include "frame/SocketHelper.h"
#include "frame/SysCodePage.h"
#include "frame/SysCompress.h"
#include "frame/SysEncoding.h"
#include "frame/TWThreadPool.h"
#include "platform/Platform.h"

using namespace tw;

namespace fr = tw::frame;

// ---------------------------------------------------------------- codecs

TW_API ITWCompressor* TW_Create_ZLibCompressor(FnCodecDataCallback fnCallback, int iWindowBits, int iLevel, int iMethod,
                                               int iMemLevel, int iStrategy, DWORD dwBuffSize) {
  // The caller gets only the interface, and hands it back to TW_Destroy_Compressor whichever of
  // the three create functions made it.
  return fr::CreateZLibCompressor(fnCallback, iWindowBits, iLevel, iMethod, iMemLevel, iStrategy, dwBuffSize);
}
// Takes no iWindowBits, unlike the ZLib form, so the window size is left to the frame layer.
TW_API ITWCompressor* TW_Create_GZipCompressor(FnCodecDataCallback fnCallback, int iLevel, int iMethod, int iMemLevel,
                                               int iStrategy, DWORD dwBuffSize) {
  return fr::CreateGZipCompressor(fnCallback, iLevel, iMethod, iMemLevel, iStrategy, dwBuffSize);
}
// Brotli has scales of its own, so zlib settings cannot be carried over: its quality runs from 0
// to 11, where zlib's level runs from 0 to 9 with -1 for the default.
TW_API ITWCompressor* TW_Create_BrotliCompressor(FnCodecDataCallback fnCallback, int iQuality, int iWindow, int iMode,
                                                 DWORD dwBuffSize) {
  return fr::CreateBrotliCompressor(fnCallback, iQuality, iWindow, iMode, dwBuffSize);
}
// zlib cannot inflate a stream made with a larger window than the one given here: data written
// with 15 bits is refused by a reader set to 12.
TW_API ITWDecompressor* TW_Create_ZLibDecompressor(FnCodecDataCallback fnCallback, int iWindowBits, DWORD dwBuffSize) {
  return fr::CreateZLibDecompressor(fnCallback, iWindowBits, dwBuffSize);
}
TW_API ITWDecompressor* TW_Create_GZipDecompressor(FnCodecDataCallback fnCallback, DWORD dwBuffSize) {
  return fr::CreateGZipDecompressor(fnCallback, dwBuffSize);
}
TW_API ITWDecompressor* TW_Create_BrotliDecompressor(FnCodecDataCallback fnCallback, DWORD dwBuffSize) {
  return fr::CreateBrotliDecompressor(fnCallback, dwBuffSize);
}
// The pointer is dead after this call. The caller must not delete it directly, as its own runtime
// may use a different heap.
TW_API void TW_Destroy_Compressor(ITWCompressor* pCompressor) { fr::DestroyCompressor(pCompressor); }
TW_API void TW_Destroy_Decompressor(ITWDecompressor* pDecompressor) { fr::DestroyDecompressor(pDecompressor); }

// ---------------------------------------------------------------- thread pool and socket tasks

TW_API ITWThreadPool* TW_Create_ThreadPool(ITWThreadPoolListener* pListener) {
  // Only the listener is fixed here. Thread count, queue limit, reject policy and stack size are
  // given later, to Start on the returned object.
  return fr::NewForExport<fr::CTWThreadPool>(pListener);
}
// The interface's destructor is virtual, so deleting through it reaches ~CTWThreadPool. Null does
// nothing, as with any delete.
TW_API void TW_Destroy_ThreadPool(ITWThreadPool* pThreadPool) { delete pThreadPool; }
TW_API TSocketTask* TW_Create_SocketTaskObj(FnSocketTaskProc fnTaskProc, PVOID pSender, CONNID dwConnID,
                                            const BYTE* pBuffer, INT iBuffLen, EnTaskBufferType enBuffType,
                                            UINT_PTR wParam, LONG_PTR lParam) {
  return fr::CreateSocketTaskObj(fnTaskProc, pSender, dwConnID, pBuffer, iBuffLen, enBuffType, wParam, lParam);
}
// For a task that was never queued. One that the pool has run is destroyed after the run, and
// calling this for it too would free it twice.
TW_API void TW_Destroy_SocketTaskObj(TSocketTask* pTask) { fr::DestroySocketTaskObj(pTask); }

// ---------------------------------------------------------------- memory, errors, byte order

TW_API void* SYS_Malloc(SIZE_T nSize) { return std::malloc(nSize); }
// On failure realloc returns null and leaves pBlock allocated, so keep the old pointer until the
// result is known; assigning straight over it would leak the block. A null pBlock makes this a
// plain allocation.
TW_API void* SYS_Realloc(void* pBlock, SIZE_T nSize) { return std::realloc(pBlock, nSize); }
// The block is zeroed, and a product nCount * nSize that overflows gives null instead of a block
// that is too small.
TW_API void* SYS_Calloc(SIZE_T nCount, SIZE_T nSize) { return std::calloc(nCount, nSize); }
// Blocks from the SYS_ allocators have to come back here, since a caller linked to another C
// runtime has another heap behind its own free. Null is ignored.
TW_API void SYS_Free(void* pBlock) { std::free(pBlock); }
// A block from the export's own stack frame would be gone when it returns: this is a heap block
// the caller frees with SYS_Free.
TW_API void* SYS_Alloca(SIZE_T nSize) { return std::malloc(nSize); }

// The value belongs to the calling thread, so read it on the thread that saw the failure and
// before another call replaces it.
TW_API DWORD SYS_GetLastError() { return ::GetLastError(); }
TW_API int SYS_WSAGetLastError() { return ::WSAGetLastError(); }

// The masks widen the value to unsigned int, so the left shift loses nothing before the cast:
// 0x1234 gives 0x3400 | 0x0012 = 0x3412.
TW_API USHORT SYS_SwapEndian16(USHORT usValue) {
  return static_cast<USHORT>(((usValue & 0x00FFu) << 8) | ((usValue & 0xFF00u) >> 8));
}
// Each byte is masked out and moved to its mirror place: 0x12345678 gives 0x78000000 | 0x00560000
// | 0x00003400 | 0x00000012 = 0x78563412. It swaps on either kind of host, so it is not a
// substitute for a host-to-network conversion, which leaves the value alone on a big-endian
// machine.
TW_API DWORD SYS_SwapEndian32(DWORD dwValue) {
  return ((dwValue & 0x000000FFu) << 24) | ((dwValue & 0x0000FF00u) << 8) | ((dwValue & 0x00FF0000u) >> 8) |
         ((dwValue & 0xFF000000u) >> 24);
}

// Network order is big-endian, so on a little-endian host 1 becomes 0x0100000000000000, while a
// big-endian host keeps it as it is.
TW_API ULONGLONG SYS_HToN64(ULONGLONG ullValue) { return HToN64(ullValue); }
TW_API ULONGLONG SYS_NToH64(ULONGLONG ullValue) { return NToH64(ullValue); }
TW_API BOOL SYS_IsLittleEndian() { return IsLittleEndian(); }

// ---------------------------------------------------------------- socket options and addresses

TW_API int SYS_SetSocketOption(SOCKET sock, int level, int name, LPVOID val, int len) {
  return SetSocketOption(sock, level, name, val, len);
}
// As with getsockopt, len goes both ways: the room in val before the call, the size of the
// option's value after it.
TW_API int SYS_GetSocketOption(SOCKET sock, int level, int name, LPVOID val, int* len) {
  return GetSocketOption(sock, level, name, val, len);
}
// As with ioctlsocket, arg carries a value in for some commands (FIONBIO, where nonzero turns
// non-blocking mode on) and out for others (FIONREAD, the bytes ready to read).
TW_API int SYS_IoctlSocket(SOCKET sock, long cmd, ULONG* arg) { return IoctlSocket(sock, cmd, arg); }
TW_API int SYS_WSAIoctl(SOCKET sock, DWORD dwIoControlCode, LPVOID lpvInBuffer, DWORD cbInBuffer, LPVOID lpvOutBuffer,
                        DWORD cbOutBuffer, LPDWORD lpcbBytesReturned) {
  // WSAIoctl's overlapped structure and completion routine have no parameter here, so a caller
  // cannot ask for overlapped completion.
  return WSAIoctlPassThrough(sock, dwIoControlCode, lpvInBuffer, cbInBuffer, lpvOutBuffer, cbOutBuffer,
                             lpcbBytesReturned);
}
// TRUE turns Nagle's algorithm off: small writes go out at once instead of being gathered while
// earlier data is unacknowledged.
TW_API int SYS_SSO_NoDelay(SOCKET sock, BOOL bNoDelay) { return SSO_NoDelay(sock, bNoDelay); }
TW_API int SYS_SSO_DontLinger(SOCKET sock, BOOL bDont) { return SSO_DontLinger(sock, bDont); }
// l_linger counts seconds. On with 5 lets close wait up to five seconds for unsent data; on with 0
// makes it drop that data and reset the connection.
TW_API int SYS_SSO_Linger(SOCKET sock, USHORT l_onoff, USHORT l_linger) { return SSO_Linger(sock, l_onoff, l_linger); }
TW_API int SYS_SSO_RecvBuffSize(SOCKET sock, int size) { return SSO_RecvBuffSize(sock, size); }
TW_API int SYS_SSO_SendBuffSize(SOCKET sock, int size) { return SSO_SendBuffSize(sock, size); }
// A time in milliseconds, so 1500 is one and a half seconds. For a socket timeout 0 means wait
// without limit, not return at once.
TW_API int SYS_SSO_RecvTimeOut(SOCKET sock, int msec) { return SSO_RecvTimeOut(sock, msec); }
TW_API int SYS_SSO_SendTimeOut(SOCKET sock, int msec) { return SSO_SendTimeOut(sock, msec); }
TW_API int SYS_SSO_ExclusiveAddressUse(SOCKET sock, BOOL bExclusive) {
  return SSO_ExclusiveAddressUse(sock, bExclusive);
}
// Set this before bind, since the address conflict is judged there.
TW_API int SYS_SSO_ReuseAddress(SOCKET sock, EnReusePolicy enReusePolicy) {
  return SSO_ReuseAddress(sock, enReusePolicy);
}

TW_API BOOL SYS_GetSocketLocalAddress(SOCKET socket, LPSTR lpszAddress, int& iAddressLen, USHORT& usPort) {
  return GetSocketLocalAddress(socket, lpszAddress, iAddressLen, usPort);
}
TW_API BOOL SYS_GetSocketRemoteAddress(SOCKET socket, LPSTR lpszAddress, int& iAddressLen, USHORT& usPort) {
  return GetSocketRemoteAddress(socket, lpszAddress, iAddressLen, usPort);
}
// The list handed out through lpppIPAddr belongs to the caller, who releases it with
// SYS_FreeHostIPAddresses.
TW_API BOOL SYS_EnumHostIPAddresses(LPCSTR lpszHost, EnIPAddressKind enType, LPTIPAddressList* lpppIPAddr,
                                    int& iIPAddrCount) {
  return EnumHostIPAddresses(lpszHost, enType, lpppIPAddr, iIPAddrCount);
}
TW_API BOOL SYS_FreeHostIPAddresses(LPTIPAddressList lppIPAddr) { return FreeHostIPAddresses(lppIPAddr); }
// enType is a reference here, so the call can change it; SYS_EnumHostIPAddresses takes the kind by
// value.
TW_API BOOL SYS_GetIPAddress(LPCSTR lpszHost, LPSTR lpszIP, int& iIPLen, EnIPAddressKind& enType) {
  return GetIPAddress(lpszHost, lpszIP, iIPLen, enType);
}
TW_API BOOL SYS_IsIPAddress(LPCSTR lpszAddress, EnIPAddressKind* penType) { return IsIPAddress(lpszAddress, penType); }

// ---------------------------------------------------------------- one-shot compression

TW_API int SYS_Compress(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& dwDestLen) {
  // dwDestLen follows zlib's convention: room in lpszDest on entry, bytes produced on return. Set
  // it again before each call, or the size of the last result is taken for the room.
  return fr::Compress(lpszSrc, dwSrcLen, lpszDest, dwDestLen);
}
// In zlib iWindowBits picks the wrapper as well as the window: 15 is a zlib stream, -15 raw
// deflate, 31 gzip. SYS_UncompressEx has to be given a value that matches.
TW_API int SYS_CompressEx(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& dwDestLen, int iLevel,
                          int iMethod, int iWindowBits, int iMemLevel, int iStrategy) {
  return fr::CompressEx(lpszSrc, dwSrcLen, lpszDest, dwDestLen, iLevel, iMethod, iWindowBits, iMemLevel, iStrategy);
}
TW_API int SYS_Uncompress(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& dwDestLen) {
  return fr::Uncompress(lpszSrc, dwSrcLen, lpszDest, dwDestLen);
}
TW_API int SYS_UncompressEx(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& dwDestLen, int iWindowBits) {
  return fr::UncompressEx(lpszSrc, dwSrcLen, lpszDest, dwDestLen, iWindowBits);
}
// Call this first to size lpszDest. The format matters because a gzip header and trailer take at
// least 18 bytes, against 6 for zlib.
TW_API DWORD SYS_GuessCompressBound(DWORD dwSrcLen, BOOL bGZip) { return fr::GuessCompressBound(dwSrcLen, bGZip); }
TW_API int SYS_GZipCompress(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& dwDestLen) {
  return fr::GZipCompress(lpszSrc, dwSrcLen, lpszDest, dwDestLen);
}
TW_API int SYS_GZipUncompress(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& dwDestLen) {
  return fr::GZipUncompress(lpszSrc, dwSrcLen, lpszDest, dwDestLen);
}
// A gzip stream ends with its original length modulo 2^32, so the data is an argument and not just
// its size. An original of 4 GiB plus 10 bytes is recorded as 10, so the result stays a guess.
TW_API DWORD SYS_GZipGuessUncompressBound(const BYTE* lpszSrc, DWORD dwSrcLen) {
  return fr::GZipGuessUncompressBound(lpszSrc, dwSrcLen);
}
TW_API int SYS_BrotliCompress(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& dwDestLen) {
  return fr::BrotliCompress(lpszSrc, dwSrcLen, lpszDest, dwDestLen);
}
// Brotli's window is a base-2 logarithm: 22 stands for about 4 MiB.
TW_API int SYS_BrotliCompressEx(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& dwDestLen, int iQuality,
                                int iWindow, int iMode) {
  return fr::BrotliCompressEx(lpszSrc, dwSrcLen, lpszDest, dwDestLen, iQuality, iWindow, iMode);
}
TW_API int SYS_BrotliUncompress(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& dwDestLen) {
  return fr::BrotliUncompress(lpszSrc, dwSrcLen, lpszDest, dwDestLen);
}
// The length is enough to bound the compressed size. There is no counterpart for decompression, so
// the caller has to know the original size or use the streaming decompressor.
TW_API DWORD SYS_BrotliGuessCompressBound(DWORD dwSrcLen) { return fr::BrotliGuessCompressBound(dwSrcLen); }

// ---------------------------------------------------------------- Base64 and URL

TW_API int SYS_Base64Encode(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& dwDestLen) {
  return fr::Base64Encode(lpszSrc, dwSrcLen, lpszDest, dwDestLen);
}
TW_API int SYS_Base64Decode(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& dwDestLen) {
  return fr::Base64Decode(lpszSrc, dwSrcLen, lpszDest, dwDestLen);
}
// The length alone decides: three bytes become four characters and the last group is padded, so 10
// bytes make 4 groups, or 16 characters.
TW_API DWORD SYS_GuessBase64EncodeBound(DWORD dwSrcLen) { return fr::GuessBase64EncodeBound(dwSrcLen); }
// Needs the text too, because padding changes the result: four characters hold three bytes, but
// "TQ==" holds one.
TW_API DWORD SYS_GuessBase64DecodeBound(const BYTE* lpszSrc, DWORD dwSrcLen) {
  return fr::GuessBase64DecodeBound(lpszSrc, dwSrcLen);
}
TW_API int SYS_UrlEncode(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& dwDestLen) {
  return fr::UrlEncode(lpszSrc, dwSrcLen, lpszDest, dwDestLen);
}
TW_API int SYS_UrlDecode(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& dwDestLen) {
  return fr::UrlDecode(lpszSrc, dwSrcLen, lpszDest, dwDestLen);
}
// Depends on the content, since an escaped byte grows to three characters ('/' becomes %2F).
TW_API DWORD SYS_GuessUrlEncodeBound(const BYTE* lpszSrc, DWORD dwSrcLen) {
  return fr::GuessUrlEncodeBound(lpszSrc, dwSrcLen);
}
TW_API DWORD SYS_GuessUrlDecodeBound(const BYTE* lpszSrc, DWORD dwSrcLen) {
  return fr::GuessUrlDecodeBound(lpszSrc, dwSrcLen);
}

// ---------------------------------------------------------------- code pages

TW_API BOOL SYS_CodePageToUnicode(UINT iCodePage, const char szSrc[], WCHAR szDest[], int& iDestLength) {
  // With no source length, szSrc has to end in a zero character. The Ex form takes iSrcLength, for
  // text without one or for part of a larger buffer.
  return fr::CodePageToUnicode(iCodePage, szSrc, szDest, iDestLength);
}
TW_API BOOL SYS_CodePageToUnicodeEx(UINT iCodePage, const char szSrc[], int iSrcLength, WCHAR szDest[],
                                    int& iDestLength) {
  return fr::CodePageToUnicodeEx(iCodePage, szSrc, iSrcLength, szDest, iDestLength);
}
TW_API BOOL SYS_UnicodeToCodePage(UINT iCodePage, const WCHAR szSrc[], char szDest[], int& iDestLength) {
  return fr::UnicodeToCodePage(iCodePage, szSrc, szDest, iDestLength);
}
TW_API BOOL SYS_UnicodeToCodePageEx(UINT iCodePage, const WCHAR szSrc[], int iSrcLength, char szDest[],
                                    int& iDestLength) {
  return fr::UnicodeToCodePageEx(iCodePage, szSrc, iSrcLength, szDest, iDestLength);
}
TW_API BOOL SYS_GbkToUnicode(const char szSrc[], WCHAR szDest[], int& iDestLength) {
  return fr::GbkToUnicode(szSrc, szDest, iDestLength);
}
TW_API BOOL SYS_GbkToUnicodeEx(const char szSrc[], int iSrcLength, WCHAR szDest[], int& iDestLength) {
  return fr::GbkToUnicodeEx(szSrc, iSrcLength, szDest, iDestLength);
}
TW_API BOOL SYS_UnicodeToGbk(const WCHAR szSrc[], char szDest[], int& iDestLength) {
  return fr::UnicodeToGbk(szSrc, szDest, iDestLength);
}
TW_API BOOL SYS_UnicodeToGbkEx(const WCHAR szSrc[], int iSrcLength, char szDest[], int& iDestLength) {
  return fr::UnicodeToGbkEx(szSrc, iSrcLength, szDest, iDestLength);
}
TW_API BOOL SYS_Utf8ToUnicode(const char szSrc[], WCHAR szDest[], int& iDestLength) {
  return fr::Utf8ToUnicode(szSrc, szDest, iDestLength);
}
// End iSrcLength on a character boundary: a cut inside a multi-byte sequence leaves an incomplete
// character at the end.
TW_API BOOL SYS_Utf8ToUnicodeEx(const char szSrc[], int iSrcLength, WCHAR szDest[], int& iDestLength) {
  return fr::Utf8ToUnicodeEx(szSrc, iSrcLength, szDest, iDestLength);
}
TW_API BOOL SYS_UnicodeToUtf8(const WCHAR szSrc[], char szDest[], int& iDestLength) {
  return fr::UnicodeToUtf8(szSrc, szDest, iDestLength);
}
TW_API BOOL SYS_UnicodeToUtf8Ex(const WCHAR szSrc[], int iSrcLength, char szDest[], int& iDestLength) {
  return fr::UnicodeToUtf8Ex(szSrc, iSrcLength, szDest, iDestLength);
}
// The output can be longer than the input: ten Chinese characters take 20 bytes in GBK and usually
// 30 in UTF-8.
TW_API BOOL SYS_GbkToUtf8(const char szSrc[], char szDest[], int& iDestLength) {
  return fr::GbkToUtf8(szSrc, szDest, iDestLength);
}
TW_API BOOL SYS_GbkToUtf8Ex(const char szSrc[], int iSrcLength, char szDest[], int& iDestLength) {
  return fr::GbkToUtf8Ex(szSrc, iSrcLength, szDest, iDestLength);
}
// GBK lacks many Unicode characters, so this does not undo SYS_GbkToUtf8 for arbitrary UTF-8 text.
TW_API BOOL SYS_Utf8ToGbk(const char szSrc[], char szDest[], int& iDestLength) {
  return fr::Utf8ToGbk(szSrc, szDest, iDestLength);
}
TW_API BOOL SYS_Utf8ToGbkEx(const char szSrc[], int iSrcLength, char szDest[], int& iDestLength) {
  return fr::Utf8ToGbkEx(szSrc, iSrcLength, szDest, iDestLength);
}
