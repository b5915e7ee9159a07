// One-shot compression of a whole buffer: zlib, gzip and brotli.
// Results follow zlib's numbering: 0 success, -5 destination missing or too small, -3 invalid
// input, other negative values passed on from zlib. On entry rdwDestLen holds the capacity; on
// success the number of bytes produced. A 0 byte follows the output when it is shorter than the
// buffer (not for brotli).
#pragma once

#include "platform/Platform.h"

namespace tw {

namespace frame {

int Compress(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& rdwDestLen);
int CompressEx(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& rdwDestLen, int iLevel, int iMethod,
               int iWindowBits, int iMemLevel, int iStrategy);
int GZipCompress(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& rdwDestLen);
int Uncompress(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& rdwDestLen);
int UncompressEx(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& rdwDestLen, int iWindowBits);
int GZipUncompress(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& rdwDestLen);
DWORD GuessCompressBound(DWORD dwSrcLen, BOOL bGZip);
DWORD GZipGuessUncompressBound(const BYTE* lpszSrc, DWORD dwSrcLen);

int BrotliCompress(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& rdwDestLen);
int BrotliCompressEx(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& rdwDestLen, int iQuality, int iLgWin,
                     int iMode);
int BrotliUncompress(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& rdwDestLen);
DWORD BrotliGuessCompressBound(DWORD dwSrcLen);

}  // namespace frame

}  // namespace tw
