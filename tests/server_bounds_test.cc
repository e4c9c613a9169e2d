// What one request and one flood of them may cost the local server, seen from
// raw sockets: requests are read whole and checked before they reach a route
// (framing, bounds on the head and the body, a time limit), the server holds a
// bounded number of connections, and threads, descriptors and memory come back
// after any flood.
//
// The Flood tests run the built program and load the machine on purpose: they
// run alone (see CMakeLists.txt).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/server.h"
#include "client/test_access.h"
#include "page/page.h"
#include "pids_cgroup.h"
#include "platform/net.h"
#include "test_util.h"
#include "util/text.h"

namespace quenvar {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::Child;
using testing::ReadAll;
using testing::SecondsSince;
using testing::TempDir;
using testing::WaitUntil;

int Connect(int port) {
  int fd = platform::OpenSocket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends on fd until it closes the connection or
// timeout_s passes.
std::string ReadToEnd(int fd, int timeout_s) {
  timeval tv = {timeout_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// One answer as raw bytes: its status (0: none) and body.
struct Raw {
  int status = 0;
  std::string head, body;
};
Raw Parse(const std::string& bytes) {
  Raw r;
  size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos || bytes.rfind("HTTP/1.1 ", 0) != 0) return r;
  r.status = std::atoi(bytes.c_str() + 9);
  r.head = bytes.substr(0, end);
  r.body = bytes.substr(end + 4);
  return r;
}

// Sends request on a new connection and reads until the server closes it.
Raw Exchange(int port, const std::string& request, int timeout_s = 15) {
  int fd = Connect(port);
  if (fd < 0) return {};
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string bytes = ReadToEnd(fd, timeout_s);
  ::close(fd);
  return Parse(bytes);
}

// The error text of a refusal in the API's own shape, or "" when it is not one.
std::string ErrorOf(const Raw& r) {
  if (r.head.find("Content-Type: application/json") == std::string::npos) return "";
  Result<json::Value> v = json::ParseStrict(r.body);
  if (!v.ok() || !v->is_object() || v->size() != 1 || !(*v)["error"].is_string()) return "";
  return (*v)["error"].get<std::string>();
}

class ServerBoundsTest : public ::testing::Test {
 protected:
  ServerBoundsTest() {
    ClientPaths p;
    p.apiBase = "http://127.0.0.1:9";  // nothing listens there
    p.dataDir = dir_.path();
    client_ = std::make_unique<DesktopClient>(p);
    port_ = testing::FreePort();
    server_ = std::make_unique<LocalServer>(client_.get(), port_, /*owner=*/0);
    bound_ = server_->Bind().ok();
    if (bound_) serving_ = std::thread([this] { EXPECT_TRUE(server_->Serve().ok()); });
  }
  ~ServerBoundsTest() override {
    server_->Close();
    if (serving_.joinable()) serving_.join();
  }

  std::string Host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }
  bool AIOn() { return testing::Access(client_).Lock().state.AIOn; }
  void ResetToggles() { testing::Access(client_).Lock().state.AIOn = false; }

  TempDir dir_;
  std::unique_ptr<DesktopClient> client_;
  int port_ = 0;
  std::unique_ptr<LocalServer> server_;
  bool bound_ = false;
  std::thread serving_;
};

constexpr char kAIOn[] = "{\"ai_on\":true}";  // 14 bytes

// Framing that two parsers could read differently is refused before any route
// runs; the unambiguous forms are served.
TEST_F(ServerBoundsTest, AmbiguousFramingIsRefused) {
  ASSERT_TRUE(bound_);
  const std::string post = "POST /local/toggles HTTP/1.1\r\n";
  const std::string close = "Connection: close\r\n";
  static const struct {
    const char* name;
    std::string headers;  // after the request line and Host
    std::string body;
    int want;
  } cases[] = {
      {"plain length", "Content-Length: 14\r\n", kAIOn, 200},
      {"equal duplicate lengths", "Content-Length: 14\r\nContent-Length: 14\r\n", kAIOn, 200},
      {"length and chunked", "Content-Length: 14\r\nTransfer-Encoding: chunked\r\n",
       std::string("e\r\n") + kAIOn + "\r\n0\r\n\r\n", 400},
      {"chunked and length", "Transfer-Encoding: chunked\r\nContent-Length: 14\r\n",
       std::string("e\r\n") + kAIOn + "\r\n0\r\n\r\n", 400},
      {"differing lengths", "Content-Length: 14\r\nContent-Length: 15\r\n", kAIOn, 400},
      {"signed length", "Content-Length: +14\r\n", kAIOn, 400},
      {"negative length", "Content-Length: -1\r\n", kAIOn, 400},
      {"hex length", "Content-Length: 0xe\r\n", kAIOn, 400},
      {"length list", "Content-Length: 14, 14\r\n", kAIOn, 400},
      {"empty length", "Content-Length: \r\n", kAIOn, 400},
      {"second Host", "Host: evil.example\r\nContent-Length: 14\r\n", kAIOn, 400},
      {"same Host twice", "Host: 127.0.0.1\r\nContent-Length: 14\r\n", kAIOn, 400},
      {"coding not chunked", "Transfer-Encoding: gzip\r\n", kAIOn, 400},
      {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n",
       std::string("e\r\n") + kAIOn + "\r\n0\r\n\r\n", 400},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       std::string("e\r\n") + kAIOn + "\r\n0\r\n\r\n", 400},
      {"identity", "Transfer-Encoding: identity\r\n", kAIOn, 400},
      {"unknown coding before chunked", "Transfer-Encoding: gzip, chunked\r\n",
       std::string("e\r\n") + kAIOn + "\r\n0\r\n\r\n", 501},
      {"folded header", "X-A: 1\r\n  folded\r\nContent-Length: 14\r\n", kAIOn, 400},
      {"space before colon", "Content-Length : 14\r\n", kAIOn, 400},
      {"no colon", "Content-Length 14\r\n", kAIOn, 400},
      // A second Host behind a NUL, which a C string would end before.
      {"NUL in a name", std::string("Host\0: evil.example\r\nContent-Length: 14\r\n", 41), kAIOn,
       400},
      {"chunked", "Transfer-Encoding: chunked\r\n",
       std::string("5\r\n{\"ai_\r\n9;ext=1\r\non\":true}\r\n0\r\nX-Trailer: t\r\n\r\n"), 200},
      {"chunked, upper-case name and value", "TRANSFER-ENCODING: Chunked\r\n",
       std::string("e\r\n") + kAIOn + "\r\n0\r\n\r\n", 200},
      {"bad chunk size", "Transfer-Encoding: chunked\r\n", "zz\r\n" + std::string(kAIOn), 400},
      {"chunk without its line end", "Transfer-Encoding: chunked\r\n",
       std::string("e\r\n") + kAIOn + "xx0\r\n\r\n", 400},
      {"huge chunk size", "Transfer-Encoding: chunked\r\n", "fffffffffffffffff\r\n", 413},
  };
  for (const auto& c : cases) {
    ResetToggles();
    Raw r = Exchange(port_, post + Host() + c.headers + close + "\r\n" + c.body);
    EXPECT_EQ(c.want, r.status) << c.name << ": " << r.head;
    if (c.want == 200) {
      EXPECT_EQ("{\"ok\":true}\n", r.body) << c.name;
      EXPECT_TRUE(AIOn()) << c.name;
    } else {
      EXPECT_NE("", ErrorOf(r)) << c.name << ": " << r.body;
      EXPECT_FALSE(AIOn()) << c.name << ": a refused request reached the route";
    }
  }
}

// Every method reaches the route table; a body on a GET is read as its body,
// never as the next request on the connection.
TEST_F(ServerBoundsTest, EveryMethodIsServedAndBodiesStayInTheirRequest) {
  ASSERT_TRUE(bound_);
  ResetToggles();
  for (const char* method : {"PROPFIND", "MKCOL", "TRACE", "PUT", "OPTIONS", "GET"}) {
    Raw page = Exchange(port_, std::string(method) + " /x HTTP/1.1\r\n" + Host() +
                                   "Connection: close\r\n\r\n");
    EXPECT_EQ(200, page.status) << method;
    EXPECT_EQ(ControlPage(), page.body) << method;
    Raw status = Exchange(port_, std::string(method) + " /local/status HTTP/1.1\r\n" + Host() +
                                     "Connection: close\r\n\r\n");
    EXPECT_EQ(200, status.status) << method;
    EXPECT_EQ(client_->StatusJSON() + "\n", status.body) << method;
  }
  // The mutating routes keep to POST, in the API's shape.
  Raw refused = Exchange(port_, "PROPFIND /local/disconnect HTTP/1.1\r\n" + Host() +
                                    "Connection: close\r\n\r\n");
  EXPECT_EQ(405, refused.status);
  EXPECT_NE("", ErrorOf(refused));

  // The body of the GET holds what would be a toggles request: it must not run.
  const std::string smuggled = "POST /local/toggles HTTP/1.1\r\n" + Host() +
                               "Content-Length: 14\r\n\r\n" + kAIOn;
  const std::string get = "GET /local/status HTTP/1.1\r\n" + Host() + "Content-Length: " +
                          std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled;
  const std::string last = "GET /favicon.ico HTTP/1.1\r\n" + Host() + "Connection: close\r\n\r\n";
  int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  const std::string both = get + last;
  ::send(fd, both.data(), both.size(), MSG_NOSIGNAL);
  std::string bytes = ReadToEnd(fd, 15);
  ::close(fd);
  Raw first = Parse(bytes);
  EXPECT_EQ(200, first.status);
  EXPECT_EQ(0u, first.body.find(client_->StatusJSON() + "\n"));
  EXPECT_EQ(2u, [&] {
    size_t n = 0;
    for (size_t at = 0; (at = bytes.find("HTTP/1.1 200", at)) != std::string::npos; ++at) ++n;
    return n;
  }());
  EXPECT_NE(std::string::npos, bytes.find(std::string(ControlPage())));
  EXPECT_FALSE(AIOn());
}

// The route table is given what the request says, read once: the path with
// its escapes decoded and without its query, and header values as they were
// sent (escapes in them stay), the first of each name, an empty one hiding
// nothing behind it.
TEST_F(ServerBoundsTest, RoutesAndGuardsSeeTheRequestAsSent) {
  ASSERT_TRUE(bound_);
  const std::string port = std::to_string(port_);
  const std::string own = "http://127.0.0.1:" + port;
  const struct {
    const char* name;
    std::string target;
    std::string headers;  // after the request line
    int want;
  } cases[] = {
      {"as the page sends it", "/local/toggles", Host() + "Origin: " + own + "\r\n", 200},
      {"escaped path and a query", "/local/%74oggles?x=1", Host(), 200},
      {"host in lower case", "/local/toggles", "host: 127.0.0.1:" + port + "\r\n", 200},
      {"Origin between tabs", "/local/toggles", Host() + "Origin:\t" + own + "\t\r\n", 200},
      {"escaped Host", "/local/toggles", "Host: 127.0.0.1%3A" + port + "\r\n", 403},
      {"escaped Origin", "/local/toggles", Host() + "Origin: http://127.0.0.1%3A" + port + "\r\n",
       403},
      {"escaped Sec-Fetch-Site", "/local/toggles", Host() + "Sec-Fetch-Site: same%2Dorigin\r\n",
       403},
      {"empty Origin before a foreign one", "/local/toggles",
       Host() + "Origin:\r\nOrigin: http://evil.example\r\n", 403},
      {"foreign Origin before our own", "/local/toggles",
       Host() + "Origin: http://evil.example\r\nOrigin: " + own + "\r\n", 403},
  };
  for (const auto& c : cases) {
    ResetToggles();
    Raw r = Exchange(port_, "POST " + c.target + " HTTP/1.1\r\n" + c.headers +
                                "Content-Length: 14\r\nConnection: close\r\n\r\n" + kAIOn);
    EXPECT_EQ(c.want, r.status) << c.name << ": " << r.head;
    EXPECT_EQ(c.want == 200, AIOn()) << c.name;
    if (c.want != 200) {
      EXPECT_NE("", ErrorOf(r)) << c.name << ": " << r.body;
    }
  }
}

// An answer to HEAD gives the body's length and no body: the next answer on
// the connection follows its head at once.
TEST_F(ServerBoundsTest, HeadAnswersCarryTheLengthButNoBody) {
  ASSERT_TRUE(bound_);
  int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  std::string requests = "HEAD / HTTP/1.1\r\n" + Host() + "\r\n";
  requests += "HEAD /local/status HTTP/1.1\r\n" + Host() + "\r\n";
  requests += "GET /local/status HTTP/1.1\r\n" + Host() + "Connection: close\r\n\r\n";
  ::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL);
  const std::string bytes = ReadToEnd(fd, 15);
  ::close(fd);
  // Three heads in a row, then the GET's body.
  std::vector<std::string> heads;
  size_t at = 0;
  for (size_t end; heads.size() < 3 && (end = bytes.find("\r\n\r\n", at)) != std::string::npos;
       at = end + 4) {
    heads.push_back(bytes.substr(at, end - at));
  }
  ASSERT_EQ(3u, heads.size()) << bytes;
  const std::string status = client_->StatusJSON() + "\n";
  const size_t lengths[] = {ControlPage().size(), status.size(), status.size()};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(0u, heads[i].rfind("HTTP/1.1 200 OK\r\n", 0)) << heads[i];
    EXPECT_NE(std::string::npos,
              heads[i].find("\r\nContent-Length: " + std::to_string(lengths[i]) + "\r\n"))
        << heads[i];
  }
  EXPECT_EQ(status, bytes.substr(at));
}

