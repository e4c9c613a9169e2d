#include <fcntl.h>
#include <unistd.h>

#include "platform/process.h"

namespace quenvar::platform {

int OpenPipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC); }

void CloseOtherDescriptorsOnSpawn(posix_spawn_file_actions_t* actions, short* /*flags*/) {
  // Run in the child after the standard descriptors are in place.
  posix_spawn_file_actions_addclosefrom_np(actions, 3);
}

}  // namespace quenvar::platform
