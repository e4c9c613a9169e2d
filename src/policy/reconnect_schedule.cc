#include "policy/reconnect_schedule.h"

#include <algorithm>

namespace quenvar {

using std::chrono::milliseconds;

std::optional<ReconnectSchedule::Try> ReconnectSchedule::Next(Clock::time_point now) {
  if (!tries_.empty() && now - tries_.back() >= kWindow) tries_.clear();
  const int recent = static_cast<int>(std::count_if(
      tries_.begin(), tries_.end(), [&](Clock::time_point t) { return now - t < kWindow; }));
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

}  // namespace quenvar
