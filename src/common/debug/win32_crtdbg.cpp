/*
 * Takes a heap checkpoint at construction and another at destruction, and dumps the statistics
 * when the two differ significantly; Difference compares the first with the present state in
 * between.
 */
#include "common/debug/win32_crtdbg.h"

#include "platform/Atl.h"

namespace tw {

CDebugHeapStats::CDebugHeapStats() : m_msStart(), m_msEnd(), m_msDiff() {
  _CrtSetDbgFlag(_CRTDBG_ALLOC_MEM_DF | _CRTDBG_LEAK_CHECK_DF);
  _CrtMemCheckpoint(&m_msStart);
}

CDebugHeapStats::~CDebugHeapStats() {
  _CrtMemCheckpoint(&m_msEnd);
  if (_CrtMemDifference(&m_msDiff, &m_msStart, &m_msEnd)) {
    TRACE("!! Memory stats !!\n");
    TRACE("----------------------------------------\n");
    _CrtMemDumpStatistics(&m_msDiff);
    TRACE("----------------------------------------\n");
  }
}

BOOL CDebugHeapStats::Difference(_CrtMemState* pDiff) const {
  _CrtMemState now;
  // A local checkpoint leaves m_msEnd to the destructor.
  _CrtMemCheckpoint(&now);
  return _CrtMemDifference(pDiff, &m_msStart, &now);
}

}  // namespace tw
