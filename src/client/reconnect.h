// When the core ends on its own (not by a stop), the tunnel is started again
// after a pause that doubles with every try in a row, until too many tries
// have come too close together.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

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
  // up (kMaxTries tries were made within kWindow before now). stops is the
  // client's stop count: a stop since the last try starts a fresh row, and so
  // does a core that stayed up for kWindow.
  std::optional<Try> Next(Clock::time_point now, uint64_t stops);

  // A schedule whose pauses start at firstPause (tests use short ones).
  explicit ReconnectSchedule(std::chrono::milliseconds firstPause = kFirstPause)
      : firstPause_(firstPause) {}

 private:
  std::chrono::milliseconds firstPause_;
  std::deque<Clock::time_point> tries_;  // the current row's tries, oldest first
  uint64_t stops_ = 0;
};

// The stage text shown while the tunnel waits for its next try.
std::string ReconnectStage(int number);

}  // namespace quenvar
