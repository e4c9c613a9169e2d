// macOS: identities from proc_pidinfo and proc_pidpath. There is no handle
// that names one process for good, so the recorded process is stopped first
// and checked again while stopped: a stopped process cannot end by itself, so
// what the second check finds stays true for the signals that follow (a wrong
// process that got the stop by a pid reused in between is continued at once).
#include <libproc.h>
#include <signal.h>
#include <sys/proc.h>
#include <sys/proc_info.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/core_record.h"

namespace quenvar::platform {
namespace {

bool StillIs(const ProcessIdentity& id) {
  Result<ProcessIdentity> live = IdentityOf(id.pid);
  return live.ok() && SameProcess(id, *live);
}

// Waits up to timeout for id to be gone; true when it is.
bool Gone(const ProcessIdentity& id, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (StillIs(id)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void KillGroupMembers(pid_t pgid) {
  for (int round = 0; round < 50; ++round) {
    std::vector<pid_t> pids(4096);
    int bytes = ::proc_listpids(PROC_PGRP_ONLY, static_cast<uint32_t>(pgid), pids.data(),
                                static_cast<int>(pids.size() * sizeof(pid_t)));
    if (bytes <= 0) return;
    pids.resize(static_cast<size_t>(bytes) / sizeof(pid_t));
    bool any = false;
    for (pid_t pid : pids) {
      // A zombie that waits for its stopped parent needs no signal.
      if (pid <= 0 || pid == pgid || !IdentityOf(pid).ok()) continue;
      any = true;
      (void)::kill(pid, SIGKILL);
    }
    if (!any) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

Result<ProcessIdentity> IdentityOf(pid_t pid) {
  struct proc_bsdinfo info;
  const int size = static_cast<int>(sizeof info);
  if (pid <= 0 || ::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, size) != size ||
      info.pbi_status == SZOMB) {
    return Status::Error("no live process " + std::to_string(pid));
  }
  char exe[PROC_PIDPATHINFO_MAXSIZE];
  int n = ::proc_pidpath(pid, exe, sizeof exe);
  if (n <= 0) return Status::Error("no executable for process " + std::to_string(pid));
  const uint64_t start = static_cast<uint64_t>(info.pbi_start_tvsec) * 1000000u +
                         static_cast<uint64_t>(info.pbi_start_tvusec);
  return ProcessIdentity{pid, start, std::string(exe, static_cast<size_t>(n))};
}

bool EndRecordedProcess(const ProcessIdentity& id, std::chrono::milliseconds grace) {
  if (!StillIs(id)) return false;
  if (::kill(id.pid, SIGSTOP) != 0) return false;
  if (!StillIs(id)) {
    (void)::kill(id.pid, SIGCONT);
    return false;
  }
  KillGroupMembers(id.pid);
  (void)::kill(id.pid, SIGTERM);
  (void)::kill(id.pid, SIGCONT);
  if (!Gone(id, grace) && StillIs(id)) {
    (void)::kill(id.pid, SIGKILL);
    (void)Gone(id, std::chrono::milliseconds(5000));
  }
  return true;
}

}  // namespace quenvar::platform
