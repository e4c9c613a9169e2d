#include "platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace quenvar::platform {
namespace {

int g_pipe[2] = {-1, -1};

void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  // The pipe is non-blocking; once it holds a byte, later signals are dropped.
  ssize_t ignored = ::write(g_pipe[1], &b, 1);
  (void)ignored;
  errno = saved;
}

}  // namespace

void SubscribeTerminationSignals() {
  if (g_pipe[0] >= 0) return;
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  // The pipe's capacity is one page at least; shrink it to keep a single delivery.
#ifdef F_SETPIPE_SZ
  ::fcntl(g_pipe[1], F_SETPIPE_SZ, 4096);
#endif
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

int WaitForTerminationSignal() {
  int flags = ::fcntl(g_pipe[0], F_GETFL);
  ::fcntl(g_pipe[0], F_SETFL, flags & ~O_NONBLOCK);
  unsigned char b = 0;
  for (;;) {
    ssize_t n = ::read(g_pipe[0], &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

}  // namespace quenvar::platform
