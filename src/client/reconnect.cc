#include "client/reconnect.h"

#include <algorithm>
#include <thread>

#include "client/desktop_client.h"

namespace quenvar {

using std::chrono::milliseconds;

std::optional<ReconnectSchedule::Try> ReconnectSchedule::Next(Clock::time_point now,
                                                              uint64_t stops) {
  if (stops != stops_ || (!tries_.empty() && now - tries_.back() >= kWindow)) {
    tries_.clear();
    stops_ = stops;
  }
  const int recent = static_cast<int>(
      std::count_if(tries_.begin(), tries_.end(), [&](Clock::time_point t) {
        return now - t < kWindow;
      }));
  if (recent >= kMaxTries) {
    tries_.clear();
    return std::nullopt;
  }
  const int number = static_cast<int>(tries_.size()) + 1;
  milliseconds pause = kLongestPause;
  if (number - 1 < 16) pause = std::min(kLongestPause, firstPause_ * (1 << (number - 1)));
  // The try happens after the pause; it is counted from when it was planned,
  // which keeps the window's arithmetic on the side of giving up sooner.
  tries_.push_back(now);
  // Only the window's worth is needed.
  while (tries_.size() > static_cast<size_t>(kMaxTries) * 4) tries_.pop_front();
  return Try{pause, number};
}

std::string ReconnectStage(int number) {
  return "Переподключение... (попытка " + std::to_string(number) + ")";
}

// Runs as a task of its own, planned by the watcher of a core that ended on its
// own. A stop during the pause (a disconnect, a sign-out, a toggles restart)
// ends the retrying; so does a start that someone else made meanwhile: the
// start then finds the try no longer wanted and does nothing.
void DesktopClient::reconnectAfter(ReconnectSchedule::Try next, uint64_t stops) {
  if (!tasks.Sleep(next.pause)) return;
  {
    MutexLock lock(&mu);
    if (!reconnecting || stopCount != stops) return;
  }
  appendLog("reconnecting: try %d", next.number);
  Status started = startTunnel(&stops);
  if (!started.ok()) appendLog("reconnect failed: %s", started.message().c_str());
}

// Called by the watcher, with mu held, for a core that ended on its own while
// it was the tunnel. Returns the try to make, having put the tunnel in its
// reconnecting stage, or nullopt when the tunnel stays down.
std::optional<ReconnectSchedule::Try> DesktopClient::planReconnectLocked() {
  std::optional<ReconnectSchedule::Try> next = reconnects.Next(ReconnectSchedule::Clock::now(),
                                                              stopCount);
  if (!next) return std::nullopt;
  connecting = true;
  reconnecting = true;
  stage = ReconnectStage(next->number);
  return next;
}

}  // namespace quenvar
