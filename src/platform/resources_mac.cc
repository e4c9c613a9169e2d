#include <malloc/malloc.h>
#include <sys/resource.h>
#include <sys/syslimits.h>

#include <algorithm>

#include "platform/resources.h"

namespace quenvar::platform {

void RaiseDescriptorLimit() {
  rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  // The default soft limit is 256; the hard one is often unlimited, which
  // setrlimit refuses for the soft limit: OPEN_MAX is the most it takes.
  rlim_t want = lim.rlim_max == RLIM_INFINITY ? OPEN_MAX : std::min<rlim_t>(lim.rlim_max, OPEN_MAX);
  if (lim.rlim_cur >= want) return;
  lim.rlim_cur = want;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

size_t DescriptorLimit() {
  rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 256;
  if (lim.rlim_cur == RLIM_INFINITY) return OPEN_MAX;
  return static_cast<size_t>(lim.rlim_cur);
}

// The system allocator's zones are shared by all threads and give large
// blocks back by themselves.
void BoundAllocator() {}

void ReleaseFreeMemory() { ::malloc_zone_pressure_relief(nullptr, 0); }

}  // namespace quenvar::platform
