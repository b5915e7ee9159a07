// Application threads that call every operation taking a connection id while the component they
// call stops and starts again: the ids are the component's current ones, ones kept from earlier
// runs and ones it never handed out. Each call must succeed or fail cleanly; a race or a touch of
// freed memory shows under the sanitizers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Tarnwell.h"
#include "platform/Platform.h"

namespace tw::test {

class CIdCallers {
 public:
  // fnMore: further calls of the component's own model on an id (a pull model's Fetch), or none.
  CIdCallers(IComplexSocket* pSocket, int iThreads, std::function<void(CONNID)> fnMore = {})
      : m_pSocket(pSocket), m_fnMore(std::move(fnMore)) {
    for (int i = 0; i < iThreads; ++i) m_threads.emplace_back([this, i] { Run(static_cast<unsigned>(i)); });
  }
  ~CIdCallers() { Join(); }

  void Join() {
    m_bStop = true;
    for (std::thread& t : m_threads)
      if (t.joinable()) t.join();
  }
  // Calls that found a live connection (TRUE from IsConnected or GetConnectPeriod).
  long LiveHits() const { return m_lLiveHits.load(); }

 private:
  void Run(unsigned uSeed) {
    std::mt19937 random(uSeed + 1);
    std::vector<CONNID> kept;  // ids seen in earlier passes: live for a while, then stale
    const BYTE abData[] = "ping";
    while (!m_bStop) {
      CONNID ids[32];
      DWORD dwCount = 32;
      if (!m_pSocket->GetAllConnectionIDs(ids, dwCount)) dwCount = 0;
      m_pSocket->GetConnectionCount();
      std::vector<CONNID> targets(ids, ids + dwCount);
      if (kept.size() < 256) kept.insert(kept.end(), targets.begin(), targets.end());
      for (int i = 0; i < 4 && !kept.empty(); ++i) targets.push_back(kept[random() % kept.size()]);
      targets.push_back(random() % 4096 + 1);
      for (CONNID id : targets) {
        PVOID pExtra = nullptr;
        CHAR szAddress[64];
        int iAddressLen = sizeof(szAddress);
        USHORT usPort = 0;
        DWORD dwPeriod = 0;
        int iPending = 0;
        BOOL bPaused = FALSE;
        m_pSocket->SetConnectionExtra(id, reinterpret_cast<PVOID>(id));
        m_pSocket->GetConnectionExtra(id, &pExtra);
        m_pSocket->GetRemoteAddress(id, szAddress, iAddressLen, usPort);
        iAddressLen = sizeof(szAddress);
        m_pSocket->GetLocalAddress(id, szAddress, iAddressLen, usPort);
        m_pSocket->GetPendingDataLength(id, iPending);
        m_pSocket->GetSilencePeriod(id, dwPeriod);
        m_pSocket->IsPauseReceive(id, bPaused);
        if (m_pSocket->IsConnected(id) || m_pSocket->GetConnectPeriod(id, dwPeriod)) ++m_lLiveHits;
        WSABUF buffers[2] = {{2, reinterpret_cast<CHAR*>(const_cast<BYTE*>(abData))},
                             {2, reinterpret_cast<CHAR*>(const_cast<BYTE*>(abData)) + 2}};
        m_pSocket->Send(id, abData, 4);
        m_pSocket->SendPackets(id, buffers, 2);
        if (m_fnMore) m_fnMore(id);
        if (random() % 16 == 0) m_pSocket->Disconnect(id);
      }
      if (dwCount == 0) std::this_thread::yield();
    }
  }

  IComplexSocket* m_pSocket;
  std::function<void(CONNID)> m_fnMore;
  std::atomic<bool> m_bStop{false};
  std::atomic<long> m_lLiveHits{0};
  std::vector<std::thread> m_threads;
};

// On a stopped component every id-taking call fails with ERROR_OBJECT_NOT_FOUND.
inline void ExpectIdCallsRefused(IComplexSocket* pSocket, CONNID id) {
  SCOPED_TRACE("id " + std::to_string(id));
  PVOID pExtra = nullptr;
  CHAR szAddress[64];
  int iAddressLen = sizeof(szAddress);
  USHORT usPort = 0;
  DWORD dwPeriod = 0;
  int iPending = 0;
  const BYTE abData[] = "x";
  const std::vector<std::pair<const char*, std::function<BOOL()>>> calls = {
      {"Send", [&] { return pSocket->Send(id, abData, 1); }},
      {"Disconnect", [&] { return pSocket->Disconnect(id); }},
      {"SetConnectionExtra", [&] { return pSocket->SetConnectionExtra(id, nullptr); }},
      {"GetConnectionExtra", [&] { return pSocket->GetConnectionExtra(id, &pExtra); }},
      {"GetRemoteAddress", [&] { return pSocket->GetRemoteAddress(id, szAddress, iAddressLen, usPort); }},
      {"GetLocalAddress", [&] { return pSocket->GetLocalAddress(id, szAddress, iAddressLen, usPort); }},
      {"GetPendingDataLength", [&] { return pSocket->GetPendingDataLength(id, iPending); }},
      {"GetConnectPeriod", [&] { return pSocket->GetConnectPeriod(id, dwPeriod); }},
      {"IsConnected", [&] { return pSocket->IsConnected(id); }},
  };
  for (const auto& [name, call] : calls) {
    ::SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(call()) << name;
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_OBJECT_NOT_FOUND)) << name;
  }
}

}  // namespace tw::test
