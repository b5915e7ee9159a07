#include "frame/Compressor.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

namespace tw {

namespace frame {

namespace {

// The output buffer of one call; freed when the call returns.
struct OutBuffer {
  std::unique_ptr<BYTE[]> data;
  explicit OutBuffer(DWORD size) : data(new (std::nothrow) BYTE[size]) {}
};

// Common argument checks of every Process call. A zero-size buffer or a negative length could
// never make progress, and a piece longer than INT_MAX cannot be handed to the callback's int
// length, so they are refused before the codec is touched.
bool CheckCall(BOOL bValid, const BYTE* pData, int iLength, DWORD dwBuffSize) {
  if (!bValid) {
    ::SetLastError(ERROR_INVALID_STATE);
    return false;
  }
  if (iLength < 0 || dwBuffSize == 0 || dwBuffSize > static_cast<DWORD>(INT_MAX) || (iLength > 0 && pData == nullptr)) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

}  // namespace

namespace {

// The end of every Process call: a failure or the stream's end resets the codec for the next
// stream; a failure leaves its code as the last error.
template <class TCodec>
BOOL FinishProcessCall(TCodec& codec, DWORD dwError, bool bStreamDone) {
  if (dwError != 0 || bStreamDone) codec.Reset();
  if (dwError != 0) {
    ::SetLastError(dwError);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

// ---------------------------------------------------------------- zlib compressor

CTWZLibCompressor::CTWZLibCompressor(FnCodecDataCallback fnCallback, int iWindowBits, int iLevel, int iMethod,
                                     int iMemLevel, int iStrategy, DWORD dwBuffSize)
    : m_fnCallback(fnCallback), m_strm{}, m_bValid(FALSE), m_dwBuffSize(dwBuffSize) {
  ATLASSERT(m_fnCallback != nullptr);
  m_bValid = (::deflateInit2(&m_strm, iLevel, iMethod, iWindowBits, iMemLevel, iStrategy) == Z_OK);
}

CTWZLibCompressor::~CTWZLibCompressor() {
  if (m_bValid) ::deflateEnd(&m_strm);
}

BOOL CTWZLibCompressor::Reset() {
  // A stream that never initialised stays invalid: deflateReset refuses it.
  if (!m_bValid) return FALSE;
  m_bValid = (::deflateReset(&m_strm) == Z_OK);
  return m_bValid;
}

BOOL CTWZLibCompressor::ProcessEx(const BYTE* pData, int iLength, BOOL bLast, BOOL bFlush, ULONG_PTR pContext) {
  if (!CheckCall(m_bValid, pData, iLength, m_dwBuffSize)) return FALSE;

  // deflate writes a new flush marker on every call that starts with a full buffer behind a
  // flush, so a flush into fewer than 7 bytes of room would never end. The working buffer is
  // therefore never smaller than kMinDeflateRoom; pieces handed out still never exceed
  // m_dwBuffSize.
  constexpr DWORD kMinDeflateRoom = 64;
  const DWORD dwRoom = (m_dwBuffSize < kMinDeflateRoom) ? kMinDeflateRoom : m_dwBuffSize;
  OutBuffer out(dwRoom);
  if (!out.data) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }

  const int flush = bLast ? Z_FINISH : (bFlush ? Z_SYNC_FLUSH : Z_NO_FLUSH);
  m_strm.next_in = const_cast<Bytef*>(pData);
  m_strm.avail_in = static_cast<uInt>(iLength);

  DWORD dwError = 0;
  for (;;) {
    m_strm.next_out = out.data.get();
    m_strm.avail_out = dwRoom;
    const int rs = ::deflate(&m_strm, flush);
    if (rs == Z_STREAM_ERROR) {
      dwError = ERROR_INVALID_DATA;
      break;
    }
    const DWORD produced = dwRoom - m_strm.avail_out;
    for (DWORD off = 0; off < produced && dwError == 0; off += m_dwBuffSize) {
      const DWORD n = (produced - off < m_dwBuffSize) ? produced - off : m_dwBuffSize;
      if (!m_fnCallback(out.data.get() + off, static_cast<int>(n), pContext)) dwError = ERROR_CANCELLED;
    }
    if (dwError != 0) break;
    if (flush == Z_FINISH) {
      // Keep stepping until the trailer is out, even when there was no input at all.
      if (rs == Z_STREAM_END) break;
      if (rs == Z_BUF_ERROR && produced == 0) {  // no progress possible: cannot happen with room
        dwError = ERROR_INVALID_DATA;
        break;
      }
      continue;
    }
    // A full buffer may leave output pending (for a flush, the flush is complete only when the
    // step left room in the buffer).
    if (m_strm.avail_in == 0 && m_strm.avail_out != 0) break;
  }

  m_strm.next_in = nullptr;
  m_strm.avail_in = 0;
  return FinishProcessCall(*this, dwError, bLast);
}

// ---------------------------------------------------------------- zlib decompressor

CTWZLibDecompressor::CTWZLibDecompressor(FnCodecDataCallback fnCallback, int iWindowBits, DWORD dwBuffSize)
    : m_fnCallback(fnCallback), m_strm{}, m_bValid(FALSE), m_dwBuffSize(dwBuffSize) {
  ATLASSERT(m_fnCallback != nullptr);
  m_bValid = (::inflateInit2(&m_strm, iWindowBits) == Z_OK);
}

CTWZLibDecompressor::~CTWZLibDecompressor() {
  if (m_bValid) ::inflateEnd(&m_strm);
}

BOOL CTWZLibDecompressor::Reset() {
  if (!m_bValid) return FALSE;
  m_bValid = (::inflateReset(&m_strm) == Z_OK);
  return m_bValid;
}

BOOL CTWZLibDecompressor::Process(const BYTE* pData, int iLength, ULONG_PTR pContext) {
  if (!CheckCall(m_bValid, pData, iLength, m_dwBuffSize)) return FALSE;

  OutBuffer out(m_dwBuffSize);
  if (!out.data) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }

  m_strm.next_in = const_cast<Bytef*>(pData);
  m_strm.avail_in = static_cast<uInt>(iLength);

  DWORD dwError = 0;
  bool bEnded = false;
  for (;;) {
    m_strm.next_out = out.data.get();
    m_strm.avail_out = m_dwBuffSize;
    const int rs = ::inflate(&m_strm, Z_NO_FLUSH);
    // Z_BUF_ERROR with all input used means only that no progress was possible: the output
    // buffer had filled exactly as the input ran out. The stream goes on with the next call.
    if (rs == Z_BUF_ERROR && m_strm.avail_in == 0) break;
    if (rs != Z_OK && rs != Z_STREAM_END) {
      dwError = ERROR_INVALID_DATA;
      break;
    }
    const DWORD produced = m_dwBuffSize - m_strm.avail_out;
    if (produced > 0 && !m_fnCallback(out.data.get(), static_cast<int>(produced), pContext)) {
      dwError = ERROR_CANCELLED;
      break;
    }
    if (rs == Z_STREAM_END) {
      bEnded = true;  // the rest of this call's input is dropped
      break;
    }
    if (m_strm.avail_in == 0 && m_strm.avail_out != 0) break;
  }

  m_strm.next_in = nullptr;
  m_strm.avail_in = 0;
  return FinishProcessCall(*this, dwError, bEnded);
}

// ---------------------------------------------------------------- brotli compressor

CTWBrotliCompressor::CTWBrotliCompressor(FnCodecDataCallback fnCallback, int iQuality, int iLgWin, int iMode,
                                         DWORD dwBuffSize)
    : m_fnCallback(fnCallback),
      m_pState(nullptr),
      m_bValid(FALSE),
      m_iQuality(iQuality),
      m_iLgWin(iLgWin),
      m_iMode(iMode),
      m_dwBuffSize(dwBuffSize) {
  ATLASSERT(m_fnCallback != nullptr);
  Reset();
}

CTWBrotliCompressor::~CTWBrotliCompressor() {
  if (m_bValid) ::BrotliEncoderDestroyInstance(m_pState);
}

BOOL CTWBrotliCompressor::Reset() {
  if (m_bValid) ::BrotliEncoderDestroyInstance(m_pState);
  m_bLargeWindow = FALSE;
  m_pState = ::BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  if (m_pState != nullptr) {
    ::BrotliEncoderSetParameter(m_pState, BROTLI_PARAM_QUALITY, static_cast<uint32_t>(m_iQuality));
    ::BrotliEncoderSetParameter(m_pState, BROTLI_PARAM_LGWIN, static_cast<uint32_t>(m_iLgWin));
    ::BrotliEncoderSetParameter(m_pState, BROTLI_PARAM_MODE, static_cast<uint32_t>(m_iMode));
    if (m_iLgWin > BROTLI_MAX_WINDOW_BITS)
      m_bLargeWindow = ::BrotliEncoderSetParameter(m_pState, BROTLI_PARAM_LARGE_WINDOW, BROTLI_TRUE) ? TRUE : FALSE;
  }
  m_bValid = (m_pState != nullptr);
  return m_bValid;
}

BOOL CTWBrotliCompressor::ProcessEx(const BYTE* pData, int iLength, BOOL bLast, BOOL bFlush, ULONG_PTR pContext) {
  if (!CheckCall(m_bValid, pData, iLength, m_dwBuffSize)) return FALSE;

  OutBuffer out(m_dwBuffSize);
  if (!out.data) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }

