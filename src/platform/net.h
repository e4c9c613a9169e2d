// Socket facts the local server needs beyond what its library offers.
#pragma once

#include <cstdint>

#include "util/status.h"

namespace quenvar::platform {

// Binds and listens on 127.0.0.1:port once and lets go again, so that a port
// that cannot be served is reported with the system's reason, e.g.
// "listen tcp 127.0.0.1:18923: bind: address already in use".
Status CheckLoopbackListen(int64_t port);

// Makes a listening socket's queue as long as the system allows and keeps the
// descriptor out of child processes.
void TuneListener(int fd);

}  // namespace quenvar::platform
