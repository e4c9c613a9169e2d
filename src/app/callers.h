// Who may use the local server. Any process of any user on the machine can
// connect to 127.0.0.1, and the browser guards (Host, Origin, Sec-Fetch-Site)
// stop only web pages; so every connection's peer is looked up in the system's
// socket table (platform/peer.h) once, before a byte of it is read, and only
// root, the owner of the data (resolveDataOwner) and the program's own user
// are served. Others are answered 403; so is a peer whose owner cannot be told.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/mutex.h"

namespace quenvar {

// Keeps refusals from filling the connection log: a line per refused uid (or
// per failed lookup) at most once a minute, and at most kMostLinesPerMinute
// lines in any minute over all of them; the refusals held back are counted
// and the next line that is written tells how many. Not thread-safe.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kQuietTime{60};
  static constexpr size_t kMostLinesPerMinute = 8;
  // The uids remembered; more at once count as held back.
  static constexpr size_t kMostKeys = 64;
  // The key of a refusal whose uid could not be told.
  static constexpr int64_t kUnknown = -1;

  // A refusal of key at now: the count of refusals held back since the last
  // line written when a line is to be written for this one, none when it is
  // held back itself.
  std::optional<uint64_t> Note(int64_t key, Clock::time_point now);

 private:
  std::map<int64_t, Clock::time_point> lastLine_;
  Clock::time_point windowStart_;
  size_t linesInWindow_ = 0;
  uint64_t heldBack_ = 0;
};

class Callers {
 public:
  // Serves root, owner and this process's own user; log takes the lines that
  // say who was refused.
  Callers(uint32_t owner, std::function<void(std::string_view)> log);

  // For a connection this process accepted: none when its peer may be served,
  // otherwise the text of the refusal's answer (the refusal is logged).
  std::optional<std::string> Check(int fd) EXCLUDES(mu_);

  // The refusal's answer for a peer of uid, and for one whose uid is unknown.
  static std::string RefusedText(uint32_t owner);
  static std::string UnknownText();

 private:
  void Log(int64_t key, const std::string& line) EXCLUDES(mu_);

  // Constant after construction.
  const uint32_t owner_;
  const uint32_t self_;
  const std::function<void(std::string_view)> log_;

  Mutex mu_;
  RefusalLog refusals_ GUARDED_BY(mu_);
};

}  // namespace quenvar
