// Running out of threads on purpose: a pids cgroup that bounds the tasks of
// the processes in it, and a forked child that runs a piece of a test under
// such a bound.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "test_util.h"

namespace quenvar::testing {

// A pids cgroup of its own for one process, on cgroup v2 (or the v1 pids
// hierarchy where that is what the system has). Its pids.max bounds the tasks
// in it, threads and processes alike: a test that puts a program in it and
// lowers the bound takes away the threads that the program could still start.
class PidsCgroup {
 public:
  PidsCgroup() {
    const std::string name = "quenvar-test-" + std::to_string(::getpid());
    std::istringstream mounts(ReadAll("/proc/self/mountinfo"));
    std::string v2, v1;
    for (std::string line; std::getline(mounts, line);) {
      std::istringstream f(line);
      std::string id, parent, dev, root, point, opts, field;
      f >> id >> parent >> dev >> root >> point >> opts;
      while (f >> field && field != "-") {
      }
      std::string type, source, super;
      f >> type >> source >> super;
      if (type == "cgroup2" && v2.empty()) v2 = point;
      if (type == "cgroup" && ("," + super + ",").find(",pids,") != std::string::npos) v1 = point;
    }
    if (!v2.empty() && ReadAll(v2 + "/cgroup.controllers").find("pids") != std::string::npos) {
      std::ofstream(v2 + "/cgroup.subtree_control") << "+pids";
      dir_ = v2 + "/" + name;
    } else if (!v1.empty()) {
      dir_ = v1 + "/" + name;
    } else {
      why_ = "no cgroup hierarchy with the pids controller is mounted";
      return;
    }
    if (::mkdir(dir_.c_str(), 0755) != 0 || !std::filesystem::exists(dir_ + "/pids.max")) {
      why_ = "cannot create a pids cgroup at " + dir_ + ": " + std::strerror(errno);
      ::rmdir(dir_.c_str());
      dir_.clear();
    }
  }
  ~PidsCgroup() {
    if (dir_.empty()) return;
    // Removable once its processes have ended.
    WaitUntil([&] { return ::rmdir(dir_.c_str()) == 0 || errno == ENOENT; }, 10000);
  }
  bool ok() const { return !dir_.empty(); }
  const std::string& why() const { return why_; }
  bool Write(const std::string& file, const std::string& value) {
    std::ofstream out(dir_ + "/" + file);
    out << value;
    out.flush();
    return out.good();
  }
  std::string Read(const std::string& file) const { return ReadAll(dir_ + "/" + file); }

 private:
  std::string dir_, why_;
};

namespace internal {
// An exception that leaves body ends the process here (std::terminate), as one
// that leaves the function of a thread ends the program.
inline int RunEndingOnThrow(const std::function<int()>& body) noexcept { return body(); }
}  // namespace internal

// Runs body in a forked child that cg holds to at most max_tasks tasks (the
// child itself counts as one) and returns the child's raw wait status, or -1
// (with a failure added) when the child could not be put under the bound.
// body's result is the child's exit status; it runs only once the bound holds,
// and should use no gtest assertion, since the child reports by its status.
inline int RunUnderTaskLimit(PidsCgroup& cg, int max_tasks, const std::function<int()>& body) {
  int go[2];
  if (::pipe(go) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return -1;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(go[1]);
    char byte;
    if (::read(go[0], &byte, 1) != 1) ::_exit(125);
    ::_exit(internal::RunEndingOnThrow(body));
  }
  ::close(go[0]);
  if (child < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    ::close(go[1]);
    return -1;
  }
  const bool bounded = cg.Write("pids.max", std::to_string(max_tasks)) &&
                       cg.Write("cgroup.procs", std::to_string(child));
  if (bounded) {
    if (::write(go[1], "g", 1) != 1) ADD_FAILURE() << "write: " << std::strerror(errno);
  } else {
    ADD_FAILURE() << "cannot bound the child's tasks";
    ::kill(child, SIGKILL);
  }
  ::close(go[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      return -1;
    }
  }
  return bounded ? status : -1;
}

}  // namespace quenvar::testing
