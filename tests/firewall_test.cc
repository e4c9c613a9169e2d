// The block's driver: states put in force in the order they were wanted, a
// failure tried again, and the guard that restores rules someone else changed.
#include "client/firewall.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "test_util.h"

namespace quenvar {
namespace {

using std::chrono::milliseconds;

// Announcements a test makes by hand.
class ScriptedChanges : public platform::FirewallChanges {
 public:
  // An announcement is used up by the wait that reports it, so two made before a wait count as
  // one. An interruption is never cleared: from then on each wait returns true at once. A timeout
  // with neither yields false.
  Result<bool> Wait(milliseconds timeout) override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return pending_ || interrupted_; });
    if (interrupted_) return true;
    return std::exchange(pending_, false);
  }
  void Interrupt() override {
    std::lock_guard<std::mutex> lock(mu_);
    interrupted_ = true;
    cv_.notify_all();
  }
  void Announce() {
    std::lock_guard<std::mutex> lock(mu_);
    pending_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false, interrupted_ = false;
};

// Records what was put in force; its failures, its rules' integrity and its
// announcements are the test's.
struct Script {
  std::mutex mu;
  std::vector<FirewallState> applied;
  int failuresLeft = 0;
  bool intact = true;
  int intactAsked = 0;
  // Borrowed: Watch gives the object itself to its caller, so this is valid only while that caller
  // keeps it.
  ScriptedChanges* changes = nullptr;

  std::vector<FirewallState> Applied() {
    std::lock_guard<std::mutex> lock(mu);
    return applied;
  }
};

// The Firewall takes ownership of its backend, so what a test sets or reads lives in the Script
// that Rig holds too.
class ScriptedBackend : public FirewallBackend {
 public:
  explicit ScriptedBackend(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  Status Apply(const FirewallState& state) override {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->failuresLeft > 0) {
      --s_->failuresLeft;
      return Status::Error("nft: exit status 1: Error: Could not process rule");
    }
    s_->applied.push_back(state);
    s_->intact = true;  // what was just put in force is what is there
    return Status::OK();
  }
  Result<bool> Intact() override {
    std::lock_guard<std::mutex> lock(s_->mu);
    ++s_->intactAsked;
    return s_->intact;
  }
  Result<std::unique_ptr<platform::FirewallChanges>> Watch() override {
    auto changes = std::make_unique<ScriptedChanges>();
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->changes = changes.get();
    return std::unique_ptr<platform::FirewallChanges>(std::move(changes));
  }

 private:
  std::shared_ptr<Script> s_;
};

FirewallState Blocking(bool core, std::string interface = "") {
  return {.blocking = true, .corePasses = core, .tunnelInterface = std::move(interface)};
}

struct Rig {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::vector<std::string> log;
  std::mutex logMu;
  // Declared last, so it is built after the script, log and mutex it uses and destroyed before
  // them.
  Firewall firewall{std::make_unique<ScriptedBackend>(script), [this](std::string_view line) {
                      std::lock_guard<std::mutex> lock(logMu);
                      log.emplace_back(line);
                    }};
};

TEST(FirewallOrder, ASyncPutsTheNewestWantInForceOnce) {
  Rig r;
  // Never reaches the backend, as the next Want replaces it before a Sync. Of the four Syncs only
  // two apply something: the first, and the one after FirewallState{}.
  r.firewall.Want(Blocking(false));
  r.firewall.Want(Blocking(true));
  ASSERT_TRUE(r.firewall.Sync().ok());
  ASSERT_TRUE(r.firewall.Sync().ok());
  // The same state wanted again is no change.
  r.firewall.Want(Blocking(true));
  ASSERT_TRUE(r.firewall.Sync().ok());
  r.firewall.Want(FirewallState{});
  ASSERT_TRUE(r.firewall.Sync().ok());
  EXPECT_EQ((std::vector<FirewallState>{Blocking(true), FirewallState{}}), r.script->Applied());
  EXPECT_FALSE(r.firewall.BlockInForce());
}