  const BrotliEncoderOperation op =
      bLast ? BROTLI_OPERATION_FINISH : (bFlush ? BROTLI_OPERATION_FLUSH : BROTLI_OPERATION_PROCESS);
  size_t availIn = static_cast<size_t>(iLength);
  const uint8_t* nextIn = pData;

  DWORD dwError = 0;
  for (;;) {
    size_t availOut = m_dwBuffSize;
    uint8_t* nextOut = out.data.get();
    if (!::BrotliEncoderCompressStream(m_pState, op, &availIn, &nextIn, &availOut, &nextOut, nullptr)) {
      dwError = ERROR_INVALID_DATA;
      break;
    }
    const DWORD produced = m_dwBuffSize - static_cast<DWORD>(availOut);
    if (produced > 0 && !m_fnCallback(out.data.get(), static_cast<int>(produced), pContext)) {
      dwError = ERROR_CANCELLED;
      break;
    }
    if (op == BROTLI_OPERATION_FINISH) {
      if (::BrotliEncoderIsFinished(m_pState)) break;
      continue;
    }
    if (availIn == 0 && !::BrotliEncoderHasMoreOutput(m_pState)) break;
  }

  return FinishProcessCall(*this, dwError, bLast);
}

// ---------------------------------------------------------------- brotli decompressor

CTWBrotliDecompressor::CTWBrotliDecompressor(FnCodecDataCallback fnCallback, DWORD dwBuffSize)
    : m_fnCallback(fnCallback), m_pState(nullptr), m_bValid(FALSE), m_dwBuffSize(dwBuffSize) {
  ATLASSERT(m_fnCallback != nullptr);
  Reset();
}

CTWBrotliDecompressor::~CTWBrotliDecompressor() {
  if (m_bValid) ::BrotliDecoderDestroyInstance(m_pState);
}

BOOL CTWBrotliDecompressor::Reset() {
  if (m_bValid) ::BrotliDecoderDestroyInstance(m_pState);
  m_pState = ::BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  // Large-window streams (the compressor's window bits above 24) decode as well as standard ones.
  if (m_pState != nullptr) ::BrotliDecoderSetParameter(m_pState, BROTLI_DECODER_PARAM_LARGE_WINDOW, BROTLI_TRUE);
  m_bValid = (m_pState != nullptr);
  return m_bValid;
}

BOOL CTWBrotliDecompressor::Process(const BYTE* pData, int iLength, ULONG_PTR pContext) {
  if (!CheckCall(m_bValid, pData, iLength, m_dwBuffSize)) return FALSE;

  OutBuffer out(m_dwBuffSize);
  if (!out.data) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }

