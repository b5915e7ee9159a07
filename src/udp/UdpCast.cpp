/*
 * Sends datagrams to one multicast or broadcast address and receives what arrives on the same
 * socket, noting each sender. CreateClientSocket must come first in a start, because it fills the
 * cast and bind addresses that binding, cast setup and sending read. On receipt, ReceiveDatagram
 * leaves the sender in m_fromAddr and OnDatagram publishes it to m_remoteAddr, which m_lkRemote
 * guards for GetRemoteAddress.
 */
#include "udp/UdpCast.h"

#include "common/Globals.h"

namespace tw {

TW_GLOBAL_ROW(7) CWinsockInitializer CUdpCast::sm_wsSocket;

CUdpCast::CUdpCast(IUdpCastListener* pListener)
    : Base(pListener, "CUdpCast", 0),
      m_castAddr(AF_UNSPEC, TRUE),
      m_bindAddr(AF_UNSPEC, TRUE),
      m_fromAddr(AF_UNSPEC, TRUE),
      m_remoteAddr(AF_UNSPEC, TRUE) {
  ATLASSERT(sm_wsSocket.IsValid());
}

// Stops here because the address members are destroyed before the base destructor runs.
CUdpCast::~CUdpCast() { StopAndWait(); }

BOOL CUdpCast::CheckParams() {
  // BOOL is an integer, so the loop flag is compared with both values: 2 is refused, as is a TTL
  // of 256.
  if ((m_enCastMode != CM_MULTICAST && m_enCastMode != CM_BROADCAST) || m_iMCTtl < 0 || m_iMCTtl > 255 ||
      (m_bMCLoop != FALSE && m_bMCLoop != TRUE)) {
    ReportError(SEC_INVALID_PARAM, "CheckParams", ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return Base::CheckParams();
}

void CUdpCast::Reset() {
  m_castAddr.Reset();
  m_bindAddr.Reset();
  {
    CSpinLockGuard lock(m_lkRemote);
    m_remoteAddr.Reset();
  }
  Base::Reset();
}

BOOL CUdpCast::GetRemoteAddress(CHAR lpszAddress[], int& iAddressLen, USHORT& usPort) {
  ATLASSERT(lpszAddress != nullptr && iAddressLen > 0);
  TSocketAddress addr(AF_UNSPEC, TRUE);
  {
    CSpinLockGuard lock(m_lkRemote);
    // Copies under the spin lock and formats afterwards, keeping the hold short.
    m_remoteAddr.CopyTo(addr);
  }
  ADDRESS_FAMILY usFamily;
  return SocketAddressToString(addr, usFamily, lpszAddress, iAddressLen, usPort);
}

// --- start -------------------------------------------------------------------------------------------

BOOL CUdpCast::CreateClientSocket(LPCSTR lpszRemoteAddress, USHORT usPort, LPCSTR lpszBindAddress, TSocketAddress&) {
  TAddressSplit split(lpszRemoteAddress);
  if (!split.IsValid()) {
    ::WSASetLastError(static_cast<int>(ERROR_INVALID_PARAMETER));
    return FALSE;
  }
  LPCSTR lpszCastAddress = split.lpszAddress;
  // Only broadcast has a default address; an empty multicast address goes to the resolver
  // unchanged.
  if (IsStrEmptyA(lpszCastAddress) && m_enCastMode == CM_BROADCAST) lpszCastAddress = "255.255.255.255";
  m_castAddr.Reset();
  if (!ResolveHostAddress(lpszCastAddress, usPort, m_castAddr)) return FALSE;
  if (!MakeCastBindAddress(lpszBindAddress, usPort, m_enCastMode, m_castAddr, m_bindAddr)) return FALSE;

  return OpenDatagramSocket(m_castAddr.family, split.lpszHost, usPort);
}

BOOL CUdpCast::BindClientSocket(const TSocketAddress&, USHORT) {
  return BindCastSocket(m_soClient, m_bindAddr, m_enCastMode);
}

BOOL CUdpCast::ConnectToServer(BOOL) {
  if (!SetupCasting(m_soClient, m_enCastMode, m_bindAddr, m_castAddr, m_iMCTtl, m_bMCLoop)) return FALSE;
  if (!SelectConnectedEvents()) return FALSE;
  // Still starting here (see the client's connect).
  SetConnected(TRUE);
  ::SetLastError(ERROR_SUCCESS);
  // The last error was just cleared, so a listener that refuses without setting one yields
  // ERROR_CANCELLED.
  if (FireConnect() == HR_ERROR) {
    ::WSASetLastError(LastErrorOrDefault(static_cast<int>(ERROR_CANCELLED)));
    return FALSE;
  }
  return TRUE;
}

// --- worker ------------------------------------------------------------------------------------------

int CUdpCast::ReceiveDatagram(BYTE* pBuffer, int iSize) {
  // recvfrom needs the buffer size on entry; the cast address supplies it because its family is
  // the socket's.
  int iAddrLen = m_castAddr.AddrSize();
  return recvfrom(m_soClient, reinterpret_cast<char*>(pBuffer), iSize, 0, m_fromAddr.SockAddr(), &iAddrLen);
}

BOOL CUdpCast::OnDatagram(const BYTE* pData, int iLength) {
  {
    CSpinLockGuard lock(m_lkRemote);
    // Published before delivery, so GetRemoteAddress called during it returns this datagram's
    // sender.
    m_fromAddr.CopyTo(m_remoteAddr);
  }
  return DeliverDatagram(pData, iLength);
}

int CUdpCast::TransmitDatagram(const BYTE* pData, int iLength) {
  // The destination is always the cast address, never the last sender.
  return sendto(m_soClient, reinterpret_cast<const char*>(pData), iLength, 0, m_castAddr.SockAddr(),
                m_castAddr.AddrSize());
}

}  // namespace tw
