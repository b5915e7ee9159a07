/*
 * Checks the basic Windows types, error codes and interlocked calls against fixed expected values,
 * without opening files or sockets. The error tests cover the conversions to HRESULT and from
 * errno, and the last-error value kept for each thread.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "platform/Interlocked.h"
#include "platform/LastError.h"
#include "platform/WinTypes.h"

TEST(PlatformTypes, WindowsWidths) {
  EXPECT_EQ(sizeof(DWORD), 4u);
  EXPECT_EQ(sizeof(LONG), 4u);
  EXPECT_EQ(sizeof(ULONG), 4u);
  EXPECT_EQ(sizeof(BOOL), 4u);
  EXPECT_EQ(sizeof(ULONG_PTR), sizeof(void*));
  EXPECT_EQ(sizeof(WCHAR), 2u);
  EXPECT_EQ(sizeof(GUID), 16u);
  EXPECT_EQ(sizeof(WSABUF), 16u);
}

TEST(PlatformErrors, HresultFromWin32) {
  EXPECT_EQ(HRESULT_FROM_WIN32(0), 0);
  // The failure bit and facility 7 sit above the code: 223 is 0xDF, which gives 0x800700DF. The
  // cast is needed because HRESULT is signed.
  EXPECT_EQ(static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE)), 0x800700DFu);
  EXPECT_EQ(static_cast<uint32_t>(E_FAIL), 0x80004005u);
}

TEST(PlatformErrors, LastErrorIsPerThreadAndSharedBetweenViews) {
  SetLastError(ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WSAGetLastError(), ERROR_INVALID_PARAMETER);
  WSASetLastError(WSAECONNRESET);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAECONNRESET));
  // Starts at 1 so that the 0 expected below must come from the new thread, whose last error is
  // untouched by the values set here.
  DWORD other = 1;
  std::thread([&] { other = GetLastError(); }).join();
  EXPECT_EQ(other, 0u);
}

// Each errno has two translations, which can differ: ENOENT becomes a file error in one and a host
// lookup error in the other.
TEST(PlatformErrors, ErrnoMapping) {
  struct Case {
    int err;
    DWORD win32;
    int wsa;
  } cases[] = {
      {ECONNREFUSED, WSAECONNREFUSED, WSAECONNREFUSED},  {ECONNRESET, WSAECONNRESET, WSAECONNRESET},
      {ETIMEDOUT, WSAETIMEDOUT, WSAETIMEDOUT},           {EAGAIN, WSAEWOULDBLOCK, WSAEWOULDBLOCK},
      {ENOENT, ERROR_FILE_NOT_FOUND, WSAHOST_NOT_FOUND}, {EACCES, ERROR_ACCESS_DENIED, WSAEACCES},
      {EINVAL, ERROR_INVALID_PARAMETER, WSAEINVAL},      {EMSGSIZE, WSAEMSGSIZE, WSAEMSGSIZE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tw::platform::Win32ErrorFromErrno(c.err), c.win32) << c.err;
    EXPECT_EQ(tw::platform::WsaErrorFromErrno(c.err), c.wsa) << c.err;
  }
}

// Increment and decrement return the new value, while the exchange calls return the old one.
TEST(PlatformInterlocked, ReturnsWindowsResults) {
  volatile LONG v = 5;
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 8), 9);  // no store on mismatch
  EXPECT_EQ(v, 9);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 9), 9);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(InterlockedExchangeAdd(&v, 4), 1);
  EXPECT_EQ(v, 5);
}
