/*
 * Checks the ARQ settings, encodes and decodes the handshake datagram, hands out conversation ids
 * and prepares engine and socket from the settings. CreateArqSegEngine runs ConfigureArqSegEngine
 * on a new engine, and both rely on settings that IsValid accepts, since their values are cast to
 * int on the way. The one state shared here is the process-wide id counter.
 */
#include "arq/ArqHelper.h"

#include <algorithm>

#include "frame/SocketOption.h"
#include "platform/Atl.h"
#include "platform/Random.h"
#include "platform/Time.h"

namespace tw {

TArqSettings::TArqSettings(BOOL bFastRto, BOOL bNoCwnd, DWORD dwResendAcks, DWORD dwInterval, DWORD dwSndWnd,
                           DWORD dwRcvWnd, DWORD dwRtoMin, DWORD dwMtu, DWORD dwResendLimit, DWORD dwMaxMsg,
                           DWORD dwHsTimeout)
    : bFastRtoMode(bFastRto),
      bNoCongestionWindow(bNoCwnd),
      dwFastResendAcks(dwResendAcks),
      dwUpdateInterval(dwInterval),
      dwSendWindow(dwSndWnd),
      dwRecvWindow(dwRcvWnd),
      dwMinRto(dwRtoMin),
      dwMtuSize(dwMtu),
      dwFastResendLimit(dwResendLimit),
      dwMaxMessageSize(dwMaxMsg),
      dwHandshakeTimeout(dwHsTimeout) {
  ATLASSERT(IsValid());
}

BOOL TArqSettings::IsValid() const {
  auto s = [](DWORD v) { return static_cast<int>(v); };
  // Read as int, a value above 0x7FFFFFFF turns negative and is refused, which keeps the later
  // casts to int exact.
  if (s(dwFastResendAcks) < 0 || s(dwFastResendLimit) < 0) return FALSE;
  if (s(dwUpdateInterval) <= 0 || s(dwSendWindow) <= 0 || s(dwRecvWindow) <= 0 || s(dwMinRto) <= 0) return FALSE;
  // With a minimum rto of 30 a time-out of 60 is refused and 61 passes; the 64-bit product cannot
  // overflow.
  if (static_cast<long long>(s(dwHandshakeTimeout)) <= 2LL * s(dwMinRto)) return FALSE;
  if (s(dwMtuSize) < 72 || dwMtuSize > 65536) return FALSE;
  // The MTU is at least 72 here, so the subtraction cannot wrap. MTU 1432 leaves 1408 data bytes a
  // segment, and an accepted size never needs more fragments than segeng_send allows.
  if (s(dwMaxMessageSize) <= 0 || dwMaxMessageSize >= (dwMtuSize - SEGENG_HEADER_SIZE) * SEGENG_MAX_FRAGMENTS)
    return FALSE;
  return TRUE;
}

void TArqHandshake::Encode(BYTE out[ARQ_HANDSHAKE_SIZE]) const {
  out[0] = static_cast<BYTE>(magic);
  out[1] = static_cast<BYTE>(magic >> 8);
  out[2] = cmd;
  out[3] = flag;
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<BYTE>(selfConv >> (8 * i));
    out[8 + i] = static_cast<BYTE>(peerConv >> (8 * i));
  }
}

TArqHandshake TArqHandshake::Decode(const BYTE in[ARQ_HANDSHAKE_SIZE]) {
  TArqHandshake hs(in[2], in[3], 0, 0);
  // Replaces the constructor's own magic with the received one, so that IsValid tests the
  // datagram.
  hs.magic = static_cast<USHORT>(in[0] | (in[1] << 8));
  for (int i = 0; i < 4; ++i) {
    hs.selfConv |= static_cast<DWORD>(in[4 + i]) << (8 * i);
    hs.peerConv |= static_cast<DWORD>(in[8 + i]) << (8 * i);
  }
  return hs;
}

namespace {

DWORD SeedConvID() {
  DWORD dwSeed = 0;
  // Without the kernel's generator the clock is the best there is.
  if (!RtlGenRandom(&dwSeed, sizeof(dwSeed))) dwSeed = ::timeGetTime();
  return dwSeed;
}

}  // namespace

DWORD GenerateConvID() {
  static DWORD s_dwCounter = SeedConvID();  // initialised once, safely against concurrent first calls
  DWORD dwConv = __atomic_add_fetch(&s_dwCounter, 1, __ATOMIC_RELAXED);
  // 0 stands for an unknown peer id in the handshake, so the wrapped counter steps once more.
  if (dwConv == 0) dwConv = __atomic_add_fetch(&s_dwCounter, 1, __ATOMIC_RELAXED);
  return dwConv;
}

BOOL ConfigureArqSegEngine(TArqSegEngine* pEngine, const TArqSettings& attr) {
  ATLASSERT(attr.IsValid());
  segeng_nodelay(pEngine, attr.bFastRtoMode ? 1 : 0, static_cast<int>(attr.dwUpdateInterval),
                 static_cast<int>(attr.dwFastResendAcks), attr.bNoCongestionWindow ? 1 : 0);
  segeng_wndsize(pEngine, static_cast<int>(attr.dwSendWindow), static_cast<int>(attr.dwRecvWindow));
  if (segeng_setmtu(pEngine, static_cast<int>(attr.dwMtuSize)) != 0) return FALSE;
  // The setting replaces the 30 or 100 ms that the back-off mode chose.
  pEngine->min_rto = static_cast<int32_t>(attr.dwMinRto);
  pEngine->fast_resend_limit = static_cast<int32_t>(attr.dwFastResendLimit);
  return TRUE;
}

TArqSegEngine* CreateArqSegEngine(DWORD dwConv, void* pUser, const TArqSettings& attr, segeng_output_fn fnOutput) {
  TArqSegEngine* pEngine = segeng_create(dwConv, pUser);
  if (pEngine == nullptr) return nullptr;
  if (!ConfigureArqSegEngine(pEngine, attr)) {
    // A half-configured engine never reaches the caller.
    segeng_release(pEngine);
    return nullptr;
  }
  segeng_set_output(pEngine, fnOutput);
  return pEngine;
}

}  // namespace tw

namespace tw {

void EnsureArqRecvBuffer(SOCKET sock, const TArqSettings& attr) {
  // 512 segments of 1432 bytes want 733184 bytes; the product is 64-bit and then capped at 1 << 30
  // to fit an int.
  uint64_t ullWanted = static_cast<uint64_t>(attr.dwRecvWindow) * attr.dwMtuSize;
  int iWanted = static_cast<int>(std::min<uint64_t>(ullWanted, 1 << 30));
  int iSize = 0;
  int iLen = sizeof(iSize);
  if (::getsockopt(sock, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&iSize), &iLen) == SOCKET_ERROR ||
      iSize < iWanted)
    SSO_RecvBuffSize(sock, iWanted);
}

}  // namespace tw