// One bound on a body whatever its framing, and bounds on the head.
TEST_F(ServerBoundsTest, BodyAndHeadBounds) {
  ASSERT_TRUE(bound_);
  const size_t kBound = size_t{1} << 20;
  // A valid toggles body padded with white space to an exact size.
  auto padded = [](size_t size) { return std::string(kAIOn) + std::string(size - 14, ' '); };
  auto chunked = [](const std::string& body, size_t piece) {
    std::string out;
    char size[32];
    for (size_t at = 0; at < body.size(); at += piece) {
      std::string part = body.substr(at, piece);
      std::snprintf(size, sizeof size, "%zx\r\n", part.size());
      out += size + part + "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  const std::string post = "POST /local/toggles HTTP/1.1\r\n" + Host() + "Connection: close\r\n";
  // n header lines "<name>-<i>: <value>".
  auto lines = [](const char* name, int n, size_t value) {
    std::string h;
    for (int i = 0; i < n; ++i) {
      h += std::string(name) + "-" + std::to_string(i) + ": " + std::string(value, 'v') + "\r\n";
    }
    return h;
  };
  struct Case {
    std::string name, request;
    int want;
  };
  const Case cases[] = {
      {"length at the bound",
       post + "Content-Length: " + std::to_string(kBound) + "\r\n\r\n" + padded(kBound), 200},
      {"chunked at the bound", post + "Transfer-Encoding: chunked\r\n\r\n" +
                                   chunked(padded(kBound), 100000),
       200},
      // Refused from the head alone: no body is sent.
      {"length over the bound",
       post + "Content-Length: " + std::to_string(kBound + 1) + "\r\n\r\n", 413},
      {"length of 20 digits", post + "Content-Length: 99999999999999999999\r\n\r\n", 413},
      {"chunked over the bound", post + "Transfer-Encoding: chunked\r\n\r\n" +
                                     chunked(padded(kBound + 1), 100000),
       413},
      {"header lines at the bound", post + lines("X", 97, 1) + "Content-Length: 14\r\n\r\n" + kAIOn,
       200},
      {"too many header lines", post + lines("X", 101, 1) + "\r\n", 431},
      {"a long header line",
       post + lines("X", 1, 7900) + "Content-Length: 14\r\n\r\n" + kAIOn, 200},
      {"a header line too long", post + lines("X", 1, 9000) + "\r\n", 431},
      {"a head too large", post + lines("X", 8, 5000) + "\r\n", 431},
      {"a long request line", "POST /local/toggles?" + std::string(7900, 'a') + " HTTP/1.1\r\n" +
                                  Host() + "Connection: close\r\nContent-Length: 14\r\n\r\n" +
                                  kAIOn,
       200},
      {"a request line too long",
       "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n" + Host() + "\r\n", 431},
      {"too many trailer lines", post + "Transfer-Encoding: chunked\r\n\r\ne\r\n" + kAIOn +
                                     "\r\n0\r\n" + lines("T", 101, 1) + "\r\n",
       431},
  };
  for (const Case& c : cases) {
    ResetToggles();
    Raw r = Exchange(port_, c.request);
    EXPECT_EQ(c.want, r.status) << c.name << ": " << r.head;
    if (c.want == 200) {
      EXPECT_TRUE(AIOn()) << c.name;
    } else {
      EXPECT_NE("", ErrorOf(r)) << c.name << ": " << r.body;
      EXPECT_FALSE(AIOn()) << c.name;
    }
  }

  // An endless chunked body is cut off near the bound: the answer comes while
  // the client is still sending.
  int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  const std::string head = post + "Transfer-Encoding: chunked\r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::atomic<size_t> sent{0};
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const std::string piece = "10000\r\n" + std::string(65536, ' ') + "\r\n";
    while (!stop && sent < (size_t{100} << 20)) {
      ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  });
  Raw endless = Parse(ReadToEnd(fd, 15));
  stop = true;
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  EXPECT_EQ(413, endless.status);
  EXPECT_NE("", ErrorOf(endless));
  EXPECT_LT(sent.load(), size_t{20} << 20) << "the server read far past the bound";
}

// A request must arrive whole within its time, however its bytes trickle in;
// a connection that sends nothing is let go after the keep-alive wait.
TEST_F(ServerBoundsTest, SlowRequestsAreCutOff) {
  ASSERT_TRUE(bound_);
  ResetToggles();
  int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  const std::string request = "POST /local/toggles HTTP/1.1\r\n" + Host() +
                              "Content-Length: 14\r\n\r\n" + kAIOn;
  const auto start = steady_clock::now();
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    // One byte every 200 ms: every byte comes well within any read timeout,
    // and the whole request would take 25 s.
    for (size_t i = 0; i < request.size() && !stop; ++i) {
      if (::send(fd, request.data() + i, 1, MSG_NOSIGNAL) <= 0) break;
      std::this_thread::sleep_for(milliseconds(200));
    }
  });
  Raw r = Parse(ReadToEnd(fd, 30));
  const double took = SecondsSince(start);
  stop = true;
  trickle.join();
  ::close(fd);
  EXPECT_EQ(408, r.status) << r.head;
  EXPECT_NE("", ErrorOf(r));
  EXPECT_GE(took, 9.0);
  EXPECT_LT(took, 20.0);
  EXPECT_FALSE(AIOn());

  int silent = Connect(port_);
  ASSERT_GE(silent, 0);
  const auto opened = steady_clock::now();
  EXPECT_EQ("", ReadToEnd(silent, 30));
  EXPECT_LT(SecondsSince(opened), 15.0);
  ::close(silent);
}

