// A stand-in for the operator's account service, for the tests and the demo
// only. It listens on 127.0.0.1 and speaks the service's protocol as the client
// uses it:
//   POST /api/v1/client/bind     {"platform","device_name","hardware_id",
//                                 "code" | "email"+"password"}
//                                -> the account configuration with "device_token"
//   GET  /api/v1/client/config   X-Device-Token -> the account configuration
//   POST /api/v1/client/unbind   X-Device-Token -> {"ok":true}
//   POST /api/v1/client/logs     X-Device-Token, {"device_name","logs",...} -> {"file": name}
//   GET  /downloads/manifest.json -> the update manifest
// Refusals are {"detail": text} with the service's Russian wording (or a list,
// as a framework's validation error would give). A device beyond its account's
// device limit is refused with the limit's status (403) and text.
//
// Tests program it through /_control/... (see tests/fake_service.h):
//   POST /_control/account   an account (below); answers {"id": n}
//   POST /_control/revoke    {"token": t}: t answers 401 from then on
//   POST /_control/misbehave {"mode": m, "count": n, "path": p, "method": M, ...}
//   POST /_control/manifest  {"status": s, "body": text} or {"manifest": object}
//   GET  /_control/requests  every request received outside /_control/:
//                            [{"method","path","remote_port","headers":[[n,v]...],"body"}]
//   POST /_control/clear     forgets the recorded requests
//   GET  /_control/logs      the log uploads received
//   GET  /_control/devices   the bound devices with their tokens
//
// An account: {"id": n (to replace an earlier one), "code": "123456", "email",
// "password", "max_devices": 5, "limit_status": 403, "limit_detail": text,
// "config": object merged (JSON merge patch: null removes a member) over the
// default configuration}.
//
// Misbehaviour modes (each takes "count": uses, -1 for every matching request,
// default 1; "path" and "method" restrict which requests it hits):
//   reply          {"status", "body", "content_type", "headers": {name: value}}
//   delay          waits "delay_ms", then answers normally
//   stall          never answers (waits "delay_ms", default 15000)
//   stall_body     status and headers, "body" as the start of the body, then
//                  waits "delay_ms" (default 15000) and drops the connection
//   reset          status and headers, "body" as the start, then drops the connection
//   big            "size" bytes (default 3 MiB) of 'a'..'z' repeating, with a
//                  Content-Length or "chunked": true; "content_type"
//   redirect       "status" (default 302) with "location"
//   redirect_loop  302 back to the same path, forever
//   not_json       200 with an HTML page
//   wrong_types    the normal answer with "days_remaining" as a string
//
// Command line: --port N (0: any free port), --demo (loads a demo account and
// prints its login code), --tls-cert FILE --tls-key FILE (serves HTTPS).
// The first line on standard output is "PORT n"; with --demo "CODE c" and
// "EMAIL e PASSWORD p" follow.
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "platform/crypto.h"
#include "util/text.h"

