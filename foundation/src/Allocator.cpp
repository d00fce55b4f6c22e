#include "foundation/Allocator.h"

#include <algorithm>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace pcutil {

void LimitAllocatorForWorkers() {
#if defined(__GLIBC__)
  // glibc gives threads that allocate at the same time arenas of their own, up to eight per
  // core, and each arena keeps the high-water mark of the page-sized texts its threads
  // handled. A run has tens of workers on a few cores: one arena per core lets them
  // allocate without waiting (small blocks come from per-thread caches anyway) and keeps the
  // memory of a long run from growing with the number of arenas.
  const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  mallopt(M_ARENA_MAX, static_cast<int>(cores));
  // The mmap threshold stays glibc's own, which rises to the largest block freed: fixed at a
  // lower size, a group's statement buffer (half a MiB) was mapped and its pages faulted in
  // anew at every group.
#endif
}

}  // namespace pcutil
