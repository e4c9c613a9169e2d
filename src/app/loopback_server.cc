#include "app/loopback_server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>

#include "app/http_request.h"
#include "platform/net.h"
#include "platform/resources.h"
#include "util/task_group.h"

// The server below replaces the library's process_and_close_socket and leans on
// how this version of the library calls it (from its task queue, with
// process_request, svr_sock_ and the keep-alive and timeout members as they are
// here). Another version must be read again before the override is trusted.
static_assert(std::string_view(CPPHTTPLIB_VERSION) == "0.11.4",
              "cpp-httplib is not 0.11.4: re-read LoopbackServer's override of "
              "process_and_close_socket against the new version before changing this check");

namespace quenvar {
namespace {

using Clock = std::chrono::steady_clock;

// A kept-alive connection waits this long for its next request.
constexpr auto kIdleTime = std::chrono::seconds(5);
// At most this many connections at once, and never more than a quarter of the
// descriptors the process may open.
constexpr size_t kMaxConnections = 512;
constexpr size_t kMinConnections = 16;

// Set on the accepting thread while it closes a connection that cannot be
// served (the server is full, or no thread could be started for it).
thread_local bool tRefuseConnection = false;

// One thread per connection, each a task of the server's group: a stop does
// not wait for them (Close cuts their requests off), the server's destruction
// does. A connection is admitted first (the server may be full); one that
// cannot get a thread is closed at once.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  ThreadPerConnection(TaskGroup* tasks, std::function<bool()> admit, std::function<void()> release)
      : tasks_(tasks), admit_(std::move(admit)), release_(std::move(release)) {}

  void enqueue(std::function<void()> fn) override {
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    if (admit_()) {
      if (tasks_->Start([task] { (*task)(); })) return;
      release_();
    }
    // The task closes its connection at once on this thread.
    tRefuseConnection = true;
    (*task)();
    tRefuseConnection = false;
  }
  void shutdown() override {}

 private:
  TaskGroup* const tasks_;
  const std::function<bool()> admit_;
  const std::function<void()> release_;
};

// The headers every answer carries: no other site may frame the page.
constexpr char kFrameHeaders[] =
    "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n";

// One connection's bytes. Reads come from a buffer filled by one receive at a
// time; writes are collected and sent in one piece once the answer is complete
// (or before waiting for more of the request), so that an answer leaves as one
// segment instead of the library's two (head, then body) and the client wakes
// once. Every wait for the peer is bounded by a deadline. The addresses are
// asked once per connection, not per request.
//
// The library reads a request's head again from Replay(): the server reads and
// checks each request itself first (see ReadRequest).
class BufferedConnection : public httplib::Stream, public RequestSource {
 public:
  BufferedConnection(int fd, int write_timeout_ms) : fd_(fd) {
    platform::SetSocketTimeouts(fd, 0, write_timeout_ms);
  }

  bool is_readable() const override { return replayPos_ < replay_.size() || pos_ < len_; }
  bool is_writable() const override { return true; }  // writes only fill the buffer

  ssize_t read(char* ptr, size_t size) override {
    if (replayPos_ < replay_.size()) {
      size_t n = std::min(size, replay_.size() - replayPos_);
      std::memcpy(ptr, replay_.data() + replayPos_, n);
      replayPos_ += n;
      return static_cast<ssize_t>(n);
    }
    return -1;  // the library never reads past the head it is given
  }

  ssize_t write(const char* ptr, size_t size) override {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    if (remoteIP_.empty()) platform::PeerAddress(fd_, &remoteIP_, &remotePort_);
    ip = remoteIP_;
    port = remotePort_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    if (localIP_.empty()) platform::LocalAddress(fd_, &localIP_, &localPort_);
    ip = localIP_;
    port = localPort_;
  }
  socket_t socket() const override { return fd_; }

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

  // What the library reads next: a request's head.
  void Replay(std::string_view head) {
    replay_.assign(head);
    replayPos_ = 0;
  }

  // Sends what the writes collected. False when the peer cannot take it.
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
  std::string replay_;
  size_t replayPos_ = 0;
  std::string out_;
  mutable std::string remoteIP_, localIP_;
  mutable int remotePort_ = 0, localPort_ = 0;
};

// The request being served on this thread: the route handler takes its method
// and body from here.
thread_local const IncomingRequest* tRequest = nullptr;

}  // namespace

