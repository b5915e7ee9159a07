// The completion-port TCP server: one listening socket with a fixed number of accepts kept posted
// over the shared TCP engine.
#pragma once

#include "tcp/TcpEngine.h"

namespace tw {

class CTcpServer : public CTcpEngineT<ITcpServer> {
 public:
  explicit CTcpServer(ITcpServerListener* pListener);
  ~CTcpServer() override;

  BOOL Start(LPCSTR lpszBindAddress, USHORT usPort) override;
  BOOL GetListenAddress(CHAR lpszAddress[], int& iAddressLen, USHORT& usPort) override;

  BOOL InitSSLContext(int, LPCSTR, LPCSTR, LPCSTR, LPCSTR, FnServerNameCallback) override { return FALSE; }
  BOOL InitSSLContextFromMemory(int, LPCSTR, LPCSTR, LPCSTR, LPCSTR, FnServerNameCallback) override { return FALSE; }
  int AddSNIContext(int, LPCSTR, LPCSTR, LPCSTR, LPCSTR) override { return 0; }
  int AddSNIContextFromMemory(int, LPCSTR, LPCSTR, LPCSTR, LPCSTR) override { return 0; }
  BOOL MapSNIServerName(LPCSTR, int) override { return FALSE; }

  void SetPendingAcceptCount(DWORD v) override { SetIfStopped(m_dwPendingAcceptCount, v); }
  void SetListenBacklog(DWORD v) override { SetIfStopped(m_dwListenBacklog, v); }
  DWORD GetPendingAcceptCount() override { return m_dwPendingAcceptCount; }
  DWORD GetListenBacklog() override { return m_dwListenBacklog; }

 protected:
  virtual EnHandleResult FirePrepareListen(SOCKET soListen) { return NotifyPrepareListen(soListen); }
  // OnAccept, then OnHandshake unless OnAccept rejected the connection.
  virtual EnHandleResult FireAccept(TSocketObj* pSocketObj) {
    EnHandleResult result = NotifyAccept(pSocketObj);
    if (result != HR_ERROR) result = FireHandshake(pSocketObj);
    return result;
  }
  virtual EnHandleResult NotifyPrepareListen(SOCKET soListen) { return m_pListener->OnPrepareListen(this, soListen); }
  virtual EnHandleResult NotifyAccept(TSocketObj* pSocketObj) {
    return m_pListener->OnAccept(this, pSocketObj->m_connID, static_cast<UINT_PTR>(pSocketObj->GetSocket()));
  }

  BOOL CheckParams() override;
  void Reset() override;

  void StopAcceptingSide() override;
  void HandleAcceptCommand(CONNID dwConnID, int iCode) override;
  void CompleteAccept(ULONG_PTR ulKey, TBufferObj* pBufferObj, int iErrorCode) override;
  void CompleteConnect(TSocketObj*, TBufferObj* pBufferObj) override { ReturnBufferObj(pBufferObj); }
  void AfterSocketClosed() override;

 private:
  BOOL CreateListenSocket(LPCSTR lpszBindAddress, USHORT usPort);
  BOOL StartAccept();
  void PostOneAccept();
  void AcceptConnection(TBufferObj* pBufferObj);

  // Accept slots that cannot be posted for want of descriptors.
  void GiveUpAcceptSlot();
  void ParkAccept(int iErrorCode);
  void ResumeParkedAccept();
  void GiveUpParkedAccepts();
  void ArmAcceptProbe(int iErrorCode);
  void CloseAcceptProbe();
  static void AcceptProbeProc(PVOID pParameter, BOOLEAN bTimerFired);

  ITcpServerListener* m_pListener;
  DWORD m_dwListenBacklog = 0x7FFFFFFF;
  DWORD m_dwPendingAcceptCount = 300;
  LPFN_ACCEPTEX m_pfnAcceptEx = nullptr;
  LPFN_GETACCEPTEXSOCKADDRS m_pfnGetAcceptExSockaddrs = nullptr;
  ADDRESS_FAMILY m_usFamily = 0;
  SOCKET m_soListen = INVALID_SOCKET;        // atomic: taken out by the stop
  volatile LONG m_iRemainAcceptSockets = 0;  // atomic: accept slots alive (posted, pending or parked)
  volatile LONG m_iParkedAccepts = 0;        // atomic: slots waiting for a descriptor
  CCriticalSectionObj m_csAcceptProbe;
  HANDLE m_hAcceptProbe = nullptr;   // guarded by m_csAcceptProbe: armed or fired, not yet deleted
  BOOL m_bAcceptProbeArmed = FALSE;  // guarded by m_csAcceptProbe: set until the probe fires
};

}  // namespace tw
