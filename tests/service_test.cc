// The request layer against the stand-in account service on loopback: headers,
// bodies, the refusal rule, the read limit, the time limit, redirects and TLS.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client/desktop_client.h"
#include "client/test_access.h"
#include "fake_service.h"
#include "net/http_client.h"
#include "platform/process.h"
#include "test_util.h"

namespace quenvar {
namespace {

using testing::FakeService;
using testing::NewTestClient;
using testing::RecordedRequest;
using testing::SecondsSince;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// What a caller can tell of an error: its predicates.
enum class Kind { kOk, kOther, kUnauthenticated, kDeviceLimit };
Kind KindOf(const Status& s) {
  if (s.ok()) return Kind::kOk;
  if (IsUnauthenticated(s)) return Kind::kUnauthenticated;
  if (IsDeviceLimitError(s)) return Kind::kDeviceLimit;
  return Kind::kOther;
}

// 'a'..'z' repeating, as the stand-in's "big" reply sends it.
std::string Pattern(size_t n) {
  std::string s(n, 'a');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.ok());
    client = NewTestClient(dir.path(), svc.url());
  }
  // Makes the next request to path answer with status and body.
  void Reply(const std::string& path, int status, const std::string& body,
             const std::string& type = "application/json") {
    svc.Misbehave({{"mode", "reply"}, {"path", path}, {"status", status}, {"body", body},
                   {"content_type", type}});
  }

  FakeService svc;
  TempDir dir;
  std::unique_ptr<DesktopClient> client;
};

TEST_F(ServiceTest, HeadersPerExchange) {
  static const struct {
    const char* method;
    const char* path;
    bool body;
    const char* token;
  } cases[] = {
      {"POST", "/api/v1/client/bind", true, ""},
      {"GET", "/api/v1/client/config", false, "tok-1"},
      {"POST", "/api/v1/client/unbind", false, "tok-2"},
      {"POST", "/api/v1/client/logs", true, "tok-3"},
      {"POST", "/api/v1/client/logs", true, ""},
      {"GET", "/downloads/manifest.json", false, ""},
  };
  for (const auto& c : cases) {
    svc.ClearRequests();
    ApiBody body;
    if (c.body) body = std::map<std::string, std::string>{{"platform", "macos"}};
    (void)testing::Access(client).apiJSON(c.method, c.path, body, c.token);
    std::vector<RecordedRequest> got = svc.Requests();
    ASSERT_EQ(1u, got.size()) << c.path;
    const RecordedRequest& r = got[0];
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " token=" + c.token);
    EXPECT_EQ(c.method, r.method);
    EXPECT_EQ(c.path, r.path);
    EXPECT_EQ("Quenvar-Desktop/1.0.3", r.Header("User-Agent").value_or("(none)"));
    if (c.body) {
      EXPECT_EQ("application/json", r.Header("Content-Type").value_or("(none)"));
      EXPECT_EQ("{\"platform\":\"macos\"}", r.body);
    } else {
      EXPECT_FALSE(r.Header("Content-Type")) << *r.Header("Content-Type");
      EXPECT_EQ("", r.body);
    }
    if (*c.token != '\0') {
      EXPECT_EQ(c.token, r.Header("X-Device-Token").value_or("(none)"));
    } else {
      EXPECT_FALSE(r.Header("X-Device-Token"));
    }
    // Replies may come compressed; the client says so and decodes them.
    EXPECT_NE(std::string::npos, r.Header("Accept-Encoding").value_or("").find("gzip"));
  }
}

TEST_F(ServiceTest, BodyIsCompactWithKeysInByteOrder) {
  (void)testing::Access(client).apiJSON(
      "POST", "/api/v1/client/logs",
      std::map<std::string, std::string>{
          {"zeta", "1"}, {"Alpha", "<a & b>"}, {"alpha", "строка\n"}, {"_x", ""}},
      "");
  std::vector<RecordedRequest> got = svc.Requests();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(
      "{\"Alpha\":\"\\u003ca \\u0026 b\\u003e\",\"_x\":\"\",\"alpha\":\"строка\\n\","
      "\"zeta\":\"1\"}",
      got[0].body);
}

