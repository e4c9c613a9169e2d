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

// The message of a refusal (status 400 or more): the service's own "detail"
// text when body is a JSON object carrying a non-empty one, otherwise
// "HTTP <status>: " followed by the body. Both are cut to an excerpt when
// longer than a message to show (1 KiB of detail, 512 bytes of body).
std::string RefusalMessage(int status, std::string_view body);
// The error of a refusal, with RefusalMessage as its text and its kind decided
// here, once: unauthenticated for a 401 to a request that presented the device
// token (tokenSent), whatever its text; the device limit for a 403 and for a
// text in the service's words for it ("лимит устройств", "докупите", in any
// letter case); of no kind otherwise.
Status RefusalError(int status, std::string_view body, bool tokenSent);
// Whether a failed reply carries the service's own words for the user (its
// "detail"): not when no reply arrived, nor for a body that is no such
// message (a proxy's error page, say).
bool ServiceSpoke(const ApiReply& reply);

}  // namespace quenvar
