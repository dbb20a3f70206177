// Heap allocation, seen by the seam's hook.
#include <cstdlib>

#include "platform/platform.h"

void* plat_alloc(size_t n) {
  if (plat_ask(PLAT_ALLOC) != PLAT_PROCEED) return nullptr;
  return std::malloc(n);
}

void plat_free(void* p) {
  std::free(p);
}
