// The pack frame shared by the pack server, agent and client: a 4-byte little-endian header word
// (bits 0-21 the body length, bits 22-31 the header flag) in front of every body.
#pragma once

#include <new>

#include "Tarnwell.h"
#include "common/BufferPool.h"
#include "common/BufferPtr.h"
#include "platform/Platform.h"

namespace tw {

#define TW_PACK_LENGTH_BITS 22
#define TW_PACK_LENGTH_MASK 0x3FFFFFu
#define TW_PACK_MAX_SIZE_LIMIT 0x3FFFFFu
#define TW_PACK_HEADER_FLAG_LIMIT 0x3FFu
#define TW_PACK_DEFAULT_MAX_SIZE 0x40000u
#define TW_PACK_HEADER_LEN 4

// Parse state of one connection: the unit expected next (a header of 4 bytes or a body).
struct TPackState {
  bool bHeader;
  DWORD dwExpect;
  TKeyedBuffer* pBuffer;

  static TPackState* Construct(TKeyedBuffer* pBuffer = nullptr, bool bHeader = true,
                               DWORD dwExpect = TW_PACK_HEADER_LEN) {
    return new TPackState{bHeader, dwExpect, pBuffer};
  }
  static void Destruct(TPackState* pState) { delete pState; }
  void Reset() {
    bHeader = true;
    dwExpect = TW_PACK_HEADER_LEN;
    pBuffer = nullptr;
  }
};

// Frees the state of one pack connection together with its buffer.
inline void RecycleConnectionState(CKeyedBufferPool& pool, TPackState* pState) {
  if (pState->pBuffer != nullptr) pool.RecycleBuffer(pState->pBuffer);
  TPackState::Destruct(pState);
}

inline DWORD ReadPackHeaderWord(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
         (static_cast<DWORD>(p[3]) << 24);
}

// Fills pOutBuffers (iCount + 1 entries): the header first, then the caller's buffers as one body.
// The total must be 1 to dwMaxLength bytes (ERROR_BAD_LENGTH otherwise); it is summed without
// wrapping, so buffers that add up past 32 bits are refused rather than framed with a short length.
inline BOOL BuildPackHeader(const WSABUF* pBuffers, int iCount, WSABUF* pOutBuffers, DWORD dwMaxLength,
                            USHORT usHeaderFlag, DWORD& dwHeader) {
  ATLASSERT(pBuffers && iCount > 0);
  if (pBuffers == nullptr || iCount <= 0) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ULONGLONG ullTotal = 0;
  for (int i = 0; i < iCount; i++) {
    pOutBuffers[i + 1] = pBuffers[i];
    ullTotal += pBuffers[i].len;
  }
  if (ullTotal == 0 || ullTotal > dwMaxLength) {
    ::SetLastError(ERROR_BAD_LENGTH);
    return FALSE;
  }
  DWORD dwWord = (static_cast<DWORD>(usHeaderFlag) << TW_PACK_LENGTH_BITS) | static_cast<DWORD>(ullTotal);
  BYTE* p = reinterpret_cast<BYTE*>(&dwHeader);
  p[0] = static_cast<BYTE>(dwWord);
  p[1] = static_cast<BYTE>(dwWord >> 8);
  p[2] = static_cast<BYTE>(dwWord >> 16);
  p[3] = static_cast<BYTE>(dwWord >> 24);
  pOutBuffers[0].len = TW_PACK_HEADER_LEN;
  pOutBuffers[0].buf = reinterpret_cast<CHAR*>(&dwHeader);
  return TRUE;
}

// Frames the buffers and hands the whole frame to fnSend (header and body in one call, so no other
// frame of the connection can come between them).
template <class FnSend>
BOOL SendPackFrame(const WSABUF pBuffers[], int iCount, DWORD dwMaxLength, USHORT usHeaderFlag, FnSend&& fnSend) {
  if (pBuffers == nullptr || iCount <= 0) {
    ATLASSERT(pBuffers && iCount > 0);
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  WSABUF* pOut = new (std::nothrow) WSABUF[static_cast<size_t>(iCount) + 1];
  if (pOut == nullptr) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  DWORD dwHeader = 0;
  BOOL isOK = BuildPackHeader(pBuffers, iCount, pOut, dwMaxLength, usHeaderFlag, dwHeader);
  if (isOK) isOK = fnSend(pOut, iCount + 1);
  DWORD dwError = ::GetLastError();
  delete[] pOut;
  ::SetLastError(dwError);
  return isOK;
}

// The receive loop: takes whole units (header, then body) off the front of the buffer and raises
// one body event per body. The buffered length is read again before every unit, and the loop ends
// as soon as the connection is gone (fnGone): a body event may stop the connection, which empties
// the buffer and resets or frees this state. A pause (fnPaused) leaves the rest buffered.
//   fnDeliver(const BYTE*, int) -> EnHandleResult, fnPaused() -> bool, fnGone() -> bool
template <class TBuffer, class FnDeliver, class FnPaused, class FnGone>
EnHandleResult ParsePackBuffer(TPackState& state, TBuffer& buffer, DWORD dwMaxPackSize, USHORT usHeaderFlag,
                               FnDeliver&& fnDeliver, FnPaused&& fnPaused, FnGone&& fnGone) {
  EnHandleResult enResult = HR_OK;
  DWORD dwExpect = state.dwExpect;

  for (;;) {
    if (fnGone()) return enResult;
    if (buffer.Length() < static_cast<int>(dwExpect)) return enResult;
    if (fnPaused()) return enResult;

    CBufferPtr bfUnit(dwExpect);
    buffer.TakeData(bfUnit.Ptr(), static_cast<int>(dwExpect));

    if (state.bHeader) {
      DWORD dwWord = ReadPackHeaderWord(bfUnit.Ptr());
      if (usHeaderFlag != 0 && (dwWord >> TW_PACK_LENGTH_BITS) != usHeaderFlag) {
        ::SetLastError(ERROR_INVALID_DATA);
        return HR_ERROR;
      }
      DWORD dwLength = dwWord & TW_PACK_LENGTH_MASK;
      if (dwLength == 0 || dwLength > dwMaxPackSize) {
        ::SetLastError(ERROR_BAD_LENGTH);
        return HR_ERROR;
      }
      dwExpect = dwLength;
    } else {
      enResult = fnDeliver(bfUnit.Ptr(), static_cast<int>(dwExpect));
      if (enResult == HR_ERROR) return HR_ERROR;
      // Stopped inside the event: the state may already be reset or freed; leave it alone.
      if (fnGone()) return enResult;
      dwExpect = TW_PACK_HEADER_LEN;
    }

    state.bHeader = !state.bHeader;
    state.dwExpect = dwExpect;
  }
}

// The function names under which each pack component reports a rejected setting.
class CTcpServer;
class CTcpAgent;
class CTcpClient;
class CSSLServer;
class CSSLAgent;
class CSSLClient;
template <class T>
inline constexpr const char* kPackCheckParamsName = "CTcpPackT::CheckParams";
template <>
inline constexpr const char* kPackCheckParamsName<CTcpServer> = "CTcpPackServerT<class CTcpServer>::CheckParams";
template <>
inline constexpr const char* kPackCheckParamsName<CTcpAgent> = "CTcpPackAgentT<class CTcpAgent>::CheckParams";
template <>
inline constexpr const char* kPackCheckParamsName<CTcpClient> = "CTcpPackClientT<class CTcpClient>::CheckParams";
template <>
inline constexpr const char* kPackCheckParamsName<CSSLServer> = "CTcpPackServerT<class CSSLServer>::CheckParams";
template <>
inline constexpr const char* kPackCheckParamsName<CSSLAgent> = "CTcpPackAgentT<class CSSLAgent>::CheckParams";
template <>
inline constexpr const char* kPackCheckParamsName<CSSLClient> = "CTcpPackClientT<class CSSLClient>::CheckParams";

inline BOOL IsPackSettingValid(DWORD dwMaxPackSize, USHORT usHeaderFlag) {
  return dwMaxPackSize >= 1 && dwMaxPackSize <= TW_PACK_MAX_SIZE_LIMIT && usHeaderFlag <= TW_PACK_HEADER_FLAG_LIMIT;
}

}  // namespace tw