namespace {

using quenvar::json::Value;

// Config, Unbind and Logs read the device token from this header. Bind does not need it, since it
// is the call that issues the token.
constexpr char kTokenHeader[] = "X-Device-Token";
// A printf format with one 64-bit argument, the account's device limit; LimitDetail fills it in. A
// replacement must keep exactly that one conversion.
constexpr char kDefaultLimitDetail[] =
    "Достигнут лимит устройств (%" PRId64 "). Докупите слоты в Личном кабинете.";

// Two hex digits per byte, high nibble first: the byte 0x3f becomes "3f". The result is bytes * 2
// characters long on both paths, a length RandomUUID depends on when it cuts the string up.
std::string RandomHex(size_t bytes) {
  quenvar::Result<std::string> r = quenvar::platform::RandomBytes(bytes);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  if (!r.ok()) return std::string(bytes * 2, '0');
  for (unsigned char c : *r) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

std::string RandomUUID() {
  std::string h = RandomHex(16);
  // Sets the version digit of a version 4 UUID. It is the first digit of the third group.
  h[12] = '4';
  // The variant digit must be 8, 9, a or b. h[16] is a character, so its ASCII code is reduced:
  // 'f' is 102, 102 % 4 is 2, which picks 'a'.
  h[16] = "89ab"[h[16] % 4];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

// Works in UTC, to match the literal Z in the format. gmtime_r fills a local tm, so handlers on
// several pool threads don't share a buffer.
std::string DateInDays(int days) {
  std::time_t t = std::time(nullptr) + static_cast<std::time_t>(days) * 86400;
  std::tm tm = {};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A member that is absent or not a string gives the fallback, so callers can't tell the two cases
// apart. A present but empty string is returned as it is.
std::string Str(const Value& o, const char* key, const std::string& fallback = "") {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Only JSON integers count: 5 is read, while 5.5 and "5" give the fallback.
int64_t Int(const Value& o, const char* key, int64_t fallback) {
  auto it = o.find(key);
  return it != o.end() && it->is_number_integer() ? it->get<int64_t>() : fallback;
}

void SendJSON(httplib::Response& res, int status, const Value& v) {
  res.status = status;
  res.set_content(quenvar::json::WriteCompact(v), "application/json");
}

// "detail" is a plain string here, unlike the list that Invalid sends, so a client has to handle
// both shapes.
void Refuse(httplib::Response& res, int status, const std::string& detail) {
  SendJSON(res, status, Value{{"detail", detail}});
}

// A validation error in the shape a web framework gives it: "detail" is a list.
void Invalid(httplib::Response& res, const std::string& field, const std::string& msg) {
  Value item = {{"loc", Value::array({"body", field})}, {"msg", msg}, {"type", "value_error"}};
  SendJSON(res, 422, Value{{"detail", Value::array({item})}});
}

// The plan keeps the JSON exactly as the control request gave it, and the methods read it at each
// use with their defaults. Replacing the plan therefore changes the limits at once, also for
// devices already bound.
struct Account {
  int64_t id = 0;
  Value plan;
  int64_t MaxDevices() const { return Int(plan, "max_devices", 5); }
  int LimitStatus() const { return static_cast<int>(Int(plan, "limit_status", 403)); }
  std::string LimitDetail() const {
    // A custom limit_detail is sent word for word; only the default text goes through printf
    // formatting.
    return Str(plan, "limit_detail", quenvar::StringPrintf(kDefaultLimitDetail, MaxDevices()));
  }
};

// Bind finds a device again by account and hardware_id. The id, vless_uuid and hy2_password then
// stay as they were, while the name, platform and token are replaced.
struct Device {
  int64_t id = 0;
  int64_t account = 0;
  std::string name;
  std::string platform;
  std::string hardware_id;
  std::string vless_uuid;
  std::string hy2_password;
  std::string token;
};

struct Misbehaviour {
  Value plan;
  // Uses left. TakeMisbehaviour counts a positive value down and drops the entry at zero; a
  // negative value is never changed, so the entry stays for good.
  int64_t count = 1;
};

class Service {
 public:
  Service() {
    manifest_body_ = quenvar::json::WriteCompact(Value{
        {"macos",
         {{"version", "1.0.3"}, {"url", "https://quenvar.io/downloads/Quenvar-1.0.3.dmg"}}},
        {"windows",
         {{"version", "1.0.3"}, {"url", "https://quenvar.io/downloads/Quenvar-1.0.3.exe"}}},
    });
  }

  // Takes mu_ itself, so it must not be called with the lock held: std::mutex is not recursive.
  int64_t AddAccount(Value plan) {
    std::lock_guard<std::mutex> lock(mu_);
    // Read before the plan is moved away. Zero means that no id was asked for.
    int64_t id = Int(plan, "id", 0);
    for (Account& a : accounts_) {
      if (id != 0 && a.id == id) {
        // The old plan is replaced whole, not merged. Bound devices refer to the account by id, so
        // they stay bound and follow the new plan from their next request.
        a.plan = std::move(plan);
        return id;
      }
    }
    Account a;
    // An id that matches no account is not honoured: asking for 7 in an empty service yields 1.
    // Tests should use the returned id.
    a.id = next_account_++;
    a.plan = std::move(plan);
    accounts_.push_back(std::move(a));
    return accounts_.back().id;
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    // Control calls return before Record and TakeMisbehaviour, so they neither show up in the
    // request list nor use up a misbehaviour.
    if (req.path.rfind("/_control/", 0) == 0) return Control(req, res);
    // Recorded before any misbehaviour runs, so a test can see a request while its answer is still
    // stalled.
    Record(req);
    Value plan;
    if (TakeMisbehaviour(req, &plan)) {
      if (Misbehave(plan, req, res)) return;
    }
    Serve(req, res);
    // This mode lets Serve build the real answer first and then rewrites it. When no misbehaviour
    // matched, plan is still null and the mode reads as empty.
    if (Str(plan, "mode") == "wrong_types" && res.status == 200) {
      Result<Value> v = quenvar::json::ParseStrict(res.body);
      if (v.ok() && v->is_object()) {
        Value o = *v;
        // 30 becomes "30". An answer without the member, such as the one to a log upload, gains
        // "days_remaining" as "0".
        o["days_remaining"] = std::to_string(Int(o, "days_remaining", 0));
        SendJSON(res, 200, o);
      }
    }
  }

 private:
  template <typename T>
  using Result = quenvar::Result<T>;

  void Record(const httplib::Request& req) {
    Value headers = Value::array();
    for (const auto& [name, value] : req.headers) {
      // The server library adds these itself; they did not come over the wire.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT") {
        continue;
      }
      // Headers are kept as name and value pairs in an array because a request may repeat a name;
      // an object would keep only one of the values.
      headers.push_back(Value::array({name, value}));
    }
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(Value{{"method", req.method},
                              {"path", req.path},
                              {"remote_port", req.remote_port},
                              {"headers", headers},
                              {"body", req.body}});
  }

  // Picks the first entry, in the order they were added, whose path and method match. Entries for
  // the same request thus act one after another, and an unlimited one hides later ones with the
  // same match. The plan is copied out under the lock, so Misbehave can sleep without blocking
  // other requests.
  bool TakeMisbehaviour(const httplib::Request& req, Value* plan) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = misbehaviours_.begin(); it != misbehaviours_.end(); ++it) {
      std::string path = Str(it->plan, "path");
      std::string method = Str(it->plan, "method");
      // An absent or empty path or method matches every request; a path must otherwise be equal in
      // full, not just a prefix.
      if (!path.empty() && path != req.path) continue;
      if (!method.empty() && method != req.method) continue;
      *plan = it->plan;
      // With a count of 2 the first use leaves 1 and the second reaches 0 and erases the entry.
      // The iterator is invalid after the erase, so the plan has to be copied before it and the
      // loop left right after it.
      if (it->count > 0 && --it->count == 0) misbehaviours_.erase(it);
      return true;
    }
    return false;
  }

  // Answers as the misbehaviour says; false when the normal answer should follow.
  bool Misbehave(const Value& plan, const httplib::Request& req, httplib::Response& res) {
    const std::string mode = Str(plan, "mode");
    const auto delay = std::chrono::milliseconds(Int(plan, "delay_ms", 15000));
    if (mode == "reply") {
      res.status = static_cast<int>(Int(plan, "status", 200));
      if (auto h = plan.find("headers"); h != plan.end() && h->is_object()) {
        for (auto it = h->begin(); it != h->end(); ++it) {
          if (it->is_string()) res.set_header(it.key().c_str(), it->get<std::string>());
        }
      }
      std::string body = Str(plan, "body");
      // An empty body sets no content, and in that case content_type has no effect either.
      if (!body.empty()) res.set_content(body, Str(plan, "content_type", "application/json"));
      return true;
    }
    if (mode == "delay") {
      // Reads delay_ms again because this mode defaults to one second, not to the 15 seconds of
      // the stalling modes.
      std::this_thread::sleep_for(std::chrono::milliseconds(Int(plan, "delay_ms", 1000)));
      return false;
    }
    if (mode == "stall") {
      std::this_thread::sleep_for(delay);
      // Once the wait is over a 504 does go out, so delay_ms must be longer than the client's
      // timeout for the client to see a true stall.
      Refuse(res, 504, "stalled");
      return true;
    }
    if (mode == "stall_body" || mode == "reset") {
      const bool stall = mode == "stall_body";
      const std::string start = Str(plan, "body", "{\"active\":");
      res.status = static_cast<int>(Int(plan, "status", 200));
      // The declared size, 1 MiB by default, becomes the Content-Length, so a client that has only
      // the short start knows the body is incomplete. The provider runs after this method has
      // returned, which is why it captures its values by copy.
      res.set_content_provider(
          static_cast<size_t>(Int(plan, "size", 1 << 20)), "application/octet-stream",
          [start, stall, delay](size_t offset, size_t, httplib::DataSink& sink) {
            // The first call, at offset 0, sends the start of the body. The next call comes with a
            // later offset and ends the transfer, after the delay in stall_body and at once in
            // reset.
            if (offset == 0) return sink.write(start.data(), start.size());
            if (stall) std::this_thread::sleep_for(delay);
            return false;  // drops the connection
          });
      return true;
    }
    if (mode == "big") {
      const size_t size = static_cast<size_t>(Int(plan, "size", 3 << 20));
      const std::string type = Str(plan, "content_type", "application/octet-stream");
      res.status = 200;
      auto fill = [](size_t offset, size_t n) {
        std::string out(n, 'a');
        // Each byte depends only on its place in the whole body, so the chunked and the plain form
        // carry the same bytes. The second 64 KiB piece starts at offset 65536, and 65536 % 26 is
        // 16, so it begins with 'q'.
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (offset + i) % 26);
        return out;
      };
      auto chunked = plan.find("chunked");
      if (chunked != plan.end() && chunked->is_boolean() && chunked->get<bool>()) {
        res.set_chunked_content_provider(
            type, [size, fill](size_t offset, httplib::DataSink& sink) {
              // Reaching the size ends the body properly with done(), so the client sees a
              // complete response, not a dropped connection. The default 3 MiB takes 48 pieces of
              // 65536 bytes.
              if (offset >= size) {
                sink.done();
                return true;
              }
              std::string piece = fill(offset, std::min<size_t>(65536, size - offset));
              return sink.write(piece.data(), piece.size());
            });
      } else {
        res.set_content(fill(0, size), type);
      }
      return true;
    }
    if (mode == "redirect") {
      res.status = static_cast<int>(Int(plan, "status", 302));
      res.set_header("Location", Str(plan, "location"));
      return true;
    }
    if (mode == "redirect_loop") {
      res.status = 302;
      // The loop lasts only as long as the entry has uses left. With the default count of 1 the
      // followed request already gets the normal answer, so an endless loop needs a count of -1.
      res.set_header("Location", req.path);
      return true;
    }
    if (mode == "not_json") {
      res.status = 200;
      res.set_content("<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html");
      return true;
    }
    return false;  // wrong_types and unknown modes: the normal answer
  }

  void Serve(const httplib::Request& req, httplib::Response& res) {
    struct Route {
      const char* method;
      const char* path;
      void (Service::*handler)(const httplib::Request&, httplib::Response&);
    };
    static const Route kRoutes[] = {
        {"POST", "/api/v1/client/bind", &Service::Bind},
        {"GET", "/api/v1/client/config", &Service::Config},
        {"POST", "/api/v1/client/unbind", &Service::Unbind},
        {"POST", "/api/v1/client/logs", &Service::Logs},
        {"GET", "/downloads/manifest.json", &Service::Manifest},
    };
    // Tells a wrong method on a known path (405) from an unknown path (404). A path may appear in
    // several rows with different methods, so the search goes on after a method mismatch.
    bool path_known = false;
    for (const Route& r : kRoutes) {
      if (req.path != r.path) continue;
      path_known = true;
      if (req.method == r.method) return (this->*r.handler)(req, res);
    }
    if (path_known) return Refuse(res, 405, "Method Not Allowed");
    Refuse(res, 404, "Not Found");
  }

  // Parses a request body that must be an object of strings; answers 422 otherwise.
  bool StringObject(const httplib::Request& req, httplib::Response& res, Value* out) {
    Result<Value> v = quenvar::json::ParseStrict(req.body);
    if (!v.ok() || !v->is_object()) {
      Invalid(res, "__root__", "value is not a valid dict");
      return false;
    }
    // Only the types are checked here. An empty object passes, and missing fields are left to the
    // caller, as Bind does for hardware_id.
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (!it->is_string()) {
        Invalid(res, it.key(), "str type expected");
        return false;
      }
    }
    *out = *v;
    return true;
  }

