/*
 * The macOS answers to the questions host.h leaves to each system; the browser and the dialog are
 * handed to system tools named by absolute path.
 */
#include <limits.h>
#include <mach-o/dyld.h>

#include <cstdint>

#include "platform/files.h"
#include "platform/host.h"
#include "platform/process.h"

namespace quenvar::platform {

std::string SystemExecutablePath() {
  // The path the program was started by, not resolved through symbolic links.
  char buf[PATH_MAX];
  uint32_t size = sizeof buf;
  // The call fails when the path does not fit in size bytes, and the path then counts as unknown.
  if (_NSGetExecutablePath(buf, &size) == 0) return buf;
  return "";
}

std::string SudoUserHome(const std::string& user) { return JoinPath({"/Users", user}); }

MachineIDSource HostMachineIDSource() { return {.ioreg = "/usr/sbin/ioreg", .idFile = ""}; }

void OpenInBrowser(const std::string& url) { StartDetached({"/usr/bin/open", url}); }

void ShowNotice(const std::string& text) {
  // Each -e adds one line of script; text comes after them as item 1 of argv, so quotes in it
  // cannot end a string of the script.
  StartDetached({"/usr/bin/osascript", "-e", "on run argv", "-e",
                 "display dialog (item 1 of argv) with title \"Quenvar\" buttons {\"OK\"} "
                 "default button 1 with icon caution",
                 "-e", "end run", text});
}

}  // namespace quenvar::platform