// ---- The built program under floods ----

// Under a sanitizer the allocator keeps freed memory in quarantine, so the
// program's resident size says nothing about what it holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentSizeMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kResidentSizeMeaningful = false;
#else
constexpr bool kResidentSizeMeaningful = true;
#endif
#else
constexpr bool kResidentSizeMeaningful = true;
#endif
// What a flood may leave of resident size once it is over.
constexpr long kResidentMarginKiB = kResidentSizeMeaningful ? 8 * 1024 : 1L << 40;

struct ProcFigures {
  int threads = 0, fds = 0;
  long rssKiB = 0, peakKiB = 0;
};
ProcFigures Figures(pid_t pid) {
  ProcFigures f;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::istringstream status(ReadAll(dir + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) f.threads = std::atoi(line.c_str() + 8);
    if (line.rfind("VmRSS:", 0) == 0) f.rssKiB = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) f.peakKiB = std::atol(line.c_str() + 6);
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++f.fds;
  }
  return f;
}

// Waits until the program's threads, descriptors and resident size are back
// within the given margins of before; returns the last reading.
ProcFigures Settle(pid_t pid, const ProcFigures& before, long rssMarginKiB, int timeout_ms) {
  ProcFigures now = Figures(pid);
  WaitUntil(
      [&] {
        now = Figures(pid);
        return now.threads <= before.threads && now.fds <= before.fds &&
               now.rssKiB <= before.rssKiB + rssMarginKiB;
      },
      timeout_ms);
  return now;
}

