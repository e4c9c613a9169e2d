#include <unistd.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/process.h"

namespace quenvar::platform {

int OpenPipe(int fds[2]) {
  // pipe2 arrives only with macOS 27. Children are started with
  // POSIX_SPAWN_CLOEXEC_DEFAULT, so the moment before the flag is set leaks nothing.
  if (::pipe(fds) != 0) return -1;
  if (!MarkCloseOnExec(fds[0]) || !MarkCloseOnExec(fds[1])) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    errno = err;
    return -1;
  }
  return 0;
}

void CloseOtherDescriptorsOnSpawn(posix_spawn_file_actions_t* /*actions*/, short* flags,
                                  int /*first*/) {
  // Every descriptor is close-on-exec in the child, except those the file
  // actions put in place (the standard three, and the inherited one below first).
  *flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
}

}  // namespace quenvar::platform
