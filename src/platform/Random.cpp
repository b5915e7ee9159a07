/*
 * Fills the buffer by repeated getrandom calls, since one call may return fewer bytes than asked.
 */
#include "platform/Random.h"

#include "platform/LastError.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>

BOOLEAN RtlGenRandom(PVOID RandomBuffer, ULONG RandomBufferLength) {
  auto* p = static_cast<unsigned char*>(RandomBuffer);
  size_t left = RandomBufferLength;
  while (left > 0) {
    ssize_t n = getrandom(p, left, 0);
    if (n < 0) {
      // A signal came before any byte was written; p and left are unchanged, so the same request
      // is repeated.
      if (errno == EINTR) continue;
      tw::platform::SetLastErrorFromErrno(errno);
      return FALSE;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return TRUE;
}