  // Builds the answer anew for each request from defaults, then the account's "config" patch, then
  // the device. The caller must hold mu_, since both references point into the shared vectors.
  Value ConfigFor(const Account& a, const Device& d) const {
    Value referral = {{"percent", 20},
                      {"code", "REF" + std::to_string(a.id)},
                      {"url", "https://quenvar.io/r/REF" + std::to_string(a.id)},
                      {"bot_url", "https://t.me/QuenvarBot?start=ref_REF" + std::to_string(a.id)},
                      {"referrals_count", 3},
                      {"earned_rub", 450},
                      {"balance_rub", 150}};
    Value node = {{"vless_port", 443},
                  {"ai_port", 8443},
                  {"hy2_port", 8444},
                  {"sni", "www.microsoft.com"},
                  {"pbk", "QFa0h1rY7cpsrk8xImAn2iqmEnipPyGCOZXKYGJk2Bg"},
                  {"sid", "6ba85179e30d4fc2"},
                  {"hy2_obfs", "obfs-demo-secret"}};
    // Both nodes share the ports and keys and differ only in their host.
    Value ru1 = node, ru3 = node;
    ru1["host"] = "203.0.113.11";
    ru3["host"] = "203.0.113.13";
    Value c = {
        {"brand", "Quenvar"},
        {"active", true},
        {"subscription_expires_at", DateInDays(30)},
        {"days_remaining", 30},
        {"user",
         {{"id", a.id},
          {"email", Str(a.plan, "email", "user" + std::to_string(a.id) + "@example.com")},
          {"display_name", "Demo User"},
          {"telegram_username", "demo_user"},
          {"max_devices", a.MaxDevices()}}},
        {"nodes", {{"ru1", ru1}, {"ru3", ru3}}},
        {"routing",
         {{"ai_domains", Value::array({"openai.com", "chatgpt.com", "claude.ai"})},
          {"direct_heavy_domains", Value::array({"steamcontent.com"})},
          {"direct_ru_domains", Value::array({"yandex.ru", "vk.com"})},
          {"relay_ips", Value::array({"198.51.100.7"})},
          {"direct_ips", Value::array({"198.51.100.8"})}}},
        {"links",
         {{"cabinet", "https://quenvar.io/cabinet"}, {"support", "https://t.me/QuenvarSupport"}}},
        {"referral", referral},
    };
    // Merge patch semantics: {"days_remaining": 0} changes that one member, {"referral": null}
    // removes the whole block, and an array replaces the old one entirely.
    if (auto patch = a.plan.find("config"); patch != a.plan.end() && patch->is_object()) {
      c.merge_patch(*patch);
    }
    // Assigned after the patch, so this drops whatever the patch put under "device"; that part is
    // applied again below, on top of the real device values.
    c["device"] = Value{{"id", d.id},
                        {"name", d.name},
                        {"platform", d.platform},
                        {"vless_uuid", d.vless_uuid},
                        {"hy2_password", d.hy2_password}};
    if (auto patch = a.plan.find("config"); patch != a.plan.end() && patch->is_object()) {
      if (auto dev = patch->find("device"); dev != patch->end()) c["device"].merge_patch(*dev);
    }
    return c;
  }

