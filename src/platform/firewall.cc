// The parts of the packet filter's work that ask nothing of the system: what
// pfctl answers, read.
#include "platform/firewall.h"

#include <algorithm>

#include "util/text.h"

namespace quenvar::platform {
namespace {

// The largest 64-bit number: a token has at most as many digits.
constexpr std::string_view kMaxToken = "18446744073709551615";
constexpr size_t kMaxQuoted = 200;

// Calls f with each line of text (without its line feed) until f returns true.
template <typename F>
bool AnyLine(std::string_view text, F f) {
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    if (f(text.substr(0, end))) return true;
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return false;
}

// The rest of line after the word key and then sep, with spaces around sep;
// false when line does not begin so.
bool ValueAfter(std::string_view line, std::string_view key, char sep, std::string_view* value) {
  line = TrimSpace(line);
  if (line.substr(0, key.size()) != key) return false;
  line = TrimSpace(line.substr(key.size()));
  if (line.empty() || line[0] != sep) return false;
  *value = TrimSpace(line.substr(1));
  return true;
}

}  // namespace

bool IsPfToken(std::string_view text) {
  if (text.empty() || text.size() > kMaxToken.size() || text[0] == '0') return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return text.size() < kMaxToken.size() || text <= kMaxToken;
}

std::string PfTokenIn(std::string_view output) {
  std::string token;
  AnyLine(output, [&](std::string_view line) {
    std::string_view value;
    if (!ValueAfter(line, "Token", ':', &value) || !IsPfToken(value)) return false;
    token = std::string(value);
    return true;
  });
  return token;
}

Result<bool> PfEnabledIn(std::string_view info) {
  int enabled = -1;
  AnyLine(info, [&](std::string_view line) {
    std::string_view value;
    if (!ValueAfter(line, "Status", ':', &value)) return false;
    // "Status: Enabled for 0 days 00:12:01           Debug: Urgent"
    const std::string_view word = value.substr(0, value.find_first_of(" \t"));
    if (word == "Enabled") enabled = 1;
    if (word == "Disabled") enabled = 0;
    return true;
  });
  if (enabled < 0) {
    return Status::Error("pfctl -s info: no status in its answer: " +
                         Excerpt(TrimSpace(info), kMaxQuoted));
  }
  return enabled == 1;
}

bool PfTokenRefused(std::string_view output) {
  return output.find("pf not enabled") != std::string_view::npos ||
         output.find("token invalid") != std::string_view::npos;
}

}  // namespace quenvar::platform
