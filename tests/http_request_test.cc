// The reading of a request, without a socket: what the server and the routes
// are given (the path, the header values, whether the connection goes on), and
// the reading of several requests in a row into one reused record.
#include "app/http_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace quenvar {
namespace {

// A connection's bytes as they arrive, piece bytes at a time.
class Arriving : public RequestSource {
 public:
  Arriving(std::string bytes, size_t piece) : bytes_(std::move(bytes)), piece_(piece) {}

  bool Fill(std::chrono::steady_clock::time_point) override {
    if (buffered_ == 0) buffered_ = std::min(piece_, bytes_.size() - at_);
    return buffered_ > 0;
  }
  bool timedOut() const override { return false; }
  std::string_view Buffered() const override {
    return std::string_view(bytes_).substr(at_, buffered_);
  }
  void Take(size_t n) override {
    n = std::min(n, buffered_);
    at_ += n;
    buffered_ -= n;
  }
  bool SendNow(std::string_view) override { return true; }

 private:
  const std::string bytes_;
  const size_t piece_;
  size_t at_ = 0, buffered_ = 0;
};

constexpr size_t kWhole = size_t{1} << 20;

// Why a request was refused, for a failure message.
std::string Why(const std::optional<Refusal>& r) {
  return r ? std::to_string(r->status) + " " + r->message : "";
}

TEST(ReadRequest, PathIsTheTargetBeforeItsQueryWithEscapesDecoded) {
  static const struct {
    const char* target;
    std::string path;
  } cases[] = {
      {"/local/status", "/local/status"},
      {"/local/%73tatus", "/local/status"},
      {"/local/%53tatus", "/local/Status"},
      {"/local%2fstatus", "/local/status"},
      {"/local/status?x=1", "/local/status"},
      {"/local/status?x=1?y=2", "/local/status"},
      {"/local/status#part", "/local/status"},
      {"/local/status%3Fx", "/local/status?x"},  // an escaped '?' is part of the path
      {"?/local/status", ""},
      {"/a%zz", "/a%zz"},  // a '%' without two hex digits stands for itself
      {"/a%4", "/a%4"},
      {"/a%", "/a%"},
      {"/a%%41", "/a%A"},
      {"/a+b", "/a+b"},
      {"/%00", std::string("/\0", 2)},
      {"/%u0073", "/%u0073"},
      {"*", "*"},
  };
  for (const auto& c : cases) {
    Arriving in(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n", kWhole);
    IncomingRequest req;
    std::optional<Refusal> refused = ReadRequest(in, &req);
    ASSERT_FALSE(refused) << c.target << ": " << Why(refused);
    EXPECT_EQ(c.target, req.target);
    EXPECT_EQ(c.path, req.path) << c.target;
  }
}

TEST(ReadRequest, ConnectionOptionsDecideWhetherTheConnectionGoesOn) {
  static const struct {
    const char* version;
    const char* headers;
    bool keepAlive;
  } cases[] = {
      {"HTTP/1.1", "", true},
      {"HTTP/1.1", "Connection: keep-alive\r\n", true},
      {"HTTP/1.1", "Connection: close\r\n", false},
      {"HTTP/1.1", "Connection: Close\r\n", false},
      {"HTTP/1.1", "connection: keep-alive, close\r\n", false},
      {"HTTP/1.1", "Connection: keep-alive\r\nConnection: close\r\n", false},
      {"HTTP/1.1", "Connection: closed\r\n", true},
      {"HTTP/1.1", "X-Connection: close\r\n", true},
      {"HTTP/1.0", "", false},
      {"HTTP/1.0", "Connection: Keep-Alive\r\n", true},
      {"HTTP/1.0", "Connection: keep-alive, close\r\n", false},
  };
  for (const auto& c : cases) {
    Arriving in(std::string("GET / ") + c.version + "\r\nHost: h\r\n" + c.headers + "\r\n", kWhole);
    IncomingRequest req;
    std::optional<Refusal> refused = ReadRequest(in, &req);
    ASSERT_FALSE(refused) << c.headers << Why(refused);
    EXPECT_EQ(c.keepAlive, req.keepAlive) << c.version << " " << c.headers;
  }
}

// The guards read Host, Origin and Sec-Fetch-Site through Header: the value as
// sent, the first of its name, and an empty one hides nothing behind it.
TEST(IncomingRequest, HeaderIsTheFirstValueSentUnderThatName) {
  Arriving in(
      "GET / HTTP/1.1\r\n"
      "origin:\r\n"
      "Origin: http://first\r\n"
      "ORIGIN: http://second\r\n"
      "host: \t127.0.0.1:1 \t\r\n"
      "Sec-Fetch-Site: same%2Dorigin\r\n"
      "\r\n",
      kWhole);
  IncomingRequest req;
  std::optional<Refusal> refused = ReadRequest(in, &req);
  ASSERT_FALSE(refused) << Why(refused);
  EXPECT_EQ("http://first", req.Header("Origin"));
  EXPECT_EQ("127.0.0.1:1", req.Header("Host"));
  EXPECT_EQ("same%2Dorigin", req.Header("sec-fetch-site"));
  EXPECT_EQ("", req.Header("Referer"));
  EXPECT_EQ("", req.Header("Origi"));
}

// One record serves every request of a connection: nothing of a request is
// left in it for the next, however the bytes arrive.
TEST(ReadRequest, EachRequestOfAConnectionIsReadOnItsOwn) {
  const std::string bytes =
      "POST /one?q HTTP/1.0\r\nHost: a\r\nOrigin: o\r\nContent-Length: 5\r\n\r\nfirst"
      "\r\n"  // a line end after a body, as some clients send
      "GET /two HTTP/1.1\r\nHost: b\r\n\r\n"
      "PUT /three HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nTrailer-Field: t\r\n\r\n";
  static const struct {
    const char* method;
    const char* path;
    const char* body;
    bool keepAlive;
    const char* host;
    const char* origin;
    size_t headers;
  } want[] = {
      {"POST", "/one", "first", false, "a", "o", 3},
      {"GET", "/two", "", true, "b", "", 1},
      {"PUT", "/three", "abcde", false, "", "", 2},
  };
  for (size_t piece : {size_t{1}, size_t{7}, kWhole}) {
    Arriving in(bytes, piece);
    IncomingRequest req;
    for (const auto& w : want) {
      std::optional<Refusal> refused = ReadRequest(in, &req);
      ASSERT_FALSE(refused) << w.path << " in pieces of " << piece << ": " << Why(refused);
      EXPECT_EQ(w.method, req.method) << piece;
      EXPECT_EQ(w.path, req.path) << piece;
      EXPECT_EQ(w.body, req.body) << w.path << " " << piece;
      EXPECT_EQ(w.keepAlive, req.keepAlive) << w.path << " " << piece;
      EXPECT_EQ(w.host, req.Header("Host")) << w.path << " " << piece;
      EXPECT_EQ(w.origin, req.Header("Origin")) << w.path << " " << piece;
      EXPECT_EQ(w.headers, req.headers.size()) << w.path << " " << piece;
    }
    // The end of the stream: nothing to answer.
    std::optional<Refusal> end = ReadRequest(in, &req);
    ASSERT_TRUE(end);
    EXPECT_EQ(0, end->status);
  }
}

}  // namespace
}  // namespace quenvar
