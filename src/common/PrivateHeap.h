// A private heap owned by one pool or component; Reset drops every block at once.
#pragma once

#include "platform/Atl.h"
#include "platform/Heap.h"
#include "platform/WinTypes.h"

namespace tw {

class CDedicatedHeap {
 public:
  explicit CDedicatedHeap(DWORD dwOptions = 0, SIZE_T sInitSize = 0, SIZE_T sMaxSize = 0)
      : m_hHeap(nullptr),
        m_dwOptions(dwOptions | HEAP_GENERATE_EXCEPTIONS),
        m_sInitSize(sInitSize),
        m_sMaxSize(sMaxSize) {
    m_hHeap = ::HeapCreate(m_dwOptions, m_sInitSize, m_sMaxSize);
    if (!IsValid()) {
      ATLASSERT(!"HeapCreate");
      AtlThrow(E_FAIL);
    }
  }
  ~CDedicatedHeap() {
    if (IsValid()) ::HeapDestroy(m_hHeap);
  }

  PVOID Alloc(SIZE_T dwSize, DWORD dwFlags = 0) { return ::HeapAlloc(m_hHeap, dwFlags, dwSize); }
  PVOID ReAlloc(PVOID pvMemory, SIZE_T dwSize, DWORD dwFlags = 0) {
    return ::HeapReAlloc(m_hHeap, dwFlags, pvMemory, dwSize);
  }
  BOOL Free(PVOID pvMemory, DWORD dwFlags = 0) { return ::HeapFree(m_hHeap, dwFlags, pvMemory); }
  SIZE_T Size(LPCVOID pvMemory, DWORD dwFlags = 0) const { return ::HeapSize(m_hHeap, dwFlags, pvMemory); }

  // Destroys the heap with every block in it and creates it again with the same settings.
  void Reset() {
    if (IsValid()) ::HeapDestroy(m_hHeap);
    m_hHeap = ::HeapCreate(m_dwOptions, m_sInitSize, m_sMaxSize);
  }

  BOOL IsValid() const { return m_hHeap != nullptr; }
  HANDLE Handle() const { return m_hHeap; }
  operator HANDLE() const { return m_hHeap; }

  CDedicatedHeap(const CDedicatedHeap&) = delete;
  CDedicatedHeap& operator=(const CDedicatedHeap&) = delete;

 private:
  HANDLE m_hHeap;
  DWORD m_dwOptions;
  SIZE_T m_sInitSize;
  SIZE_T m_sMaxSize;
};

using CPrivateHeap = CDedicatedHeap;

}  // namespace tw
