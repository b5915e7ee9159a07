// Tarnwell demo: exercises the platform layer until the transports land.
#include <cstdio>

#include "platform/LastError.h"

int main() {
  SetLastError(ERROR_SUCCESS);
  std::printf("Tarnwell demo: platform layer loaded, last error %u\n", GetLastError());
  return 0;
}
