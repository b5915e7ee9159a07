// Allocation for the factory exports: null when memory runs out or the constructor raises the
// library's exception, so no exception ever leaves an export.
#pragma once

#include <new>
#include <utility>

namespace tw {

namespace frame {

template <class T, class... Args>
T* NewForExport(Args&&... args) noexcept {
  try {
    return new (std::nothrow) T(std::forward<Args>(args)...);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace frame

// One factory export pair: Create makes a Class for the listener, Destroy deletes the object given
// its exported interface (the whole object, through the virtual destructor).
#define TW_EXPORT_FACTORY_PAIR(CreateName, DestroyName, Interface, Class, Listener)                       \
  TW_API Interface* CreateName(Listener* pListener) { return tw::frame::NewForExport<Class>(pListener); } \
  TW_API void DestroyName(Interface* pObject) { delete pObject; }

}  // namespace tw
