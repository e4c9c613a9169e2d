#include <CommonCrypto/CommonDigest.h>
#include <stdlib.h>

#include <climits>

#include "platform/crypto.h"

namespace quenvar::platform {

std::string Sha256(std::string_view data) {
  unsigned char digest[CC_SHA256_DIGEST_LENGTH];
  // CC_SHA256 takes a 32-bit length: longer input goes in through the stream form.
  CC_SHA256_CTX ctx;
  CC_SHA256_Init(&ctx);
  while (!data.empty()) {
    const size_t part = data.size() < UINT_MAX ? data.size() : UINT_MAX;
    CC_SHA256_Update(&ctx, data.data(), static_cast<CC_LONG>(part));
    data.remove_prefix(part);
  }
  CC_SHA256_Final(digest, &ctx);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

Result<std::string> RandomBytes(size_t n) {
  // The kernel's generator, seeded at boot; it cannot fail.
  std::string out(n, '\0');
  arc4random_buf(out.data(), n);
  return out;
}

}  // namespace quenvar::platform
