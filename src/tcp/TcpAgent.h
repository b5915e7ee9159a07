// The completion-port TCP agent: many outgoing connections, connected asynchronously through the
// completion port or with a blocking connect in the caller's thread, over the shared TCP engine.
#pragma once

#include "tcp/TcpEngine.h"

namespace tw {

class CTcpAgent : public CTcpEngineT<ITcpAgent> {
 public:
  explicit CTcpAgent(ITcpAgentListener* pListener);
  ~CTcpAgent() override;

  BOOL Start(LPCSTR lpszBindAddress = nullptr, BOOL bAsyncConnect = TRUE) override;
  BOOL Connect(LPCSTR lpszRemoteAddress, USHORT usPort, CONNID* pdwConnID = nullptr, PVOID pExtra = nullptr,
               USHORT usLocalPort = 0, LPCSTR lpszLocalAddress = nullptr) override;
  BOOL GetRemoteHost(CONNID dwConnID, CHAR lpszHost[], int& iHostLen, USHORT& usPort) override;

  BOOL InitSSLContext(int, LPCSTR, LPCSTR, LPCSTR, LPCSTR) override { return FALSE; }
  BOOL InitSSLContextFromMemory(int, LPCSTR, LPCSTR, LPCSTR, LPCSTR) override { return FALSE; }

 protected:
  // Direct access to the stored host text (null first; TRUE when the text is not empty).
  BOOL GetRemoteHost(CONNID dwConnID, LPCSTR* lpszHost, USHORT* pusPort = nullptr);

  virtual EnHandleResult FirePrepareConnect(CONNID dwConnID, SOCKET socket) {
    return NotifyPrepareConnect(dwConnID, socket);
  }
  // OnConnect, then OnHandshake unless OnConnect rejected the connection.
  virtual EnHandleResult FireConnect(TSocketObj* pSocketObj) {
    EnHandleResult result = NotifyConnect(pSocketObj);
    if (result != HR_ERROR) result = FireHandshake(pSocketObj);
    return result;
  }
  virtual EnHandleResult NotifyPrepareConnect(CONNID dwConnID, SOCKET socket) {
    return m_pListener->OnPrepareConnect(this, dwConnID, socket);
  }
  virtual EnHandleResult NotifyConnect(TSocketObj* pSocketObj) {
    return m_pListener->OnConnect(this, pSocketObj->m_connID);
  }

  void Reset() override;

  void StopAcceptingSide() override { PauseMillis(100); }
  void HandleAcceptCommand(CONNID dwConnID, int iCode) override { CloseByCommand(dwConnID, iCode); }
  void CompleteAccept(ULONG_PTR, TBufferObj* pBufferObj, int) override { ReturnBufferObj(pBufferObj); }
  void CompleteConnect(TSocketObj* pSocketObj, TBufferObj* pBufferObj) override;
  BOOL RequiresConnected() const override { return TRUE; }

 private:
  BOOL ParseBindAddress(LPCSTR lpszBindAddress);
  int OpenConnectSocket(LPCSTR lpszAddress, USHORT usPort, LPCSTR lpszLocalAddress, USHORT usLocalPort,
                        SOCKET& soClient, TSocketAddress& remoteAddr);
  int ReserveConnection(CONNID& dwConnID, SOCKET soClient);
  int IssueConnect(CONNID dwConnID, LPCSTR lpszHost, SOCKET soClient, const TSocketAddress& remoteAddr, PVOID pExtra);
  EnHandleResult FireConnectLocked(TSocketObj* pSocketObj, DWORD& dwError);

  ITcpAgentListener* m_pListener;
  LPFN_CONNECTEX m_pfnConnectEx = nullptr;
  BOOL m_bAsyncConnect = TRUE;
  TSocketAddress m_bindAddr;
};

}  // namespace tw
