// When the core ends on its own (not by a stop), the tunnel is started again
// after a pause that doubles with every try in a row, until too many tries
// have come too close together. The decision alone: the tunnel feeds it the
// ends it sees and the time, and makes the tries.
#pragma once

#include <chrono>
#include <deque>
#include <optional>

namespace quenvar {

class ReconnectSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirstPause{1000};
  static constexpr std::chrono::milliseconds kLongestPause{30000};
  // So many tries within the window mean the core cannot stay up: give up.
  static constexpr int kMaxTries = 5;
  static constexpr std::chrono::milliseconds kWindow{120000};

  struct Try {
    std::chrono::milliseconds pause;
    int number;  // 1 for the first try in a row
  };

  // For a core that ended on its own at now: the next try, or nullopt to give
  // up (kMaxTries tries were made within kWindow before now). A core that
  // stayed up for kWindow starts a fresh row.
  std::optional<Try> Next(Clock::time_point now);
  // A stop: the next end starts a fresh row.
  void Reset() { tries_.clear(); }

  // A schedule whose pauses start at firstPause (tests use short ones).
  explicit ReconnectSchedule(std::chrono::milliseconds firstPause = kFirstPause)
      : firstPause_(firstPause) {}

 private:
  std::chrono::milliseconds firstPause_;
  std::deque<Clock::time_point> tries_;  // the current row's tries, oldest first
};

}  // namespace quenvar
