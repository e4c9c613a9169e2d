// File work that differs between the systems: Linux.
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace quenvar::platform {

bool SyncFileData(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace quenvar::platform
