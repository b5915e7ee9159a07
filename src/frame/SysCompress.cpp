#include "frame/SysCompress.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zlib.h>

#include <cstdint>

namespace tw {

namespace frame {

namespace {

// Stores the produced length and ends the output with a 0 byte when there is room for one.
void FinishOutput(BYTE* lpszDest, DWORD dwProduced, DWORD& rdwDestLen) {
  if (dwProduced < rdwDestLen) lpszDest[dwProduced] = 0;
  rdwDestLen = dwProduced;
}

// zlib refuses a null output pointer outright; a missing destination is a buffer of no room.
void SetOutput(z_stream& strm, BYTE* lpszDest, DWORD dwDestLen) {
  static BYTE s_dummy;
  strm.next_out = (lpszDest != nullptr) ? lpszDest : &s_dummy;
  strm.avail_out = (lpszDest != nullptr) ? dwDestLen : 0;
}

}  // namespace

int Compress(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& rdwDestLen) {
  return CompressEx(lpszSrc, dwSrcLen, lpszDest, rdwDestLen, Z_DEFAULT_COMPRESSION, Z_DEFLATED, MAX_WBITS, 8,
                    Z_DEFAULT_STRATEGY);
}

int GZipCompress(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& rdwDestLen) {
  return CompressEx(lpszSrc, dwSrcLen, lpszDest, rdwDestLen, Z_DEFAULT_COMPRESSION, Z_DEFLATED, MAX_WBITS + 16, 8,
                    Z_DEFAULT_STRATEGY);
}

int CompressEx(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& rdwDestLen, int iLevel, int iMethod,
               int iWindowBits, int iMemLevel, int iStrategy) {
  z_stream strm{};
  strm.next_in = const_cast<Bytef*>(lpszSrc);
  strm.avail_in = dwSrcLen;
  SetOutput(strm, lpszDest, rdwDestLen);

  int rs = ::deflateInit2(&strm, iLevel, iMethod, iWindowBits, iMemLevel, iStrategy);
  if (rs != Z_OK) return rs;

  rs = ::deflate(&strm, Z_FINISH);
  if (rs == Z_STREAM_END) {
    FinishOutput(lpszDest, static_cast<DWORD>(strm.total_out), rdwDestLen);
    return ::deflateEnd(&strm);
  }
  ::deflateEnd(&strm);
  return (rs == Z_OK) ? Z_BUF_ERROR : rs;
}

int Uncompress(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& rdwDestLen) {
  return UncompressEx(lpszSrc, dwSrcLen, lpszDest, rdwDestLen, MAX_WBITS);
}

int GZipUncompress(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& rdwDestLen) {
  return UncompressEx(lpszSrc, dwSrcLen, lpszDest, rdwDestLen, MAX_WBITS + 32);
}

int UncompressEx(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& rdwDestLen, int iWindowBits) {
  z_stream strm{};
  strm.next_in = const_cast<Bytef*>(lpszSrc);
  strm.avail_in = dwSrcLen;
  SetOutput(strm, lpszDest, rdwDestLen);

  int rs = ::inflateInit2(&strm, iWindowBits);
  if (rs != Z_OK) return rs;

  rs = ::inflate(&strm, Z_FINISH);
  if (rs == Z_STREAM_END) {
    FinishOutput(lpszDest, static_cast<DWORD>(strm.total_out), rdwDestLen);
    return ::inflateEnd(&strm);
  }
  ::inflateEnd(&strm);
  if (rs == Z_NEED_DICT) return Z_DATA_ERROR;
  // The input ran out before the stream ended while there was still room: truncated input.
  if (rs == Z_BUF_ERROR && strm.avail_in == 0 && strm.avail_out != 0) return Z_DATA_ERROR;
  return rs;
}

DWORD GuessCompressBound(DWORD dwSrcLen, BOOL bGZip) {
  // zlib's bound runs past 32 bits for the largest sources: 0 says that no DWORD can hold it.
  const uint64_t bound = static_cast<uint64_t>(::compressBound(dwSrcLen)) + (bGZip ? 16 : 0);
  return (bound > 0xFFFFFFFFu) ? 0 : static_cast<DWORD>(bound);
}

DWORD GZipGuessUncompressBound(const BYTE* lpszSrc, DWORD dwSrcLen) {
  if (lpszSrc == nullptr || dwSrcLen < 20 || lpszSrc[0] != 0x1F || lpszSrc[1] != 0x8B) return 0;
  const BYTE* p = lpszSrc + dwSrcLen - 4;
  return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
         (static_cast<DWORD>(p[3]) << 24);
}

int BrotliCompress(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& rdwDestLen) {
  return BrotliCompressEx(lpszSrc, dwSrcLen, lpszDest, rdwDestLen, BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW,
                          BROTLI_DEFAULT_MODE);
}

int BrotliCompressEx(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& rdwDestLen, int iQuality, int iLgWin,
                     int iMode) {
  size_t size = (lpszDest != nullptr) ? rdwDestLen : 0;
  const BROTLI_BOOL ok = ::BrotliEncoderCompress(iQuality, iLgWin, static_cast<BrotliEncoderMode>(iMode), dwSrcLen,
                                                 lpszSrc, &size, lpszDest);
  rdwDestLen = static_cast<DWORD>(size);
  return ok ? Z_OK : Z_DATA_ERROR;
}

int BrotliUncompress(const BYTE* lpszSrc, DWORD dwSrcLen, BYTE* lpszDest, DWORD& rdwDestLen) {
  // brotli's own one-shot decoder folds "needs more output" into a plain error; the streaming
  // decoder run once over the whole input tells the two apart.
  BrotliDecoderState* state = ::BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return Z_MEM_ERROR;
  // Large-window streams (window bits above 24) decode as well as standard ones.
  ::BrotliDecoderSetParameter(state, BROTLI_DECODER_PARAM_LARGE_WINDOW, BROTLI_TRUE);
  size_t availIn = dwSrcLen;
  const uint8_t* nextIn = lpszSrc;
  size_t availOut = (lpszDest != nullptr) ? rdwDestLen : 0;
  uint8_t* nextOut = lpszDest;
  size_t totalOut = 0;
  const BrotliDecoderResult rs =
      ::BrotliDecoderDecompressStream(state, &availIn, &nextIn, &availOut, &nextOut, &totalOut);
  ::BrotliDecoderDestroyInstance(state);
  rdwDestLen = static_cast<DWORD>(totalOut);
  if (rs == BROTLI_DECODER_RESULT_SUCCESS) return Z_OK;
  return (rs == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) ? Z_BUF_ERROR : Z_DATA_ERROR;
}

DWORD BrotliGuessCompressBound(DWORD dwSrcLen) {
  const size_t bound = ::BrotliEncoderMaxCompressedSize(dwSrcLen);
  return (bound > 0xFFFFFFFFu) ? 0 : static_cast<DWORD>(bound);
}

}  // namespace frame

}  // namespace tw
