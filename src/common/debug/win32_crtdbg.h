// Heap statistics between two points of the library's life. The global allocation functions are
// not replaced: leaks are found with the sanitizers, and the statistics report what the C library
// can tell about the process heap.
#pragma once

#include "platform/CrtDbg.h"

namespace tw {

class CDebugHeapStats {
 public:
  CDebugHeapStats();
  ~CDebugHeapStats();

  // The difference between construction and now; TRUE when it is significant.
  BOOL Difference(_CrtMemState* pDiff) const;

  CDebugHeapStats(const CDebugHeapStats&) = delete;
  CDebugHeapStats& operator=(const CDebugHeapStats&) = delete;

 private:
  _CrtMemState m_msStart;
  _CrtMemState m_msEnd;
  _CrtMemState m_msDiff;
};

}  // namespace tw
