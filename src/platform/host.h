// Facts about the host and the running process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "util/status.h"

namespace quenvar::platform {

// Records the working directory and the executable path as they were when the
// process started. Call first thing in main; later calls change nothing.
void RecordStartup();

// Takes out of the environment what would let whoever started the program
// steer it, or a child of it, while it runs as root: what makes libraries
// write secrets or trust other certificates (SSLKEYLOGFILE, SSL_CERT_FILE,
// SSL_CERT_DIR, OPENSSL_*, CURL_*), what makes the loaders and the C library
// load other code (LD_*, DYLD_*, GCONV_PATH, LOCPATH, NLSPATH, GLIBC_TUNABLES,
// MALLOC_*), what redirects name lookups (HOSTALIASES, LOCALDOMAIN,
// RES_OPTIONS) and the command a browser opener runs (BROWSER); and sets PATH
// to kSystemPath (process.h). What the loader read before main (LD_PRELOAD) it
// cannot undo; it keeps the rest from this process's libraries and from every
// child. Call in main before any thread starts (setenv is not thread-safe).
void CleanEnvironment();
// Whether CleanEnvironment takes the variable name out.
bool SteersRoot(std::string_view name);

// The environment variable's value, empty when unset.
std::string Getenv(const char* name);
uid_t EffectiveUid();
// The password database's entry of user: its uid and home directory; none when
// the database has no such user.
struct UserEntry {
  uint32_t uid = 0;
  std::string home;
};
std::optional<UserEntry> LookUpUser(const std::string& user);
// The uid that owns the directory at path (symbolic links followed, as a home
// reached through one is still that home). Fails when it is no directory.
Result<uint32_t> OwnerOfDirectory(const std::string& path);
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

// Where the machine's own ID is asked, by absolute paths only; an empty field
// is not asked.
struct MachineIDSource {
  // ioreg, whose report of the platform expert device holds the hardware UUID.
  std::string ioreg;
  // A file that holds the machine's ID as 32 hexadecimal digits.
  std::string idFile;
};
// The host's: /usr/sbin/ioreg on macOS, /etc/machine-id on Linux (which has
// no ioreg).
MachineIDSource HostMachineIDSource();

}  // namespace quenvar::platform

namespace quenvar::platform {
// The ID in the machine ID file at path (see MachineIDSource): its 32
// hexadecimal digits, lower-cased; an error when the file cannot be read or
// holds anything else (such as systemd's "uninitialized"). Reads at most a
// few hundred bytes.
Result<std::string> ReadMachineIDFile(const std::string& path);

// Opens url in the user's default browser without waiting (/usr/bin/open on
// macOS, /usr/bin/xdg-open on Linux), except when no thread can be had: the
// command is then waited for (StartDetached). A failure to start the command
// is ignored.
void OpenInBrowser(const std::string& url);
// Shows text to the user in a dialog with one button, without waiting for it
// (macOS: /usr/bin/osascript's display dialog, the text passed as an argument,
// never as script). Linux shows none: its launcher writes to the desktop's
// notifications itself.
void ShowNotice(const std::string& text);
}  // namespace quenvar::platform
