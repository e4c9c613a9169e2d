#include "platform/host.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/files.h"

namespace quenvar::platform {
namespace {

std::string g_start_wd;
std::string g_exe_path;
bool g_recorded = false;

}  // namespace

void RecordStartup() {
  if (g_recorded) return;
  g_recorded = true;
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) != nullptr) g_start_wd = buf;
  g_exe_path = SystemExecutablePath();
}

std::tm LocalTime(std::time_t t) {
  std::tm tm = {};
  ::localtime_r(&t, &tm);
  return tm;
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

}  // namespace quenvar::platform