// The program on a port of its own, signed out, its descriptor limits set by
// a shell before it starts (soft, hard; 0: unchanged).
class Program {
 public:
  Program(int soft, int hard) {
    // The soft limit first: a hard limit below the soft one is refused.
    std::string limits;
    if (soft > 0) limits += "ulimit -S -n " + std::to_string(soft) + " && ";
    if (hard > 0) limits += "ulimit -H -n " + std::to_string(hard) + " && ";
    for (int attempt = 0; attempt < 5 && !serving_; ++attempt) {
      port_ = testing::FreePort();
      child_ = std::make_unique<Child>(
          std::vector<std::string>{"/bin/sh", "-c", limits + "exec \"$0\" \"$@\"",
                                   testing::BinaryDir() + "/quenvar", "-test-dry-firewall", "-headless", "-port",
                                   std::to_string(port_), "-api", "http://127.0.0.1:9"},
          std::map<std::string, std::string>{{"HOME", home_.path()}, {"SUDO_USER", ""}});
      int ended = -1;
      serving_ = WaitUntil(
                     [&] {
                       ended = child_->Wait(0);
                       return ended != -1 || Status(2).status == 200;
                     },
                     20000) &&
                 ended == -1;
    }
  }
  bool serving() const { return serving_; }
  pid_t pid() const { return child_->pid(); }
  int port() const { return port_; }
  Child& child() { return *child_; }
  std::string Host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }
  Raw Status(int timeout_s) {
    return Exchange(port_, "GET /local/status HTTP/1.1\r\n" + Host() + "Connection: close\r\n\r\n",
                    timeout_s);
  }
  // Threads and descriptors once the start's own tasks (the update check) are done.
  ProcFigures Quiet() {
    ProcFigures f = Figures(pid());
    WaitUntil(
        [&] {
          ProcFigures a = Figures(pid());
          std::this_thread::sleep_for(milliseconds(300));
          f = Figures(pid());
          return a.threads == f.threads && a.fds == f.fds && f.threads <= 4;
        },
        10000);
    return f;
  }

 private:
  TempDir home_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
  bool serving_ = false;
};

