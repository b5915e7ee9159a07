// WebSocket frames (RFC 6455 base framing): the view over the first four header bytes, and the
// receive context that reads frames arriving in pieces and reports each one to its owner.
#pragma once

#include <cstring>

#include "Tarnwell.h"
#include "frame/SocketOption.h"
#include "platform/LastError.h"
#include "platform/WinError.h"

namespace tw::http {

// The largest frame header: 2 fixed bytes, 8 length bytes, 4 mask bytes.
inline constexpr int kMaxWSHeaderSize = 14;

// The first four header bytes as one little-endian word. Setters only OR bits in, so a header is
// written from zeroed bytes.
class THttpWSHeader {
 public:
  THttpWSHeader(LPCVOID pHeader, BOOL bZero) : m_p(static_cast<BYTE*>(const_cast<void*>(pHeader))) {
    if (bZero) std::memset(m_p, 0, 4);
  }

  BYTE GetOpCode() const { return m_p[0] & 0x0F; }
  void SetOpCode(BYTE v) { m_p[0] |= v & 0x0F; }
  BYTE GetRsv() const { return (m_p[0] >> 4) & 0x07; }
  void SetRsv(BYTE v) { m_p[0] |= static_cast<BYTE>((v & 0x07) << 4); }
  BYTE GetFinal() const { return m_p[0] >> 7; }
  void SetFinal(BYTE v) { m_p[0] |= v ? 0x80 : 0; }
  BYTE GetLen() const { return m_p[1] & 0x7F; }
  void SetLen(BYTE v) { m_p[1] |= v & 0x7F; }
  BYTE GetMask() const { return m_p[1] >> 7; }
  void SetMask(BYTE v) { m_p[1] |= v ? 0x80 : 0; }
  // The 16-bit extended length, in host order.
  USHORT GetExtLen() const { return static_cast<USHORT>((m_p[2] << 8) | m_p[3]); }
  void SetExtLen(USHORT v) {
    m_p[2] |= static_cast<BYTE>(v >> 8);
    m_p[3] |= static_cast<BYTE>(v);
  }

 private:
  BYTE* m_p;
};

// Reads the frames of an upgraded connection. TOwner answers IsRequest (the side whose peer must
// mask) and receives OnWSMessageHeader, OnWSMessageBody (payload unmasked in place) and
// OnWSMessageComplete. Payload bytes are never copied; between receives only the header bytes read so
// far are kept. Not safe for concurrent use: the owner feeds one receive at a time.
template <class TOwner>
class THttpWSContext {
 public:
  explicit THttpWSContext(TOwner* pOwner) : m_pOwner(pOwner) { Reset(); }

  void Reset() {
    m_bReadingHead = TRUE;
    m_pKey = nullptr;
    m_iHeadSize = 2;
    m_iHeadMissing = 2;
    m_ullPayloadSize = 0;
    m_ullPayloadLeft = 0;
  }

