#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace quenvar::platform {

int SyncToDisk(int fd) {
  // fsync leaves the data in the drive's own cache, where a power loss takes it;
  // F_FULLFSYNC asks the drive to write it out. File systems without it (some
  // network and FAT volumes) get what fsync gives; any other failure (an I/O
  // error) is the answer.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
  if (errno != ENOTSUP && errno != EINVAL && errno != ENOTTY) return -1;
  return ::fsync(fd);
}

int64_t ModifiedNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtimespec.tv_sec) * 1000000000 + st.st_mtimespec.tv_nsec;
}

int64_t ChangedNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_ctimespec.tv_sec) * 1000000000 + st.st_ctimespec.tv_nsec;
}

}  // namespace quenvar::platform
