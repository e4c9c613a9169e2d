#include <fcntl.h>
#include <unistd.h>

#include "platform/process.h"

namespace quenvar::platform {

int OpenPipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC); }

void CloseOtherDescriptorsOnSpawn(posix_spawn_file_actions_t* actions, short* /*flags*/,
                                  int first) {
  // Run in the child after the descriptors below first are in place.
  posix_spawn_file_actions_addclosefrom_np(actions, first);
}

}  // namespace quenvar::platform
