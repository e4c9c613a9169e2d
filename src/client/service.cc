// The request layer of the account service: one JSON exchange per call, and the
// rule that turns the service's refusals into errors with a kind and a text a
// user can read.
#include "client/service.h"

#include <array>

#include "client/desktop_client.h"
#include "settings.h"
#include "util/text.h"

namespace quenvar {
namespace {

constexpr size_t kMaxReplyBytes = 2097152;
constexpr int kFirstRefusalStatus = 400;
constexpr char kTokenHeader[] = "X-Device-Token";
// A refusal's text is shown to the user as it is; a reply can be 2 MiB long.
// The service's own "detail" is kept up to a length no real message reaches, a
// body that is no such message up to a readable excerpt.
constexpr size_t kMaxDetailBytes = 1024;
constexpr size_t kMaxBodyExcerptBytes = 512;

}  // namespace

namespace {

// The service's non-empty "detail" text in body, if any.
std::optional<std::string> DetailOf(std::string_view body) {
  Result<json::Value> v = json::ParseStrict(body);
  if (v.ok() && v->is_object()) {
    const json::Value* detail = json::FindMember(*v, "detail");
    if (detail != nullptr && detail->is_string()) {
      const std::string& text = detail->get_ref<const std::string&>();
      if (!text.empty()) return text;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string RefusalMessage(int status, std::string_view body) {
  if (std::optional<std::string> detail = DetailOf(body)) return Excerpt(*detail, kMaxDetailBytes);
  return StringPrintf("HTTP %d: ", status) + Excerpt(body, kMaxBodyExcerptBytes);
}

bool ServiceSpoke(const ApiReply& reply) {
  return reply.status >= kFirstRefusalStatus && DetailOf(reply.body).has_value();
}

Status RefusalError(int status, std::string_view body, bool tokenSent) {
  std::string message = RefusalMessage(status, body);
  // The service no longer knows the token: the device is signed out there,
  // and a text that speaks of the limit does not change that.
  if (status == 401 && tokenSent) return Status::Unauthenticated(std::move(message));
  if (status == 403) return Status::DeviceLimit(std::move(message));
  // The service may refuse a device beyond the account's limit with another
  // status; its own words for that refusal mark it then.
  static constexpr std::array<std::string_view, 2> kMarkers = {"лимит устройств", "докупите"};
  const std::string lowered = UnicodeLower(message);
  for (std::string_view marker : kMarkers) {
    if (lowered.find(marker) != std::string::npos) return Status::DeviceLimit(std::move(message));
  }
  return Status::Error(std::move(message));
}

ApiReply DesktopClient::apiJSON(std::string_view method, std::string_view path,
                                const ApiBody& body, std::string_view deviceToken) {
  HttpRequest request;
  request.method = std::string(method);
  request.url = apiBase + std::string(path);
  request.max_body = kMaxReplyBytes;
  request.headers.emplace_back("User-Agent", "Quenvar-Desktop/" + std::string(settings::kVersion));
  if (body) {
    json::Value object = json::Value::object();
    for (const auto& [key, value] : *body) object[key] = value;
    request.body = json::WriteCompact(object);
    request.headers.emplace_back("Content-Type", "application/json");
  }
  if (!deviceToken.empty()) request.headers.emplace_back(kTokenHeader, std::string(deviceToken));
  // The token identifies the device to the service and to nobody else.
  request.origin_bound_headers.push_back(kTokenHeader);

  ApiReply reply;
  Result<HttpResponse> response = httpClient->Do(request);
  if (!response.ok()) {
    // Whatever kept the reply away (no network, TLS, the time limit, an address
    // that cannot be used), the service has not answered: the status stays 0.
    reply.error = response.status();
    return reply;
  }
  reply.status = response->status;
  reply.body = response->body;
  if (reply.status >= kFirstRefusalStatus) {
    reply.error = RefusalError(reply.status, reply.body, !deviceToken.empty());
  }
  return reply;
}

}  // namespace quenvar
