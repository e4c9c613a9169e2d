// Socket facts the local server needs beyond what its library offers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/status.h"

namespace quenvar::platform {

// Binds and listens on 127.0.0.1:port once and lets go again, so that a port
// that cannot be served is reported with the system's reason, e.g.
// "listen tcp 127.0.0.1:8080: bind: address already in use".
Status CheckLoopbackListen(int64_t port);

// Lets a socket about to listen bind a port whose earlier connections are
// still in TIME_WAIT. SO_REUSEADDR only: SO_REUSEPORT would let a second
// instance share the port.
void ReuseAddress(int fd);

// Makes a listening socket's queue as long as the system allows and keeps the
// descriptor out of child processes.
void TuneListener(int fd);

// Reads and writes of one connected socket, each bounded by a timeout.

// Gives the blocking reads and writes of fd these timeouts.
void SetSocketTimeouts(int fd, int read_timeout_ms, int write_timeout_ms);
// Waits until fd has something to read (or has hung up). 1 when it has, 0 when
// timeout_ms passed first, -1 on an error.
int WaitReadable(int fd, int timeout_ms);
// Reads at most size bytes, waiting for the first one up to the read timeout.
// The count read, 0 at the end of the stream, -1 on an error or the timeout.
ssize_t ReceiveSome(int fd, char* buf, size_t size);
// Writes all size bytes, each wait for room bounded by the write timeout.
// False on an error or the timeout.
bool SendAll(int fd, const char* data, size_t size);
// True when the peer has sent bytes that no read has taken yet.
bool HasUnreadInput(int fd);
// Shuts both directions of fd down: its reads see the end of the stream.
void Shutdown(int fd);
// Ends the sending direction of fd: the peer reads the end of the stream
// after what was sent, while fd can still read.
void ShutdownWrite(int fd);
// Shuts both directions down and closes fd.
void ShutdownAndClose(int fd);

// A connection to a local service on 127.0.0.1 whose answer goes on as things
// happen (a stream of events). Its reads wait for the next bytes with no
// wakeup in between, until a deadline or an Interrupt from another thread.
class LoopbackStream {
 public:
  // Connects to 127.0.0.1:port, asks before_send (when given) once the
  // connection is made, and sends request whole unless it says no (to send a
  // credential only to the peer it is meant for). The send is bounded by a
  // short timeout.
  static Result<std::unique_ptr<LoopbackStream>> Open(int port, std::string_view request,
                                                      const std::function<bool()>& before_send);
  ~LoopbackStream();
  LoopbackStream(const LoopbackStream&) = delete;
  LoopbackStream& operator=(const LoopbackStream&) = delete;

  struct Read {
    enum class Kind { kData, kDeadline, kInterrupted, kEnded };
    Kind kind = Kind::kDeadline;
    std::string data;  // kData: what arrived, at most the size asked for
  };
  // Waits for bytes until deadline. kEnded when the peer closed or reset the
  // connection; an error only when the wait itself failed.
  Result<Read> Next(std::chrono::steady_clock::time_point deadline, size_t most);
  // From any thread: the Next under way, and every later one, returns at once.
  void Interrupt();

 private:
  LoopbackStream(int socket, int wakeRead, int wakeWrite)
      : socket_(socket), wakeRead_(wakeRead), wakeWrite_(wakeWrite) {}
  const int socket_;
  const int wakeRead_;
  const int wakeWrite_;
};

// Where the systems differ (net_linux.cc, net_mac.cc):

// socket(2) for a descriptor that stays out of child processes and whose writes
// to a closed peer fail with EPIPE rather than raise SIGPIPE. -1 with errno set
// on failure.
int OpenSocket(int domain, int type, int protocol);
// Gives a connection that a library accepted the same properties.
void PrepareConnection(int fd);
// One send(2) that never raises SIGPIPE (EPIPE instead).
ssize_t SendSome(int fd, const char* data, size_t size);

// Gives an outgoing socket, before it connects, the mark by which the packet
// filter tells it apart (Linux SO_MARK; other systems have none: OK).
Status MarkSocket(int fd, uint32_t mark);
// Ties an outgoing socket, before it connects, to one interface: its packets
// leave through that interface or not at all, whatever the routes say
// (Linux SO_BINDTODEVICE, macOS IP_BOUND_IF / IPV6_BOUND_IF).
Status BindSocketToInterface(int fd, const std::string& interface);

}  // namespace quenvar::platform
