// Child processes. Every child is started with posix_spawn: standard input from
// /dev/null, none of our descriptors but the ones named (ours are close-on-exec,
// and on Linux the child closes every other one before the exec), an empty
// signal mask and default dispositions for every signal. A program is named by
// its absolute path and never looked up on PATH: the program runs as root, and
// PATH is what the user who started it had.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "util/mutex.h"
#include "util/status.h"

namespace quenvar::platform {

// The outcome of a finished child, as text: "" for exit status 0, otherwise
// "exit status N" or "signal: <description>" with " (core dumped)" when it
// left a core dump.
std::string WaitStatusText(int wait_status);

struct CommandOutput {
  std::string output;  // standard output (and standard error when merged)
  int wait_status = 0;
  bool success() const;
};

// The program's own PATH (host.h's CleanEnvironment sets it) and the core's:
// the system's directories, none of which a user can write.
inline constexpr char kSystemPath[] = "/usr/bin:/bin:/usr/sbin:/sbin";

// What a child's environment holds.
enum class ChildEnvironment {
  kOurs,        // the program's own, cleaned at its start
  kSystemPath,  // PATH=kSystemPath and nothing else (the core: none of the
                // user's settings reach a process that runs as root for hours)
};

// The descriptor at which a child finds the file it was given (inherit_fd
// below), and the path by which it opens that file.
inline constexpr int kInheritedFd = 3;
inline constexpr char kInheritedPath[] = "/dev/fd/3";

// Runs argv (argv[0] an absolute path; anything else is refused) and waits for
// it, collecting its standard output, and its standard error too when
// merge_stderr (both into one pipe, so their interleaving is kept). Fails when
// the program cannot be started or its end cannot be waited for. With
// inherit_fd >= 0 the child also gets that file at kInheritedFd, rewound
// first, so that it reads it from its start even where opening /dev/fd/N
// shares our file offset (macOS).
Result<CommandOutput> RunCapture(const std::vector<std::string>& argv, bool merge_stderr,
                                 int inherit_fd = -1,
                                 ChildEnvironment env = ChildEnvironment::kOurs);

// Starts argv (argv[0] an absolute path) without waiting; a background thread
// reaps it. When the system has no thread to give, it is reaped here instead,
// and the call returns only once the program has ended. Errors are ignored.
void StartDetached(const std::vector<std::string>& argv);

// A running child whose wait and signals are kept apart: once it has been reaped
// no signal is sent to its pid again, since the pid may belong to another program.
// While the child is merely a zombie its pid (and process group ID) stay ours,
// so Wait first waits without reaping, ends what is left of the child's process
// group, and then reaps under the same lock that Signal takes.
class ChildProcess {
 public:
  // Starts argv (argv[0] an absolute path) with output_fd as both standard
  // output and standard error (/dev/null when output_fd < 0), in a process
  // group of its own whose ID is the child's pid. The caller keeps output_fd
  // and closes it when it no longer needs it. inherit_fd and env as for
  // RunCapture. The child must be waited for (Wait) or it stays a zombie.
  static Result<std::shared_ptr<ChildProcess>> Start(
      const std::vector<std::string>& argv, int output_fd, int inherit_fd = -1,
      ChildEnvironment env = ChildEnvironment::kOurs);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() = default;

  pid_t pid() const { return pid_; }

  // Blocks until the child ends, sends SIGKILL to whatever still runs in its
  // process group (what the child started and left behind), reaps it and
  // returns WaitStatusText of its end, or "wait: <reason>" when the wait itself
  // failed (the child is then treated as reaped). Call once, from one thread.
  std::string Wait() EXCLUDES(mu_);

  // Sends sig to the child's process group (to the child alone when the group is
  // gone) unless the child has been reaped. Returns false when nothing was sent.
  bool Signal(int sig) EXCLUDES(mu_);

  // Asks the child's process group to end (SIGTERM), gives it grace, then kills
  // it (SIGKILL) whether or not it heeded; neither is sent once it is reaped.
  // Blocks for grace; never call it holding a lock that the reaper needs.
  void Terminate(std::chrono::milliseconds grace) EXCLUDES(mu_);

  bool reaped() const EXCLUDES(mu_);

  // Whether the child has not ended yet: false once it has exited (reaped or
  // not). A look that never reaps and never waits.
  bool Running() const EXCLUDES(mu_);

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}

  const pid_t pid_;
  mutable Mutex mu_;
  bool reaped_ GUARDED_BY(mu_) = false;
};

// Ignores SIGPIPE in this process (children get the default back).
void IgnoreSigpipe();

// Where the systems differ (process_linux.cc, process_mac.cc):

// pipe(2) whose two ends stay out of child processes. 0, or -1 with errno set.
int OpenPipe(int fds[2]);
// Makes a spawn pass the child no descriptor from first up but those its file
// actions put in place (the standard three, and an inherited one below first),
// also none that a library opened without close-on-exec: adds to the file
// actions or to the spawn flags, whichever the system offers for it.
void CloseOtherDescriptorsOnSpawn(posix_spawn_file_actions_t* actions, short* flags, int first);

}  // namespace quenvar::platform
