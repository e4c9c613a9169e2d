// The one seam into the client record for tests and benchmarks, and for
// nothing else: the program itself uses the record's operations. A test sees
// and sets the state protected by mu through a Locked view, which holds mu
// for as long as it lives, and reaches the constant parts and the steps it
// drives on their own (a probe, a watcher, an exchange with the service)
// through the accessors below.
#pragma once

#include <chrono>
#include <memory>
#include <string>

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
          cmd(c->cmd),
          connecting(c->connecting),
          stage(c->stage),
          exitIP(c->exitIP),
          lastError(c->lastError),
          limitError(c->limitError),
          updateAvail(c->updateAvail),
          updateVer(c->updateVer),
          updateURL(c->updateURL),
          ringLogs(c->ringLogs),
          stopCount(c->stopCount),
          coreProcesses(c->coreProcesses),
          coreGroups(c->coreGroups),
          reconnects(c->reconnects) {}
    ~Locked() NO_THREAD_SAFETY_ANALYSIS { c_->mu.Unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    // As a save made while the record's lock is held.
    Status saveStateLocked() NO_THREAD_SAFETY_ANALYSIS { return c_->saveStateLocked(); }

   private:
    DesktopClient* const c_;

   public:
    AppState& state;
    std::shared_ptr<const ConfigPayload>& cfg;
    std::shared_ptr<CoreProcess>& cmd;
    bool& connecting;
    std::string& stage;
    std::string& exitIP;
    std::string& lastError;
    std::string& limitError;
    bool& updateAvail;
    std::string& updateVer;
    std::string& updateURL;
    std::deque<std::string>& ringLogs;
    uint64_t& stopCount;
    int& coreProcesses;
    CoreGroups& coreGroups;
    ReconnectSchedule& reconnects;
  };
  Locked Lock() const { return Locked(c_); }

  const std::string& apiBase() const { return c_->apiBase; }
  const std::string& statePath() const { return c_->statePath; }
  const std::string& cachePath() const { return c_->cachePath; }
  const std::string& coreCfgPath() const { return c_->coreCfgPath; }
  const std::string& logPath() const { return c_->logPath; }
  const std::string& singboxBin() const { return c_->singboxBin; }
  const std::string& runtimeDir() const { return c_->runtimeDir; }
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
  void probeExitIP(std::shared_ptr<CoreProcess> process) const {
    c_->probeExitIP(std::move(process));
  }
  // Waits until every core process the record spawned has been reaped by its
  // watcher, at most timeout; false when one is still there.
  bool WaitNoCoreProcess(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(&c_->mu);
    while (c_->coreProcesses > 0) {
      if (!c_->slotChanged.WaitUntil(deadline)) return c_->coreProcesses == 0;
    }
    return true;
  }
  // Runs the watcher of process in the record's task group, as a start does.
  void StartWatcher(std::shared_ptr<CoreProcess> process) const {
    DesktopClient* c = c_;
    (void)c->tasks.Start([c, process] { c->watchProcess(process); });
  }

 private:
  DesktopClient* const c_;
};

namespace testing {
inline DesktopClient::TestAccess Access(DesktopClient* c) { return DesktopClient::TestAccess(c); }
inline DesktopClient::TestAccess Access(const std::unique_ptr<DesktopClient>& c) {
  return DesktopClient::TestAccess(c.get());
}
}  // namespace testing

}  // namespace quenvar
