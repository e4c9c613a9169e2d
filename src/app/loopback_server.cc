#include "app/loopback_server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <string_view>

#include "app/http_request.h"
#include "platform/net.h"
#include "platform/peer.h"
#include "platform/resources.h"
#include "util/task_group.h"

// Of the library, the server below uses the listening socket and the loop
// that accepts connections; it reads and answers every request itself. It
// replaces the library's process_and_close_socket and leans on how this version
// of the library calls it (once per accepted connection, through the task
// queue's enqueue on the accepting thread) and on svr_sock_ (the listening
// socket, INVALID_SOCKET once stopped). Another version must be read again
// before the override is trusted.
static_assert(std::string_view(CPPHTTPLIB_VERSION) == "0.11.4",
              "cpp-httplib is not 0.11.4: re-read LoopbackServer's override of "
              "process_and_close_socket against the new version before changing this check");

namespace quenvar {
namespace {

using Clock = std::chrono::steady_clock;

// A kept-alive connection waits this long for its next request, and serves
// at most this many: a page that polls every 2 s keeps one connection for many
// requests.
constexpr auto kIdleTime = std::chrono::seconds(5);
constexpr size_t kMaxRequestsPerConnection = 1000;
// A peer that takes no bytes of an answer for this long is let go.
constexpr int kWriteTimeoutMs = 5000;
// At most this many connections at once, and never more than a quarter of the
// descriptors the process may open.
constexpr size_t kMaxConnections = 512;
constexpr size_t kMinConnections = 16;

// The library hands every connection it accepts to a task queue; this one
// hands it on at once, on the accepting thread, to the server's
// process_and_close_socket, which admits it and starts its thread.
class HandOver : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    default: return "Error";
  }
}

Answer ErrorAnswer(int status, const std::string& message) {
  return Answer{status, "application/json", JSONLine(json::Record{{"error", message}})};
}

// Appends one answer to *out: the status line, the body's length, whether the
// connection goes on, the headers every answer carries (no other site may
// frame the page) and, but for a HEAD request, the body.
void AppendAnswer(const Answer& a, bool withBody, bool close, std::string* out) {
  static const std::string keepAlive = "Keep-Alive: timeout=" + std::to_string(kIdleTime.count()) +
                                       ", max=" + std::to_string(kMaxRequestsPerConnection) +
                                       "\r\n";
  *out += "HTTP/1.1 ";
  *out += std::to_string(a.status);
  *out += ' ';
  *out += ReasonPhrase(a.status);
  *out += "\r\n";
  *out += close ? std::string_view("Connection: close\r\n") : std::string_view(keepAlive);
  *out += "Content-Length: ";
  *out += std::to_string(a.body.size());
  *out += "\r\n";
  if (!a.contentType.empty()) {
    *out += "Content-Type: ";
    *out += a.contentType;
    *out += "\r\n";
  }
  *out += "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n\r\n";
  if (withBody) *out += a.body;
}

// One connection's bytes. Reads come from a buffer filled by one receive at a
// time; answers are collected in Out() and sent in one piece once complete (or
// before waiting for more of the request), so that an answer leaves as one
// segment and the client wakes once. Every wait for the peer is bounded by a
// deadline.
class BufferedConnection : public RequestSource {
 public:
  BufferedConnection(int fd, int write_timeout_ms) : fd_(fd) {
    platform::SetSocketTimeouts(fd, 0, write_timeout_ms);
  }

