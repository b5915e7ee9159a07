/*
 * Gives each connection of a UDP server its own ARQ session and routes traffic through it.
 * FireAccept takes a session from the pool and stores it in the connection's reserved slot, where
 * sends, receives and the close find it again. Messages go down through the session and come back
 * as datagrams in OutputProc; received datagrams go through FireReceive into the session, which
 * rebuilds messages in the calling worker's buffer. Those buffers are registered as the workers
 * start and freed in Reset.
 */
#include "arq/UdpArqServer.h"

#include <cstring>

#include "common/SysHelper.h"
#include "common/WaitFor.h"

namespace tw {

namespace {

BOOL Fail(DWORD dwError) {
  ::SetLastError(dwError);
  return FALSE;
}

}  // namespace

CUdpArqServer::CUdpArqServer(IUdpServerListener* pListener) : Base(pListener) {}

CUdpArqServer::~CUdpArqServer() { StopAndWait(); }

// --- sending -------------------------------------------------------------------------------------------

CUdpArqServer::CSession* CUdpArqServer::SessionOf(TUdpSocketObj* pSocketObj) {
  PVOID pReserved = nullptr;
  if (!GetSocketObjReserved(pSocketObj, &pReserved)) return nullptr;
  return static_cast<CSession*>(pReserved);
}

CUdpArqServer::CSession* CUdpArqServer::FindSession(TUdpSocketObj* pSocketObj) {
  CSession* pSession = TUdpSocketObj::IsValid(pSocketObj) ? SessionOf(pSocketObj) : nullptr;
  if (pSession == nullptr) ::SetLastError(ERROR_OBJECT_NOT_FOUND);
  return pSession;
}

BOOL CUdpArqServer::SendMessage(CSession* pSession, const BYTE* pData, int iLength) {
  // The session's use counter stays raised until Send has returned, marking the session as in use
  // for the whole call.
  CSocketObjRefGuard guard(pSession->UseCounter());
  DWORD dwCode = pSession->Send(pData, iLength);
  if (dwCode != 0) return Fail(dwCode);
  return TRUE;
}

BOOL CUdpArqServer::Send(CONNID dwConnID, const BYTE* pBuffer, int iLength, int iOffset) {
  ATLASSERT(pBuffer && iLength > 0 && iLength <= static_cast<int>(m_arqAttr.dwMaxMessageSize));
  if (pBuffer == nullptr || iLength <= 0 || iLength > static_cast<int>(m_arqAttr.dwMaxMessageSize))
    return Fail(ERROR_INVALID_PARAMETER);
  auto pSocketObj = FindSocketObj(dwConnID);
  CSession* pSession = FindSession(pSocketObj);
  if (pSession == nullptr) return FALSE;
  return SendMessage(pSession, pBuffer + iOffset, iLength);
}

BOOL CUdpArqServer::SendPackets(CONNID dwConnID, const WSABUF pBuffers[], int iCount) {
  ATLASSERT(pBuffers && iCount > 0);
  if (pBuffers == nullptr || iCount < 1) return Fail(ERROR_INVALID_PARAMETER);
  if (iCount == 1) return Send(dwConnID, reinterpret_cast<const BYTE*>(pBuffers[0].buf), pBuffers[0].len, 0);
  auto pSocketObj = FindSocketObj(dwConnID);
  // A missing connection is refused before the cost of the join. The session is looked up only
  // after it, since the connection may close while the buffers are being copied.
  if (!TUdpSocketObj::IsValid(pSocketObj)) return Fail(ERROR_OBJECT_NOT_FOUND);

  CGrowableBuffer bfMessage;
  int iTotal = 0;
  if (int rs = JoinGatherMessage(pBuffers, iCount, bfMessage, iTotal)) return Fail(rs);
  CSession* pSession = FindSession(pSocketObj);
  if (pSession == nullptr) return FALSE;
  return SendMessage(pSession, bfMessage.Ptr(), iTotal);
}

BOOL CUdpArqServer::GetWaitingSendMessageCount(CONNID dwConnID, int& iCount) {
  // Set before the lookup so that a failed call leaves -1 in iCount and not the caller's old
  // value.
  iCount = -1;
  auto pSocketObj = FindSocketObj(dwConnID);
  CSession* pSession = FindSession(pSocketObj);
  if (pSession == nullptr) return FALSE;
  CSocketObjRefGuard guard(pSession->UseCounter());
  iCount = pSession->GetWaitingSendMessageCount();
  return iCount >= 0;
}

int CUdpArqServer::OutputProc(const char* pData, int iLength, TArqSegEngine*, void* pUser) {
  TUdpSocketObj* pSocketObj = static_cast<TUdpSocketObj*>(pUser);
  if (!TUdpSocketObj::IsValid(pSocketObj)) return ERROR_OBJECT_NOT_FOUND;
  auto* pServer = static_cast<CUdpArqServer*>(static_cast<CUdpServer*>(pSocketObj->m_pOwner));
  // The holder owns the pooled buffer: if the send path does not detach it, it returns to the pool
  // on leaving this scope, on failure as well.
  TBlockHolderT<TUdpBufferObj> bufferObj(pServer->m_bpBufferObj, pServer->TakeBufferObj());
  bufferObj->AppendData(pData, iLength);
  return pServer->SendToSocketObj(pSocketObj, bufferObj);
}

// --- hooks -----------------------------------------------------------------------------------------------

EnHandleResult CUdpArqServer::FirePrepareListen(SOCKET soListen) {
  EnsureArqRecvBuffer(soListen, m_arqAttr);
  return CUdpServer::FirePrepareListen(soListen);
}

EnHandleResult CUdpArqServer::FireAccept(TUdpSocketObj* pSocketObj) {
  // The listener decides first, so a rejected connection never takes a session from the pool. It
  // also means that the session does not exist yet while OnAccept runs.
  EnHandleResult result = NotifyAccept(pSocketObj);
  if (result == HR_ERROR) return result;
  CSession* pSession = m_ssPool.AcquireSession(this, pSocketObj, m_arqAttr);
  // No session (out of memory): the connection is refused like one the listener rejected.
  if (pSession == nullptr) return HR_ERROR;
  if (!SetSocketObjReserved(pSocketObj, pSession)) {
    ATLASSERT(!"CUdpArqServer::FireAccept: SetSocketObjReserved");
    // Without the slot nothing else would lead to this session, so it goes back to the pool before
    // the throw.
    m_ssPool.ReleaseSession(pSession);
    AtlThrow(E_FAIL);
  }
  return result;
}

EnHandleResult CUdpArqServer::FireReceive(TUdpSocketObj* pSocketObj, const BYTE* pData, int iLength) {
  CSession* pSession = SessionOf(pSocketObj);
  if (pSession == nullptr) {
    ::SetLastError(ERROR_OBJECT_NOT_FOUND);
    return HR_ERROR;
  }
  CSocketObjRefGuard guard(pSession->UseCounter());
  // The lookup takes no lock, which holds only because inserts end before datagrams are handled:
  // an insert can rehash the map under a running find.
  auto it = m_mpThreadBuffers.find(::GetCurrentThreadId());
  ATLASSERT(it != m_mpThreadBuffers.end());
  CGrowableBuffer* pBuffer = it->second;
  return pSession->Process(pData, iLength, pBuffer->Ptr(), static_cast<int>(pBuffer->Size()));
}

EnHandleResult CUdpArqServer::FireClose(TUdpSocketObj* pSocketObj, EnSocketOp enOperation, int iErrorCode) {
  // OnClose runs while the session is still in place; the pool gets the session back only after
  // the listener has returned.
  EnHandleResult result = NotifyClose(pSocketObj, enOperation, iErrorCode);
  CSession* pSession = SessionOf(pSocketObj);
  if (pSession != nullptr) m_ssPool.ReleaseSession(pSession);
  return result;
}

BOOL CUdpArqServer::CheckParams() {
  return CheckArqSettings([this] {
    if (!CUdpServer::CheckParams()) return FALSE;
    // The sessions' engines write datagrams inside their own locks, and OSSP_CLOSE would fire
    // OnSend under the connection's send lock: an OnSend that sends would wait for a session lock
    // while a tick holding it waits for that send lock.
    if (m_enOnSendSyncPolicy == OSSP_CLOSE) {
      TRACE("CUdpArqServer: the OnSend lock policy OSSP_CLOSE is not supported, use OSSP_NONE\n");
      ReportError(SEC_INVALID_PARAM, "CheckParams", ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    return TRUE;
  });
}

void CUdpArqServer::PrepareStart() {
  CUdpServer::PrepareStart();
  // Sessions get the same recycle delay and ring size as the socket objects they serve, so the two
  // are held back from reuse equally long.
  m_ssPool.Prepare(GetSocketObjRecycleDelay(), GetFreeSocketRingSize());
}

void CUdpArqServer::Reset() {
  {
    CCriSecLock lock(m_csThreadBuffers);
    ClearPtrMap(m_mpThreadBuffers);
  }
  // Sessions are cleared before the base resets, because their engines hold connection pointers
  // and send through the base server.
  m_ssPool.Clear();
  CUdpServer::Reset();
}

void CUdpArqServer::OnWorkerThreadStart(DWORD dwThreadID) {
  const size_t iWorkers = GetWorkerThreadCount();
  {
    CCriSecLock lock(m_csThreadBuffers);
    // Keyed by thread id and sized for the largest message, so workers serving different
    // connections never share a reassembly area.
    m_mpThreadBuffers[dwThreadID] = new CGrowableBuffer(m_arqAttr.dwMaxMessageSize);
  }
  // Every worker holds its buffer before any handles a datagram. A start that is being undone
  // (a worker could not be made) is no longer SS_STARTING: the workers that did start go on to
  // their loop, where the stop ends them.
  for (;;) {
    {
      CCriSecLock lock(m_csThreadBuffers);
      // With four workers, the first to arrive sees a size of 1 and polls until the fourth entry
      // is in. The lock is dropped before each pause, or the others could not register.
      if (m_mpThreadBuffers.size() >= iWorkers) break;
    }
    if (!HasStarted()) break;
    PauseMillis(3);
  }
}

}  // namespace tw