  // The device for a token, or nullptr; the caller holds mu_.
  Device* DeviceFor(const std::string& token) {
    if (token.empty() || revoked_.count(token) > 0) return nullptr;
    for (Device& d : devices_) {
      if (d.token == token) return &d;
    }
    return nullptr;
  }

  Account* AccountFor(int64_t id) {
    for (Account& a : accounts_) {
      if (a.id == id) return &a;
    }
    return nullptr;
  }

  // The device's place among its account's devices, in the order they were bound.
  int64_t Rank(const Device& d) const {
    int64_t rank = 0;
    for (const Device& other : devices_) {
      if (&other == &d) break;
      if (other.account == d.account) ++rank;
    }
    return rank;
  }

  // Finds the account, then reuses or creates the device for this hardware_id, and issues a new
  // token each time. The body is checked before mu_ is taken; from there on the lock is held, as
  // account and device point into the vectors.
  void Bind(const httplib::Request& req, httplib::Response& res) {
    Value body;
    if (!StringObject(req, res, &body)) return;
    const std::string hardware_id = Str(body, "hardware_id");
    if (hardware_id.empty()) return Invalid(res, "hardware_id", "field required");
    const std::string code = Str(body, "code");
    std::lock_guard<std::mutex> lock(mu_);
    Account* account = nullptr;
    for (Account& a : accounts_) {
      // A non-empty code decides alone, and e-mail and password are then ignored. The code is not
      // used up, so it works for further devices.
      if (!code.empty()) {
        // Accounts are tried in the order they were added and the first match wins, so two
        // accounts with the same code always lead to the earlier one.
        if (Str(a.plan, "code") == code) account = &a;
      } else if (const std::string email = quenvar::AsciiLower(Str(a.plan, "email"));
                 !email.empty() && email == quenvar::AsciiLower(Str(body, "email")) &&
                 Str(a.plan, "password") == Str(body, "password")) {
        account = &a;
      }
      if (account != nullptr) break;
    }
    if (account == nullptr) {
      if (!code.empty()) return Refuse(res, 400, "Неверный или устаревший код входа");
      return Refuse(res, 401, "Неверный e-mail или пароль");
    }
    Device* device = nullptr;
    int64_t bound = 0;
    for (Device& d : devices_) {
      if (d.account != account->id) continue;
      ++bound;
      if (d.hardware_id == hardware_id) device = &d;
    }
    if (device == nullptr) {
      // Only a new device is held against the limit: with a limit of 5 and 5 bound, a sixth
      // hardware_id is refused, while a known one may still bind again.
      if (bound >= account->MaxDevices()) {
        return Refuse(res, account->LimitStatus(), account->LimitDetail());
      }
      Device d;
      d.id = next_device_++;
      d.account = account->id;
      d.hardware_id = hardware_id;
      d.vless_uuid = RandomUUID();
      d.hy2_password = RandomHex(12);
      devices_.push_back(d);
      // Taken after push_back, which may move the vector's elements; a pointer obtained earlier
      // could dangle.
      device = &devices_.back();
    } else {
      // Rebinding ends the old token, so a client that still uses it gets 401. This must come
      // before the token is overwritten below.
      revoked_.insert(device->token);
    }
    device->name = Str(body, "device_name");
    device->platform = Str(body, "platform");
    device->token = "dt_" + RandomHex(16);
    Value c = ConfigFor(*account, *device);
    // The token is added here and not in ConfigFor, so it appears in the answer to a bind but not
    // in later configuration answers.
    c["device_token"] = device->token;
    SendJSON(res, 200, c);
  }

