#include <fcntl.h>
#include <unistd.h>

#include "platform/tunnel_host.h"

namespace quenvar::platform {

bool HostHasIPv6() {
  // Switched off for every interface (sysctl net.ipv6.conf.all.disable_ipv6=1),
  // or the kernel has no IPv6 at all (the file does not exist).
  int fd = ::open("/proc/sys/net/ipv6/conf/all/disable_ipv6", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char c = '1';
  ssize_t n = ::read(fd, &c, 1);
  ::close(fd);
  return n == 1 && c == '0';
}

}  // namespace quenvar::platform
