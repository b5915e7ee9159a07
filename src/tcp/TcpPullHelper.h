// Fetch and peek over a connection's buffered bytes, shared by the pull server, agent and client.
#pragma once

#include "Tarnwell.h"
#include "common/BufferPool.h"
#include "platform/Platform.h"

namespace tw {

// TBuffer: a byte buffer with Length, TakeData and PeekData (a keyed connection buffer or a counted
// item list). A missing buffer (unknown or closed connection) and arguments that cannot be served
// fail without touching anything: FR_NOT_ENOUGH_DATA with ERROR_OBJECT_NOT_FOUND or
// ERROR_INVALID_PARAMETER as the last error.
// A connection that closes while the application fetches from another thread is an ordinary race,
// so a missing buffer is no assertion.
template <class TBuffer>
EnFetchResult CopyBufferedData(TBuffer* pBuffer, BYTE* pData, int iLength, bool bRemove) {
  ATLASSERT(pData != nullptr && iLength > 0);
  if (pBuffer == nullptr) {
    ::SetLastError(ERROR_OBJECT_NOT_FOUND);
    return FR_NOT_ENOUGH_DATA;
  }
  if (pData == nullptr || iLength <= 0) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FR_NOT_ENOUGH_DATA;
  }
  if (pBuffer->Length() < iLength) return FR_NOT_ENOUGH_DATA;
  if (bRemove)
    pBuffer->TakeData(pData, iLength);
  else
    pBuffer->PeekData(pData, iLength);
  return FR_OK;
}

// Copies the first iLength bytes out and removes them.
template <class TBuffer>
EnFetchResult FetchBufferedData(TBuffer* pBuffer, BYTE* pData, int iLength) {
  return CopyBufferedData(pBuffer, pData, iLength, true);
}

// Copies the first iLength bytes out and leaves them buffered.
template <class TBuffer>
EnFetchResult PeekBufferedData(TBuffer* pBuffer, BYTE* pData, int iLength) {
  return CopyBufferedData(pBuffer, pData, iLength, false);
}

// A connection record that a live socket object must accept could not be stored: a broken
// invariant, not a failure valid input can cause.
[[noreturn]] inline void RaiseConnectionBufferFailure(const char* lpszWhat) {
  TRACE("connection buffer: %s failed\n", lpszWhat);
  ATLASSERT(!"connection buffer store");
  AtlThrow(E_FAIL);
}

// Frees the state of one pull connection: its buffer goes back to the pool.
inline void RecycleConnectionState(CKeyedBufferPool& pool, TKeyedBuffer* pBuffer) { pool.RecycleBuffer(pBuffer); }

// Sets the keyed buffer pool of a server or agent up from the component's own settings, so the
// received bytes sit in items of the socket buffer size and a released buffer rests as long as a
// released socket object.
template <class TComponent>
void SetupConnectionBufferPool(CKeyedBufferPool& pool, TComponent& component) {
  pool.SetIdCapacity(component.GetMaxConnectionCount());
  pool.SetItemCapacity(component.GetSocketBufferSize());
  pool.SetItemRingSize(component.GetFreeBufferRingSize());
  pool.SetItemReserve(component.GetFreeBufferReserve());
  pool.SetRecycleDelay(component.GetSocketObjRecycleDelay());
  pool.SetRingSize(component.GetFreeSocketRingSize());
  pool.SetReserve(component.GetFreeSocketReserve());
  pool.Setup();
}

}  // namespace tw
