// What the completion-port engines (the TCP server and agent, the UDP server) share of their send
// policies: the steps that follow one completed write, the choice of drain for a send command, and
// OnSend under the OnSend sync policy. Each engine gives its own drains and event through small
// function objects, which the compiler inlines: no call is added per completion.
#pragma once

#include "Tarnwell.h"
#include "common/CriticalSection.h"
#include "platform/Platform.h"

namespace tw {

// The send command of a connection: the queue policies drain what was queued (SENDP_BATCH with
// fnDrain, SENDP_BUDGET with fnDrainSafe); SENDP_DIRECT queues nothing.
template <class TDrain, class TDrainSafe>
void DrainBySendPolicy(EnSendPolicy enPolicy, TDrain&& fnDrain, TDrainSafe&& fnDrainSafe) {
  if (enPolicy == SENDP_BATCH)
    fnDrain();
  else if (enPolicy == SENDP_BUDGET)
    fnDrainSafe();
}

// One write of iLength bytes completed on a connection that is still valid. Under the queue
// policies its bytes leave the in-flight count, OnSend fires (fnFire) and the policy's drain writes
// what was queued meanwhile; SENDP_DIRECT posted every send at once, so its bytes leave the pending
// count and only OnSend fires.
template <class TSocketObjT, class TFire, class TDrain, class TDrainSafe>
void CompleteSendByPolicy(EnSendPolicy enPolicy, TSocketObjT* pSocketObj, int iLength, TFire&& fnFire, TDrain&& fnDrain,
                          TDrainSafe&& fnDrainSafe) {
  switch (enPolicy) {
    case SENDP_BATCH:
    case SENDP_BUDGET:
      pSocketObj->AddInFlight(-iLength);
      fnFire();
      DrainBySendPolicy(enPolicy, fnDrain, fnDrainSafe);
      break;
    case SENDP_DIRECT:
      pSocketObj->AddPending(-iLength);
      fnFire();
      break;
    default:
      ATLASSERT(FALSE);
      break;
  }
}

// Fires OnSend (fnFire) for one completed write: with no lock under OSSP_NONE, else under the lock
// the sync policy names (the connection's SendEventLock), and then only while the connection is
// still valid. The result is only traced (with the component's trace tag): HR_ERROR does not close
// the connection.
template <class TSocketObjT, class TFire>
void FireSendUnderSyncPolicy(EnOnSendSyncPolicy enSyncPolicy, TSocketObjT* pSocketObj, LPCSTR lpszTraceTag,
                             TFire&& fnFire) {
  EnHandleResult result = HR_OK;
  if (enSyncPolicy == OSSP_NONE) {
    ::SetLastError(ERROR_SUCCESS);
    result = fnFire();
  } else if (TSocketObjT::IsValid(pSocketObj)) {
    CCriSecLock lock(pSocketObj->SendEventLock(enSyncPolicy));
    if (TSocketObjT::IsValid(pSocketObj)) {
      ::SetLastError(ERROR_SUCCESS);
      result = fnFire();
    }
  }
  if (result == HR_ERROR)
    TRACE("%s%Iu> OnSend() event should not return 'HR_ERROR' !!\n", lpszTraceTag,
          static_cast<size_t>(pSocketObj->m_connID));
  (void)lpszTraceTag;
}

}  // namespace tw
