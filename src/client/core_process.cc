/*
 * Ties one child process to the log descriptor it writes into, which is closed once: by a failed
 * Start, by Wait after the child ends, or else by the destructor.
 */
#include "client/core_process.h"

#include <utility>

#include "platform/files.h"

namespace quenvar {

Result<std::shared_ptr<CoreProcess>> CoreProcess::Start(const std::vector<std::string>& argv,
                                                        int logFd, int documentFd,
                                                        CoreAPIEndpoint api) {
  Result<std::shared_ptr<platform::ChildProcess>> child = platform::ChildProcess::Start(
      argv, logFd, documentFd, platform::ChildEnvironment::kSystemPath);
  if (!child.ok()) {
    // No object exists yet whose destructor could close it.
    if (logFd >= 0) platform::CloseFd(logFd);
    return child.status();
  }
  // std::make_shared could not call the private constructor.
  return std::shared_ptr<CoreProcess>(new CoreProcess(std::move(*child), logFd, std::move(api)));
}

CoreProcess::CoreProcess(std::shared_ptr<platform::ChildProcess> child, int logFd,
                         CoreAPIEndpoint api)
    : child_(std::move(child)),
      api_(std::move(api)),
      startedAt_(std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count()),
      logFd_(logFd) {}

CoreProcess::~CoreProcess() {
  if (logFd_ >= 0) platform::CloseFd(logFd_);
}

std::string CoreProcess::Wait() {
  std::string ended = child_->Wait();
  if (logFd_ >= 0) platform::CloseFd(logFd_);
  // Otherwise the destructor would close the same number again, by then perhaps another file's
  // descriptor.
  logFd_ = -1;
  return ended;
}

}  // namespace quenvar
