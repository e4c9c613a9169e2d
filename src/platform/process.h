// Child processes. Every child gets stdin from /dev/null, none of our descriptors
// but the ones named, an empty signal mask and default signal dispositions.
#pragma once

#include <sys/types.h>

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

// Runs argv (argv[0] looked up on PATH when it has no "/") and waits for it,
// collecting its standard output, and its standard error too when merge_stderr.
// Fails when the program cannot be started.
Result<CommandOutput> RunCapture(const std::vector<std::string>& argv, bool merge_stderr);

// Starts argv without waiting; a background thread reaps it. Errors are ignored.
void StartDetached(const std::vector<std::string>& argv);

// A running child whose wait and signals are kept apart: once it has been reaped
// no signal is sent to its pid again, since the pid may belong to another program.
class ChildProcess {
 public:
  // Starts argv with output_fd as both standard output and standard error, in a
  // process group of its own.
  static Result<std::shared_ptr<ChildProcess>> Start(const std::vector<std::string>& argv,
                                                      int output_fd);
  ~ChildProcess() = default;

  pid_t pid() const { return pid_; }

  // Blocks until the child ends, reaps it and returns WaitStatusText of its end.
  // Call from one thread only.
  std::string Wait() EXCLUDES(mu_);

  // Sends sig unless the child has been reaped. Returns false when nothing was sent.
  bool Signal(int sig) EXCLUDES(mu_);

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}

  const pid_t pid_;
  Mutex mu_;
  bool reaped_ GUARDED_BY(mu_) = false;
};

// Ignores SIGPIPE in this process (children get the default back).
void IgnoreSigpipe();

}  // namespace quenvar::platform
