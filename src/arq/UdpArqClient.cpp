/*
 * Carries whole messages over a UDP client by way of one ARQ session. Outgoing messages are
 * checked here and handed to the session, whose engine gives finished datagrams back through
 * OutputProc for the UDP client's own Send. Arriving datagrams take the opposite path: FireReceive
 * passes them to the session together with the buffer in which messages are rebuilt. That buffer
 * and the update timer live from OnStartHook to OnStopHook, while the session starts in
 * FireConnect, once the listener has accepted the connection.
 */
#include "arq/UdpArqClient.h"

#include <cstring>

namespace tw {

CUdpArqClient::CUdpArqClient(IUdpClientListener* pListener) : Base(pListener), m_wtUpdate(FALSE) {}

// Stops while this class's members and overrides still exist, because the worker uses both until
// it ends.
CUdpArqClient::~CUdpArqClient() { StopAndWait(); }

// --- sending -------------------------------------------------------------------------------------------

BOOL CUdpArqClient::SendMessage(const BYTE* pData, int iLength) {
  if (!IsConnected()) return Fail(ERROR_INVALID_STATE);
  DWORD dwCode = m_arqSession.Send(pData, iLength);
  if (dwCode != 0) return Fail(dwCode);
  return TRUE;
}

BOOL CUdpArqClient::Send(const BYTE* pBuffer, int iLength, int iOffset) {
  ATLASSERT(pBuffer && iLength > 0 && iLength <= static_cast<int>(m_arqAttr.dwMaxMessageSize));
  if (pBuffer == nullptr || iLength <= 0 || iLength > static_cast<int>(m_arqAttr.dwMaxMessageSize))
    return Fail(ERROR_INVALID_PARAMETER);
  return SendMessage(pBuffer + iOffset, iLength);
}

BOOL CUdpArqClient::SendPackets(const WSABUF pBuffers[], int iCount) {
  ATLASSERT(pBuffers && iCount > 0);
  if (pBuffers == nullptr || iCount < 1) return Fail(ERROR_INVALID_PARAMETER);
  if (iCount == 1) return Send(reinterpret_cast<const BYTE*>(pBuffers[0].buf), pBuffers[0].len, 0);
  // Checked before the join so that an unconnected client copies nothing; SendMessage checks
  // again, as the state can change during the copy.
  if (!IsConnected()) return Fail(ERROR_INVALID_STATE);

  CGrowableBuffer bfMessage;
  int iTotal = 0;
  if (int rs = JoinGatherMessage(pBuffers, iCount, bfMessage, iTotal)) return Fail(rs);
  return SendMessage(bfMessage.Ptr(), iTotal);
}

BOOL CUdpArqClient::GetWaitingSendMessageCount(int& iCount) {
  iCount = m_arqSession.GetWaitingSendMessageCount();
  return iCount >= 0;
}

int CUdpArqClient::OutputProc(const char* pData, int iLength, TArqSegEngine*, void* pUser) {
  auto* pClient = static_cast<CUdpArqClient*>(pUser);
  // The qualified call queues a raw datagram; this class's own Send would feed it back into the
  // session as a new message.
  if (pClient->CUdpClient::Send(reinterpret_cast<const BYTE*>(pData), iLength, 0)) return 0;
  return static_cast<int>(::GetLastError());
}

// --- hooks -----------------------------------------------------------------------------------------------

EnHandleResult CUdpArqClient::FirePrepareConnect(SOCKET socket) {
  EnsureArqRecvBuffer(socket, m_arqAttr);
  return CUdpClient::FirePrepareConnect(socket);
}

EnHandleResult CUdpArqClient::FireConnect() {
  EnHandleResult result = NotifyConnect(this);
  if (result == HR_ERROR) return result;
  // The listener may have stopped the client inside OnConnect: no session then.
  if (!IsConnected() || !HasStarted()) return result;
  if (m_arqSession.Start(this, this, m_arqAttr) == nullptr) return HR_ERROR;
  return result;
}

EnHandleResult CUdpArqClient::FireReceive(const BYTE* pData, int iLength) {
  return m_arqSession.Process(pData, iLength, m_bfRecvMessage.Ptr(), static_cast<int>(m_bfRecvMessage.Size()));
}

BOOL CUdpArqClient::CheckParams() {
  return CheckArqSettings([this] { return CUdpClient::CheckParams(); });
}

void CUdpArqClient::Reset() {
  m_arqSession.Reset();
  CUdpClient::Reset();
}

void CUdpArqClient::OnStartHook(DWORD) {
  m_bfRecvMessage.Allocate(m_arqAttr.dwMaxMessageSize);
  m_wtUpdate.Set(static_cast<LONG>(m_arqAttr.dwUpdateInterval));
}

void CUdpArqClient::OnStopHook(DWORD) {
  m_wtUpdate.Cancel();
  m_bfRecvMessage.Free();
}

}  // namespace tw