  // Sends what is collected first, so that a client that waits for an answer
  // before it sends more is not kept waiting.
  bool Fill(Clock::time_point deadline) override {
    if (pos_ < len_) return true;
    if (!Flush()) return false;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        timedOut_ = true;
        return false;
      }
      int ready = platform::WaitReadable(fd_, static_cast<int>(left.count()));  // seconds away
      if (ready < 0) return false;
      if (ready > 0) break;
    }
    ssize_t n = platform::ReceiveSome(fd_, in_, sizeof in_);
    if (n <= 0) return false;
    pos_ = 0;
    len_ = static_cast<size_t>(n);
    return true;
  }
  bool timedOut() const override { return timedOut_; }
  std::string_view Buffered() const override { return std::string_view(in_ + pos_, len_ - pos_); }
  void Take(size_t n) override { pos_ += std::min(n, len_ - pos_); }
  bool SendNow(std::string_view bytes) override {
    out_.append(bytes);
    return Flush();
  }

  // Where answers are collected until Flush sends them.
  std::string* Out() { return &out_; }

  // Sends what is collected. False when the peer cannot take it.
  bool Flush() {
    if (out_.empty()) return true;
    bool ok = platform::SendAll(fd_, out_.data(), out_.size());
    out_.clear();
    return ok;
  }

  // After a refused request: sends the answer, ends this side and reads what
  // the peer still sends for a moment, so that closing with unread bytes does
  // not reset the connection before the peer has read the answer.
  void FlushAndLinger() {
    if (!Flush()) return;
    platform::ShutdownWrite(fd_);
    const Clock::time_point until = Clock::now() + std::chrono::seconds(1);
    size_t drained = 0;
    while (drained < 4 * kMaxRequestBody && Fill(until)) {
      drained += len_ - pos_;
      pos_ = len_;
    }
  }

 private:
  const int fd_;
  char in_[16384];
  size_t pos_ = 0;
  size_t len_ = 0;
  bool timedOut_ = false;
  std::string out_;
};

}  // namespace

class LoopbackServer : public httplib::Server {
 public:
  // Serves the requests of every connection whose peer callers admit with
  // routes.
  LoopbackServer(const Routes* routes, Callers* callers) : routes_(routes), callers_(callers) {
    new_task_queue = [] { return new HandOver; };
  }

  // Closes the open connections and waits until every connection task has
  // returned, also one started but not yet serving: none touches the server
  // (or the routes behind it) afterwards. Serving must have ended.
  ~LoopbackServer() override {
    CloseConnections();
    connections_.Wait();
  }

  int listenerFd() const { return svr_sock_; }

  // Shuts every open connection down, cutting off requests under way; later
  // connections are closed as they come.
  void CloseConnections() EXCLUDES(connMu_) {
    MutexLock lock(&connMu_);
    closing_ = true;
    for (const auto& [fd, slot] : open_) platform::Shutdown(fd);
  }

 private:
  // What a connection is doing, read by Admit to choose one to close when
  // the server is full.
  enum class Phase { kIdle, kReading, kBusy };
  struct Slot {
    std::atomic<Phase> phase{Phase::kIdle};
    std::atomic<int64_t> since{0};  // steady clock, in ns
    // A peer that is not served, whose connection only lingers for the
    // refusal to be read: the first to go when the server is full.
    std::atomic<bool> refused{false};
    bool evicted = false;  // guarded by connMu_ (Slot lives in open_'s map values)
    // A new connection waits for its first request as one whose request is
    // arriving: the newest of those, so the last to go. Counted as idle, it
    // would go first whenever every other connection is reading, and a
    // flood of slow senders would cut off the page's quick polls before
    // their first bytes arrived.
    Slot() { Set(Phase::kReading); }
    void Set(Phase p) {
      since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      phase.store(p, std::memory_order_relaxed);
    }
  };

  static size_t ConnectionCap() {
    return std::max(kMinConnections, std::min(kMaxConnections, platform::DescriptorLimit() / 4));
  }

