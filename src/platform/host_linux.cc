#include <pwd.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/host.h"
#include "platform/process.h"

namespace quenvar::platform {

std::string SystemExecutablePath() {
  // The path given to execve, not resolved through symbolic links.
  const char* fn = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  return fn != nullptr ? fn : "";
}

std::string SudoUserHome(const std::string& user) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (;;) {
    passwd entry;
    passwd* found = nullptr;
    int rc = ::getpwnam_r(user.c_str(), &entry, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (size_t{1} << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return "";
    return found->pw_dir;
  }
}

MachineIDSource HostMachineIDSource() { return {.ioreg = "", .idFile = "/etc/machine-id"}; }

void OpenInBrowser(const std::string& url) { StartDetached({"/usr/bin/xdg-open", url}); }

}  // namespace quenvar::platform