TEST_F(ServiceTest, RefusalRule) {
  constexpr Kind kOk = Kind::kOk, kRefused = Kind::kOther;
  static const struct {
    int status;
    const char* body;
    const char* type;
    Kind kind;  // of a request that presents the device token
    const char* message;
  } cases[] = {
      {200, "{}", "application/json", kOk, ""},
      {399, "{\"detail\":\"not a refusal\"}", "application/json", kOk, ""},
      {400, "{\"detail\":\"Неверный код\"}", "application/json", kRefused, "Неверный код"},
      {403, "{\"detail\":\"Достигнут лимит устройств (5).\",\"code\":7}", "application/json",
       Kind::kDeviceLimit, "Достигнут лимит устройств (5)."},
      {401, "{\"Detail\":\"Key in another case\"}", "application/json", Kind::kUnauthenticated,
       "Key in another case"},
      {400, "{\"detail\":\"\"}", "application/json", kRefused, "HTTP 400: {\"detail\":\"\"}"},
      {404, "{\"error\":\"no detail\"}", "application/json", kRefused,
       "HTTP 404: {\"error\":\"no detail\"}"},
      {422, "{\"detail\":[{\"msg\":\"field required\"}]}", "application/json", kRefused,
       "HTTP 422: {\"detail\":[{\"msg\":\"field required\"}]}"},
      {403, "{\"detail\":5}", "application/json", Kind::kDeviceLimit, "HTTP 403: {\"detail\":5}"},
      {400, "{\"detail\":null}", "application/json", kRefused, "HTTP 400: {\"detail\":null}"},
      {400, "{\"detail\":\"x\"} trailing", "application/json", kRefused,
       "HTTP 400: {\"detail\":\"x\"} trailing"},
      {500, "<html><body>Internal Server Error</body></html>", "text/html", kRefused,
       "HTTP 500: <html><body>Internal Server Error</body></html>"},
      {502, "", "text/plain", kRefused, "HTTP 502: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    Reply("/api/v1/client/config", c.status, c.body, c.type);
    ApiReply r = testing::Access(client).apiJSON("GET", "/api/v1/client/config", std::nullopt, "t");
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.body, r.body);
    EXPECT_EQ(c.kind, KindOf(r.error));
    EXPECT_EQ(c.message, r.error.message());
  }
}

TEST(RefusalError, KindOfEachRefusal) {
  constexpr Kind kLimit = Kind::kDeviceLimit, kRefused = Kind::kOther,
                 kSignedOut = Kind::kUnauthenticated;
  static const struct {
    int status;
    const char* body;
    Kind noToken;    // a request without the device token, as a sign-in
    Kind withToken;  // one that presented it, as a refresh
  } cases[] = {
      // Every 403 is the device limit, whatever it says.
      {403, "", kLimit, kLimit},
      {403, "{\"detail\":\"Доступ запрещён\"}", kLimit, kLimit},
      {403, "<html>Forbidden</html>", kLimit, kLimit},
      // Any other status, when the service's words for the limit are in the text.
      {409, "{\"detail\":\"Достигнут лимит устройств (5). Докупите слоты в Личном кабинете.\"}",
       kLimit, kLimit},
      {400, "{\"detail\":\"ДОСТИГНУТ ЛИМИТ УСТРОЙСТВ\"}", kLimit, kLimit},
      {422, "{\"detail\":\"Лимит Устройств исчерпан\"}", kLimit, kLimit},
      {400, "{\"detail\":\"ДоКуПиТе слоты\"}", kLimit, kLimit},
      {502, "<p>лимит устройств</p>", kLimit, kLimit},
      // A 401 to the token: the device is signed out, whatever the text. A sign-in
      // refused so is no such thing: its words for the limit show the limit.
      {401, "{\"detail\":\"Достигнут лимит устройств\"}", kLimit, kSignedOut},
      {401, "", kRefused, kSignedOut},
      {401, "{\"detail\":\"Токен отозван\"}", kRefused, kSignedOut},
      // A body that merely quotes a 403 is no refusal of a device.
      {500, "upstream answered HTTP 403", kRefused, kRefused},
      {400, "{\"detail\":\"http 403\"}", kRefused, kRefused},
      {500, "{\"detail\":\"лимит запросов\"}", kRefused, kRefused},
      {404, "", kRefused, kRefused},
      {599, "Forbidden", kRefused, kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    for (bool tokenSent : {false, true}) {
      Status e = RefusalError(c.status, c.body, tokenSent);
      EXPECT_EQ(tokenSent ? c.withToken : c.noToken, KindOf(e)) << "token sent: " << tokenSent;
      EXPECT_EQ(RefusalMessage(c.status, c.body), e.message());
    }
  }
}

TEST_F(ServiceTest, ReplyIsCutAtTwoMebibytes) {
  constexpr size_t kLimit = 2097152;
  static const struct {
    size_t size;
    bool chunked;
    const char* type;  // text/plain gets compressed by the stand-in
  } cases[] = {
      {3 << 20, false, "application/octet-stream"},
      {3 << 20, true, "application/octet-stream"},
      {3 << 20, true, "text/plain"},
      {kLimit + 1, false, "application/octet-stream"},
      {kLimit, false, "application/octet-stream"},
      {kLimit, true, "text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked " : " sized ") + c.type);
    svc.Misbehave({{"mode", "big"}, {"size", c.size}, {"chunked", c.chunked},
                   {"content_type", c.type}});
    ApiReply r =
        testing::Access(client).apiJSON("GET", "/downloads/manifest.json", std::nullopt, "");
    EXPECT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_EQ(200, r.status);
    ASSERT_EQ(std::min(c.size, kLimit), r.body.size());
    EXPECT_TRUE(r.body == Pattern(r.body.size()));
  }
}

