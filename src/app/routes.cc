/*
 * Answers the local API's requests without knowing about sockets. Handle first passes a request to
 * Guard, which looks up the route and checks the headers and the method; a refusal ends there, a
 * known route runs its handler on the body, and any other path gets the page. The handlers decode
 * the body, call the client and wrap its result as JSON. The table is built once in the
 * constructor and only read afterwards.
 */
#include "app/routes.h"

#include "page/page.h"
#include "util/text.h"

namespace quenvar {
namespace {

Answer JSONAnswer(int status, const json::Record& v) {
  return Answer{status, "application/json", JSONLine(v)};
}

Answer Success() { return JSONAnswer(200, json::Record{{"ok", true}}); }

Answer Failure(int status, const std::string& message) {
  return JSONAnswer(status, json::Record{{"error", message}});
}

}  // namespace

LoginRequest DecodeLogin(std::string_view body) {
  LoginRequest r;
  Result<json::Value> v = json::ParseFirst(body);
  // A body that is not an object gives the same empty request as a broken one, so rejecting it is
  // left to the client's Bind.
  if (!v.ok() || !v->is_object()) return r;
  json::ObjectReader reader(*v, false);
  reader.String("code", &r.Code);
  reader.String("email", &r.Email);
  reader.String("password", &r.Password);
  return r;
}

TogglesRequest DecodeToggles(std::string_view body) {
  TogglesRequest r;
  Result<json::Value> v = json::ParseFirst(body);
  if (!v.ok() || !v->is_object()) return r;
  json::ObjectReader reader(*v, false);
  reader.Bool("vpn_on", &r.VPNOn);
  reader.Bool("ai_on", &r.AIOn);
  reader.Bool("ab_on", &r.ABOn);
  return r;
}

std::string JSONLine(const json::Record& v) { return json::WriteCompact(v) + "\n"; }

// The handlers keep the bare client pointer, so the client must outlive this object.
Routes::Routes(DesktopClient* client, int64_t port) : port_(port) {
  DesktopClient* c = client;
  routes_ = {
      {"/local/status", false,
       [c](const std::string&) {
         return Answer{200, "application/json", c->StatusJSON() + "\n"};
       }},
      {"/local/traffic", false,
       [c](const std::string&) { return JSONAnswer(200, c->TrafficReport()); }},
      {"/local/login", true,
       [c](const std::string& body) {
         LoginRequest r = DecodeLogin(body);
         // The password goes through untrimmed, since spaces at its ends may belong to it.
         Status s = c->Bind(TrimSpace(r.Code), TrimSpace(r.Email), r.Password);
         return s.ok() ? Success() : Failure(400, s.message());
       }},
      {"/local/toggles", true,
       [c](const std::string& body) {
         TogglesRequest r = DecodeToggles(body);
         // All three values are passed each time: a body of {"vpn_on":true} passes false for the
         // other two, so the sender must state every toggle.
         DesktopClient::TogglesStored t = c->StoreToggles(r.VPNOn, r.AIOn, r.ABOn);
         // The restart depends on t.restart alone and runs before the save's result is looked at,
         // so a 400 here does not mean that the tunnel was left as it was.
         if (t.restart) c->RestartTunnel();
         return t.saved.ok() ? Success() : Failure(400, t.saved.message());
       }},
      {"/local/connect", true,
       [c](const std::string&) {
         Status s = c->StartVPN();
         return s.ok() ? Success() : Failure(400, s.message());
       }},
      {"/local/disconnect", true,
       [c](const std::string&) {
         c->StopVPN();
         return Success();
       }},
      {"/local/logout", true,
       [c](const std::string&) {
         c->Logout();
         return Success();
       }},
      {"/local/send-logs", true,
       [c](const std::string&) {
         Result<std::string> file = c->SendLogs();
         if (!file.ok()) return Failure(400, file.status().message());
         json::Record o = json::Record::object();
         o["file"] = *file;
         o["ok"] = true;
         return JSONAnswer(200, o);
       }},
  };
}

// Status 0 means the request may go on; any other status is the refusal to send. The route is
// looked up before the checks because the later ones apply to API paths only, while the Host check
// covers the page too.
Answer Routes::Guard(const std::string& method, const std::string& path,
                     const std::function<std::string(const std::string&)>& header,
                     const Route** route) const {
  *route = nullptr;
  for (const Route& r : routes_) {
    if (r.path == path) *route = &r;
  }
  // Only our own names for this port: a page of another site that rebinds its
  // DNS name to 127.0.0.1 arrives with its own name in Host.
  const std::string port = std::to_string(port_);
  const std::string host = header("Host");
  // The comparison is exact, port included: with port 8080, "localhost:8080" passes, while
  // "localhost" or a missing Host gets 403.
  if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
    return Failure(403, "forbidden: unknown host");
  }
  if (*route != nullptr) {
    // Browsers mark cross-site requests; only our own page may use the API.
    const std::string origin = header("Origin");
    // The origin must use the same name as Host, so a page loaded from localhost cannot call
    // 127.0.0.1. An absent Origin passes, as clients other than browsers send none.
    if (!origin.empty() && origin != "http://" + host) {
      return Failure(403, "forbidden: cross-origin request");
    }
    const std::string site = header("Sec-Fetch-Site");
    // Browsers send "none" for a request the user started, such as a typed address.
    if (!site.empty() && site != "same-origin" && site != "none") {
      return Failure(403, "forbidden: cross-site request");
    }
    if ((*route)->mutating && method != "POST") return Failure(405, "method not allowed");
  }
  return Answer{0, "", ""};
}

Answer Routes::Handle(const std::string& method, const std::string& path, const std::string& body,
                      const std::function<std::string(const std::string&)>& header) const {
  // Left unset here because Guard assigns it before any of its returns.
  const Route* route;
  Answer refused = Guard(method, path, header, &route);
  if (refused.status != 0) return refused;
  if (route == nullptr) {
    // Every other path is the control page.
    return Answer{200, "text/html; charset=utf-8", std::string(ControlPage())};
  }
  return route->handler(body);
}

}  // namespace quenvar