  void Config(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string token = req.get_header_value(kTokenHeader);
    if (token.empty()) return Refuse(res, 401, "Требуется токен устройства");
    Device* d = DeviceFor(token);
    Account* a = d != nullptr ? AccountFor(d->account) : nullptr;
    if (a == nullptr) return Refuse(res, 401, "Устройство отвязано, войдите заново");
    // The limit is checked again on each fetch because a replaced account may have a lower one. If
    // it drops from 5 to 1, the device with rank 0 keeps working and the later ones are refused
    // until they move up.
    if (Rank(*d) >= a->MaxDevices()) return Refuse(res, a->LimitStatus(), a->LimitDetail());
    SendJSON(res, 200, ConfigFor(*a, *d));
  }

  void Unbind(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string token = req.get_header_value(kTokenHeader);
    Device* d = DeviceFor(token);
    if (d == nullptr) return Refuse(res, 401, "Устройство отвязано, войдите заново");
    revoked_.insert(token);
    // The pointer difference gives the index to erase. d is invalid afterwards, so nothing below
    // may use it. The device no longer counts towards the limit, and its next bind creates a new
    // one with a new id.
    devices_.erase(devices_.begin() + (d - devices_.data()));
    SendJSON(res, 200, Value{{"ok", true}});
  }

  void Logs(const httplib::Request& req, httplib::Response& res) {
    const std::string token = req.get_header_value(kTokenHeader);
    if (token.empty()) return Refuse(res, 401, "Требуется токен устройства");
    Value body;
    // The body is checked before the token is looked up, so a malformed upload with a revoked
    // token gets 422, not 401.
    if (!StringObject(req, res, &body)) return;
    std::lock_guard<std::mutex> lock(mu_);
    Device* d = DeviceFor(token);
    if (d == nullptr) return Refuse(res, 401, "Устройство отвязано, войдите заново");
    // The last number counts uploads across devices: a first upload from device 2 gives
    // logs/device-2-1.txt, and a following one from device 1 gives logs/device-1-2.txt.
    const std::string file = "logs/device-" + std::to_string(d->id) + "-" +
                             std::to_string(uploads_.size() + 1) + ".txt";
    uploads_.push_back(Value{{"device_id", d->id}, {"file", file}, {"body", body}});
    SendJSON(res, 200, Value{{"file", file}});
  }

