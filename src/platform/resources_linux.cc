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
  // Blocks from 128 KiB up are mapped apart; setting the threshold also stops
  // glibc from raising it after the first large block is freed, after which
  // request bodies would stay in the heap. The number of arenas is left as it
  // is: capping it (M_ARENA_MAX, even at 16) cost a sixth of the throughput
  // of 64 busy connections, and what the arenas keep goes back with
  // ReleaseFreeMemory.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // A thread's arena gives back the free top of its heap only beyond this
  // (malloc_trim does not shrink those heaps): small, so that the arenas of a
  // flood's threads keep little.
  ::mallopt(M_TRIM_THRESHOLD, 64 * 1024);
}

void ReleaseFreeMemory() { ::malloc_trim(0); }

}  // namespace quenvar::platform
