// Child processes: how they are started, what they inherit, how their end is
// described, and that no signal reaches a pid once it has been reaped.
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "pids_cgroup.h"
#include "platform/anonymous_file.h"
#include "test_util.h"

namespace quenvar::platform {
namespace {

using quenvar::testing::ReadAll;
using quenvar::testing::TempDir;

// A raw wait status as the kernel builds it.
int Exited(int code) { return (code & 0xff) << 8; }
int Signaled(int sig, bool core) { return sig | (core ? 0x80 : 0); }

TEST(WaitStatusText, DescribesEachEnd) {
  static const struct {
    int status;
    const char* text;
  } cases[] = {
      {Exited(0), ""},
      {Exited(1), "exit status 1"},
      {Exited(255), "exit status 255"},
      {Signaled(SIGTERM, false), "signal: terminated"},
      {Signaled(SIGKILL, false), "signal: killed"},
      {Signaled(SIGINT, false), "signal: interrupt"},
      {Signaled(SIGSEGV, true), "signal: segmentation fault (core dumped)"},
      {Signaled(SIGABRT, true), "signal: aborted (core dumped)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, WaitStatusText(c.status)) << c.status;
}

// Real processes: the text comes from what the kernel reported.
TEST(ChildProcess, WaitReportsExitAndSignal) {
  static const struct {
    const char* script;
    const char* text;
  } cases[] = {
      {"exit 0", ""},
      {"exit 3", "exit status 3"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -KILL $$", "signal: killed"},
  };
  for (const auto& c : cases) {
    Result<std::shared_ptr<ChildProcess>> p = ChildProcess::Start({"/bin/sh", "-c", c.script}, -1);
    ASSERT_TRUE(p.ok()) << p.status().message();
    EXPECT_EQ(c.text, (*p)->Wait()) << c.script;
    EXPECT_TRUE((*p)->reaped());
  }
}

TEST(ChildProcess, NoSignalAfterReap) {
  Result<std::shared_ptr<ChildProcess>> p = ChildProcess::Start({"/bin/sleep", "30"}, -1);
  ASSERT_TRUE(p.ok()) << p.status().message();
  std::shared_ptr<ChildProcess> child = *p;
  EXPECT_TRUE(child->Signal(0));
  // Signals racing the end: each either reaches the unreaped child (perhaps a
  // zombie) or is refused; none may be sent once Wait has returned.
  std::atomic<bool> waited{false};
  std::atomic<int> sent_after{0};
  std::thread signaller([&] {
    while (!waited.load()) {
      bool before = waited.load();
      bool sent = child->Signal(SIGCONT);
      if (sent && before) ++sent_after;
    }
  });
  EXPECT_TRUE(child->Signal(SIGKILL));
  EXPECT_EQ("signal: killed", child->Wait());
  waited = true;
  signaller.join();
  EXPECT_EQ(0, sent_after.load());
  EXPECT_FALSE(child->Signal(SIGTERM));
  EXPECT_FALSE(child->Signal(0));
  // The pid is gone: nothing is left unreaped.
  int st;
  EXPECT_EQ(-1, ::waitpid(child->pid(), &st, WNOHANG));
  EXPECT_EQ(ECHILD, errno);
}

// Terminate asks first and kills after the grace, whether or not the child heeded.
TEST(ChildProcess, TerminateKillsWhatIgnoresTheRequest) {
  TempDir t;
  static const struct {
    const char* script;
    const char* text;
  } cases[] = {
      {"echo > READY; exec sleep 30", "signal: terminated"},
      {"trap '' TERM; echo > READY; sleep 30", "signal: killed"},
  };
  for (const auto& c : cases) {
    std::string ready = t.Join("ready");
    std::string script = c.script;
    script.replace(script.find("READY"), 5, ready);
    std::remove(ready.c_str());
    Result<std::shared_ptr<ChildProcess>> p = ChildProcess::Start({"/bin/sh", "-c", script}, -1);
    ASSERT_TRUE(p.ok()) << p.status().message();
    // The child has set its disposition once the file exists.
    for (int i = 0; i < 3000 && ::access(ready.c_str(), F_OK) != 0; ++i) usleep(10000);
    ASSERT_EQ(0, ::access(ready.c_str(), F_OK)) << c.script;
    (*p)->Terminate(std::chrono::milliseconds(50));
    EXPECT_EQ(c.text, (*p)->Wait()) << c.script;
  }
}

TEST(ChildProcess, SignalReachesTheWholeGroup) {
  // The shell starts a grandchild in the same group and waits for it; SIGTERM
  // to the group ends both, so the wait returns at once.
  TempDir t;
  Result<std::shared_ptr<ChildProcess>> p = ChildProcess::Start(
      {"/bin/sh", "-c", "sleep 30 & echo $! > " + t.Join("grandchild") + "; wait"}, -1);
  ASSERT_TRUE(p.ok());
  pid_t grandchild = 0;
  for (int i = 0; i < 500 && grandchild == 0; ++i) {
    grandchild = std::atoi(ReadAll(t.Join("grandchild")).c_str());
    if (grandchild == 0) usleep(10000);
  }
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ((*p)->pid(), ::getpgid((*p)->pid()));
  EXPECT_EQ((*p)->pid(), ::getpgid(grandchild));
  EXPECT_TRUE((*p)->Signal(SIGTERM));
  EXPECT_EQ("signal: terminated", (*p)->Wait());
  // The grandchild, now orphaned, is gone too (or merely awaiting its reaper).
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    std::string stat = ReadAll("/proc/" + std::to_string(grandchild) + "/stat");
    gone = stat.empty() || stat.find(") Z ") != std::string::npos;
    if (!gone) usleep(10000);
  }
  EXPECT_TRUE(gone);
}

TEST(ChildProcess, InheritsNothingButTheNamedStreams) {
  TempDir t;
  const int out = ::open(t.Join("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  // A descriptor of ours without close-on-exec, a blocked and an ignored signal.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &block, &old_mask));
  struct sigaction ignore = {}, old_usr2 = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(0, ::sigaction(SIGUSR2, &ignore, &old_usr2));

  const std::string script =
      "grep -E '^(SigBlk|SigIgn):' /proc/self/status; "
      "readlink /proc/$$/fd/0; "
      "if [ -e /proc/$$/fd/" + std::to_string(leaky) + " ]; then echo leaked; else echo closed; fi; "
      "cut -d' ' -f5 /proc/$$/stat; echo $$; "
      "echo to-stderr >&2";
  Result<std::shared_ptr<ChildProcess>> p = ChildProcess::Start({"/bin/sh", "-c", script}, out);

  ::sigaction(SIGUSR2, &old_usr2, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::close(leaky);
  ASSERT_TRUE(p.ok()) << p.status().message();
  EXPECT_EQ("", (*p)->Wait());
  ::close(out);

  std::istringstream lines(ReadAll(t.Join("out")));
  std::string blk, ign, in, fd, pgid, pid, err;
  std::getline(lines, blk);
  std::getline(lines, ign);
  std::getline(lines, in);
  std::getline(lines, fd);
  std::getline(lines, pgid);
  std::getline(lines, pid);
  std::getline(lines, err);
  EXPECT_EQ("SigBlk:\t0000000000000000", blk);
  // Signals 1 to 31 (glibc keeps its two internal real-time signals ignored in
  // a spawned child; no program of ours uses them).
  ASSERT_EQ(0u, ign.rfind("SigIgn:\t", 0)) << ign;
  EXPECT_EQ(0u, std::stoull(ign.substr(8), nullptr, 16) & 0x7fffffffu) << ign;
  EXPECT_EQ("/dev/null", in);
  EXPECT_EQ("closed", fd);
  EXPECT_EQ(pid, pgid);  // a process group of its own
  EXPECT_EQ(std::to_string((*p)->pid()), pid);
  EXPECT_EQ("to-stderr", err);
}

TEST(ChildProcess, StartFailsForMissingProgram) {
  Result<std::shared_ptr<ChildProcess>> p =
      ChildProcess::Start({"/nonexistent/quenvar-core", "run"}, -1);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ("fork/exec /nonexistent/quenvar-core: No such file or directory", p.status().message());
}

// A program named without its absolute path is refused by every way of
// starting one, even where PATH and the working directory hold one by that
// name: the program runs as root, and both are the starting user's.
TEST(ChildProcess, OnlyAnAbsolutePathIsRun) {
  TempDir t;
  const std::string mark = t.Join("ran");
  const std::string planted = t.Join("quenvar-planted");
  quenvar::testing::WriteAll(planted, "#!/bin/sh\necho \"$0\" >> '" + mark + "'\n");
  ASSERT_EQ(0, ::chmod(planted.c_str(), 0755));
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ASSERT_EQ(0, ::setenv("PATH", (t.path() + ":" + path).c_str(), 1));
  char before[4096];
  ASSERT_NE(nullptr, ::getcwd(before, sizeof before));
  ASSERT_EQ(0, ::chdir(t.path().c_str()));
  for (const char* name : {"quenvar-planted", "./quenvar-planted", "", "quenvar-planted/.."}) {
    SCOPED_TRACE(name);
    const std::string refused = std::string("fork/exec ") + name + ": not an absolute path";
    Result<CommandOutput> run = RunCapture({name}, true);
    EXPECT_EQ(refused, run.status().message());
    Result<std::shared_ptr<ChildProcess>> child = ChildProcess::Start({name}, -1);
    EXPECT_EQ(refused, child.status().message());
    StartDetached({name});
  }
  ASSERT_EQ(0, ::chdir(before));
  ASSERT_EQ(0, ::setenv("PATH", path.c_str(), 1));
  // The same program by its path runs: the refusal was the name's.
  Result<CommandOutput> run = RunCapture({planted}, true);
  ASSERT_TRUE(run.ok()) << run.status().message();
  EXPECT_EQ(planted + "\n", ReadAll(mark));
}

// The core's environment is the system's PATH and nothing else, whatever ours
// holds; every other child gets ours.
TEST(ChildProcess, TheCoresEnvironmentIsTheSystemPathAlone) {
  ASSERT_EQ(0, ::setenv("QUENVAR_TEST_STEER", "1", 1));
  Result<CommandOutput> core =
      RunCapture({"/usr/bin/env"}, true, -1, ChildEnvironment::kSystemPath);
  Result<CommandOutput> other = RunCapture({"/usr/bin/env"}, true);
  ::unsetenv("QUENVAR_TEST_STEER");
  ASSERT_TRUE(core.ok() && other.ok());
  EXPECT_EQ("PATH=/usr/bin:/bin:/usr/sbin:/sbin\n", core->output);
  EXPECT_NE(std::string::npos, other->output.find("QUENVAR_TEST_STEER=1\n"));

  TempDir t;
  int out = ::open(t.Join("env").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  Result<std::shared_ptr<ChildProcess>> child =
      ChildProcess::Start({"/usr/bin/env"}, out, -1, ChildEnvironment::kSystemPath);
  ::close(out);
  ASSERT_TRUE(child.ok()) << child.status().message();
  EXPECT_EQ("", (*child)->Wait());
  EXPECT_EQ("PATH=/usr/bin:/bin:/usr/sbin:/sbin\n", ReadAll(t.Join("env")));
}

// The group's leader ends while what it started ignores SIGTERM and sleeps on:
// the wait ends the rest of the group before it reaps the leader.
TEST(ChildProcess, WaitEndsWhatTheChildLeftInItsGroup) {
  TempDir t;
  Result<std::shared_ptr<ChildProcess>> p = ChildProcess::Start(
      {"/bin/sh", "-c",
       "trap '' TERM; sleep 30 & echo $! > " + t.Join("left") + "; exit 3"},
      -1);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ("exit status 3", (*p)->Wait());
  const pid_t left = std::atoi(ReadAll(t.Join("left")).c_str());
  ASSERT_GT(left, 0);
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    std::string stat = ReadAll("/proc/" + std::to_string(left) + "/stat");
    gone = stat.empty() || stat.find(") Z ") != std::string::npos;
    if (!gone) usleep(10000);
  }
  EXPECT_TRUE(gone) << "pid " << left << " outlived its group's leader";
}

// A child given a file reads all of it at kInheritedPath, however far our own
// offset has moved, also when ours happens to be the child's descriptor number;
// the file itself takes no more writes.
TEST(RunCapture, InheritedFileIsReadWhole) {
  Result<int> fd = CreateAnonymousFile("the document", "/nonexistent");
  ASSERT_TRUE(fd.ok()) << fd.status().message();
  EXPECT_EQ(-1, ::write(*fd, "x", 1));
  char skip[4];
  ASSERT_EQ(4, ::read(*fd, skip, sizeof skip));
  for (int round = 0; round < 2; ++round) {
    Result<CommandOutput> r = RunCapture({"/bin/cat", kInheritedPath}, true, *fd);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ("the document", r->output) << round;
  }
  // Ours at the child's number, close-on-exec as all of ours are.
  int saved = -1;
  if (*fd != kInheritedFd) {
    saved = ::fcntl(kInheritedFd, F_DUPFD_CLOEXEC, 10);
    ASSERT_EQ(kInheritedFd, ::dup2(*fd, kInheritedFd));
    ASSERT_EQ(0, ::fcntl(kInheritedFd, F_SETFD, FD_CLOEXEC));
  }
  Result<CommandOutput> same = RunCapture({"/bin/cat", kInheritedPath}, true, kInheritedFd);
  if (*fd != kInheritedFd) {
    if (saved >= 0) {
      ::dup2(saved, kInheritedFd);
      ::fcntl(kInheritedFd, F_SETFD, FD_CLOEXEC);
      ::close(saved);
    } else {
      ::close(kInheritedFd);
    }
  }
  ASSERT_TRUE(same.ok()) << same.status().message();
  EXPECT_EQ("the document", same->output);
  // Without the file, the child finds nothing there.
  Result<CommandOutput> none =
      RunCapture({"/bin/sh", "-c", "cat /dev/fd/3 2>/dev/null || echo none"}, false);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ("none\n", none->output);
  ::close(*fd);
}

TEST(RunCapture, MergesStreamsInOrder) {
  Result<CommandOutput> r =
      RunCapture({"/bin/sh", "-c", "echo one; echo two >&2; echo three; exit 4"}, true);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ("one\ntwo\nthree\n", r->output);
  EXPECT_FALSE(r->success());
  EXPECT_EQ("exit status 4", WaitStatusText(r->wait_status));

  Result<CommandOutput> only_out = RunCapture({"/bin/sh", "-c", "echo out; echo err >&2"}, false);
  ASSERT_TRUE(only_out.ok());
  EXPECT_EQ("out\n", only_out->output);
  EXPECT_TRUE(only_out->success());

  Result<CommandOutput> missing = RunCapture({"/nonexistent/quenvar-core", "check"}, true);
  EXPECT_FALSE(missing.ok());
}

// The program runs and is reaped, whether or not a thread can be had to wait
// for it (a task limit reached): no zombie stays behind, and running out of
// threads never ends the caller.
TEST(StartDetached, ReapsTheProgramWithOrWithoutAThread) {
  quenvar::testing::PidsCgroup cg;
  if (!cg.ok()) GTEST_SKIP() << "needs a pids cgroup: " << cg.why();
  static const struct {
    const char* what;
    int max_tasks;  // the child itself counts as one
  } cases[] = {
      {"a thread to wait in", 16},
      {"no thread: the child and the program take every task", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const std::string mark = t.Join("ran");
    const int status = quenvar::testing::RunUnderTaskLimit(cg, c.max_tasks, [&] {
      StartDetached({"/usr/bin/touch", mark});
      // No child left, not even a finished one: WNOWAIT leaves that to the reaper.
      const bool reaped = quenvar::testing::WaitUntil(
          [] {
            siginfo_t info = {};
            return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
          },
          10000);
      if (!reaped) return 1;
      if (::access(mark.c_str(), F_OK) != 0) return 2;
      return 0;
    });
    ASSERT_NE(-1, status);
    EXPECT_EQ(0, status) << WaitStatusText(status);
  }
}

}  // namespace
}  // namespace quenvar::platform
