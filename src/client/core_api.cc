#include "client/core_api.h"

#include <algorithm>

#include "json/json.h"

namespace quenvar {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kRequestTimeout(2000);
constexpr milliseconds kRetestMargin(1000);
constexpr milliseconds kRetestLongest(15000);
// The groups' answer is small; the connections' lists every open connection.
constexpr size_t kMaxGroupsBody = size_t{1} << 20;
constexpr size_t kMaxTotalsBody = size_t{16} << 20;

int64_t LastDelay(const json::Value& outbound) {
  const json::Value* history = json::FindMember(outbound, "history");
  if (history == nullptr || !history->is_array() || history->empty()) return -1;
  const json::Value& last = history->back();
  if (!last.is_object()) return -1;
  const json::Value* delay = json::FindMember(last, "delay");
  if (delay == nullptr || !delay->is_number_integer()) return -1;
  return delay->get<int64_t>();
}

}  // namespace

Result<CoreGroups> ReadCoreGroups(std::string_view body) {
  Result<json::Value> parsed = json::ParseStrict(body);
  if (!parsed.ok()) return parsed.status();
  const json::Value* proxies = parsed->is_object() ? json::FindMember(*parsed, "proxies") : nullptr;
  if (proxies == nullptr || !proxies->is_object()) return json::NotAnObject("proxies");
  CoreGroups groups;
  for (auto it = proxies->begin(); it != proxies->end(); ++it) {
    if (!it->is_object()) continue;
    const json::Value* now = json::FindMember(*it, "now");
    if (now == nullptr || !now->is_string()) continue;
    CoreGroup g;
    g.now = now->get<std::string>();
    auto member = proxies->find(g.now);
    if (!g.now.empty() && member != proxies->end() && member->is_object()) {
      int64_t delay = LastDelay(*member);
      g.nowTested = delay >= 0;
      g.delayMs = delay > 0 ? delay : 0;
    }
    const json::Value* all = json::FindMember(*it, "all");
    if (all != nullptr && all->is_array()) {
      for (const json::Value& name : *all) {
        if (!name.is_string()) continue;
        auto m = proxies->find(name.get<std::string>());
        if (m != proxies->end() && m->is_object() && LastDelay(*m) >= 0) {
          g.anyTested = true;
          break;
        }
      }
    }
    groups[it.key()] = std::move(g);
  }
  return groups;
}

Result<CoreTotals> ReadCoreTotals(std::string_view body) {
  Result<json::Value> parsed = json::ParseStrict(body);
  if (!parsed.ok()) return parsed.status();
  if (!parsed->is_object()) return json::NotAnObject("connections");
  CoreTotals t;
  json::ObjectReader reader(*parsed, true);
  reader.Int("uploadTotal", &t.upload);
  reader.Int("downloadTotal", &t.download);
  if (!reader.status().ok()) return reader.status();
  return t;
}

CoreAPI::CoreAPI(CoreAPIEndpoint endpoint)
    : endpoint_(std::move(endpoint)),
      client_(kRequestTimeout, /*max_redirects=*/0),
      slowClient_(kRetestLongest + kRetestMargin, /*max_redirects=*/0) {}

Result<std::string> CoreAPI::Get(const std::string& path, const HttpClient& client,
                                 size_t maxBody) const {
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(endpoint_.port) + path;
  request.headers = {{"Authorization", "Bearer " + endpoint_.secret}};
  request.origin_bound_headers = {"Authorization"};
  request.max_body = maxBody;
  Result<HttpResponse> response = client.Do(request);
  if (!response.ok()) return response.status();
  if (response->status != 200) {
    return Status::Error("core API " + path + ": HTTP " + std::to_string(response->status));
  }
  if (response->truncated) return Status::Error("core API " + path + ": answer cut short");
  return response->body;
}

Result<CoreGroups> CoreAPI::Groups() const {
  Result<std::string> body = Get("/proxies", client_, kMaxGroupsBody);
  if (!body.ok()) return body.status();
  return ReadCoreGroups(*body);
}

Status CoreAPI::Retest(const std::string& group, milliseconds timeout) const {
  timeout = std::min(timeout, kRetestLongest);
  // The core tests a selection group against the group's own address, so the
  // query's address stays empty.
  Result<std::string> body =
      Get("/group/" + group + "/delay?url=&timeout=" + std::to_string(timeout.count()),
          slowClient_, kMaxGroupsBody);
  return body.ok() ? Status::OK() : body.status();
}

Result<CoreTotals> CoreAPI::Totals() const {
  Result<std::string> body = Get("/connections", client_, kMaxTotalsBody);
  if (!body.ok()) return body.status();
  return ReadCoreTotals(*body);
}

}  // namespace quenvar
