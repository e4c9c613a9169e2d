/*
 * Linux's answers to the questions host.h leaves to each system, taken from the auxiliary vector,
 * the password database and fixed absolute paths.
 */
#include <sys/auxv.h>
#include <unistd.h>

#include "platform/host.h"
#include "platform/process.h"

namespace quenvar::platform {

std::string SystemExecutablePath() {
  // The path given to execve, not resolved through symbolic links.
  const char* fn = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  // getauxval gives 0 when the vector has no such entry, which becomes the empty path.
  return fn != nullptr ? fn : "";
}

std::string SudoUserHome(const std::string& user) {
  std::optional<UserEntry> entry = LookUpUser(user);
  return entry.has_value() ? entry->home : "";
}

MachineIDSource HostMachineIDSource() { return {.ioreg = "", .idFile = "/etc/machine-id"}; }

void OpenInBrowser(const std::string& url) { StartDetached({"/usr/bin/xdg-open", url}); }

void ShowNotice(const std::string&) {}

}  // namespace quenvar::platform