// The soft descriptor limit is raised to the hard one at start.
TEST(ProgramLimits, SoftDescriptorLimitIsRaisedToTheHardOne) {
  Program program(256, 4096);
  ASSERT_TRUE(program.serving()) << program.child().Stderr();
  std::istringstream limits(ReadAll("/proc/" + std::to_string(program.pid()) + "/limits"));
  std::string soft;
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) == 0) std::istringstream(line.substr(14)) >> soft;
  }
  EXPECT_EQ("4096", soft);
}

// Polls the status route on a new connection every 250 ms (the page's own
// connection lost, the worst case) until stop; counts answers and failures.
struct Poller {
  Poller(Program* p, std::atomic<bool>* stop) {
    thread = std::thread([this, p, stop] {
      auto lastAnswer = steady_clock::now();
      while (!*stop) {
        const auto t0 = steady_clock::now();
        Raw r = p->Status(5);
        const double s = SecondsSince(t0);
        if (r.status == 200 && s < 5.0) {
          ++answered;
          if (s > slowest) slowest = s;
          const double gap = SecondsSince(lastAnswer);
          if (gap > longestGap) longestGap = gap;
          lastAnswer = steady_clock::now();
        } else {
          if (++failed <= 3) {
            std::printf("status poll failed after %.3f s: %d %s\n", s, r.status, r.head.c_str());
          }
        }
        std::this_thread::sleep_for(milliseconds(250));
      }
    });
  }
  std::thread thread;
  std::atomic<int> answered{0}, failed{0};
  std::atomic<double> slowest{0};
  // The longest time without an answer: what the page would show as stale.
  std::atomic<double> longestGap{0};
};