  // Called on the accepting thread for every new connection. True when it may
  // be served: there is room, or room was made by closing a refused peer's
  // connection, or else the connection that has waited longest for its next
  // request, or else the one whose request has been arriving longest. A
  // connection whose request is waiting to be read is not chosen (its thread
  // is about to serve it; a refused peer's is not served), and only when every
  // connection is running a route or about to is the newcomer refused. The
  // newest connections are the last to go, so however many connections a
  // flood opens, a quick request such as the page's own status poll is read
  // and served before its connection could be chosen.
  bool Admit() EXCLUDES(connMu_) {
    const size_t cap = ConnectionCap();
    MutexLock lock(&connMu_);
    if (admitted_ - evicted_ < cap) {
      ++admitted_;
      return true;
    }
    // Candidates in the order they go: refused first, then idle before
    // reading, older before newer.
    struct Candidate {
      bool refused;
      bool reading;
      int64_t since;
      int fd;
      bool operator<(const Candidate& o) const {
        if (refused != o.refused) return refused;
        return reading != o.reading ? !reading : since < o.since;
      }
    };
    std::vector<Candidate> candidates;
    candidates.reserve(open_.size());
    for (const auto& [fd, slot] : open_) {
      const Phase p = slot->phase.load(std::memory_order_relaxed);
      if (slot->evicted || p == Phase::kBusy) continue;
      candidates.push_back({slot->refused.load(std::memory_order_relaxed), p == Phase::kReading,
                            slot->since.load(std::memory_order_relaxed), fd});
    }
    const size_t tries = std::min<size_t>(candidates.size(), 32);
    std::partial_sort(candidates.begin(), candidates.begin() + tries, candidates.end());
    for (size_t i = 0; i < tries; ++i) {
      const int victim = candidates[i].fd;
      if (!candidates[i].refused && platform::HasUnreadInput(victim)) continue;
      open_[victim]->evicted = true;
      ++evicted_;
      platform::Shutdown(victim);
      ++admitted_;
      return true;
    }
    return false;
  }

  void Release() EXCLUDES(connMu_) {
    MutexLock lock(&connMu_);
    --admitted_;
  }

  // Called on the accepting thread for every connection the library accepts
  // (see HandOver): the connection gets a thread of its own, a task of the
  // server's group, once admitted (the server may be full). One that is not
  // admitted or cannot get a thread is closed at once. A stop does not wait
  // for the tasks (Close cuts their requests off); the server's destruction
  // does.
  bool process_and_close_socket(socket_t sock) override {
    if (Admit()) {
      if (connections_.Start([this, sock] { RunConnection(sock); })) return true;
      Release();
    }
    platform::ShutdownAndClose(sock);
    return false;
  }

  // A connection's task, from its admission to its close.
  void RunConnection(socket_t sock) EXCLUDES(connMu_) {
    platform::PrepareConnection(sock);
    Slot slot;
    {
      MutexLock lock(&connMu_);
      if (closing_) {
        --admitted_;
        platform::ShutdownAndClose(sock);
        return;
      }
      open_[sock] = &slot;
    }
    size_t bodyBytes = 0;
    ServeConnection(sock, &slot, &bodyBytes);
    // Closed under the lock, so that CloseConnections and Admit never shut down
    // a descriptor number that another connection has been given since.
    bool trim = false;
    {
      MutexLock lock(&connMu_);
      open_.erase(sock);
      platform::ShutdownAndClose(sock);
      --admitted_;
      if (slot.evicted) --evicted_;
      // Memory the connection's thread and requests used goes back to the
      // system once the server is nearly idle again, or after enough work.
      trimDebt_ += 1 + bodyBytes / (16 << 10);
      if (trimDebt_ >= 256 || (admitted_ <= 4 && trimDebt_ >= 8)) {
        trim = true;
        trimDebt_ = 0;
      }
    }
    if (trim) platform::ReleaseFreeMemory();
  }

  // The requests of one connection: none when its peer is refused (answered
  // 403 before a byte is read), else up to kMaxRequestsPerConnection of them,
  // none started once the server is stopped, each read whole and checked
  // (ReadRequest), then answered by the routes. A kept-alive connection waits
  // for its next request a few seconds; a request must have arrived whole
  // within its own time limit.
  void ServeConnection(socket_t sock, Slot* slot, size_t* bodyBytes) {
    BufferedConnection conn(sock, kWriteTimeoutMs);
    if (std::optional<std::string> refused = callers_->Check(sock)) {
      slot->refused.store(true, std::memory_order_relaxed);
      AppendAnswer(ErrorAnswer(403, *refused), true, true, conn.Out());
      conn.FlushAndLinger();
      return;
    }
    // Kept from one request to the next: a connection that carries many
    // requests allocates for them once.
    IncomingRequest req;
    for (size_t left = kMaxRequestsPerConnection; left > 0; --left) {
      if (left != kMaxRequestsPerConnection) slot->Set(Phase::kIdle);
      if (svr_sock_ == INVALID_SOCKET || !conn.Fill(Clock::now() + kIdleTime) ||
          svr_sock_ == INVALID_SOCKET) {
        return;
      }
      slot->Set(Phase::kReading);
      if (std::optional<Refusal> refused = ReadRequest(conn, &req)) {
        if (refused->status == 0) return;  // the peer went away
        AppendAnswer(ErrorAnswer(refused->status, refused->message), true, true, conn.Out());
        conn.FlushAndLinger();
        return;
      }
      slot->Set(Phase::kBusy);
      *bodyBytes += req.body.size();
      const bool close = left == 1 || !req.keepAlive;
      AppendAnswer(Route(req), req.method != "HEAD", close, conn.Out());
      if (req.body.capacity() > (64 << 10)) std::string().swap(req.body);  // not kept for long
      if (!conn.Flush() || close) return;
    }
  }

