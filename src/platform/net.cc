/*
 * Gives the local server its socket helpers and implements LoopbackStream, a client connection
 * whose reads another thread can cut short. Open connects, asks before_send, sends the request and
 * only then makes the wake pipe; Next polls the socket and that pipe together, and Interrupt
 * writes to the pipe. Calls cut off by a signal are retried, and sending goes through SendSome,
 * which each system defines for itself.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/files.h"
#include "platform/process.h"

namespace quenvar::platform {
namespace {

// Turns strerror's "Address already in use" into "address already in use", to fit in the middle of
// a message. Only ASCII capitals change.
std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

}  // namespace

int WaitReadable(int fd, int timeout_ms) {
  pollfd p = {fd, POLLIN, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;  // a signal starts the wait anew
    if (n < 0) return -1;
    // Any event counts as readable, a hang-up or socket error too; the read that follows tells
    // them apart.
    return n > 0 ? 1 : 0;
  }
}

void SetSocketTimeouts(int fd, int read_timeout_ms, int write_timeout_ms) {
  auto set = [fd](int option, int ms) {
    // 1500 ms becomes 1 s and 500000 us. A value of 0 means no timeout, so the call may block for
    // good.
    timeval tv = {ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
  };
  set(SO_RCVTIMEO, read_timeout_ms);
  set(SO_SNDTIMEO, write_timeout_ms);
}

ssize_t ReceiveSome(int fd, char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd, buf, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;  // the timeout ends it with EAGAIN
  }
}

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = SendSome(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the timeout ends it with EAGAIN
    // One send may take only part: after 4 of 10 bytes, data moves on by 4 and 6 remain. On
    // failure the caller cannot tell how much was sent.
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool HasUnreadInput(int fd) {
  char byte;
  // MSG_PEEK leaves the byte for the next real read, and MSG_DONTWAIT keeps the check from
  // blocking. End of stream and errors both give false.
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

void Shutdown(int fd) { ::shutdown(fd, SHUT_RDWR); }

void ShutdownWrite(int fd) { ::shutdown(fd, SHUT_WR); }

void ShutdownAndClose(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

Status CheckLoopbackListen(int64_t port) {
  if (port < 0 || port > 65535) {
    return Status::Error("listen tcp: address " + std::to_string(port) + ": invalid port");
  }
  const std::string where = "listen tcp 127.0.0.1:" + std::to_string(port);
  int fd = OpenSocket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return Status::Error(where + ": socket: " + LowerFirst(std::strerror(errno)));
  // Must come before bind, or a port with old connections in TIME_WAIT would be reported as in
  // use.
  ReuseAddress(fd);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Status s;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    s = Status::Error(where + ": bind: " + LowerFirst(std::strerror(errno)));
  } else if (::listen(fd, 1) != 0) {
    s = Status::Error(where + ": listen: " + LowerFirst(std::strerror(errno)));
  }
  ::close(fd);
  return s;
}

void ReuseAddress(int fd) {
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// Calling listen again on a listening socket just changes the length of its queue.
void TuneListener(int fd) {
  ::listen(fd, SOMAXCONN);
  MarkCloseOnExec(fd);
}

// ---- LoopbackStream ----

namespace {
constexpr int kStreamSendTimeoutMs = 2000;
}  // namespace

Result<std::unique_ptr<LoopbackStream>> LoopbackStream::Open(
    int port, std::string_view request, const std::function<bool()>& before_send) {
  if (port <= 0 || port > 65535)
    return Status::Error("stream: invalid port " + std::to_string(port));
  const int fd = OpenSocket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return Status::FromErrno("stream: socket", errno);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // The send timeout bounds the connect too (Linux): a listener whose queue
  // is full would otherwise hold it for the SYN's retries.
  SetSocketTimeouts(fd, 0, kStreamSendTimeoutMs);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return Status::FromErrno("stream: connect 127.0.0.1:" + std::to_string(port), err);
  }
  if (before_send && !before_send()) {
    ::close(fd);
    return Status::Error("stream: refused before sending");
  }
  if (!SendAll(fd, request.data(), request.size())) {
    const int err = errno;
    ::close(fd);
    return Status::FromErrno("stream: send", err);
  }
  int wake[2];
  if (OpenPipe(wake) != 0) {
    const int err = errno;
    ::close(fd);
    return Status::FromErrno("stream: pipe", err);
  }
  // The write end never blocks the interrupter: a full pipe already wakes.
  ::fcntl(wake[1], F_SETFL, ::fcntl(wake[1], F_GETFL) | O_NONBLOCK);
  // From here the stream owns all three descriptors; the failure paths above close fd themselves.
  return std::unique_ptr<LoopbackStream>(new LoopbackStream(fd, wake[0], wake[1]));
}

// No other thread may still be in Next or Interrupt: the descriptor numbers can be reused as soon
// as they are closed.
LoopbackStream::~LoopbackStream() {
  ShutdownAndClose(socket_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

void LoopbackStream::Interrupt() {
  const char byte = 1;
  (void)!::write(wakeWrite_, &byte, 1);
}

Result<LoopbackStream::Read> LoopbackStream::Next(std::chrono::steady_clock::time_point deadline,
                                                  size_t most) {
  using Kind = Read::Kind;
  Read out;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Rounding up makes 0.4 ms left a wait of 1 ms, not a deadline reported early. A deadline
    // already past gives 0, so poll still looks once and bytes already there are returned.
    const int ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
    // The wake pipe is looked at first below, so an interrupt wins over waiting bytes, which stay
    // in the socket.
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    const int n = ::poll(fds, 2, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::FromErrno("stream: poll", errno);
    // The wake byte stays in the pipe: every later read returns at once too.
    if (fds[1].revents != 0) {
      out.kind = Kind::kInterrupted;
      return out;
    }
    if (n == 0) {
      out.kind = Kind::kDeadline;
      return out;
    }
    // At least one byte is asked for, since a recv of size 0 returns 0 and would look like the end
    // of the stream.
    out.data.resize(std::max<size_t>(most, 1));
    ssize_t got;
    do {
      got = ::recv(socket_, out.data.data(), out.data.size(), MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    // Readiness can be gone by the time of the recv; the loop then waits again for only the time
    // that is left.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got <= 0) {
      out.data.clear();
      out.kind = Kind::kEnded;
      return out;
    }
    out.data.resize(static_cast<size_t>(got));
    out.kind = Kind::kData;
    return out;
  }
}

}  // namespace quenvar::platform