  void Manifest(const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    res.status = manifest_status_;
    res.set_content(manifest_body_, "application/json");
  }

  // Reads and changes the state for tests. GET requests are handled in the first block; other
  // methods are treated like POST, with an empty body read as an empty object.
  void Control(const httplib::Request& req, httplib::Response& res) {
    const std::string& p = req.path;
    if (req.method == "GET") {
      std::lock_guard<std::mutex> lock(mu_);
      if (p == "/_control/requests") return SendJSON(res, 200, Value(requests_));
      if (p == "/_control/logs") return SendJSON(res, 200, Value(uploads_));
      if (p == "/_control/devices") {
        Value out = Value::array();
        for (const Device& d : devices_) {
          out.push_back(Value{{"id", d.id},
                              {"account", d.account},
                              {"name", d.name},
                              {"platform", d.platform},
                              {"hardware_id", d.hardware_id},
                              {"token", d.token}});
        }
        return SendJSON(res, 200, out);
      }
      return Refuse(res, 404, "Not Found");
    }
    Result<Value> v = quenvar::json::ParseStrict(req.body.empty() ? "{}" : req.body);
    if (!v.ok() || !v->is_object()) return Refuse(res, 400, "control body must be a JSON object");
    const Value& body = *v;
    if (p == "/_control/account") {
      // Must come before the lock below, because AddAccount locks mu_ itself and would otherwise
      // deadlock.
      return SendJSON(res, 200, Value{{"id", AddAccount(body)}});
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (p == "/_control/revoke") {
      // Only the token stops working. The device stays in the list and counts towards the limit
      // until its hardware_id binds again and gets a new token.
      revoked_.insert(Str(body, "token"));
    } else if (p == "/_control/misbehave") {
      Misbehaviour m;
      m.plan = body;
      m.count = Int(body, "count", 1);
      // A count of 0 stores nothing. TakeMisbehaviour removes entries only when a positive count
      // runs down, so a stored zero would never expire.
      if (m.count != 0) misbehaviours_.push_back(std::move(m));
    } else if (p == "/_control/manifest") {
      // Each call sets both parts anew: leaving out the status returns it to 200, and leaving out
      // both "manifest" and "body" makes the body empty.
      manifest_status_ = static_cast<int>(Int(body, "status", 200));
      if (auto m = body.find("manifest"); m != body.end()) {
        manifest_body_ = quenvar::json::WriteCompact(*m);
      } else {
        manifest_body_ = Str(body, "body");
      }
    } else if (p == "/_control/clear") {
      // Forgets the request list only; accounts, devices, uploads and pending misbehaviours stay.
      requests_.clear();
    } else {
      return Refuse(res, 404, "Not Found");
    }
    SendJSON(res, 200, Value{{"ok", true}});
  }

  // Guards the members below, which the server's threads share. It is not held while a
  // misbehaviour sleeps, so a stalled request doesn't stop the others.
  std::mutex mu_;
  std::vector<Account> accounts_;
  // Kept in binding order, which Rank relies on; sorting this vector would change which devices
  // are over the limit.
  std::vector<Device> devices_;
  // Tokens are only ever added here, and DeviceFor checks this set before it looks at the devices.
  std::set<std::string> revoked_;
  std::vector<Value> requests_;
  std::vector<Value> uploads_;
  std::deque<Misbehaviour> misbehaviours_;
  int manifest_status_ = 200;
  std::string manifest_body_;
  int64_t next_account_ = 1;
  int64_t next_device_ = 1;
};

int Usage() {
  std::fprintf(stderr,
               "usage: fake_account_service [--port N] [--demo]"
               " [--tls-cert FILE --tls-key FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  bool demo = false;
  std::string cert, key;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string* out) {
      // Returns false when the option is the last argument. The && in the conditions below then
      // fails and the chain falls through to Usage.
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--port" && value(&v)) {
      port = std::atoi(v.c_str());
    } else if (a == "--demo") {
      demo = true;
    } else if (a == "--tls-cert" && value(&v)) {
      cert = v;
    } else if (a == "--tls-key" && value(&v)) {
      key = v;
    } else {
      return Usage();
    }
  }
  // Certificate and key are needed together; giving just one is a usage error, not a silent fall
  // back to plain HTTP.
  if (cert.empty() != key.empty()) return Usage();
  ::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<httplib::Server> server;
  if (!cert.empty()) {
    server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  } else {
    server = std::make_unique<httplib::Server>();
  }
  // Checked before the server is set up further: the TLS server reports a certificate or key it
  // could not load only through is_valid, not from its constructor.
  if (!server->is_valid()) {
    std::fprintf(stderr, "fake_account_service: cannot load the TLS certificate or key\n");
    return 1;
  }
  // Stalling misbehaviours and kept-alive connections each hold a thread.
  server->new_task_queue = [] { return new httplib::ThreadPool(64); };
  // An idle kept-alive connection gives its thread back after two seconds, so it doesn't use up
  // the pool for long.
  server->set_keep_alive_timeout(2);

