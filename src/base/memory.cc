/*
 * Asks glibc to trim its heap; elsewhere the call does nothing.
 */
#include "base/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ferrobin {

void releaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace ferrobin
