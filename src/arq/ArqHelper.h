// What the reliable-UDP server and client share: the settings record and its check, the 12-byte
// handshake datagram, the conversation ids, the rule that sorts a received datagram, and the
// engine set up from the settings.
#pragma once

#include "arq/SegEngine.h"
#include "platform/WinTypes.h"

namespace tw {

// The eleven ARQ settings of a component, in this order.
struct TArqSettings {
  BOOL bFastRtoMode;         // engine back-off mode 1 (else 0)
  BOOL bNoCongestionWindow;  // the engine ignores its congestion window
  DWORD dwFastResendAcks;    // skipped acknowledgements before a fast resend; 0: none
  DWORD dwUpdateInterval;    // engine flush interval and session tick, ms
  DWORD dwSendWindow;        // segments
  DWORD dwRecvWindow;        // segments (the engine makes it at least 128)
  DWORD dwMinRto;            // ms
  DWORD dwMtuSize;           // set by the parameter check at every start
  DWORD dwFastResendLimit;   // a segment is fast-resent only while sent at most this often
  DWORD dwMaxMessageSize;    // largest message sent or received
  DWORD dwHandshakeTimeout;  // the handshake must be confirmed this long after the start, ms

  static constexpr DWORD DEFAULT_UPDATE_INTERVAL = 60;
  static constexpr DWORD DEFAULT_SEND_WINDOW = 128;
  static constexpr DWORD DEFAULT_RECV_WINDOW = 512;
  static constexpr DWORD DEFAULT_MIN_RTO = 30;
  static constexpr DWORD DEFAULT_MTU_SIZE = 1432;
  static constexpr DWORD DEFAULT_FAST_RESEND_LIMIT = 5;
  static constexpr DWORD DEFAULT_MAX_MESSAGE_SIZE = 4096;
  static constexpr DWORD DEFAULT_HANDSHAKE_TIMEOUT = 5000;

  TArqSettings(BOOL bFastRto = FALSE, BOOL bNoCwnd = FALSE, DWORD dwResendAcks = 0,
               DWORD dwInterval = DEFAULT_UPDATE_INTERVAL, DWORD dwSndWnd = DEFAULT_SEND_WINDOW,
               DWORD dwRcvWnd = DEFAULT_RECV_WINDOW, DWORD dwRtoMin = DEFAULT_MIN_RTO, DWORD dwMtu = DEFAULT_MTU_SIZE,
               DWORD dwResendLimit = DEFAULT_FAST_RESEND_LIMIT, DWORD dwMaxMsg = DEFAULT_MAX_MESSAGE_SIZE,
               DWORD dwHsTimeout = DEFAULT_HANDSHAKE_TIMEOUT);

  BOOL IsValid() const;
};

// The component-side start check: the MTU (the override, or the transport's largest datagram when
// the override is 0), then the transport's own check, then the settings. FALSE from an ARQ step
// leaves the thread's last error as it was.
template <class BaseCheck>
BOOL CheckArqParams(DWORD dwMtuOverride, DWORD dwMaxDatagramSize, TArqSettings& attr, BaseCheck&& baseCheck) {
  if (dwMtuOverride == 0)
    attr.dwMtuSize = dwMaxDatagramSize;
  else if (dwMtuOverride > dwMaxDatagramSize)
    return FALSE;
  else
    attr.dwMtuSize = dwMtuOverride;
  if (!baseCheck()) return FALSE;
  return attr.IsValid();
}

inline constexpr USHORT ARQ_HANDSHAKE_MAGIC = 0xBB4F;
inline constexpr BYTE ARQ_HANDSHAKE_CMD = 1;
inline constexpr int ARQ_HANDSHAKE_SIZE = 12;

// The handshake datagram: magic u16 | cmd u8 | flag u8 | sender conv u32 | receiver conv u32,
// little-endian.
struct TArqHandshake {
  USHORT magic;
  BYTE cmd;
  BYTE flag;       // 1 once the sender's session is established
  DWORD selfConv;  // the sender's conversation id
  DWORD peerConv;  // the receiver's id as far as the sender knows it; 0 while unknown

  TArqHandshake(BYTE cmd = ARQ_HANDSHAKE_CMD, BYTE flag = 0, DWORD selfConv = 0, DWORD peerConv = 0)
      : magic(ARQ_HANDSHAKE_MAGIC), cmd(cmd), flag(flag), selfConv(selfConv), peerConv(peerConv) {}

  BOOL IsValid() const { return magic == ARQ_HANDSHAKE_MAGIC && cmd == ARQ_HANDSHAKE_CMD && flag < 2; }

  void Encode(BYTE out[ARQ_HANDSHAKE_SIZE]) const;
  // Reads exactly ARQ_HANDSHAKE_SIZE bytes (no check of the values: see IsValid).
  static TArqHandshake Decode(const BYTE in[ARQ_HANDSHAKE_SIZE]);
};

// What a received datagram is, by its length.
enum EnArqDatagramKind {
  ARQ_DGRAM_SEGMENTS,   // more than 23 bytes: segment data for the engine
  ARQ_DGRAM_HANDSHAKE,  // 12 bytes
  ARQ_DGRAM_INVALID,    // anything else
};
inline EnArqDatagramKind ClassifyArqDatagram(int iLength) {
  if (iLength > static_cast<int>(SEGENG_HEADER_SIZE) - 1) return ARQ_DGRAM_SEGMENTS;
  if (iLength == ARQ_HANDSHAKE_SIZE) return ARQ_DGRAM_HANDSHAKE;
  return ARQ_DGRAM_INVALID;
}

// A process-wide conversation id: never 0, distinct from the ids before it until the 32-bit
// counter wraps. The counter starts at a random value, so a peer cannot guess the id of a session
// from the ids it has seen or from the clock.
DWORD GenerateConvID();

// Raises the socket's receive buffer (never lowers it) to hold a full receive window of datagrams
// of the MTU in use: a smaller one drops the peer's window bursts on an idle link, and each drop
// then waits for a retransmission time-out. Called before the listener's OnPrepareListen or
// OnPrepareConnect, which may set another size; the system's limit (net.core.rmem_max) applies.
void EnsureArqRecvBuffer(SOCKET sock, const TArqSettings& attr);

// Sets an engine up from the settings: back-off mode, interval, fast resend, congestion window,
// windows, MTU, minimum rto and fast-resend limit. FALSE when the MTU's buffer cannot be had.
BOOL ConfigureArqSegEngine(TArqSegEngine* pEngine, const TArqSettings& attr);
// A new engine for conversation `dwConv` set up from the settings, with its output procedure;
// null when memory runs out.
TArqSegEngine* CreateArqSegEngine(DWORD dwConv, void* pUser, const TArqSettings& attr, segeng_output_fn fnOutput);

}  // namespace tw
