#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "platform/anonymous_file.h"

namespace quenvar::platform {

Result<int> CreateAnonymousFile(std::string_view data, const std::string& /*private_dir*/) {
  int fd = ::memfd_create("quenvar-document", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return Status::FromErrno("memfd_create", errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Status error = Status::FromErrno("write document", n < 0 ? errno : EIO);
      ::close(fd);
      return error;
    }
    done += static_cast<size_t>(n);
  }
  // Sealed, the bytes are fixed for everyone who holds the file, the core included.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0 ||
      ::lseek(fd, 0, SEEK_SET) != 0) {
    Status error = Status::FromErrno("seal document", errno);
    ::close(fd);
    return error;
  }
  return fd;
}

}  // namespace quenvar::platform