// Slow clients, many more than the server takes, each sending a request a byte
// every half second and replaced when closed: the server holds a bounded number
// of connections, lets each go within its request time, keeps answering the
// status poll, and afterwards holds no thread, descriptor or memory of them.
TEST(Flood, SlowClientsNeitherStayNorStarveThePoll) {
  constexpr int kLimit = 1024;
  Program program(kLimit, kLimit);
  ASSERT_TRUE(program.serving()) << program.child().Stderr();
  const pid_t pid = program.pid();
  const ProcFigures before = program.Quiet();

  constexpr int kSlow = 1100;
  const auto floodTime = std::chrono::seconds(16);
  struct SlowClient {
    int fd;
    size_t sent;
    steady_clock::time_point opened;
  };
  const std::string prefix = "POST /local/toggles HTTP/1.1\r\n" + program.Host() + "X-Slow: ";
  std::vector<SlowClient> clients;
  int opened = 0, closedByServer = 0, peakThreads = 0, peakFds = 0;
  double longestLife = 0;
  auto open = [&] {
    int fd = Connect(program.port());
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    clients.push_back({fd, 0, steady_clock::now()});
    ++opened;
  };
  std::atomic<bool> stop{false};
  for (int i = 0; i < kSlow; ++i) open();
  Poller poller(&program, &stop);
  const auto start = steady_clock::now();
  while (steady_clock::now() - start < floodTime) {
    for (size_t i = 0; i < clients.size();) {
      SlowClient& c = clients[i];
      char byte = c.sent < prefix.size() ? prefix[c.sent] : 'a';
      char got;
      bool gone = ::send(c.fd, &byte, 1, MSG_NOSIGNAL) < 0 && errno != EAGAIN;
      ssize_t n = ::recv(c.fd, &got, 1, 0);
      gone = gone || n == 0 || (n < 0 && errno != EAGAIN);
      if (!gone) {
        ++c.sent;
        ++i;
        continue;
      }
      longestLife = std::max(longestLife, SecondsSince(c.opened));
      ::close(c.fd);
      ++closedByServer;
      clients[i] = clients.back();
      clients.pop_back();
      open();  // the new one goes to the end and waits for the next round
    }
    ProcFigures f = Figures(pid);
    peakThreads = std::max(peakThreads, f.threads);
    peakFds = std::max(peakFds, f.fds);
    std::this_thread::sleep_for(milliseconds(500));
  }
  for (const SlowClient& c : clients) {
    longestLife = std::max(longestLife, SecondsSince(c.opened));
    ::close(c.fd);
  }
  stop = true;
  poller.thread.join();
  const ProcFigures after = Settle(pid, before, kResidentMarginKiB, 30000);
  std::printf(
      "slow flood: %d slow connections opened over 16 s, %d closed by the server, longest held "
      "%.1f s; peak %d threads, %d descriptors (limit %d); status polls %d answered (slowest "
      "%.3f s, longest without an answer %.3f s), %d failed; threads %d -> %d, descriptors %d -> "
      "%d, resident %ld -> %ld KiB\n",
      opened, closedByServer, longestLife, peakThreads, peakFds, kLimit, poller.answered.load(),
      poller.slowest.load(), poller.longestGap.load(), poller.failed.load(), before.threads,
      after.threads, before.fds, after.fds, before.rssKiB, after.rssKiB);
  EXPECT_GT(closedByServer, kSlow - kLimit / 2) << "the surplus was not refused";
  // Each request's time is 10 s from its first byte, sent at once.
  EXPECT_LT(longestLife, 13.5) << "a slow client kept its connection";
  EXPECT_LE(peakFds, kLimit / 2) << "connections held close to the descriptor limit";
  EXPECT_LE(peakThreads, kLimit / 2);
  // The page polls every 2 s: a lost poll now and then shows nothing, a
  // status that stops coming does.
  EXPECT_GE(poller.answered.load(), 20);
  EXPECT_LE(poller.failed.load() * 10, poller.answered.load()) << "the poll was starved";
  EXPECT_LT(poller.longestGap.load(), 2.5) << "no status answer for a while during the flood";
  EXPECT_LE(after.threads, before.threads);
  EXPECT_LE(after.fds, before.fds);
  EXPECT_LE(after.rssKiB, before.rssKiB + kResidentMarginKiB);
  EXPECT_EQ(-1, program.child().Wait(0)) << "the program ended";
}

