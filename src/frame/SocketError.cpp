// Socket error texts and the version export.
#include "frame/SocketHelper.h"

namespace tw {

// The calling interface passes and stores every enumeration as a 32-bit integer, and the version's
// parts make the one number the version export returns.
static_assert(sizeof(EnHandleResult) == 4 && sizeof(EnServiceState) == 4 && sizeof(EnSocketOp) == 4 &&
              sizeof(EnSocketError) == 4 && sizeof(EnSendPolicy) == 4 && sizeof(EnOnSendSyncPolicy) == 4 &&
              sizeof(EnReusePolicy) == 4 && sizeof(EnCastMode) == 4 && sizeof(EnRejectPolicy) == 4 &&
              sizeof(EnTaskBufferType) == 4 && sizeof(EnFetchResult) == 4 && sizeof(EnIPAddressKind) == 4 &&
              sizeof(EnHttpVersion) == 4 && sizeof(EnUpgradeKind) == 4 && sizeof(EnUrlField) == 4 &&
              sizeof(EnHttpParseResult) == 4 && sizeof(EnSessionInfoKind) == 4);
static_assert(TW_VERSION == 0x05090101u);

LPCSTR GetSocketErrorDesc(EnSocketError enCode) {
  // Codes 0..14 are contiguous; 101 stands alone. Every other code, negative ones included when
  // compared unsigned, is unknown.
  static constexpr LPCSTR kTexts[] = {
      "SUCCESS",
      "Illegal State",
      "Invalid Parameter",
      "Create SOCKET Fail",
      "Bind SOCKET Fail",
      "Prepare SOCKET Fail",
      "Listen SOCKET Fail",
      "Create IOCP Fail",
      "Create Worker Thread Fail",
      "Create Detector Thread Fail",
      "Attach SOCKET to IOCP Fail",
      "Connect to Server Fail",
      "Network Error",
      "Process Data Error",
      "Send Data Fail",
  };
  static constexpr LPCSTR kSslEnvNotReady = "SSL environment not ready";
  static constexpr LPCSTR kUnknown = "UNKNOWN ERROR";

  const auto code = static_cast<uint32_t>(enCode);
  if (code < sizeof(kTexts) / sizeof(kTexts[0])) return kTexts[code];
  if (code == static_cast<uint32_t>(SEC_SSL_ENV_NOT_READY)) return kSslEnvNotReady;
  return kUnknown;
}

TW_API DWORD TW_GetTarnwellVersion() { return TW_VERSION; }

TW_API LPCSTR TW_GetSocketErrorDesc(EnSocketError enCode) { return GetSocketErrorDesc(enCode); }

}  // namespace tw
