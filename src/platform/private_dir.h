// Directories that only the superuser can change. What the program keeps there
// (the record of its running core) is trusted on a later start, so no other
// user may be able to plant, replace or remove anything in them.
#pragma once

#include <string>

#include "util/status.h"

namespace quenvar::platform {

// Opens the directory at the absolute path, creating what is missing of it
// with mode 0700, and returns its descriptor (close-on-exec). Every component
// is opened without following a link, and each must be owned by root and not
// writable by group or others (a directory above the last may be, when it is
// sticky, as /tmp is). Refuses the path with the reason otherwise.
Result<int> OpenPrivateDir(const std::string& path);

}  // namespace quenvar::platform
