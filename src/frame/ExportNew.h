// Allocation for the factory exports: null when memory runs out or the constructor raises the
// library's exception, so no exception ever leaves an export.
#pragma once

#include <new>
#include <utility>

namespace tw::frame {

template <class T, class... Args>
T* NewForExport(Args&&... args) noexcept {
  try {
    return new (std::nothrow) T(std::forward<Args>(args)...);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace tw::frame