  Service service;
  // Captures service by reference, which holds because listen_after_bind below blocks main while
  // requests are being served.
  auto handler = [&service](const httplib::Request& req, httplib::Response& res) {
    service.Handle(req, res);
  };
  // These methods are all sent to one handler, so Serve can answer 405 or 404 itself in the
  // service's own JSON form.
  server->Get(".*", handler);
  server->Post(".*", handler);
  server->Put(".*", handler);
  server->Delete(".*", handler);

  std::string code, email = "demo@quenvar.test", password = "demo-password";
  if (demo) {
    // Eight hex digits are read as a number and cut to six decimal digits; the padding keeps
    // leading zeros, so 0000002a, which is 42, becomes "000042".
    code = quenvar::StringPrintf("%06u", static_cast<unsigned>(std::strtoul(
                                             RandomHex(4).c_str(), nullptr, 16) % 1000000));
    service.AddAccount(Value{{"code", code}, {"email", email}, {"password", password},
                             {"max_devices", 5}});
  }

  // The two calls report differently: bind_to_any_port returns the chosen port, bind_to_port only
  // success or failure. Both are brought to one form, with a value of zero or less meaning
  // failure.
  int bound = port == 0 ? server->bind_to_any_port("127.0.0.1")
                        : (server->bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    std::fprintf(stderr, "fake_account_service: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  // Printed only after binding, since with port 0 the number isn't known earlier. The demo account
  // has been added by then, so its login works as soon as this line can be read.
  std::printf("PORT %d\n", bound);
  if (demo) {
    std::printf("CODE %s\n", code.c_str());
    std::printf("EMAIL %s PASSWORD %s\n", email.c_str(), password.c_str());
  }
  // Standard output to a pipe is fully buffered, and the next call blocks; without the flush a
  // parent process would wait for the port in vain.
  std::fflush(stdout);
  return server->listen_after_bind() ? 0 : 1;
}
