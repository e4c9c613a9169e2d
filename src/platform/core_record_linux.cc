// Linux: identities from /proc, and signals through pidfds, which name one
// process for good: a pidfd never reaches a later process that reuses the pid.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "platform/core_record.h"

namespace quenvar::platform {
namespace {

std::string ProcPath(pid_t pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

// /proc/PID/stat, at most 4 KiB (its longest line is well below).
bool ReadStat(pid_t pid, std::string* text) {
  int fd = ::open(ProcPath(pid, "stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  text->assign(buf, static_cast<size_t>(n));
  return true;
}

// The fields after "pid (comm)", from the state on: index 0 is the state,
// 2 the process group, 19 the start time. The name may hold anything,
// parentheses included, so the fields start after the last ')'.
std::vector<std::string> StatFields(const std::string& text) {
  std::vector<std::string> fields;
  size_t close = text.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 1));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// The process group of pid, -1 when it cannot be read or pid has already
// ended (a zombie that waits for its parent needs no signal).
pid_t GroupOf(pid_t pid) {
  std::string text;
  if (!ReadStat(pid, &text)) return -1;
  std::vector<std::string> f = StatFields(text);
  if (f.size() <= 2 || f[0] == "Z" || f[0] == "X") return -1;
  return static_cast<pid_t>(std::atoi(f[2].c_str()));
}

bool Exited(int pidfd, int timeout_ms) {
  pollfd p = {pidfd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  return rc != 0;  // readable once the process has ended (an error counts too)
}

// Sends SIGKILL to every process of group pgid but its leader, each through a
// pidfd opened before its group was read again, so that only processes found
// in the group at that moment are reached. The caller keeps the leader alive
// (stopped), so the group is certainly the leader's. Rounds repeat while new
// members turn up (a member may fork before its kill).
void KillGroupMembers(pid_t pgid) {
  for (int round = 0; round < 50; ++round) {
    std::vector<pid_t> members;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return;
    while (dirent* e = ::readdir(d)) {
      pid_t pid = std::atoi(e->d_name);
      if (pid > 0 && pid != pgid && GroupOf(pid) == pgid) members.push_back(pid);
    }
    ::closedir(d);
    if (members.empty()) return;
    for (pid_t pid : members) {
      int fd = ::pidfd_open(pid, 0);
      if (fd < 0) continue;
      if (GroupOf(pid) == pgid) (void)::pidfd_send_signal(fd, SIGKILL, nullptr, 0);
      ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

Result<ProcessIdentity> IdentityOf(pid_t pid) {
  std::string text;
  if (pid <= 0 || !ReadStat(pid, &text)) {
    return Status::Error("no process " + std::to_string(pid));
  }
  std::vector<std::string> f = StatFields(text);
  if (f.size() <= 19 || f[0] == "Z" || f[0] == "X") {
    return Status::Error("no live process " + std::to_string(pid));
  }
  char exe[PATH_MAX];
  ssize_t n = ::readlink(ProcPath(pid, "exe").c_str(), exe, sizeof exe);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof exe) {
    return Status::Error("no executable for process " + std::to_string(pid));
  }
  return ProcessIdentity{pid, std::strtoull(f[19].c_str(), nullptr, 10),
                         std::string(exe, static_cast<size_t>(n))};
}

bool EndRecordedProcess(const ProcessIdentity& id, std::chrono::milliseconds grace) {
  // The pidfd first, the check second: if the check finds the recorded process,
  // the pidfd (older than the check) names that very process.
  int fd = ::pidfd_open(id.pid, 0);
  if (fd < 0) return false;
  Result<ProcessIdentity> live = IdentityOf(id.pid);
  if (!live.ok() || !SameProcess(id, *live)) {
    ::close(fd);
    return false;
  }
  // Stopped, the leader cannot end by itself, so its group stays its own while
  // the members are ended.
  (void)::pidfd_send_signal(fd, SIGSTOP, nullptr, 0);
  if (!Exited(fd, 0)) KillGroupMembers(id.pid);
  (void)::pidfd_send_signal(fd, SIGTERM, nullptr, 0);
  (void)::pidfd_send_signal(fd, SIGCONT, nullptr, 0);
  if (!Exited(fd, static_cast<int>(grace.count()))) {
    (void)::pidfd_send_signal(fd, SIGKILL, nullptr, 0);
    (void)Exited(fd, 5000);
  }
  ::close(fd);
  return true;
}

}  // namespace quenvar::platform