// Large bodies at once, chunked and with Content-Length far over the bound:
// each is refused near the bound, the peak resident size stays small, and
// the memory comes back.
TEST(Flood, LargeBodiesAreRefusedAndTheirMemoryReturned) {
  Program program(0, 0);
  ASSERT_TRUE(program.serving()) << program.child().Stderr();
  const pid_t pid = program.pid();
  const ProcFigures before = program.Quiet();
  std::atomic<bool> stop{false};
  Poller poller(&program, &stop);
  constexpr int kParallel = 8;
  std::vector<std::thread> uploads;
  std::vector<int> statuses(kParallel * 2, 0);
  for (int i = 0; i < kParallel * 2; ++i) {
    uploads.emplace_back([&, i] {
      const bool chunked = i % 2 == 0;
      const size_t size = size_t{64} << 20;
      int fd = Connect(program.port());
      if (fd < 0) return;
      std::string head = "POST /local/toggles HTTP/1.1\r\n" + program.Host() +
                         (chunked ? "Transfer-Encoding: chunked\r\n"
                                  : "Content-Length: 1048576\r\n") +
                         "Connection: close\r\n\r\n";
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      std::thread reader([&, fd] { statuses[i] = Parse(ReadToEnd(fd, 30)).status; });
      // A Content-Length body at the bound is served; a chunked one never ends.
      const std::string piece =
          chunked ? "10000\r\n" + std::string(65536, ' ') + "\r\n" : std::string(65536, ' ');
      for (size_t sent = 0; sent < (chunked ? size : size_t{1} << 20); sent += 65536) {
        if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) break;
      }
      reader.join();
      ::close(fd);
    });
  }
  for (auto& t : uploads) t.join();
  stop = true;
  poller.thread.join();
  const ProcFigures peak = Figures(pid);
  const ProcFigures after = Settle(pid, before, kResidentMarginKiB, 30000);
  std::printf(
      "large bodies: peak resident %ld KiB (before %ld); after %ld KiB; threads %d -> %d; "
      "descriptors %d -> %d; status polls %d answered (slowest %.3f s), %d failed\n",
      peak.peakKiB, before.rssKiB, after.rssKiB, before.threads, after.threads, before.fds,
      after.fds, poller.answered.load(), poller.slowest.load(), poller.failed.load());
  for (int i = 0; i < kParallel * 2; ++i) {
    EXPECT_EQ(i % 2 == 0 ? 413 : 200, statuses[i]) << (i % 2 == 0 ? "chunked" : "length") << i;
  }
  // Sixteen bodies at the bound at once, each with its buffer's growth.
  if (kResidentSizeMeaningful) {
    EXPECT_LT(peak.peakKiB - before.rssKiB, 128 * 1024) << "bodies held far beyond the bound";
  }
  EXPECT_LE(after.rssKiB, before.rssKiB + kResidentMarginKiB) << "memory kept after the bodies";
  EXPECT_LE(after.threads, before.threads);
  EXPECT_LE(after.fds, before.fds);
  EXPECT_EQ(0, poller.failed.load());
}

