// Small fixtures shared by the common-foundation tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>

#include "platform/Atl.h"
#include "platform/Time.h"
#include "platform/WinTypes.h"

// A broken invariant fails a debug assertion in builds with debug checks and raises
// CAtlException(E_FAIL) in the others.
#if defined(TW_DEBUG_CHECKS)
#define EXPECT_INVARIANT_FAILURE(stmt) EXPECT_DEATH(stmt, "")
#else
#define EXPECT_INVARIANT_FAILURE(stmt)             \
  do {                                             \
    try {                                          \
      stmt;                                        \
      ADD_FAILURE() << "no exception from " #stmt; \
    } catch (const CAtlException& e) {             \
      EXPECT_EQ(static_cast<HRESULT>(e), E_FAIL);  \
    }                                              \
  } while (0)
#endif

// A pooled element that counts its destructions and carries a free time and a use count.
struct TTestObj {
  int value = 0;
  DWORD freeTime = 0;
  std::atomic<int> refs{0};
  std::atomic<int>* destroyed = nullptr;

  explicit TTestObj(int v = 0, std::atomic<int>* counter = nullptr) : value(v), destroyed(counter) {}
  static void Destroy(TTestObj* p) {
    if (p->destroyed != nullptr) p->destroyed->fetch_add(1);
    delete p;
  }
  DWORD GetFreeTime() const { return freeTime; }
  int GetRefCount() const { return refs.load(); }
};

// Moves the 32-bit millisecond tick: the clock reads `now` at once and runs on from there.
inline void SetClock(DWORD now) { tw::platform::SetTickBaseForTesting(now); }

// Holds the tick still while it lives, for checks that stand one millisecond from a threshold:
// a running clock may tick between setting it and the code reading it on a loaded machine.
// Afterwards the tick runs on from where it stood.
class CFrozenClock {
 public:
  explicit CFrozenClock(DWORD now) { Set(now); }
  ~CFrozenClock() { tw::platform::SetTickBaseForTesting(timeGetTime()); }
  CFrozenClock(const CFrozenClock&) = delete;
  CFrozenClock& operator=(const CFrozenClock&) = delete;
  void Set(DWORD now) { tw::platform::FreezeTickForTesting(now); }
};
