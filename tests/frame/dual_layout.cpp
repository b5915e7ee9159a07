// The compile-time check that a component class derives from its mix-in interface first and its
// transport interface second, so that the factory's pointer can be used as a DualInterface of both.
#include "frame/DualLayout.h"

#include <gtest/gtest.h>

using namespace tw;

namespace {

// Component shapes: abstract classes are enough, only the declared bases matter.
struct TransportWithData : public IPackClient {
  int m_iState;
};
struct OtherInterface {
  virtual void Other() = 0;
  virtual ~OtherInterface() = default;
};
struct InterfaceInFront : public OtherInterface, public IPackClient {};

struct MixInFirst : public IPullClient, public TransportWithData {};
struct DerivedFromMixInFirst : public MixInFirst {};
struct TransportFirst : public TransportWithData, public IPullClient {};
struct SomethingBeforeMixIn : public OtherInterface, public IPullClient, public TransportWithData {};
struct TransportNotAtItsBase : public IPullClient, public InterfaceInFront {};

TEST(DualLayout, BaseOrderCheckedAtCompileTime) {
  static_assert(ComponentBasesOK<MixInFirst, IPullClient, IPackClient>);
  static_assert(ComponentBasesOK<DerivedFromMixInFirst, IPullClient, IPackClient>);
#if defined(__GNUC__) && !defined(__clang__)
  // Each of these derives from both interfaces, yet the mix-in is not at the object's address or
  // the transport interface is not the next pointer.
  static_assert(!ComponentBasesOK<TransportFirst, IPullClient, IPackClient>);
  static_assert(!ComponentBasesOK<SomethingBeforeMixIn, IPullClient, IPackClient>);
  static_assert(!ComponentBasesOK<TransportNotAtItsBase, IPullClient, IPackClient>);
#endif
}

}  // namespace
