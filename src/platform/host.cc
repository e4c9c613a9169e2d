/*
 * Wraps the system calls that tell the program about its machine, its users and itself, and cleans
 * the environment. The three file-level variables are filled once by RecordStartup and read by
 * ExecutableDir, which calls RecordStartup itself in case nobody has. No lock guards them, so the
 * first call belongs before any thread starts.
 */
#include "platform/host.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"

extern char** environ;

namespace quenvar::platform {
namespace {

std::string g_start_wd;
std::string g_exe_path;
bool g_recorded = false;

}  // namespace

bool SteersRoot(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "SSLKEYLOGFILE",  "SSL_CERT_FILE", "SSL_CERT_DIR", "GCONV_PATH",  "LOCPATH", "NLSPATH",
      "GLIBC_TUNABLES", "HOSTALIASES",   "LOCALDOMAIN",  "RES_OPTIONS", "BROWSER",
  };
  // A prefix counts only at the start of the name: LD_PRELOAD matches LD_, while OLD_PATH does
  // not. The names above must match whole.
  static constexpr std::string_view kPrefixes[] = {"OPENSSL_", "CURL_", "LD_", "DYLD_", "MALLOC_"};
  for (std::string_view n : kNames) {
    if (name == n) return true;
  }
  for (std::string_view p : kPrefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

void CleanEnvironment() {
  // The names first: unsetenv changes the array being walked.
  std::vector<std::string> drop;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    // For "LD_DEBUG=all" the name is "LD_DEBUG". An entry with no equals sign is taken whole,
    // since find then gives npos.
    std::string_view name = entry.substr(0, entry.find('='));
    if (SteersRoot(name)) drop.emplace_back(name);
  }
  for (const std::string& name : drop) ::unsetenv(name.c_str());
  ::setenv("PATH", kSystemPath, 1);
}

void RecordStartup() {
  if (g_recorded) return;
  // Set before the work, so a failed getcwd is not tried again from a directory the process has
  // since moved to; g_start_wd then stays empty.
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

std::optional<UserEntry> LookUpUser(const std::string& user) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (;;) {
    passwd entry;
    passwd* found = nullptr;
    int rc = ::getpwnam_r(user.c_str(), &entry, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit. Starting from 4096 the buffer doubles up to 1 MiB; if
    // that is still too small, the lookup ends as if there were no such user.
    if (rc == ERANGE && buf.size() < (size_t{1} << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    // The strings found points to live in buf, so home must be copied before buf goes away.
    return UserEntry{static_cast<uint32_t>(found->pw_uid),
                     found->pw_dir != nullptr ? found->pw_dir : ""};
  }
}

Result<uint32_t> OwnerOfDirectory(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Status::FromErrno("stat " + path, errno);
  if (!S_ISDIR(st.st_mode)) return Status::Error(path + ": not a directory");
  return static_cast<uint32_t>(st.st_uid);
}

Result<std::string> Hostname() {
  char buf[256] = {0};
  // The last byte is kept out of the call and stays zero, so a name cut short is still terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return Status::FromErrno("hostname", errno);
  return std::string(buf);
}

Result<std::string> ReadMachineIDFile(const std::string& path) {
  // With O_NONBLOCK, opening a FIFO returns at once instead of waiting for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Status::FromErrno("open " + path, errno);
  // 32 digits and a line feed; more is not an ID.
  char buf[256];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  std::string_view text(buf, got);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::string id;
  for (char c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) break;
    id.push_back(c);
  }
  // Both sizes are needed: id stops at the first character that is no hex digit, so 32 digits
  // followed by other text give an id of 32 but a longer text.
  if (id.size() != 32 || text.size() != 32) return Status::Error(path + ": no machine ID");
  return id;
}

std::string ExecutableDir() {
  RecordStartup();
  std::string path = g_exe_path;
  if (path.empty()) return ".";
  if (path[0] != '/' && !g_start_wd.empty()) {
    // Started as "./bin/app" in /srv, the path becomes "/srv/bin/app" rather than
    // "/srv/./bin/app".
    if (path.rfind("./", 0) == 0 && path.size() > 2) path = path.substr(2);
    path = g_start_wd + "/" + path;
  }
  return DirName(path);
}

}  // namespace quenvar::platform
