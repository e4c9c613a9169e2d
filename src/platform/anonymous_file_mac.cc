// macOS has no memfd: the file is made under a random name in a directory that
// only the superuser can write, and the name is removed before anything is
// written, so no other process ever holds the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/anonymous_file.h"
#include "platform/files.h"
#include "platform/private_dir.h"

namespace quenvar::platform {

Result<int> CreateAnonymousFile(std::string_view data, const std::string& private_dir) {
  Result<int> dir = OpenPrivateDir(private_dir);
  if (!dir.ok()) return dir.status();
  int fd = -1;
  std::string name;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    name = "document-" + std::to_string(::arc4random());
    fd = ::openat(*dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    Status error = Status::FromErrno("create document", errno);
    ::close(*dir);
    return error;
  }
  ::unlinkat(*dir, name.c_str(), 0);
  ::close(*dir);
  if (Status written = WriteFully(fd, data, "document"); !written.ok()) {
    ::close(fd);
    return written;
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    Status error = Status::FromErrno("rewind document", errno);
    ::close(fd);
    return error;
  }
  return fd;
}

}  // namespace quenvar::platform
