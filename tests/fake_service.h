// The stand-in account service (tests/standins/fake_account_service.cc) for
// tests: starts it as a child process on a free loopback port, programs it and
// reads what it received. One object, one service; it is killed when the object
// goes. Typical use:
//
//   testing::FakeService svc;                       // started, ready
//   ASSERT_TRUE(svc.ok());
//   svc.AddAccount({{"code", "123456"}, {"max_devices", 2}});
//   testing::TempDir dir;
//   auto client = testing::NewTestClient(dir.path(), svc.url());
//   ASSERT_TRUE(client->Bind("123456", "", "").ok());
//   auto binds = svc.Requests("/api/v1/client/bind");
//   EXPECT_EQ("macos", binds[0].Json()["platform"]);
//
// Accounts, misbehaviours and the manifest are JSON, as the stand-in's own
// header comment describes (e.g. Misbehave({{"mode", "stall"}, {"path", ...}})).
// Including this header also initialises libcurl before any test runs.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/desktop_client.h"
#include "json/json.h"
#include "net/http_client.h"
#include "test_util.h"
#include "util/text.h"

namespace quenvar::testing {

// libcurl's global set-up must happen before any thread starts.
inline const bool kHttpInitialised = (InitHttp(), true);

// One request as the stand-in received it.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;
  int remote_port = 0;  // the client's side of the connection it came on

  // The header's value (name compared without regard to case), or none.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (AsciiLower(k) == AsciiLower(name)) return v;
    }
    return std::nullopt;
  }
  // The body as JSON; null when it is not JSON.
  json::Value Json() const {
    Result<json::Value> v = json::ParseStrict(body);
    return v.ok() ? *v : json::Value();
  }
};

class FakeService {
 public:
  struct Options {
    bool demo = false;     // load the demo account (its code: DemoCode())
    std::string tls_cert;  // with tls_key: serve HTTPS with this PEM certificate
    std::string tls_key;
  };

  FakeService() : FakeService(Options()) {}
  explicit FakeService(const Options& o) : tls_(!o.tls_cert.empty()) {
    std::vector<std::string> argv = {StandinPath("fake_account_service"), "--port", "0"};
    if (o.demo) argv.push_back("--demo");
    if (tls_) {
      argv.insert(argv.end(), {"--tls-cert", o.tls_cert, "--tls-key", o.tls_key});
    }
    child_ = std::make_unique<Child>(argv, std::map<std::string, std::string>{});
    const std::string want = o.demo ? "PASSWORD " : "PORT ";
    for (int waited = 0; waited < 10000; waited += 10) {
      std::string out = child_->Stdout();
      size_t at = out.find(want);
      if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
        port_ = std::atoi(out.c_str() + out.find("PORT ") + 5);
        size_t code = out.find("CODE ");
        if (code != std::string::npos) {
          demo_code_ = out.substr(code + 5, out.find('\n', code) - code - 5);
        }
        break;
      }
      if (child_->Wait(10) != -1) break;  // it ended: it could not start
    }
    if (port_ <= 0) {
      ADD_FAILURE() << "the stand-in account service did not start: " << child_->Stderr();
    }
  }

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // The base URL to give the client, e.g. "http://127.0.0.1:40123".
  std::string url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }
  const std::string& DemoCode() const { return demo_code_; }

  // Adds an account (or replaces the one with the same "id"); returns its id.
  int64_t AddAccount(const json::Value& account) const {
    json::Value r = Call("POST", "/_control/account", account);
    return r.is_object() && r.contains("id") ? r["id"].get<int64_t>() : 0;
  }
  // From now on the token is answered with 401.
  void Revoke(const std::string& token) const {
    Call("POST", "/_control/revoke", json::Value{{"token", token}});
  }
  void Misbehave(const json::Value& fault) const { Call("POST", "/_control/misbehave", fault); }
  // The manifest's status and exact body text.
  void SetManifest(int status, const std::string& body) const {
    Call("POST", "/_control/manifest", json::Value{{"status", status}, {"body", body}});
  }
  // The requests received (outside /_control/), oldest first; only those for path
  // when one is given.
  std::vector<RecordedRequest> Requests(const std::string& path = "") const {
    std::vector<RecordedRequest> out;
    json::Value all = Call("GET", "/_control/requests", json::Value());
    if (!all.is_array()) return out;
    for (const json::Value& r : all) {
      if (!path.empty() && r["path"] != path) continue;
      RecordedRequest q;
      q.method = r["method"].get<std::string>();
      q.path = r["path"].get<std::string>();
      q.body = r["body"].get<std::string>();
      q.remote_port = r.value("remote_port", 0);
      for (const json::Value& h : r["headers"]) {
        q.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
      }
      out.push_back(std::move(q));
    }
    return out;
  }
  void ClearRequests() const { Call("POST", "/_control/clear", json::Value::object()); }
  // The log uploads received: [{"device_id", "file", "body": the request body}].
  json::Value Uploads() const { return Call("GET", "/_control/logs", json::Value()); }
  // The bound devices: [{"id", "account", "name", "platform", "hardware_id", "token"}].
  json::Value Devices() const { return Call("GET", "/_control/devices", json::Value()); }

 private:
  json::Value Call(const char* method, const char* path, const json::Value& body) const {
    httplib::Client client(url());
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    // Our own stand-in, reached on loopback; its certificate is the test's.
    if (tls_) client.enable_server_certificate_verification(false);
#endif
    httplib::Result r = std::string(method) == "GET"
                            ? client.Get(path)
                            : client.Post(path, json::WriteCompact(body), "application/json");
    if (!r || r->status != 200) {
      ADD_FAILURE() << "stand-in control call " << path << " failed";
      return json::Value();
    }
    Result<json::Value> v = json::ParseStrict(r->body);
    return v.ok() ? *v : json::Value();
  }

  const bool tls_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
  std::string demo_code_;
};

// A client record on dataDir talking to apiBase, built as at startup: state.json
// read and rewritten, the cached configuration loaded. Each record is a computer
// of its own: no machine ID is asked, so a new data directory gets a random
// hardware ID (the host's machine ID would make every record the same device).
inline std::unique_ptr<DesktopClient> NewTestClient(const std::string& dataDir,
                                                    const std::string& apiBase) {
  ClientPaths p;
  // Its cores make no tunnel: the probes go the usual way.
  p.probesThroughTunnelOnly = false;
  p.apiBase = apiBase;
  p.dataDir = dataDir;
  p.singboxBin = "/nonexistent/quenvar/sing-box";
  p.resDir = dataDir;
  p.machineID = {.ioreg = "", .idFile = ""};
  auto c = std::make_unique<DesktopClient>(p);
  c->loadState();
  c->loadCache();
  return c;
}

}  // namespace quenvar::testing
