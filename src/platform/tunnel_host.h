// Facts of the host that the tunnel's set-up depends on.
#pragma once

#include <cstdint>

#include "util/status.h"

namespace quenvar::platform {

// True when the system can give a network interface an IPv6 address. A kernel
// with IPv6 switched off refuses one, and then carries no IPv6 traffic at all.
bool HostHasIPv6();

// A TCP port on 127.0.0.1 that nothing listens on at the moment of asking
// (the system's choice). Another process may take it before the caller binds it.
Result<int> FreeLoopbackPort();

// True when a socket of some process holds 127.0.0.1:port so that a listener
// there would be refused (a listener, or any socket bound to it); closed
// connections that linger (TIME_WAIT) do not count. False also when that cannot
// be told.
bool LoopbackPortTaken(int port);

}  // namespace quenvar::platform
