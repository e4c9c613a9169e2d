#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "util/task.h"

extern char** environ;

namespace quenvar::platform {
namespace {

// posix_spawn with our common settings. out_fd/err_fd of -1 mean /dev/null;
// inherit_fd >= 0 is given to the child at kInheritedFd.
Result<pid_t> Spawn(const std::vector<std::string>& argv, int out_fd, int err_fd, bool own_group,
                    int inherit_fd = -1, ChildEnvironment env = ChildEnvironment::kOurs) {
  if (argv.empty()) return Status::Error("spawn: no program");
  // posix_spawn itself would look a relative name up from the working
  // directory, which is the user's as much as PATH is.
  if (argv[0].empty() || argv[0][0] != '/') {
    return Status::Error("fork/exec " + argv[0] + ": not an absolute path");
  }
  int moved_fd = -1;
  if (inherit_fd >= 0) {
    // The child reads from the start, also where it shares our offset.
    if (::lseek(inherit_fd, 0, SEEK_SET) < 0) return Status::FromErrno("spawn: rewind", errno);
    // Not every system clears close-on-exec for a dup2 onto the same number
    // (older ones keep it): hand over a copy instead.
    if (inherit_fd == kInheritedFd) {
      moved_fd = ::fcntl(inherit_fd, F_DUPFD_CLOEXEC, kInheritedFd + 1);
      if (moved_fd < 0) return Status::FromErrno("spawn: dup", errno);
      inherit_fd = moved_fd;
    }
  }
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);

  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (err_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  if (inherit_fd >= 0) posix_spawn_file_actions_adddup2(&fa, inherit_fd, kInheritedFd);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // Descriptors opened without close-on-exec (by libraries) stay out of the
  // child; only those the file actions put in place reach it.
  CloseOtherDescriptorsOnSpawn(&fa, &flags, inherit_fd >= 0 ? kInheritedFd + 1 : 3);
  if (own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  static const std::string kSystemPathEntry = std::string("PATH=") + kSystemPath;
  char* system_env[] = {const_cast<char*>(kSystemPathEntry.c_str()), nullptr};
  char** envp = env == ChildEnvironment::kSystemPath ? system_env : environ;
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (moved_fd >= 0) ::close(moved_fd);
  if (rc != 0) return Status::FromErrno("fork/exec " + argv[0], rc);
  return pid;
}

std::string SignalDescription(int sig) {
  // The same words on every system, whatever its own strsignal says.
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    default: return "signal " + std::to_string(sig);
  }
}

// Reaps pid, retrying on EINTR. A failure is an error, never a made-up status:
// a status of 0 would report a child that we know nothing about as successful.
Result<int> WaitPid(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Status::FromErrno("wait", errno);
  }
  return status;
}

}  // namespace

std::string WaitStatusText(int st) {
  if (WIFEXITED(st)) {
    int code = WEXITSTATUS(st);
    return code == 0 ? "" : "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(st)) {
    std::string text = "signal: " + SignalDescription(WTERMSIG(st));
#ifdef WCOREDUMP
    if (WCOREDUMP(st)) text += " (core dumped)";
#endif
    return text;
  }
  return "exit status " + std::to_string(st);
}

bool CommandOutput::success() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

Result<CommandOutput> RunCapture(const std::vector<std::string>& argv, bool merge_stderr,
                                 int inherit_fd, ChildEnvironment env) {
  int fds[2];
  if (OpenPipe(fds) != 0) return Status::FromErrno("pipe", errno);
  Result<pid_t> pid = Spawn(argv, fds[1], merge_stderr ? fds[1] : -1, false, inherit_fd, env);
  ::close(fds[1]);
  if (!pid.ok()) {
    ::close(fds[0]);
    return pid.status();
  }
  CommandOutput out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  Result<int> status = WaitPid(*pid);
  if (!status.ok()) return status.status();
  out.wait_status = *status;
  return out;
}

void StartDetached(const std::vector<std::string>& argv) {
  Result<pid_t> pid = Spawn(argv, -1, -1, false);
  if (!pid.ok()) return;
  const pid_t p = *pid;
  // Without a thread to wait in (a task limit reached), the wait happens here:
  // the caller is held until the program ends, but the program never stays a
  // zombie and the process goes on.
  if (!StartTask([p] { (void)WaitPid(p); })) (void)WaitPid(p);
}

Result<std::shared_ptr<ChildProcess>> ChildProcess::Start(const std::vector<std::string>& argv,
                                                          int output_fd, int inherit_fd,
                                                          ChildEnvironment env) {
  Result<pid_t> pid = Spawn(argv, output_fd, output_fd, true, inherit_fd, env);
  if (!pid.ok()) return pid.status();
  return std::shared_ptr<ChildProcess>(new ChildProcess(*pid));
}

std::string ChildProcess::Wait() {
  // Wait for the end without reaping, so that the pid stays ours while a
  // signal may still be on its way; then reap under the lock that Signal takes.
  siginfo_t info;
  int wait_error = 0;
  for (;;) {
    memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno != EINTR) {
      wait_error = errno;
      break;
    }
  }
  MutexLock lock(&mu_);
  // Whatever happens below, the pid is no longer known to be ours.
  reaped_ = true;
  if (wait_error != 0) return Status::FromErrno("wait", wait_error).message();
  // What the child started in its group would otherwise outlive it. Only now,
  // while the unreaped child holds its pid, is the group ID certainly still
  // the child's: after the reap it may name another program's group.
  (void)::kill(-pid_, SIGKILL);
  Result<int> status = WaitPid(pid_);
  if (!status.ok()) return status.status().message();
  return WaitStatusText(*status);
}

bool ChildProcess::Signal(int sig) {
  MutexLock lock(&mu_);
  if (reaped_) return false;
  // The group reaches anything the child started; the group ID cannot be
  // reused while the unreaped child holds it.
  if (::kill(-pid_, sig) == 0) return true;
  return ::kill(pid_, sig) == 0;
}

void ChildProcess::Terminate(std::chrono::milliseconds grace) {
  (void)Signal(SIGTERM);
  std::this_thread::sleep_for(grace);
  (void)Signal(SIGKILL);
}

bool ChildProcess::reaped() const {
  MutexLock lock(&mu_);
  return reaped_;
}

bool ChildProcess::Running() const {
  MutexLock lock(&mu_);
  if (reaped_) return false;
  siginfo_t info;
  memset(&info, 0, sizeof info);
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  // With WNOHANG, a child that has not ended leaves si_pid 0.
  return rc == 0 && info.si_pid == 0;
}

void IgnoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace quenvar::platform