// With no thread to be had, connections are closed and the server goes on; it
// answers again once threads can be created.
TEST(Flood, TaskLimitClosesConnectionsAndTheServerGoesOn) {
  testing::PidsCgroup cg;
  if (!cg.ok()) GTEST_SKIP() << "needs a pids cgroup (root, cgroup v2 with pids): " << cg.why();
  Program program(0, 0);
  ASSERT_TRUE(program.serving()) << program.child().Stderr();
  const ProcFigures quiet = program.Quiet();
  ASSERT_TRUE(cg.Write("cgroup.procs", std::to_string(program.pid())));
  // Not one more thread.
  ASSERT_TRUE(cg.Write("pids.max", std::to_string(quiet.threads)));
  ASSERT_EQ(std::to_string(quiet.threads), TrimSpace(cg.Read("pids.current")));

  constexpr int kConnections = 200;
  std::vector<std::thread> clients;
  std::atomic<int> answered{0}, closed{0};
  for (int i = 0; i < kConnections; ++i) {
    clients.emplace_back([&] {
      Raw r = program.Status(10);
      ++(r.status == 200 ? answered : closed);
    });
    if (i % 20 == 19) {
      for (auto& t : clients) t.join();
      clients.clear();
    }
  }
  for (auto& t : clients) t.join();
  const int status = program.child().Wait(0);
  EXPECT_EQ(-1, status) << "the program ended under the task limit: " << status;
  EXPECT_EQ(kConnections, closed.load() + answered.load());
  EXPECT_GE(closed.load(), kConnections / 2) << "the task limit was hardly reached";
  if (std::string events = cg.Read("pids.events"); events.find("max 0") != std::string::npos) {
    ADD_FAILURE() << "the limit never refused a thread: " << events;
  }

  ASSERT_TRUE(cg.Write("pids.max", "max"));
  EXPECT_TRUE(WaitUntil([&] { return program.Status(5).status == 200; }, 10000));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(200, program.Status(5).status) << i;
  program.child().Signal(SIGTERM);
  const int ended = program.child().Wait(10000);
  EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << ended;
}

}  // namespace
}  // namespace quenvar
