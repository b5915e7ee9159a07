// Stream compressors and decompressors (zlib, gzip, raw deflate, brotli) that hand their output
// to a callback, piece by piece.
#pragma once

#include <zlib.h>

#include "Tarnwell.h"
#include "platform/Platform.h"

struct BrotliEncoderStateStruct;
struct BrotliDecoderStateStruct;

namespace tw {

namespace frame {

// deflate with a zlib wrapper (window bits 8..15), gzip (+16) or raw (-8..-15).
class CTWZLibCompressor : public ITWCompressor {
 public:
  CTWZLibCompressor(FnCodecDataCallback fnCallback, int iWindowBits, int iLevel, int iMethod, int iMemLevel,
                    int iStrategy, DWORD dwBuffSize);
  ~CTWZLibCompressor() override;

  BOOL Process(const BYTE* pData, int iLength, BOOL bLast, ULONG_PTR pContext) override {
    return ProcessEx(pData, iLength, bLast, FALSE, pContext);
  }
  BOOL ProcessEx(const BYTE* pData, int iLength, BOOL bLast, BOOL bFlush, ULONG_PTR pContext) override;
  BOOL Reset() override;
  BOOL IsValid() override { return m_bValid; }

 private:
  FnCodecDataCallback m_fnCallback;
  z_stream m_strm;
  BOOL m_bValid;
  DWORD m_dwBuffSize;
};

// inflate; window bits as for the compressor, +32 detects a zlib or gzip wrapper.
class CTWZLibDecompressor : public ITWDecompressor {
 public:
  CTWZLibDecompressor(FnCodecDataCallback fnCallback, int iWindowBits, DWORD dwBuffSize);
  ~CTWZLibDecompressor() override;

  BOOL Process(const BYTE* pData, int iLength, ULONG_PTR pContext) override;
  BOOL Reset() override;
  BOOL IsValid() override { return m_bValid; }

 private:
  FnCodecDataCallback m_fnCallback;
  z_stream m_strm;
  BOOL m_bValid;
  DWORD m_dwBuffSize;
};

class CTWBrotliCompressor : public ITWCompressor {
 public:
  CTWBrotliCompressor(FnCodecDataCallback fnCallback, int iQuality, int iLgWin, int iMode, DWORD dwBuffSize);
  ~CTWBrotliCompressor() override;

  BOOL Process(const BYTE* pData, int iLength, BOOL bLast, ULONG_PTR pContext) override {
    return ProcessEx(pData, iLength, bLast, FALSE, pContext);
  }
  BOOL ProcessEx(const BYTE* pData, int iLength, BOOL bLast, BOOL bFlush, ULONG_PTR pContext) override;
  BOOL Reset() override;
  BOOL IsValid() override { return m_bValid; }

  // Whether the current encoder runs with brotli's large-window extension (window bits above 24).
  BOOL IsLargeWindow() const { return m_bLargeWindow; }

 private:
  FnCodecDataCallback m_fnCallback;
  BrotliEncoderStateStruct* m_pState;
  BOOL m_bValid;
  int m_iQuality;
  int m_iLgWin;
  int m_iMode;
  DWORD m_dwBuffSize;
  BOOL m_bLargeWindow = FALSE;
};

class CTWBrotliDecompressor : public ITWDecompressor {
 public:
  CTWBrotliDecompressor(FnCodecDataCallback fnCallback, DWORD dwBuffSize);
  ~CTWBrotliDecompressor() override;

  BOOL Process(const BYTE* pData, int iLength, ULONG_PTR pContext) override;
  BOOL Reset() override;
  BOOL IsValid() override { return m_bValid; }

 private:
  FnCodecDataCallback m_fnCallback;
  BrotliDecoderStateStruct* m_pState;
  BOOL m_bValid;
  DWORD m_dwBuffSize;
};

// Factories: null only when the object itself cannot be allocated; a codec that cannot be set up
// is returned with IsValid() FALSE.
ITWCompressor* CreateZLibCompressor(FnCodecDataCallback fnCallback, int iWindowBits, int iLevel, int iMethod,
                                    int iMemLevel, int iStrategy, DWORD dwBuffSize);
ITWCompressor* CreateGZipCompressor(FnCodecDataCallback fnCallback, int iLevel, int iMethod, int iMemLevel,
                                    int iStrategy, DWORD dwBuffSize);
ITWCompressor* CreateBrotliCompressor(FnCodecDataCallback fnCallback, int iQuality, int iLgWin, int iMode,
                                      DWORD dwBuffSize);
ITWDecompressor* CreateZLibDecompressor(FnCodecDataCallback fnCallback, int iWindowBits, DWORD dwBuffSize);
ITWDecompressor* CreateGZipDecompressor(FnCodecDataCallback fnCallback, DWORD dwBuffSize);
ITWDecompressor* CreateBrotliDecompressor(FnCodecDataCallback fnCallback, DWORD dwBuffSize);
void DestroyCompressor(ITWCompressor* pCompressor);
void DestroyDecompressor(ITWDecompressor* pDecompressor);

}  // namespace frame

}  // namespace tw
