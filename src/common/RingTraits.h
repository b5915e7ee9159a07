// What the lock-free containers share: the reserved slot values, the traits that destroy, date and
// count the users of an element, and the atomic pointer helpers.
#pragma once

#include "platform/WinTypes.h"

namespace tw {

// Slot values shared by the ring containers: 0 empty, 1 claimed or reserved, up to 15 reserved
// states; anything above is an element pointer.
#define TW_RING_E_EMPTY 0x00
#define TW_RING_E_LOCKED 0x01
#define TW_RING_E_MAX_STATUS 0x0F

// How a container destroys, dates and counts the users of an element. The defaults find the
// element's own routines; a type with other names specialises this template.
//   Delete:   T::Destroy(p), else T::Destruct(p), else T::Delete(p), else delete p
//   FreeTime: p->GetFreeTime(), else p->FreeTime()
//   UseCount: p->GetRefCount(), else p->UseCount(), else p->Get(), else 0
template <class T>
struct TPoolObjectTraits {
  static void Delete(T* p) {
    if constexpr (requires { T::Destroy(p); })
      T::Destroy(p);
    else if constexpr (requires { T::Destruct(p); })
      T::Destruct(p);
    else if constexpr (requires { T::Delete(p); })
      T::Delete(p);
    else
      delete p;
  }
  static DWORD FreeTime(T* p) {
    if constexpr (requires { p->GetFreeTime(); })
      return static_cast<DWORD>(p->GetFreeTime());
    else
      return static_cast<DWORD>(p->FreeTime());
  }
  static int UseCount(T* p) {
    if constexpr (requires { p->GetRefCount(); })
      return static_cast<int>(p->GetRefCount());
    else if constexpr (requires { p->UseCount(); })
      return static_cast<int>(p->UseCount());
    else if constexpr (requires { p->Get(); })
      return static_cast<int>(p->Get());
    else
      return 0;
  }
};

namespace common_detail {

template <class T>
inline T* AtomicLoadPtr(T* const volatile* pp) {
  return __atomic_load_n(pp, __ATOMIC_ACQUIRE);
}
template <class T>
inline void AtomicStorePtr(T* volatile* pp, T* v) {
  __atomic_store_n(pp, v, __ATOMIC_RELEASE);
}
template <class T>
inline bool CasPtr(T* volatile* pp, T* expected, T* desired) {
  return __atomic_compare_exchange_n(pp, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
inline bool CasDword(volatile DWORD* p, DWORD expected, DWORD desired) {
  return __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

}  // namespace common_detail

}  // namespace tw
