// Device binding: what a bind sends.
#pragma once

#include <string>

#include "util/status.h"

namespace quenvar {

// The device name a bind registers: the host name, or "MACOS Device" without one.
std::string BindDeviceName(const Result<std::string>& hostname);

}  // namespace quenvar
