#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "platform/anonymous_file.h"
#include "platform/files.h"

namespace quenvar::platform {

Result<int> CreateAnonymousFile(std::string_view data, const std::string& /*private_dir*/) {
  int fd = ::memfd_create("quenvar-document", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return Status::FromErrno("memfd_create", errno);
  if (Status written = WriteFully(fd, data, "document"); !written.ok()) {
    ::close(fd);
    return written;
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
