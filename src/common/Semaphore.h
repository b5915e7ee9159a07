// Semaphore wrapper.
#pragma once

#include "platform/Atl.h"
#include "platform/Kernel.h"
#include "platform/WinTypes.h"

namespace tw {

// Owns one Win32 semaphore: the constructor creates it, Wait takes one from its count, Release
// adds to it, and the destructor closes the handle. Copying is deleted so that two objects cannot
// close the same handle.
class CSemaphoreObj {
 public:
  explicit CSemaphoreObj(LONG lMaximumCount, LONG lInitialCount = 0, LPCSTR lpName = nullptr,
                         LPSECURITY_ATTRIBUTES pSecurity = nullptr)
      : m_hSemaphore(::CreateSemaphoreA(pSecurity, lInitialCount, lMaximumCount, lpName)) {
    ATLASSERT(IsValid());
  }
  ~CSemaphoreObj() {
    if (IsValid() && !::CloseHandle(m_hSemaphore)) {
      ATLASSERT(!"CloseHandle");
      AtlThrow(E_FAIL);
    }
  }

  // Fails and leaves the count as it was when the sum would pass lMaximumCount.
  BOOL Release(LONG lReleaseCount = 1, LPLONG lpPreviousCount = nullptr) {
    return ::ReleaseSemaphore(m_hSemaphore, lReleaseCount, lpPreviousCount);
  }
  DWORD Wait(DWORD dwMilliseconds = INFINITE) { return ::WaitForSingleObject(m_hSemaphore, dwMilliseconds); }
  HANDLE Handle() const { return m_hSemaphore; }
  BOOL IsValid() const { return m_hSemaphore != nullptr; }

  CSemaphoreObj(const CSemaphoreObj&) = delete;
  CSemaphoreObj& operator=(const CSemaphoreObj&) = delete;

 private:
  HANDLE m_hSemaphore;
};

}  // namespace tw
