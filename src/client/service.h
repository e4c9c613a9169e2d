// Exchanges with the account service: their outcome and the text of a refusal.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/status.h"

namespace quenvar {

// The outcome of one exchange with the account service.
struct ApiReply {
  std::string body;
  int status = 0;  // 0 when no reply arrived
  Status error;
};
using ApiBody = std::optional<std::map<std::string, std::string>>;

// True when an error text from the account service means the device limit.
bool IsDeviceLimitError(std::string_view message);
// The message of a refusal (status 400 or more): the service's own "detail"
// text when body is a JSON object carrying a non-empty one, otherwise
// "HTTP <status>: " followed by the body. Both are cut to an excerpt when
// longer than a message to show (1 KiB of detail, 512 bytes of body).
std::string RefusalMessage(int status, std::string_view body);

}  // namespace quenvar