TEST_F(ServiceTest, TimeLimitCoversConnectionAndBody) {
  // Both stalls run at once so that the test waits the ten seconds only once.
  svc.Misbehave({{"mode", "stall"}, {"path", "/api/v1/client/config"}, {"delay_ms", 20000}});
  svc.Misbehave({{"mode", "stall_body"}, {"path", "/downloads/manifest.json"},
                 {"body", "{\"macos\":"}, {"delay_ms", 20000}});
  ApiReply stalled, body_stalled;
  double stalled_s = 0, body_stalled_s = 0;
  std::thread a([&] {
    auto start = Clock::now();
    stalled = testing::Access(client).apiJSON("GET", "/api/v1/client/config", std::nullopt, "t");
    stalled_s = SecondsSince(start);
  });
  std::thread b([&] {
    auto start = Clock::now();
    body_stalled =
        testing::Access(client).apiJSON("GET", "/downloads/manifest.json", std::nullopt, "");
    body_stalled_s = SecondsSince(start);
  });
  a.join();
  b.join();

  EXPECT_EQ(Kind::kOther, KindOf(stalled.error));
  EXPECT_EQ(0, stalled.status);
  EXPECT_EQ("", stalled.body);
  EXPECT_GT(stalled_s, 9.0);
  EXPECT_LT(stalled_s, 12.0);

  // The status arrived: what came of the body is the reply.
  EXPECT_TRUE(body_stalled.error.ok()) << body_stalled.error.message();
  EXPECT_EQ(200, body_stalled.status);
  EXPECT_EQ("{\"macos\":", body_stalled.body);
  EXPECT_GT(body_stalled_s, 9.0);
  EXPECT_LT(body_stalled_s, 12.0);
}

TEST_F(ServiceTest, BrokenBodyKeepsWhatArrived) {
  svc.Misbehave({{"mode", "reset"}, {"body", "{\"file\":\"x"}, {"size", 5000}});
  ApiReply r = testing::Access(client).apiJSON("POST", "/api/v1/client/logs", std::nullopt, "t");
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(200, r.status);
  EXPECT_EQ("{\"file\":\"x", r.body);
}

TEST(ServiceTransport, NoReplyIsAnErrorWithStatusZero) {
  TempDir dir;
  static const char* const bases[] = {"http://127.0.0.1:%d", "not a url", "ftp://127.0.0.1:%d",
                                      ""};
  const int closed = testing::DeadPort();
  for (const char* base : bases) {
    SCOPED_TRACE(base);
    auto client = NewTestClient(dir.path(), StringPrintf(base, closed));
    auto start = Clock::now();
    ApiReply r = testing::Access(client).apiJSON("GET", "/api/v1/client/config", std::nullopt, "t");
    EXPECT_EQ(Kind::kOther, KindOf(r.error));
    EXPECT_NE("", r.error.message());
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.body);
    EXPECT_LT(SecondsSince(start), 5.0);
  }
}

TEST(ServiceTransport, HeaderValuesCannotInjectHeaders) {
  FakeService svc;
  ASSERT_TRUE(svc.ok());
  TempDir dir;
  auto client = NewTestClient(dir.path(), svc.url());
  ApiReply r = testing::Access(client).apiJSON("GET", "/api/v1/client/config", std::nullopt,
                                               "tok\r\nX-Injected: 1");
  EXPECT_FALSE(r.error.ok());
  EXPECT_EQ(0, r.status);
  EXPECT_TRUE(svc.Requests().empty());
}

