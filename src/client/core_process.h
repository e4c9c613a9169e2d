// A core process: the running sing-box child and the facts of that one run (the
// control API it was given, the log descriptor it writes into, when it
// started). The tunnel holds its core in its current run (client/tunnel.h);
// the watcher, the exit address probe and the core watch of a run each hold
// the run they belong to, with its CoreProcess, and act only while that run
// is still the tunnel's.
//
// Signals never reach a pid that has been reaped: the wait, the reap and every
// signal go through the child process (platform/process.h), whose own lock
// keeps them apart and which refuses every signal once the reap is done, since
// the pid may by then belong to another program.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/singbox_config.h"
#include "platform/process.h"
#include "util/status.h"

namespace quenvar {

class CoreProcess {
 public:
  // Starts argv as platform::ChildProcess::Start does, in a process group of
  // its own, with no environment but the system's PATH, writing into logFd
  // (-1: /dev/null) and given documentFd at platform::kInheritedFd (-1: none).
  // The new process takes logFd over whatever the outcome; the caller keeps
  // documentFd. api is the control API the core's document opens (a port of
  // 0: none).
  static Result<std::shared_ptr<CoreProcess>> Start(const std::vector<std::string>& argv, int logFd,
                                                    int documentFd, CoreAPIEndpoint api);
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;
  // Closes the log descriptor when Wait never did.
  ~CoreProcess();

  pid_t pid() const { return child_->pid(); }
  const CoreAPIEndpoint& api() const { return api_; }
  // When the core was started, in Unix seconds.
  int64_t startedAt() const { return startedAt_; }

  // Blocks until the core ends, kills what it left in its process group,
  // reaps it and closes its log descriptor (so that the log's relay sees the
  // end); returns how it ended as platform::ChildProcess::Wait does. Call once,
  // from the one thread that watches this process.
  std::string Wait();
  // Sends sig to the core's process group unless the core has been reaped.
  // False when nothing was sent.
  bool Signal(int sig) { return child_->Signal(sig); }
  // SIGTERM, grace, SIGKILL whether or not it heeded; neither once it has been
  // reaped. Blocks for grace.
  void Terminate(std::chrono::milliseconds grace) { child_->Terminate(grace); }
  bool reaped() const { return child_->reaped(); }
  // Whether the core has not ended yet (see platform::ChildProcess::Running):
  // while it runs, no other process can hold its control port.
  bool Running() const { return child_->Running(); }

 private:
  CoreProcess(std::shared_ptr<platform::ChildProcess> child, int logFd, CoreAPIEndpoint api);

  // Held here only: nothing else can signal or reap the pid.
  const std::shared_ptr<platform::ChildProcess> child_;
  const CoreAPIEndpoint api_;
  const int64_t startedAt_;
  // Touched only by Wait (one thread, once) and by the destructor, which runs
  // when no other holder is left.
  int logFd_;
};

}  // namespace quenvar