  size_t availIn = static_cast<size_t>(iLength);
  const uint8_t* nextIn = pData;

  DWORD dwError = 0;
  bool bEnded = false;
  for (;;) {
    size_t availOut = m_dwBuffSize;
    uint8_t* nextOut = out.data.get();
    const BrotliDecoderResult rs =
        ::BrotliDecoderDecompressStream(m_pState, &availIn, &nextIn, &availOut, &nextOut, nullptr);
    if (rs == BROTLI_DECODER_RESULT_ERROR) {
      dwError = ERROR_INVALID_DATA;
      break;
    }
    const DWORD produced = m_dwBuffSize - static_cast<DWORD>(availOut);
    if (produced > 0 && !m_fnCallback(out.data.get(), static_cast<int>(produced), pContext)) {
      dwError = ERROR_CANCELLED;
      break;
    }
    if (rs == BROTLI_DECODER_RESULT_SUCCESS) {
      bEnded = true;  // input after the end of the stream is dropped
      break;
    }
    if (rs == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && produced < m_dwBuffSize) break;
  }

  return FinishProcessCall(*this, dwError, bEnded);
}

// ---------------------------------------------------------------- factories

ITWCompressor* CreateZLibCompressor(FnCodecDataCallback fnCallback, int iWindowBits, int iLevel, int iMethod,
                                    int iMemLevel, int iStrategy, DWORD dwBuffSize) {
  return new (std::nothrow)
      CTWZLibCompressor(fnCallback, iWindowBits, iLevel, iMethod, iMemLevel, iStrategy, dwBuffSize);
}

ITWCompressor* CreateGZipCompressor(FnCodecDataCallback fnCallback, int iLevel, int iMethod, int iMemLevel,
                                    int iStrategy, DWORD dwBuffSize) {
  return new (std::nothrow)
      CTWZLibCompressor(fnCallback, MAX_WBITS + 16, iLevel, iMethod, iMemLevel, iStrategy, dwBuffSize);
}

ITWCompressor* CreateBrotliCompressor(FnCodecDataCallback fnCallback, int iQuality, int iLgWin, int iMode,
                                      DWORD dwBuffSize) {
  return new (std::nothrow) CTWBrotliCompressor(fnCallback, iQuality, iLgWin, iMode, dwBuffSize);
}

ITWDecompressor* CreateZLibDecompressor(FnCodecDataCallback fnCallback, int iWindowBits, DWORD dwBuffSize) {
  return new (std::nothrow) CTWZLibDecompressor(fnCallback, iWindowBits, dwBuffSize);
}

ITWDecompressor* CreateGZipDecompressor(FnCodecDataCallback fnCallback, DWORD dwBuffSize) {
  return new (std::nothrow) CTWZLibDecompressor(fnCallback, MAX_WBITS + 32, dwBuffSize);
}

ITWDecompressor* CreateBrotliDecompressor(FnCodecDataCallback fnCallback, DWORD dwBuffSize) {
  return new (std::nothrow) CTWBrotliDecompressor(fnCallback, dwBuffSize);
}

void DestroyCompressor(ITWCompressor* pCompressor) { delete pCompressor; }

void DestroyDecompressor(ITWDecompressor* pDecompressor) { delete pDecompressor; }

}  // namespace frame

}  // namespace tw