TEST(FirewallOrder, AFailedChangeIsToldAndTriedAgain) {
  Rig r;
  // The first Sync takes this to 0 and returns the backend's text; the second finds the state
  // still not in force and applies it.
  r.script->failuresLeft = 1;
  r.firewall.Want(Blocking(false));
  Status first = r.firewall.Sync();
  EXPECT_FALSE(first.ok());
  EXPECT_NE(std::string::npos, first.message().find("Could not process rule")) << first.message();
  EXPECT_TRUE(r.firewall.BlockWanted());
  EXPECT_FALSE(r.firewall.BlockInForce());
  // Nothing new is wanted, but what is wanted is not in force yet.
  EXPECT_TRUE(r.firewall.Sync().ok());
  EXPECT_TRUE(r.firewall.BlockInForce());
  EXPECT_EQ(std::vector<FirewallState>{Blocking(false)}, r.script->Applied());
}

// The order in which the eight threads get in is left open. Only the Want made after the joins has
// a known place, and its utun9 cannot be mistaken for their utun0 to utun7.
TEST(FirewallOrder, SyncsFromManyThreadsEndWithTheLastWant) {
  Rig r;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      r.firewall.Want(Blocking(i % 2 == 0, "utun" + std::to_string(i)));
      (void)r.firewall.Sync();
    });
  }
  for (std::thread& t : threads) t.join();
  r.firewall.Want(Blocking(true, "utun9"));
  ASSERT_TRUE(r.firewall.Sync().ok());
  EXPECT_EQ(Blocking(true, "utun9"), r.script->Applied().back());
}

// The guard on a thread of its own, stopped at the end.
struct Guarded : Rig {
  std::mutex sleepMu;
  std::condition_variable sleepCv;
  bool stopped = false;
  std::thread guard{[this] {
    // The callback answers true when the pause ran its full length and false once stopped is set,
    // even if that happened before the pause began.
    firewall.Guard([this](milliseconds pause) {
      std::unique_lock<std::mutex> lock(sleepMu);
      return !sleepCv.wait_for(lock, pause, [&] { return stopped; });
    });
  }};
  // The guard must be told to stop before the join, or the join would hang. sleepMu is released
  // first because the guard's thread needs it to wake from a pause.
  ~Guarded() {
    {
      std::lock_guard<std::mutex> lock(sleepMu);
      stopped = true;
      sleepCv.notify_all();
    }
    firewall.StopGuard();
    guard.join();
  }
  // Watch may be called some time after the thread starts, so the pointer is waited for. On a
  // timeout the test is marked failed and null comes back.
  ScriptedChanges* Changes() {
    EXPECT_TRUE(testing::WaitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(script->mu);
          return script->changes != nullptr;
        },
        5000));
    std::lock_guard<std::mutex> lock(script->mu);
    return script->changes;
  }
  int IntactAsked() {
    std::lock_guard<std::mutex> lock(script->mu);
    return script->intactAsked;
  }
};

TEST(FirewallGuard, RulesChangedByOthersAreRestored) {
  Guarded g;
  g.firewall.Want(Blocking(true, "tun0"));
  ASSERT_TRUE(g.firewall.Sync().ok());
  ScriptedChanges* changes = g.Changes();

  // An announcement of a change that left our rules as they were.
  changes->Announce();
  ASSERT_TRUE(testing::WaitUntil([&] { return g.IntactAsked() >= 1; }, 5000));
  EXPECT_EQ(1u, g.script->Applied().size());

  // A foreign flush: the same state goes back in.
  {
    std::lock_guard<std::mutex> lock(g.script->mu);
    g.script->intact = false;
  }
  changes->Announce();
  // One entry is from the Sync above, the other from the guard. Apply sets intact again, so later
  // checks find nothing to restore.
  ASSERT_TRUE(testing::WaitUntil([&] { return g.script->Applied().size() == 2; }, 5000));
  EXPECT_EQ(Blocking(true, "tun0"), g.script->Applied().back());
  // A recorded Apply does not mean the log line is written yet.
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(g.logMu);
        return !g.log.empty();
      },
      5000));
  // Declared after g, so it is released before g's destructor joins a thread that may still log.
  std::lock_guard<std::mutex> lock(g.logMu);
  EXPECT_EQ("блокировка: правила изменены извне, восстановлены", g.log.back());
}

}  // namespace
}  // namespace quenvar
