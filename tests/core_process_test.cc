// A core process: the facts of its run, its log descriptor's end, and that no
// signal of the tunnel's reaches another program once the core has been reaped,
// even one that was given the core's old pid and process group.
#include "client/core_process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#ifdef __linux__
#include <linux/sched.h>
#include <sys/syscall.h>
#endif

#include "platform/files.h"
#include "platform/process.h"

namespace quenvar {
namespace {

// Reads fd until its end: everything written into it, or "<open>" when no end
// came within timeout_ms (some writer still holds it open).
std::string ReadToEnd(int fd, int timeout_ms) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out + "<open>";
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

TEST(CoreProcess, WaitClosesTheLogAndTheRunKeepsItsFacts) {
  int pipe[2];
  ASSERT_EQ(0, platform::OpenPipe(pipe));
  const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  Result<std::shared_ptr<CoreProcess>> core = CoreProcess::Start(
      {"/bin/sh", "-c", "echo started; echo to-stderr >&2"}, pipe[1], -1, {4321, "s3cret"});
  ASSERT_TRUE(core.ok()) << core.status().message();
  const int64_t after = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  EXPECT_EQ(4321, (*core)->api().port);
  EXPECT_EQ("s3cret", (*core)->api().secret);
  EXPECT_GE((*core)->startedAt(), before);
  EXPECT_LE((*core)->startedAt(), after);
  EXPECT_EQ("", (*core)->Wait());
  EXPECT_TRUE((*core)->reaped());
  // Our copy of the write end went with the reap, the core's with the core: the
  // reader (the log's relay) sees the end while the handle is still held.
  EXPECT_EQ("started\nto-stderr\n", ReadToEnd(pipe[0], 10000));
  platform::CloseFd(pipe[0]);
}

TEST(CoreProcess, FailedStartClosesTheLog) {
  int pipe[2];
  ASSERT_EQ(0, platform::OpenPipe(pipe));
  Result<std::shared_ptr<CoreProcess>> core =
      CoreProcess::Start({"/nonexistent/quenvar-core", "run"}, pipe[1], -1, {});
  EXPECT_FALSE(core.ok());
  EXPECT_EQ("", ReadToEnd(pipe[0], 10000));
  platform::CloseFd(pipe[0]);
}

#ifdef __linux__
// A program started with a pid of our choice (clone3's set_tid, which needs
// CAP_SYS_ADMIN), leading a process group of its own, waiting to be ended.
// Returns its pid once it runs the program, or -1 with errno set.
pid_t StartStrangerAt(pid_t pid) {
  static char sleep_path[] = "/bin/sleep";
  static char arg0[] = "sleep";
  static char arg1[] = "60";
  static char* const argv[] = {arg0, arg1, nullptr};
  static char* const envp[] = {nullptr};
  clone_args args;
  std::memset(&args, 0, sizeof args);
  pid_t tid = pid;
  args.set_tid = reinterpret_cast<uintptr_t>(&tid);
  args.set_tid_size = 1;
  args.exit_signal = SIGCHLD;
  // Its end of the pipe closes with the exec, once its group is its own.
  int execed[2];
  if (platform::OpenPipe(execed) != 0) return -1;
  const long got = ::syscall(SYS_clone3, &args, sizeof args);
  if (got == 0) {
    // The child of a threaded process: system calls only, up to the exec.
    sigset_t none;
    sigemptyset(&none);
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, _NSIG / 8);
    ::syscall(SYS_setpgid, 0, 0);
    ::syscall(SYS_execve, sleep_path, argv, envp);
    ::syscall(SYS_exit_group, 127);
  }
  const int error = errno;
  platform::CloseFd(execed[1]);
  if (got > 0) (void)ReadToEnd(execed[0], 10000);
  platform::CloseFd(execed[0]);
  errno = error;
  return static_cast<pid_t>(got);
}

// The tunnel stops a core with SIGTERM, a grace and SIGKILL; its watcher may
// reap the core during the grace, and the pid may then go to another program
// at once. Here that program is made to get the pid (and the group ID) for
// certain: whatever the handle is asked to send after the reap must not reach
// it.
TEST(CoreProcess, NoSignalReachesANewProcessGivenTheReapedPid) {
  Result<std::shared_ptr<CoreProcess>> started =
      CoreProcess::Start({"/bin/sleep", "60"}, -1, -1, {});
  ASSERT_TRUE(started.ok()) << started.status().message();
  std::shared_ptr<CoreProcess> core = *started;
  const pid_t pid = core->pid();
  EXPECT_TRUE(core->Signal(SIGTERM));
  EXPECT_EQ("signal: terminated", core->Wait());

  const pid_t stranger = StartStrangerAt(pid);
  if (stranger < 0) {
    // Without the right to choose a pid (no root, an old kernel), or when
    // another process took this one first, there is no stranger to test with.
    GTEST_SKIP() << "cannot start a process at pid " << pid << ": " << std::strerror(errno);
  }
  ASSERT_EQ(pid, stranger);
  ASSERT_EQ(0, ::kill(pid, 0)) << "the pid names a live process, which a signal would reach";
  ASSERT_EQ(pid, ::getpgid(pid)) << "and a group with the core's old group ID";

  EXPECT_FALSE(core->Signal(SIGKILL));
  EXPECT_FALSE(core->Signal(SIGTERM));
  core->Terminate(std::chrono::milliseconds(0));

  // The stranger ends by our SIGUSR1 alone: had any of the handle's signals
  // reached it, it would have ended by that one first.
  ASSERT_EQ(0, ::kill(stranger, SIGUSR1));
  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(stranger, &status, 0)) < 0 && errno == EINTR) {
  }
  ASSERT_EQ(stranger, waited);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(SIGUSR1, WTERMSIG(status));
}
#endif

}  // namespace
}  // namespace quenvar
