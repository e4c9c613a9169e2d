// Facts about the host and the running process.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>

#include "util/status.h"

namespace quenvar::platform {

// Records the working directory and the executable path as they were when the
// process started. Call first thing in main; later calls change nothing.
void RecordStartup();

// The environment variable's value, empty when unset.
std::string Getenv(const char* name);
uid_t EffectiveUid();
// t broken down in the system's time zone (localtime_r: safe beside other threads).
std::tm LocalTime(std::time_t t);
// The host name, or an error when the query fails.
Result<std::string> Hostname();
// The directory of the running executable, as the system reported its path at
// start (made absolute against the start-up working directory when relative;
// symbolic links are not resolved). "." when no path is known.
std::string ExecutableDir();

// Where the systems differ (host_linux.cc, host_mac.cc):

// The running executable's path as the system reports it (not resolved through
// symbolic links, possibly relative), "" when it reports none. RecordStartup
// keeps the answer it gets at start.
std::string SystemExecutablePath();

// The home directory of user, the one who ran the program with sudo: macOS keeps
// every user's home at /Users/<user>; on Linux it is the password database's
// entry for user, "" when there is none.
std::string SudoUserHome(const std::string& user);

}  // namespace quenvar::platform

namespace quenvar::platform {
// Opens url in the user's default browser without waiting ("open" on macOS,
// "xdg-open" on Linux), except when no thread can be had: the command is then
// waited for (StartDetached). A failure to start the command is ignored.
void OpenInBrowser(const std::string& url);
}  // namespace quenvar::platform
