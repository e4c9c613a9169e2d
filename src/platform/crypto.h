// Hashing and randomness from the system's cryptographic libraries: OpenSSL's
// libcrypto on Linux, the system library on macOS (which has no OpenSSL).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/status.h"

namespace quenvar::platform {

// The SHA-256 digest of data: 32 raw bytes.
std::string Sha256(std::string_view data);

// n bytes from the system's cryptographic random source.
Result<std::string> RandomBytes(size_t n);

}  // namespace quenvar::platform
