// Facts about the host and the running process.
#pragma once

#include <sys/types.h>

#include <string>

#include "util/status.h"

namespace quenvar::platform {

// Records the working directory and the executable path as they were when the
// process started. Call first thing in main; later calls change nothing.
void RecordStartup();

// The environment variable's value, empty when unset.
std::string Getenv(const char* name);
uid_t EffectiveUid();
// The host name, or an error when the query fails.
Result<std::string> Hostname();
// The directory of the running executable, as the system reported its path at
// start (made absolute against the start-up working directory when relative;
// symbolic links are not resolved). "." when no path is known.
std::string ExecutableDir();
// n bytes from the system's cryptographic random source.
Result<std::string> RandomBytes(size_t n);

}  // namespace quenvar::platform

namespace quenvar::platform {
// Opens url in the user's default browser without waiting ("open" on macOS,
// "xdg-open" elsewhere). A failure to start the command is ignored.
void OpenInBrowser(const std::string& url);
}  // namespace quenvar::platform
