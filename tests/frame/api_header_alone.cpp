// The public header compiles on its own, with warnings on, in a file that includes nothing else.
// Building this file is the check; it registers no tests.
#include "Tarnwell.h"

int main() {
  static_assert(TW_VERSION == 0x05090101u);
  static_assert(SS_STOPPED == 3 && HR_ERROR == 2 && SEC_SSL_ENV_NOT_READY == 101 && CM_UNICAST == -1);
  return 0;
}
