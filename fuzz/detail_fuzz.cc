// The refusal rule of the request layer: the first two bytes pick a refusal
// status (400 to 599), the rest is the reply body. The message is never empty;
// it is the body's "detail" text or the "HTTP <status>: <body>" fallback, each
// cut to an excerpt when long; a message sent back as a service's
// {"detail": message} comes out unchanged (as valid UTF-8, which is all JSON can
// carry, and cut as a detail is); and the error made of a refusal carries that
// message, a 403 always as the device limit and a 401 to a request that
// presented the device token always as unauthenticated.
#include <cstdlib>
#include <string>

#include "client/desktop_client.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quenvar;
  if (size < 2) return 0;
  const int status = 400 + ((data[0] << 8) | data[1]) % 200;
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

  const std::string message = RefusalMessage(status, body);
  if (message.empty()) std::abort();
  const std::string fallback = "HTTP " + std::to_string(status) + ": " + Excerpt(body, 512);
  const bool used_fallback = message == fallback;
  if (!used_fallback) {
    // A detail text is what the service wrote, read back from valid JSON.
    if (ToValidUtf8(message) != message) std::abort();
    Result<json::Value> v = json::ParseStrict(body);
    if (!v.ok() || !v->is_object()) std::abort();
  }

  const std::string resent =
      RefusalMessage(status, json::WriteCompact(json::Value{{"detail", message}}));
  if (resent != Excerpt(ToValidUtf8(message), 1024)) std::abort();
  if (message.size() > 1024 + 3) std::abort();  // at most 1 KiB and the ellipsis

  // The error carries that very text, whether or not the request presented the
  // device token; a 403 is always the device limit, and a 401 to a request
  // with the token always unauthenticated.
  for (bool tokenSent : {false, true}) {
    const Status error = RefusalError(status, body, tokenSent);
    if (error.ok() || error.message() != message) std::abort();
    if (status == 403 && !IsDeviceLimitError(error)) std::abort();
    if (IsUnauthenticated(error) != (status == 401 && tokenSent)) std::abort();
  }
  return 0;
}
