// The local control server: the page and the JSON routes under /local/ on
// 127.0.0.1 (routes.h), served by the socket loop (loopback_server.h).
#pragma once

#include "app/loopback_server.h"
#include "app/routes.h"
