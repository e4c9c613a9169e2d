#include "platform/host.h"

#include <limits.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <openssl/rand.h>

#include "platform/files.h"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace quenvar::platform {
namespace {

std::string g_start_wd;
std::string g_exe_path;
bool g_recorded = false;

std::string RawExecutablePath() {
#if defined(__APPLE__)
  char buf[PATH_MAX];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) == 0) return buf;
  return "";
#else
  // The path given to execve, not resolved through symbolic links.
  const char* fn = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  return fn != nullptr ? fn : "";
#endif
}

}  // namespace

void RecordStartup() {
  if (g_recorded) return;
  g_recorded = true;
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) != nullptr) g_start_wd = buf;
  g_exe_path = RawExecutablePath();
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

uid_t EffectiveUid() { return ::geteuid(); }

Result<std::string> Hostname() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return Status::FromErrno("hostname", errno);
  return std::string(buf);
}

std::string ExecutableDir() {
  RecordStartup();
  std::string path = g_exe_path;
  if (path.empty()) return ".";
  if (path[0] != '/' && !g_start_wd.empty()) {
    if (path.rfind("./", 0) == 0 && path.size() > 2) path = path.substr(2);
    path = g_start_wd + "/" + path;
  }
  return DirName(path);
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Status::Error("random source failed");
  }
  return out;
}

}  // namespace quenvar::platform

#include "platform/process.h"

namespace quenvar::platform {
void OpenInBrowser(const std::string& url) {
#if defined(__APPLE__)
  StartDetached({"open", url});
#else
  StartDetached({"xdg-open", url});
#endif
}
}  // namespace quenvar::platform
