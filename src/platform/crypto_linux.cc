/*
 * Wraps OpenSSL's one-shot digest and random generator, returning raw bytes in strings that may
 * contain zeros.
 */
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <climits>

#include "platform/crypto.h"

namespace quenvar::platform {

std::string Sha256(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

Result<std::string> RandomBytes(size_t n) {
  // RAND_bytes takes an int count, so a larger n would not survive the cast below.
  if (n > INT_MAX) return Status::Error("random source: too many bytes asked for");
  std::string out(n, '\0');
  // Failure is 0 or -1, so only 1 lets the buffer out.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Status::Error("random source failed");
  }
  return out;
}

}  // namespace quenvar::platform
