#include <malloc.h>
#include <sys/resource.h>

#include "platform/resources.h"

namespace quenvar::platform {

void RaiseDescriptorLimit() {
  rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

size_t DescriptorLimit() {
  rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur == RLIM_INFINITY) return size_t{1} << 20;
  return static_cast<size_t>(lim.rlim_cur);
}

void BoundAllocator() {
  // Two arenas take the program's few busy threads without contention worth
  // measuring; blocks from 128 KiB up are mapped apart (setting the threshold
  // also stops glibc from raising it after the first large block is freed).
  ::mallopt(M_ARENA_MAX, 2);
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 256 * 1024);
}

void ReleaseFreeMemory() { ::malloc_trim(0); }

}  // namespace quenvar::platform
