// A contiguous heap buffer with a used size, a capacity and a growth rule set by its step.
#pragma once

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/WinTypes.h"

namespace tw {

template <class T, size_t step = 0>
class CGrowableBufferT {
 public:
  explicit CGrowableBufferT(size_t size = 0, BOOL zero = FALSE) : m_pData(nullptr), m_size(0), m_capacity(0) {
    Allocate(size, zero);
  }
  CGrowableBufferT(const T* pData, size_t size) : CGrowableBufferT() { Append(pData, size); }
  ~CGrowableBufferT() { Free(); }

  // A new block for that many elements; the contents are not kept.
  T* Allocate(size_t size, BOOL zero = FALSE) {
    Free();
    return Change(size, zero, false);
  }
  // The used size becomes the given size, keeping the contents up to the smaller of the two.
  T* Resize(size_t size, BOOL zero = FALSE) { return Change(size, zero, true); }

  CGrowableBufferT& Append(const T* pData, size_t count) {
    size_t oldSize = m_size;
    Resize(oldSize + count);
    if (count > 0) std::memcpy(m_pData + oldSize, pData, count * sizeof(T));
    return *this;
  }

  // The used size becomes the smaller of the given size and the capacity; nothing is allocated.
  size_t SetSize(size_t size) {
    m_size = size < m_capacity ? size : m_capacity;
    return m_size;
  }

  void Free() {
    if (m_pData != nullptr) {
      std::free(m_pData);
      m_pData = nullptr;
      m_size = 0;
      m_capacity = 0;
    }
  }

  T* Data() const { return m_pData; }
  T* Ptr() const { return m_pData; }
  size_t Size() const { return m_size; }
  size_t Capacity() const { return m_capacity; }
  bool IsEmpty() const { return m_size == 0; }
  operator T*() const { return m_pData; }
  T& operator[](size_t i) const { return m_pData[i]; }

  CGrowableBufferT(const CGrowableBufferT&) = delete;
  CGrowableBufferT& operator=(const CGrowableBufferT&) = delete;

 private:
  // The larger of n and the smaller of 2 n and the used size plus the step.
  size_t GetAllocSize(size_t n) const {
    size_t twice = 2 * n;
    size_t stepped = m_size + step;
    size_t lesser = twice < stepped ? twice : stepped;
    return n > lesser ? n : lesser;
  }

  T* Change(size_t n, BOOL zero, bool keep) {
    if (n != m_size) {
      size_t a = GetAllocSize(n);
      if (n > m_capacity || a < m_size) {
        T* p =
            keep ? static_cast<T*>(std::realloc(m_pData, a * sizeof(T))) : static_cast<T*>(std::malloc(a * sizeof(T)));
        if (p == nullptr && a != 0) {
          Free();
          throw std::bad_alloc();
        }
        m_pData = p;
        m_capacity = a;
      }
      m_size = n;
    }
    if (zero && m_pData != nullptr) std::memset(m_pData, 0, m_size * sizeof(T));
    return m_pData;
  }

  T* m_pData;
  size_t m_size;
  size_t m_capacity;
};

using CBufferPtr = CGrowableBufferT<BYTE, 0>;
using CGrowableBuffer = CGrowableBufferT<BYTE, 0>;
using CSteppedBuffer = CGrowableBufferT<BYTE, 16384>;

}  // namespace tw