  // The routes' answer to a request. A route that throws is answered as an
  // error of the server, and the connection goes on.
  Answer Route(const IncomingRequest& req) const {
    try {
      return routes_->Handle(req.method, req.path, req.body, [&req](const std::string& name) {
        return std::string(req.Header(name));
      });
    } catch (const std::exception&) {
      return ErrorAnswer(500, "internal error");
    }
  }

  const Routes* const routes_;
  Callers* const callers_;

  Mutex connMu_;
  bool closing_ GUARDED_BY(connMu_) = false;
  std::map<int, Slot*> open_ GUARDED_BY(connMu_);
  // Connections admitted and not yet closed, and how many of them are being
  // closed to make room.
  size_t admitted_ GUARDED_BY(connMu_) = 0;
  size_t evicted_ GUARDED_BY(connMu_) = 0;
  size_t trimDebt_ GUARDED_BY(connMu_) = 0;
  // The connection tasks, counted from before their threads start until they
  // have returned. Last, so that it goes first.
  TaskGroup connections_;
};

LocalServer::LocalServer(DesktopClient* client, int64_t port, uint32_t owner)
    : routes_(client, port),
      callers_(owner, [client](std::string_view line) { client->appendLogMessage(line); }),
      port_(port) {}

LocalServer::~LocalServer() = default;

Status LocalServer::WithHolder(const Status& failed) const {
  if (port_ <= 0 || port_ > 65535) return failed;
  Result<std::optional<uint32_t>> owner =
      platform::OwnerOfLoopbackListener(static_cast<uint16_t>(port_));
  if (!owner.ok() || !owner->has_value()) return failed;
  const uint32_t uid = **owner;
  return Status::Error(failed.message() + " (held by another program, of " +
                       (uid == 0 ? std::string("root: most likely Quenvar, already running")
                                 : "uid " + std::to_string(uid)) +
                       ")");
}

Answer LocalServer::Handle(const std::string& method, const std::string& path,
                           const std::string& body,
                           const std::function<std::string(const std::string&)>& header) {
  return routes_.Handle(method, path, body, header);
}

Status LocalServer::Bind() {
  Status s = platform::CheckLoopbackListen(port_);
  if (!s.ok()) return WithHolder(s);
  server_ = std::make_unique<LoopbackServer>(&routes_, &callers_);
  // SO_REUSEADDR only: the library's default SO_REUSEPORT would let a second
  // instance share the port.
  server_->set_socket_options([](socket_t sock) { platform::ReuseAddress(sock); });
  // An answer leaves in one send, but with Nagle's algorithm the next one on a
  // connection (a pipelined request's), or the last piece of a large one,
  // would wait for the client's delayed ACK (40 ms).
  server_->set_tcp_nodelay(true);
  if (!server_->bind_to_port("127.0.0.1", static_cast<int>(port_))) {
    return WithHolder(
        Status::Error("listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind failed"));
  }
  platform::TuneListener(server_->listenerFd());
  return Status::OK();
}

Status LocalServer::Serve() {
  if (server_->listen_after_bind()) return Status::OK();
  return Status::Error("accept tcp 127.0.0.1:" + std::to_string(port_) + ": serving failed");
}

void LocalServer::Close() {
  if (!server_) return;
  server_->stop();
  server_->CloseConnections();
}

}  // namespace quenvar
