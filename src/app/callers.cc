/*
 * Decides whether the peer of an accepted connection may be served, and logs refusals at a limited
 * rate. Check resolves the socket to a uid, compares it with the permitted ones, and passes
 * refusals to Log, which asks RefusalLog under the mutex whether a line is due.
 */
#include "app/callers.h"

#include <utility>

#include "platform/host.h"
#include "platform/peer.h"
#include "util/status.h"
#include "util/text.h"

namespace quenvar {

std::optional<uint64_t> RefusalLog::Note(int64_t key, Clock::time_point now) {
  // A window without lines restarts on each call, so its minute runs from the first line written.
  if (linesInWindow_ == 0 || now - windowStart_ >= kQuietTime) {
    windowStart_ = now;
    linesInWindow_ = 0;
  }
  auto it = lastLine_.find(key);
  const bool quiet = it == lastLine_.end() || now - it->second >= kQuietTime;
  if (!quiet || linesInWindow_ >= kMostLinesPerMinute) {
    ++heldBack_;
    return std::nullopt;
  }
  if (it != lastLine_.end()) {
    it->second = now;
  } else {
    // Keys whose minute has passed are only remembered while few: many uids
    // over hours (a user's subordinate uids, say) never fill the map.
    if (lastLine_.size() >= kMostKeys) {
      // Forgetting these keys changes no answer, since a key this old counts as quiet anyway.
      std::erase_if(lastLine_, [now](const auto& e) { return now - e.second >= kQuietTime; });
    }
    lastLine_.emplace(key, now);
  }
  ++linesInWindow_;
  // For one uid refused at 0, 10, 20 and 60 seconds the results are 0, none, none and 2.
  return std::exchange(heldBack_, 0);
}

Callers::Callers(uint32_t owner, std::function<void(std::string_view)> log)
    : owner_(owner), self_(platform::EffectiveUid()), log_(std::move(log)) {}

std::string Callers::RefusedText(uint32_t owner) {
  return StringPrintf("Quenvar запущен для другого пользователя (uid %u): доступ только у него "
                      "и администратора",
                      owner);
}

std::string Callers::UnknownText() {
  return "Quenvar не смог узнать, чьё это соединение: доступ закрыт";
}

std::optional<std::string> Callers::Check(int fd) {
  Result<platform::TcpEnds> ends = platform::EndsOf(fd);
  // A failed socket lookup carries its status into uid, so both failures end in the same refusal
  // below.
  Result<uint32_t> uid = ends.ok() ? platform::OwnerOfPeer(*ends) : Result<uint32_t>(ends.status());
  if (!uid.ok()) {
    Log(RefusalLog::kUnknown,
        "доступ: отказано, не узнать владельца соединения: " + uid.status().message());
    return UnknownText();
  }
  if (*uid == 0 || *uid == owner_ || *uid == self_) return std::nullopt;
  // The uid widens to a non-negative int64_t, so it can't collide with kUnknown.
  Log(*uid, StringPrintf("доступ: отказано uid %u (Quenvar запущен для uid %u)", *uid, owner_));
  return RefusedText(owner_);
}

void Callers::Log(int64_t key, const std::string& line) {
  std::optional<uint64_t> heldBack;
  {
    // The lock covers only the decision; log_ runs outside it, possibly from several threads at
    // once.
    MutexLock lock(&mu_);
    heldBack = refusals_.Note(key, RefusalLog::Clock::now());
  }
  if (!heldBack.has_value()) return;
  if (*heldBack == 0) {
    log_(line);
  } else {
    log_(line + StringPrintf(" (до этого отказов без записи: %llu)",
                             static_cast<unsigned long long>(*heldBack)));
  }
}

}  // namespace quenvar
