// The block against leaks outside the tunnel, as the tunnel drives it: the
// state it wants (policy/firewall_policy.h), put in force in the order it was
// wanted, and a guard that restores the rules when anyone else changes them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/firewall.h"
#include "policy/firewall_policy.h"
#include "util/mutex.h"
#include "util/status.h"

namespace quenvar {

// Where the rules go: the system's packet filter, or a stand-in.
class FirewallBackend {
 public:
  virtual ~FirewallBackend() = default;
  // Puts state in force (not blocking: removes every rule of ours).
  virtual Status Apply(const FirewallState& state) = 0;
  // Whether the rules in force are still those the last Apply made.
  virtual Result<bool> Intact() = 0;
  // Announcements of changes of the system's rules; none when the backend
  // cannot tell (the guard then looks every so often).
  virtual Result<std::unique_ptr<platform::FirewallChanges>> Watch() = 0;
  // Whether the rules are the system's, which others can change.
  virtual bool Guarded() const { return true; }
};

// The host's packet filter (nftables on Linux, pf on macOS); runtimeDir holds
// what the rules need kept (pf's reference token).
std::unique_ptr<FirewallBackend> HostFirewallBackend(std::string runtimeDir);
// Takes every state and puts nothing in force: a test build's switch, for
// runs that must not touch the host's rules (and for the harness that shows
// what leaks without the block).
std::unique_ptr<FirewallBackend> DryFirewallBackend();

class Firewall {
 public:
  using LogFn = std::function<void(std::string_view)>;
  // backend may be null: then nothing is ever blocked.
  Firewall(std::unique_ptr<FirewallBackend> backend, LogFn log);
  Firewall(const Firewall&) = delete;
  Firewall& operator=(const Firewall&) = delete;

  // Records the state to put in force next. Cheap and never blocking: may be
  // called with other locks held (the tunnel's).
  void Want(const FirewallState& state) EXCLUDES(mu_);
  // Puts the last wanted state in force unless it already is, and returns the
  // outcome of putting it there. Callers call it after every Want, with no
  // lock held; since each call puts the newest state in force, the rules
  // follow the order of the Wants.
  Status Sync() EXCLUDES(applyMu_, mu_);

  // Whether a block is wanted, and whether it is in force as wanted.
  bool BlockWanted() const EXCLUDES(mu_);
  bool BlockInForce() const EXCLUDES(mu_);
  bool enabled() const { return backend_ != nullptr; }
  // Whether others can change the rules in force (Guard has work).
  bool guarded() const { return backend_ != nullptr && backend_->Guarded(); }

  // Restores the rules whenever someone else changes them, until StopGuard.
  // Runs on the caller's thread; sleep is the caller's interruptible pause
  // (false: stop).
  void Guard(const std::function<bool(std::chrono::milliseconds)>& sleep) EXCLUDES(applyMu_, mu_);
  void StopGuard() EXCLUDES(mu_);

 private:
  // Puts wanted_ in force; force: even when it already is.
  Status syncLocked(bool force) REQUIRES(applyMu_) EXCLUDES(mu_);

  const std::unique_ptr<FirewallBackend> backend_;
  const LogFn log_;

  // Held across putting rules in force, so that one change goes in at a time.
  Mutex applyMu_ ACQUIRED_BEFORE(mu_);
  mutable Mutex mu_;
  FirewallState wanted_ GUARDED_BY(mu_);
  uint64_t wantedSeq_ GUARDED_BY(mu_) = 0;
  // The last state put in force: its number and outcome.
  uint64_t appliedSeq_ GUARDED_BY(mu_) = 0;
  Status appliedStatus_ GUARDED_BY(mu_);
  FirewallState applied_ GUARDED_BY(mu_);
  bool guardStopped_ GUARDED_BY(mu_) = false;
  platform::FirewallChanges* changes_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace quenvar
