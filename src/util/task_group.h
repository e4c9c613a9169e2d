// A group of background tasks that can be waited for: each task runs on a
// thread of its own and is counted until it returns, so that the owner of the
// group can end its tasks before it goes away.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "util/mutex.h"

namespace quenvar {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() {
    Stop();
    Wait();
  }

  // Runs work on a thread of its own. A task started after Stop still runs
  // (it may have something to clean up), but its sleeps end at once. False,
  // and work not run, when the system gives no thread for it: a task limit
  // must not end the program.
  bool Start(std::function<void()> work) noexcept EXCLUDES(mu_) {
    {
      MutexLock lock(&mu_);
      ++running_;
    }
    try {
      std::thread([this, work = std::move(work)]() mutable {
        work();
        // What the task captured goes before the group can be told it is done.
        work = nullptr;
        MutexLock lock(&mu_);
        if (--running_ == 0) changed_.SignalAll();
      }).detach();
      return true;
    } catch (...) {
      MutexLock lock(&mu_);
      if (--running_ == 0) changed_.SignalAll();
      return false;
    }
  }

  // Asks the tasks to end soon: every Sleep returns false from now on.
  void Stop() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    stopping_ = true;
    changed_.SignalAll();
  }

  // Returns once every task started has returned.
  void Wait() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    while (running_ > 0) changed_.Wait();
  }

  // Sleeps for d, or less when the group is stopped meanwhile. True when the
  // whole time passed, false when the group was stopped.
  bool Sleep(std::chrono::steady_clock::duration d) EXCLUDES(mu_) {
    const auto until = std::chrono::steady_clock::now() + d;
    MutexLock lock(&mu_);
    while (!stopping_) {
      if (!changed_.WaitUntil(until)) return !stopping_;
    }
    return false;
  }

 private:
  Mutex mu_;
  CondVar changed_{&mu_};
  int running_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace quenvar
