/*
 * Syncs with plain fsync and flattens stat's times into single nanosecond counts.
 */
#include <unistd.h>

#include "platform/files.h"

namespace quenvar::platform {

int SyncToDisk(int fd) { return ::fsync(fd); }

int64_t ModifiedNs(const struct stat& st) {
  // The cast comes before the multiplication, which would overflow a 32-bit time_t.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

int64_t ChangedNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

}  // namespace quenvar::platform