class LoopbackServer : public httplib::Server {
 public:
  LoopbackServer() {
    new_task_queue = [this] {
      return new ThreadPerConnection(
          &connections_, [this] { return Admit(); }, [this] { Release(); });
    };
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
    bool evicted = false;           // guarded by connMu_ (Slot lives in open_'s map values)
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
  // be served: there is room, or room was made by closing the connection that
  // has waited longest for its next request, or else the one whose request has
  // been arriving longest. A connection whose request is waiting to be read
  // is not chosen (its thread is about to serve it), and only when every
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
    // Candidates in the order they go: idle before reading, older before newer.
    struct Candidate {
      bool reading;
      int64_t since;
      int fd;
      bool operator<(const Candidate& o) const {
        return reading != o.reading ? !reading : since < o.since;
      }
    };
    std::vector<Candidate> candidates;
    candidates.reserve(open_.size());
    for (const auto& [fd, slot] : open_) {
      const Phase p = slot->phase.load(std::memory_order_relaxed);
      if (slot->evicted || p == Phase::kBusy) continue;
      candidates.push_back({p == Phase::kReading, slot->since.load(std::memory_order_relaxed), fd});
    }
    const size_t tries = std::min<size_t>(candidates.size(), 32);
    std::partial_sort(candidates.begin(), candidates.begin() + tries, candidates.end());
    for (size_t i = 0; i < tries; ++i) {
      const int victim = candidates[i].fd;
      if (platform::HasUnreadInput(victim)) continue;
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

  bool process_and_close_socket(socket_t sock) override {
    if (tRefuseConnection) {
      platform::ShutdownAndClose(sock);
      return false;
    }
    platform::PrepareConnection(sock);
    Slot slot;
    {
      MutexLock lock(&connMu_);
      if (closing_) {
        --admitted_;
        platform::ShutdownAndClose(sock);
        return false;
      }
      open_[sock] = &slot;
    }
    size_t bodyBytes = 0;
    bool ok = ServeConnection(sock, &slot, &bodyBytes);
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
    return ok;
  }

  // The library's loop, around requests that are first read and checked here:
  // up to the keep-alive count of requests, none started once the server is
  // stopped. A kept-alive connection waits for its next request a few seconds;
  // a request must have arrived whole within its own time limit.
  bool ServeConnection(socket_t sock, Slot* slot, size_t* bodyBytes) {
    BufferedConnection conn(sock, TimeoutMs(write_timeout_sec_, write_timeout_usec_));
    bool ok = false;
    // Kept from one request to the next: a connection that carries many
    // requests allocates for them once.
    IncomingRequest req;
    std::string head;
    for (size_t left = keep_alive_max_count_; left > 0; --left) {
      if (left != keep_alive_max_count_) slot->Set(Phase::kIdle);
      if (svr_sock_ == INVALID_SOCKET || !conn.Fill(Clock::now() + kIdleTime) ||
          svr_sock_ == INVALID_SOCKET) {
        break;
      }
      slot->Set(Phase::kReading);
      if (std::optional<Refusal> refused = ReadRequest(conn, &req)) {
        if (refused->status != 0) {
          const std::string body = JSONLine(json::Record{{"error", refused->message}});
          std::string answer = "HTTP/1.1 " + std::to_string(refused->status) + " " +
                               RefusalReason(refused->status) +
                               "\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n" +
                               kFrameHeaders + "\r\n" + body;
          conn.write(answer.data(), answer.size());
          conn.FlushAndLinger();
        }
        ok = false;
        break;
      }
      slot->Set(Phase::kBusy);
      *bodyBytes += req.body.size();
      HeadForLibrary(req, &head);
      conn.Replay(head);
      bool closed = false;
      tRequest = &req;
      ok = process_request(conn, left == 1, closed, nullptr);
      tRequest = nullptr;
      if (req.body.capacity() > (64 << 10)) std::string().swap(req.body);  // not kept for long
      if (!conn.Flush()) ok = false;
      if (!ok || closed) break;
    }
    return ok;
  }

  static int TimeoutMs(time_t sec, time_t usec) {
    return static_cast<int>(sec * 1000 + usec / 1000);
  }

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

LocalServer::LocalServer(DesktopClient* client, int64_t port) : routes_(client, port), port_(port) {}

LocalServer::~LocalServer() = default;

Answer LocalServer::Handle(const std::string& method, const std::string& path,
                           const std::string& body,
                           const std::function<std::string(const std::string&)>& header) {
  return routes_.Handle(method, path, body, header);
}

Status LocalServer::Bind() {
  Status s = platform::CheckLoopbackListen(port_);
  if (!s.ok()) return s;
  server_ = std::make_unique<LoopbackServer>();
  // SO_REUSEADDR only: the library's default SO_REUSEPORT would let a second
  // instance share the port.
  server_->set_socket_options([](socket_t sock) { platform::ReuseAddress(sock); });
  // The library writes the head and the body of an answer separately; with
  // Nagle's algorithm the body would wait for the client's delayed ACK (40 ms).
  server_->set_tcp_nodelay(true);
  // A page that polls every 2 s keeps one connection for many requests.
  server_->set_keep_alive_max_count(1000);
  // Every request, whatever its method and path, comes here before the
  // library's own routing; the route table decides. The server has read the
  // request's body itself and passes it, with the request's real method,
  // beside the library's request.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const std::string& method = tRequest != nullptr ? tRequest->method : req.method;
    const std::string& body = tRequest != nullptr ? tRequest->body : req.body;
    Answer a = routes_.Handle(method, req.path, body, [&req](const std::string& name) {
      return req.get_header_value(name.c_str());
    });
    res.status = a.status;
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
    res.body = std::move(a.body);  // set_content would copy it
    res.set_header("Content-Type", a.contentType);
    return httplib::Server::HandlerResponse::Handled;
  });
  if (!server_->bind_to_port("127.0.0.1", static_cast<int>(port_))) {
    return Status::Error("listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind failed");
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
