#include "platform/tunnel_host.h"

namespace quenvar::platform {

// macOS has no switch that keeps IPv6 addresses off its tunnel interfaces.
bool HostHasIPv6() { return true; }

}  // namespace quenvar::platform