  // Consumes received bytes (and unmasks them in the buffer). HR_ERROR when a frame breaks the masking
  // rule (ERROR_INVALID_DATA) or an event gives HR_ERROR; otherwise the last event's result.
  EnHandleResult Parse(BYTE* pData, int iLength) {
    ATLASSERT(pData != nullptr && iLength > 0);
    EnHandleResult rs = HR_OK;
    BYTE* p = pData;
    int n = iLength;

    while (n > 0) {
      int k;
      if (m_bReadingHead) {
        k = m_iHeadMissing < n ? m_iHeadMissing : n;
        std::memcpy(m_abyHead + (m_iHeadSize - m_iHeadMissing), p, static_cast<size_t>(k));
        m_iHeadMissing -= k;

        if (m_iHeadMissing == 0) {
          THttpWSHeader header(m_abyHead, FALSE);
          const int iLen = header.GetLen();
          const int iExtSize = iLen <= 125 ? 0 : (iLen == 126 ? 2 : 8);
          const int iKeySize = header.GetMask() ? 4 : 0;
          const int iNeeded = 2 + iExtSize + iKeySize;

          if (m_iHeadSize < iNeeded) {
            m_iHeadMissing = iNeeded - m_iHeadSize;
            m_iHeadSize = iNeeded;
          } else {
            if ((m_pOwner->IsRequest() ? 1 : 0) != header.GetMask()) {
              ::SetLastError(ERROR_INVALID_DATA);
              return HR_ERROR;
            }
            if (iExtSize == 0) {
              m_ullPayloadSize = static_cast<ULONGLONG>(iLen);
            } else if (iExtSize == 2) {
              m_ullPayloadSize = header.GetExtLen();
            } else {
              ULONGLONG ull;
              std::memcpy(&ull, m_abyHead + 2, sizeof(ull));
              m_ullPayloadSize = NToH64(ull);
            }
            m_ullPayloadLeft = m_ullPayloadSize;
            m_pKey = iKeySize ? m_abyHead + 2 + iExtSize : nullptr;

            rs = m_pOwner->OnWSMessageHeader(static_cast<BOOL>(header.GetFinal()), header.GetRsv(), header.GetOpCode(),
                                             m_pKey, m_ullPayloadSize);
            if (rs == HR_ERROR) return rs;
            if (m_ullPayloadSize != 0) {
              m_bReadingHead = FALSE;
            } else {
              rs = CompleteMessage();
              if (rs == HR_ERROR) return rs;
            }
          }
        }
      } else {
        k = m_ullPayloadLeft < static_cast<ULONGLONG>(n) ? static_cast<int>(m_ullPayloadLeft) : n;
        if (m_pKey != nullptr) {
          const int o = static_cast<int>((m_ullPayloadSize - m_ullPayloadLeft) % 4);
          for (int i = 0; i < k; i++) p[i] ^= m_pKey[(o + i) % 4];
        }
        m_ullPayloadLeft -= static_cast<ULONGLONG>(k);
        rs = m_pOwner->OnWSMessageBody(p, k);
        if (rs == HR_ERROR) return rs;
        if (m_ullPayloadLeft == 0) {
          rs = CompleteMessage();
          if (rs == HR_ERROR) return rs;
        }
      }
      p += k;
      n -= k;
    }
    return rs;
  }

  EnHandleResult CompleteMessage() {
    EnHandleResult rs = m_pOwner->OnWSMessageComplete();
    Reset();
    return rs;
  }

  BOOL GetMessageState(BOOL* lpbFinal, BYTE* lpiReserved, BYTE* lpiOperationCode, const BYTE** lpszMask,
                       ULONGLONG* lpullBodyLen, ULONGLONG* lpullBodyRemain) const {
    const THttpWSHeader header(m_abyHead, FALSE);
    if (lpbFinal) *lpbFinal = static_cast<BOOL>(header.GetFinal());
    if (lpiReserved) *lpiReserved = header.GetRsv();
    if (lpiOperationCode) *lpiOperationCode = header.GetOpCode();
    if (lpszMask) *lpszMask = m_pKey;
    if (lpullBodyLen) *lpullBodyLen = m_ullPayloadSize;
    if (lpullBodyRemain) *lpullBodyRemain = m_ullPayloadLeft;
    return TRUE;
  }

  // Takes the state a query sees (header bytes, key, lengths), not the reading position.
  BOOL CopyFrom(const THttpWSContext& src) {
    if (&src == this) return FALSE;
    std::memcpy(m_abyHead, src.m_abyHead, sizeof(m_abyHead));
    m_pKey = src.m_pKey == nullptr ? nullptr : m_abyHead + (src.m_pKey - src.m_abyHead);
    m_ullPayloadSize = src.m_ullPayloadSize;
    m_ullPayloadLeft = src.m_ullPayloadLeft;
    return TRUE;
  }

  THttpWSContext(const THttpWSContext&) = delete;
  THttpWSContext& operator=(const THttpWSContext&) = delete;

 private:
  TOwner* m_pOwner;
  BYTE m_abyHead[kMaxWSHeaderSize] = {};
  const BYTE* m_pKey;
  BOOL m_bReadingHead;
  int m_iHeadSize;
  int m_iHeadMissing;
  ULONGLONG m_ullPayloadSize;
  ULONGLONG m_ullPayloadLeft;
};

}  // namespace tw::http
