#include "base/heap.hpp"

#include <malloc.h>

namespace base {

void keep_large_blocks_apart() {
#if defined(__GLIBC__)
  // Setting the bound at all switches its growth off; 128 KiB is the allocator's own default.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

void release_free_heap() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace base