TEST_F(ServiceTest, ConnectionsAreReused) {
  for (int i = 0; i < 3; ++i) {
    (void)testing::Access(client).apiJSON("GET", "/downloads/manifest.json", std::nullopt, "");
  }
  std::vector<RecordedRequest> got = svc.Requests();
  ASSERT_EQ(3u, got.size());
  EXPECT_NE(0, got[0].remote_port);
  EXPECT_EQ(got[0].remote_port, got[1].remote_port);
  EXPECT_EQ(got[0].remote_port, got[2].remote_port);
}

TEST_F(ServiceTest, ProxyFromTheEnvironmentIsIgnored) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::DeadPort());
  static const char* const kVars[] = {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                                      "all_proxy"};
  for (const char* v : kVars) ::setenv(v, dead.c_str(), 1);
  ApiReply r = testing::Access(client).apiJSON("GET", "/downloads/manifest.json", std::nullopt, "");
  for (const char* v : kVars) ::unsetenv(v);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(200, r.status);
  EXPECT_EQ(1u, svc.Requests().size());
}

TEST_F(ServiceTest, ConcurrentExchanges) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        ApiReply r =
            testing::Access(client).apiJSON("GET", "/downloads/manifest.json", std::nullopt, "");
        if (r.error.ok() && r.status == 200 && r.body.find("1.0.3") != std::string::npos) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(80, ok.load());
  EXPECT_EQ(80u, svc.Requests("/downloads/manifest.json").size());
}

// Redirects: the token stays with its origin, POST becomes GET where browsers
// and the service expect it, and the chain is bounded.
class RedirectTest : public ServiceTest {
 protected:
  void Redirect(const std::string& path, const std::string& location, int status = 302,
                int count = 1) {
    svc.Misbehave({{"mode", "redirect"}, {"path", path}, {"location", location},
                   {"status", status}, {"count", count}});
  }
};

TEST_F(RedirectTest, TokenStaysWithItsOrigin) {
  FakeService other;
  ASSERT_TRUE(other.ok());
  const std::string same_port_other_host = "http://localhost:" + std::to_string(svc.port());
  static const struct {
    int which;  // 0: same origin, 1: another port, 2: another host name, same port
    bool token_kept;
  } cases[] = {{0, true}, {1, false}, {2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.which);
    svc.ClearRequests();
    other.ClearRequests();
    std::string target = c.which == 0   ? svc.url()
                         : c.which == 1 ? other.url()
                                        : same_port_other_host;
    Redirect("/api/v1/client/old-config", target + "/downloads/manifest.json");
    ApiReply r = testing::Access(client).apiJSON("GET", "/api/v1/client/old-config", std::nullopt,
                                                 "secret-tok");
    EXPECT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_EQ(200, r.status);
    EXPECT_NE(std::string::npos, r.body.find("\"macos\""));

    std::vector<RecordedRequest> first = svc.Requests("/api/v1/client/old-config");
    ASSERT_EQ(1u, first.size());
    EXPECT_EQ("secret-tok", first[0].Header("X-Device-Token").value_or(""));
    std::vector<RecordedRequest> hop =
        (c.which == 1 ? other : svc).Requests("/downloads/manifest.json");
    ASSERT_EQ(1u, hop.size());
    EXPECT_EQ(c.token_kept, hop[0].Header("X-Device-Token").has_value());
    EXPECT_EQ("Quenvar-Desktop/1.0.3", hop[0].Header("User-Agent").value_or(""));
  }
}

