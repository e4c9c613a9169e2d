// The process's own resource limits and its allocator.
#pragma once

#include <cstddef>

namespace quenvar::platform {

// Raises the soft limit on open descriptors to the hard one (where the hard
// limit is unlimited, to the highest count the system takes), so that the
// local server's cap on connections, a fraction of it, leaves room for files,
// the core's pipes and the service requests. Call once at start.
void RaiseDescriptorLimit();

// The soft limit on open descriptors now in force.
size_t DescriptorLimit();

// Keeps large blocks out of the allocator's heaps: each is mapped apart, so
// that a large request body goes back to the system when freed. Call once at
// start, before any thread.
void BoundAllocator();

// Hands free memory the allocator still holds back to the system (the
// arenas that a flood of connection threads leaves behind among it).
void ReleaseFreeMemory();

}  // namespace quenvar::platform
