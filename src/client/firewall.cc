#include "client/firewall.h"

#include <utility>

#include "util/text.h"

namespace quenvar {
namespace {

using std::chrono::milliseconds;

// With the system's announcements the guard also looks this often (a lost
// announcement is mended then); without them, this often.
constexpr milliseconds kLookWithAnnouncements(10000);
constexpr milliseconds kLookWithout(500);
// A failed subscription or reading is tried again after this pause.
constexpr milliseconds kRetryPause(1000);

constexpr char kRestored[] = "блокировка: правила изменены извне, восстановлены";

class HostBackend : public FirewallBackend {
 public:
  explicit HostBackend(std::string runtimeDir) : runtimeDir_(std::move(runtimeDir)) {}

  Status Apply(const FirewallState& state) override {
    const bool pf = platform::kPacketFilter == platform::PacketFilter::kPf;
    const std::string rules = pf ? PfAnchorRules(state) : NftablesScript(state);
    // The same rules again change nothing (a change of the state that the
    // rules do not tell, such as a core's start on Linux, costs no
    // transaction), unless the guard found them changed meanwhile.
    if (applied_ && rules == rules_) return Status::OK();
    applied_ = false;
    Status s = pf && rules.empty() ? platform::RemoveFirewallRules(runtimeDir_)
                                   : platform::LoadFirewallRules(rules, runtimeDir_);
    // What the system lists after the change is what the guard compares with.
    Result<std::string> listing = platform::ReadFirewallRules();
    listing_ = listing.ok() ? *listing : std::string();
    listed_ = listing.ok();
    if (s.ok()) {
      rules_ = rules;
      applied_ = true;
    }
    return s;
  }

  Result<bool> Intact() override {
    Result<std::string> listing = platform::ReadFirewallRules();
    if (!listing.ok()) return listing.status();
    const bool intact = listed_ && *listing == listing_;
    if (!intact) applied_ = false;
    return intact;
  }

  Result<std::unique_ptr<platform::FirewallChanges>> Watch() override {
    return platform::WatchFirewallChanges();
  }

 private:
  const std::string runtimeDir_;
  // Touched only under the Firewall's apply lock.
  std::string rules_;     // the rules last put in force
  bool applied_ = false;  // ... and they are there as far as we know
  std::string listing_;
  bool listed_ = false;
};

class DryBackend : public FirewallBackend {
 public:
  Status Apply(const FirewallState&) override { return Status::OK(); }
  Result<bool> Intact() override { return true; }
  Result<std::unique_ptr<platform::FirewallChanges>> Watch() override {
    return Status::Error("no rules to watch");
  }
  bool Guarded() const override { return false; }
};

}  // namespace

std::unique_ptr<FirewallBackend> HostFirewallBackend(std::string runtimeDir) {
  return std::make_unique<HostBackend>(std::move(runtimeDir));
}

std::unique_ptr<FirewallBackend> DryFirewallBackend() { return std::make_unique<DryBackend>(); }

Firewall::Firewall(std::unique_ptr<FirewallBackend> backend, LogFn log)
    : backend_(std::move(backend)), log_(std::move(log)) {}

void Firewall::Want(const FirewallState& state) {
  MutexLock lock(&mu_);
  if (state == wanted_ && wantedSeq_ != 0) return;
  wanted_ = state;
  ++wantedSeq_;
}

Status Firewall::Sync() {
  if (backend_ == nullptr) return Status::OK();
  MutexLock apply(&applyMu_);
  return syncLocked(/*force=*/false);
}

Status Firewall::syncLocked(bool force) {
  FirewallState state;
  uint64_t seq;
  {
    MutexLock lock(&mu_);
    // Done already, unless it failed: a failed change is tried again.
    if (!force && wantedSeq_ == appliedSeq_ && appliedStatus_.ok()) return appliedStatus_;
    state = wanted_;
    seq = wantedSeq_;
  }
  Status applied = backend_->Apply(state);
  MutexLock lock(&mu_);
  appliedSeq_ = seq;
  applied_ = state;
  appliedStatus_ = applied;
  return applied;
}

bool Firewall::BlockWanted() const {
  MutexLock lock(&mu_);
  return backend_ != nullptr && wanted_.blocking;
}

bool Firewall::BlockInForce() const {
  MutexLock lock(&mu_);
  return backend_ != nullptr && applied_.blocking && appliedStatus_.ok();
}

void Firewall::Guard(const std::function<bool(milliseconds)>& sleep) {
  if (!guarded()) return;
  std::unique_ptr<platform::FirewallChanges> changes;
  // Before changes goes, StopGuard can no longer reach it.
  struct Unregister {
    Firewall* f;
    ~Unregister() {
      MutexLock lock(&f->mu_);
      f->changes_ = nullptr;
    }
  } unregister{this};
  bool reportedWatch = false, reportedRead = false;
  for (;;) {
    if (changes == nullptr) {
      Result<std::unique_ptr<platform::FirewallChanges>> opened = backend_->Watch();
      if (opened.ok()) {
        MutexLock lock(&mu_);
        if (guardStopped_) return;
        changes = std::move(opened).value();
        changes_ = changes.get();
      } else if (!std::exchange(reportedWatch, true)) {
        log_(StringPrintf("блокировка: изменения правил не отслеживаются (%s), проверка каждые %lld мс",
                          opened.status().message().c_str(),
                          static_cast<long long>(kLookWithout.count())));
      }
    }
    if (changes != nullptr) {
      Result<bool> changed = changes->Wait(kLookWithAnnouncements);
      {
        MutexLock lock(&mu_);
        if (guardStopped_) return;
      }
      if (!changed.ok()) {
        {
          MutexLock lock(&mu_);
          changes_ = nullptr;
        }
        changes.reset();
        if (!sleep(kRetryPause)) return;
        continue;
      }
    } else if (!sleep(kLookWithout)) {
      return;
    }
    {
      MutexLock lock(&mu_);
      if (guardStopped_) return;
    }

    MutexLock apply(&applyMu_);
    bool wanted, failed;
    {
      MutexLock lock(&mu_);
      // Nothing put in force yet: nothing to guard.
      wanted = appliedSeq_ != 0 && wanted_.blocking;
      failed = appliedSeq_ != 0 && !appliedStatus_.ok();
    }
    if (failed) {
      // The last change (a block or its removal) did not go in: it is tried
      // again at every look.
      (void)syncLocked(/*force=*/false);
      continue;
    }
    if (!wanted) continue;
    Result<bool> intact = backend_->Intact();
    if (!intact.ok()) {
      if (!std::exchange(reportedRead, true)) {
        log_(StringPrintf("блокировка: правила не прочитать: %s", intact.status().message().c_str()));
      }
      continue;
    }
    reportedRead = false;
    if (*intact) continue;
    Status restored = syncLocked(/*force=*/true);
    log_(restored.ok() ? std::string(kRestored)
                       : StringPrintf("блокировка: правила изменены извне, не восстановить: %s",
                                      restored.message().c_str()));
  }
}

void Firewall::StopGuard() {
  MutexLock lock(&mu_);
  guardStopped_ = true;
  if (changes_ != nullptr) changes_->Interrupt();
}

}  // namespace quenvar
