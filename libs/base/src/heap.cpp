#include "base/heap.hpp"

#include <malloc.h>

namespace base {

void release_free_heap() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace base