TEST_F(RedirectTest, MethodAndBodyPerStatus) {
  static const struct {
    int status;
    const char* method;
    bool body;
  } cases[] = {
      {301, "GET", false}, {302, "GET", false}, {303, "GET", false},
      {307, "POST", true}, {308, "POST", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    svc.ClearRequests();
    Redirect("/api/v1/client/logs", "/api/v1/client/logs-new", c.status);
    (void)testing::Access(client).apiJSON("POST", "/api/v1/client/logs",
                                          std::map<std::string, std::string>{{"logs", "x"}}, "tok");
    std::vector<RecordedRequest> hop = svc.Requests("/api/v1/client/logs-new");
    ASSERT_EQ(1u, hop.size());
    EXPECT_EQ(c.method, hop[0].method);
    EXPECT_EQ(c.body ? "{\"logs\":\"x\"}" : "", hop[0].body);
    EXPECT_EQ(c.body, hop[0].Header("Content-Type").has_value());
    EXPECT_EQ("tok", hop[0].Header("X-Device-Token").value_or(""));
  }
}

TEST_F(RedirectTest, AtMostTenRedirects) {
  // Ten hops are followed to the final answer.
  Redirect("/downloads/manifest.json", "/downloads/manifest.json", 302, 10);
  ApiReply r = testing::Access(client).apiJSON("GET", "/downloads/manifest.json", std::nullopt, "");
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(200, r.status);
  EXPECT_EQ(11u, svc.Requests().size());

  // An eleventh is not.
  svc.ClearRequests();
  svc.Misbehave({{"mode", "redirect_loop"}, {"count", -1}});
  r = testing::Access(client).apiJSON("GET", "/api/v1/client/config", std::nullopt, "t");
  EXPECT_FALSE(r.error.ok());
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.error.message().find("stopped after 10 redirects"))
      << r.error.message();
  EXPECT_EQ(11u, svc.Requests().size());
}

TEST_F(RedirectTest, RedirectToAnotherSchemeIsRefused) {
  Redirect("/api/v1/client/config", "file:///etc/passwd");
  ApiReply r = testing::Access(client).apiJSON("GET", "/api/v1/client/config", std::nullopt, "t");
  EXPECT_FALSE(r.error.ok());
  EXPECT_EQ(0, r.status);
}

// A certificate for 127.0.0.1 made for this test, and its key.
struct TestCert {
  explicit TestCert(const TempDir& dir) : cert(dir.Join("cert.pem")), key(dir.Join("key.pem")) {
    Result<platform::CommandOutput> run = platform::RunCapture(
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
         "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
        true);
    ok = run.ok() && run->success();
    if (!ok) ADD_FAILURE() << "openssl: " << (run.ok() ? run->output : run.status().message());
  }
  std::string cert, key;
  bool ok = false;
};

#ifdef __linux__
// The program words URL errors itself, since macOS's older libcurl lacks
// curl_url_strerror; this machine's libcurl has it, and the two agree.
TEST(ServiceTransport, UrlErrorTextsAreLibcurls) {
  for (int code = CURLUE_OK; code < CURLUE_LAST; ++code) {
    EXPECT_EQ(curl_url_strerror(static_cast<CURLUcode>(code)), UrlErrorText(code)) << code;
  }
}
#endif

TEST(ServiceTLS, UntrustedCertificateIsRefused) {
  TempDir dir;
  TestCert cert(dir);
  ASSERT_TRUE(cert.ok);
  FakeService svc(FakeService::Options{false, cert.cert, cert.key});
  ASSERT_TRUE(svc.ok());
  auto client = NewTestClient(dir.path(), svc.url());
  ApiReply r = testing::Access(client).apiJSON("GET", "/downloads/manifest.json", std::nullopt, "");
  EXPECT_FALSE(r.error.ok());
  EXPECT_EQ(0, r.status);
  EXPECT_TRUE(svc.Requests().empty());

  // The same exchange succeeds once the certificate is trusted: the refusal was
  // about trust and nothing else.
  HttpClient trusting(std::chrono::seconds(10), 10, cert.cert);
  HttpRequest req;
  req.url = svc.url() + "/downloads/manifest.json";
  Result<HttpResponse> ok = trusting.Do(req);
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  EXPECT_EQ(200, ok->status);
}

TEST(ServiceTLS, RedirectFromHttpsToHttpIsRefused) {
  TempDir dir;
  TestCert cert(dir);
  ASSERT_TRUE(cert.ok);
  FakeService secure(FakeService::Options{false, cert.cert, cert.key});
  FakeService plain;
  ASSERT_TRUE(secure.ok());
  ASSERT_TRUE(plain.ok());
  secure.Misbehave({{"mode", "redirect"}, {"location", plain.url() + "/api/v1/client/config"}});

  HttpClient client(std::chrono::seconds(10), 10, cert.cert);
  HttpRequest req;
  req.url = secure.url() + "/api/v1/client/config";
  req.headers = {{"X-Device-Token", "secret"}};
  req.origin_bound_headers = {"X-Device-Token"};
  Result<HttpResponse> r = client.Do(req);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(std::string::npos,
            r.status().message().find("refused redirect from https to insecure http"))
      << r.status().message();
  EXPECT_EQ(1u, secure.Requests().size());
  EXPECT_TRUE(plain.Requests().empty());
}

}  // namespace
}  // namespace quenvar
