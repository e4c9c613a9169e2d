// The one seam into the client record and its tunnel for tests and
// benchmarks, and for nothing else: the program itself uses the operations. A
// test sees and sets the record's account and state through a Locked view,
// which holds mu for as long as it lives, and reaches the constant parts and
// the steps it drives on their own (an exchange with the service, a core made
// the tunnel's, a probe, a stop in the middle of a start) through the
// accessors below. The tunnel's fields are seen only as its View shows them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/desktop_client.h"

namespace quenvar {

class DesktopClient::TestAccess {
 public:
  explicit TestAccess(DesktopClient* c) : c_(c) {}

  // The state protected by mu, seen and changed while the view lives.
  class Locked {
   public:
    explicit Locked(DesktopClient* c) NO_THREAD_SAFETY_ANALYSIS
        : c_((c->mu.Lock(), c)),
          state(c->state),
          cfg(c->cfg),
          lastError(c->lastError),
          limitError(c->limitError) {}
    ~Locked() NO_THREAD_SAFETY_ANALYSIS { c_->mu.Unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    DesktopClient* const c_;

   public:
    AppState& state;
    std::shared_ptr<const ConfigPayload>& cfg;
    std::string& lastError;
    std::string& limitError;
  };
  Locked Lock() const { return Locked(c_); }

  const std::string& apiBase() const { return c_->apiBase; }
  const std::string& statePath() const { return c_->statePath; }
  const std::string& cachePath() const { return c_->cachePath; }
  const std::string& coreCfgPath() const { return c_->coreCfgPath; }
  const std::string& logPath() const { return c_->logPath; }
  const std::string& singboxBin() const { return c_->tunnel.singboxBin(); }
  const platform::Directory& dataDir() const { return c_->dataDir; }

  ApiReply apiJSON(std::string_view method, std::string_view path, const ApiBody& body,
                   std::string_view deviceToken) const {
    return c_->apiJSON(method, path, body, deviceToken);
  }
  StatusValues statusValues() const { return c_->statusValues(); }
  // Writes config_cache.json from record, as a refresh does.
  void SaveCache(const ConfigPayload& record) const {
    CacheSave save;
    {
      MutexLock lock(&c_->mu);
      save = c_->prepareCacheSaveLocked(std::make_shared<const ConfigPayload>(record));
    }
    c_->saveCache(save);
  }
  // The connection log's lines, each with its time prefix.
  std::vector<std::string> LogLines() const NO_THREAD_SAFETY_ANALYSIS {
    MutexLock lock(&c_->mu);
    return {c_->ringLogs.begin(), c_->ringLogs.end()};
  }
  // As an update check that found a newer version.
  void OfferUpdate(std::string version, std::string url) const NO_THREAD_SAFETY_ANALYSIS {
    MutexLock lock(&c_->mu);
    c_->updateAvail = true;
    c_->updateVer = std::move(version);
    c_->updateURL = std::move(url);
  }
  inline Tunnel::TestAccess tunnel() const;

 private:
  DesktopClient* const c_;
};

// The tunnel's steps and its view, for tests.
class Tunnel::TestAccess {
 public:
  explicit TestAccess(Tunnel* t) : t_(t) {}

  TunnelView View() const { return t_->View(); }
  const std::string& runtimeDir() const { return t_->settings_.runtimeDir; }
  // The phase, the run's core and the core slot, read at one moment.
  struct Snapshot {
    TunnelView view;
    pid_t pid = 0;
    int coreProcesses = 0;
  };
  Snapshot Read() const NO_THREAD_SAFETY_ANALYSIS {
    MutexLock lock(&t_->mu_);
    return {{t_->phase_, t_->reason_, t_->stage_, t_->exitIP_},
            t_->run_.process ? t_->run_.process->pid() : 0,
            t_->coreProcesses_};
  }
  CoreGroups Groups() const NO_THREAD_SAFETY_ANALYSIS {
    MutexLock lock(&t_->mu_);
    return t_->coreGroups_;
  }
  // Shows the tunnel in a phase with a stage and an exit address, as the
  // status report reads them (no core, no run changes).
  void Show(TunnelPhase phase, std::string stage, std::string exitIP,
            TunnelReason reason = TunnelReason::kNone) const NO_THREAD_SAFETY_ANALYSIS {
    MutexLock lock(&t_->mu_);
    t_->phase_ = phase;
    t_->reason_ = reason;
    t_->stage_ = std::move(stage);
    t_->exitIP_ = std::move(exitIP);
  }
  // Waits until every core process the tunnel spawned has been reaped by its
  // watcher, at most timeout; false when one is still there.
  bool WaitNoCoreProcess(std::chrono::milliseconds timeout) const NO_THREAD_SAFETY_ANALYSIS {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(&t_->mu_);
    while (t_->coreProcesses_ > 0) {
      if (!t_->slotChanged_.WaitUntil(deadline)) return t_->coreProcesses_ == 0;
    }
    return true;
  }
  // Makes process the tunnel's core as a start does up to its spawn (a new
  // run in kStarting, the core slot taken) and starts its watcher, but none of
  // the run's other tasks. Empty when the tunnel is not idle.
  std::optional<TunnelRun> Adopt(std::shared_ptr<CoreProcess> process) const
      NO_THREAD_SAFETY_ANALYSIS {
    std::optional<TunnelRun> run = t_->beginStart(nullptr);
    if (!run || !t_->claimCoreSlot(*run)) return std::nullopt;
    {
      MutexLock lock(&t_->mu_);
      t_->run_.process = process;
      t_->starting_ = false;
      run->process = process;
    }
    TunnelRun watched = *run;
    Tunnel* t = t_;
    (void)t->tasks_.Start([t, watched] { t->watchProcess(watched); });
    return run;
  }
  void ProbeExitIP(const TunnelRun& run) const { t_->probeExitIP(run); }
  // The core watch of run, on the caller's thread until the run ends.
  void SuperviseCore(const TunnelRun& run) const { t_->superviseCore(run); }
  // Runs step in the start's thread once the core has been spawned and before
  // the start makes it the tunnel's (a stop there, say). Set it before the start.
  void BeforeAdopt(std::function<void()> step) const { t_->testBeforeAdopt_ = std::move(step); }

 private:
  Tunnel* const t_;
};

inline Tunnel::TestAccess DesktopClient::TestAccess::tunnel() const {
  return Tunnel::TestAccess(&c_->tunnel);
}

namespace testing {
inline DesktopClient::TestAccess Access(DesktopClient* c) { return DesktopClient::TestAccess(c); }
inline DesktopClient::TestAccess Access(const std::unique_ptr<DesktopClient>& c) {
  return DesktopClient::TestAccess(c.get());
}
}  // namespace testing

}  // namespace quenvar
