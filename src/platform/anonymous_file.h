// Files without a name. The program runs as the superuser and hands the core its
// document; a file at a path in the user's home could be swapped by the user
// between our write and the core's read. A nameless file holding fixed bytes,
// passed by descriptor, leaves no other process a way to reach or change it.
#pragma once

#include <string>
#include <string_view>

#include "util/status.h"

namespace quenvar::platform {

// Creates a nameless file that holds data and returns its descriptor
// (close-on-exec), positioned at its start. On Linux the file is sealed: no one
// who holds it, the child included, can change it. Pass it to a child as
// inherit_fd (platform/process.h), which then reads it at kInheritedPath.
// Where the system cannot make a file without a name (macOS), the file is made
// in private_dir, a directory that only the superuser can write (see
// OpenPrivateDir), and its name removed before anything is written; on Linux
// private_dir is not used. The caller closes the descriptor.
Result<int> CreateAnonymousFile(std::string_view data, const std::string& private_dir);

}  // namespace quenvar::platform
