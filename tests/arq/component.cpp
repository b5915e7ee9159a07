// The settings face of the ARQ components over a stand-in transport on the component core: setters
// act only while stopped, getters read what was set (the MTU getter the override), the start check
// sets the MTU in use, and the dual-interface layout holds.
#include <gtest/gtest.h>

#include "arq/ArqComponent.h"
#include "frame/Component.h"
#include "frame/DualLayout.h"

namespace {

// The part of a UDP transport interface the settings face uses.
class IFakeTransport {
 public:
  virtual ~IFakeTransport() = default;
  virtual BOOL Stop() = 0;
  virtual BOOL Wait(DWORD dwMilliseconds = INFINITE) = 0;
  virtual BOOL HasStarted() = 0;
  virtual EnServiceState GetState() = 0;
  virtual EnSocketError GetLastError() = 0;
  virtual LPCSTR GetLastErrorDesc() = 0;
  virtual DWORD GetMaxDatagramSize() = 0;
};

// A transport on the component core, as the UDP transports are, whose start has no steps.
class CFakeTransport : public tw::CComponentT<IFakeTransport> {
 public:
  explicit CFakeTransport(DWORD dwMaxDatagram) : CComponentT("CFakeTransport", FALSE), m_dwMaxDatagram(dwMaxDatagram) {}
  ~CFakeTransport() override { StopAndWait(); }
  DWORD GetMaxDatagramSize() override { return m_dwMaxDatagram; }
  BOOL StartFake() { return CheckStarting() && EndStart(TRUE); }

 protected:
  void StopComponent() override { SetStopped(); }

 private:
  DWORD m_dwMaxDatagram;
};

class CFakeArqServer : public tw::CArqComponentT<IArqSocket, CFakeTransport> {
 public:
  using CArqComponentT::CArqComponentT;
  BOOL GetWaitingSendMessageCount(CONNID, int& iCount) override {
    iCount = 0;
    return TRUE;
  }
  BOOL Check(BOOL bBaseOk) {
    return CheckArqSettings([bBaseOk] { return bBaseOk; });
  }
  const tw::TArqSettings& Settings() const { return m_arqAttr; }
};
TW_ASSERT_DUAL_LAYOUT(CFakeArqServer, IArqSocket, IFakeTransport);

void SetAll(IArqSocket* p, DWORD base) {
  p->SetFastRtoMode(TRUE);
  p->SetNoCongestionWindow(TRUE);
  p->SetUpdateInterval(base + 1);
  p->SetFastResendAcks(base + 2);
  p->SetSendWindow(base + 3);
  p->SetRecvWindow(base + 4);
  p->SetMinRto(base + 5);
  p->SetFastResendLimit(base + 6);
  p->SetMtuSize(base + 7);
  p->SetMaxMessageSize(base + 8);
  p->SetHandshakeTimeout(base + 9);
}
void ExpectAll(IArqSocket* p, DWORD base, BOOL flags) {
  EXPECT_EQ(p->IsFastRtoMode(), flags);
  EXPECT_EQ(p->IsNoCongestionWindow(), flags);
  EXPECT_EQ(p->GetUpdateInterval(), base + 1);
  EXPECT_EQ(p->GetFastResendAcks(), base + 2);
  EXPECT_EQ(p->GetSendWindow(), base + 3);
  EXPECT_EQ(p->GetRecvWindow(), base + 4);
  EXPECT_EQ(p->GetMinRto(), base + 5);
  EXPECT_EQ(p->GetFastResendLimit(), base + 6);
  EXPECT_EQ(p->GetMtuSize(), base + 7);
  EXPECT_EQ(p->GetMaxMessageSize(), base + 8);
  EXPECT_EQ(p->GetHandshakeTimeout(), base + 9);
}

TEST(ArqComponent, SettingsWhileStoppedOnly) {
  CFakeArqServer server(1432);
  IArqSocket* p = &server;
  EXPECT_EQ(static_cast<void*>(p), static_cast<void*>(&server)) << "the ARQ view sits at the object's address";
  EXPECT_EQ(reinterpret_cast<char*>(static_cast<IFakeTransport*>(&server)),
            reinterpret_cast<char*>(&server) + sizeof(void*));
  EXPECT_FALSE(p->IsFastRtoMode());
  EXPECT_EQ(p->GetUpdateInterval(), 60u);
  EXPECT_EQ(p->GetMtuSize(), 0u) << "no override by default";
  SetAll(p, 1000);
  ExpectAll(p, 1000, TRUE);

  // Started: every setter is refused (the core traces the setter's name) and changes nothing.
  ASSERT_TRUE(server.StartFake());
  SetAll(p, 2000);
  p->SetFastRtoMode(FALSE);
  p->SetNoCongestionWindow(FALSE);
  ExpectAll(p, 1000, TRUE);
  ASSERT_TRUE(server.Stop());
  SetAll(p, 3000);
  ExpectAll(p, 3000, TRUE);
}

TEST(ArqComponent, StartCheckSetsTheMtuInUse) {
  CFakeArqServer server(1432);
  EXPECT_TRUE(server.Check(TRUE));
  EXPECT_EQ(server.Settings().dwMtuSize, 1432u);
  server.SetMtuSize(1200);
  EXPECT_TRUE(server.Check(TRUE));
  EXPECT_EQ(server.Settings().dwMtuSize, 1200u);
  EXPECT_EQ(server.GetMtuSize(), 1200u);
  server.SetMtuSize(1500);
  EXPECT_FALSE(server.Check(TRUE)) << "larger than the transport's datagram";
  server.SetMtuSize(0);
  EXPECT_FALSE(server.Check(FALSE)) << "the transport's own check";
  server.SetMinRto(2500);
  EXPECT_FALSE(server.Check(TRUE)) << "the settings check";
}

}  // namespace
