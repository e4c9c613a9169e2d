/*
 * Turns the answer to "which user listens on this port" into a verdict, and the verdict into text.
 * ClassifyPort fills the PortCheck that CheckPortLine words for the launchers and RefusalText
 * words for a person. OpenedByHand stands apart: it judges a start by its arguments, folder and
 * user. None of them keeps state or touches the system, so the caller does the lookup first.
 */
#include "app/opener.h"

namespace quenvar {

PortCheck ClassifyPort(const Result<std::optional<uint32_t>>& owner) {
  PortCheck c;
  // The order matters: **owner unwraps the Result and then the optional, so the error and the
  // empty case must be ruled out before the uid is read.
  if (!owner.ok()) {
    c.holder = PortCheck::Holder::kUnknown;
    c.reason = owner.status().message();
  } else if (!owner->has_value()) {
    c.holder = PortCheck::Holder::kNobody;
  } else if (**owner == 0) {
    c.holder = PortCheck::Holder::kRoot;
  } else {
    c.holder = PortCheck::Holder::kOtherUser;
    c.uid = **owner;
  }
  return c;
}

std::string CheckPortLine(const PortCheck& check) {
  switch (check.holder) {
    case PortCheck::Holder::kRoot: return "root";
    case PortCheck::Holder::kOtherUser: return "uid " + std::to_string(check.uid);
    case PortCheck::Holder::kNobody: return "none";
    case PortCheck::Holder::kUnknown: break;
  }
  // One line, whatever the reason says.
  std::string line = "unknown: " + check.reason;
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

bool OpenedByHand(const std::vector<std::string>& args, std::string_view executableDir,
                  bool root) {
  if (root) return false;
  // args[0] is the program itself, so two entries mean one argument. rfind from position 0 matches
  // only a prefix: "-psn_0_1" passes, "-headless" does not.
  if (args.size() > 2 || (args.size() == 2 && args[1].rfind("-psn_", 0) != 0)) return false;
  constexpr std::string_view kBundleTail = ".app/Contents/MacOS";
  while (executableDir.size() > 1 && executableDir.back() == '/') executableDir.remove_suffix(1);
  // The size test comes first, as it keeps the subtractions below from wrapping. The bundle needs
  // a name: "/X.app/Contents/MacOS" passes, "/.app/Contents/MacOS" does not.
  return executableDir.size() > kBundleTail.size() + 1 &&
         executableDir.substr(executableDir.size() - kBundleTail.size()) == kBundleTail &&
         executableDir[executableDir.size() - kBundleTail.size() - 1] != '/';
}

std::string RefusalText(const PortCheck& check, int64_t port) {
  const std::string where = "127.0.0.1:" + std::to_string(port);
  switch (check.holder) {
    case PortCheck::Holder::kRoot: return "";
    case PortCheck::Holder::kOtherUser:
      return "Another program (of uid " + std::to_string(check.uid) + ") holds " + where +
             ", not Quenvar's service, which runs as root: its page was not opened, since what "
             "you type there would go to that program. Quit it (or ask its user to), then "
             "open Quenvar again.";
    case PortCheck::Holder::kNobody:
      return "Quenvar's service is not running (nothing answers at " + where +
             "). Quenvar runs as a background service that Install-Quenvar.command sets up: run "
             "it from the Quenvar download (double-click it in Finder). If you just installed "
             "Quenvar or started the Mac, wait a moment and open Quenvar again.";
    case PortCheck::Holder::kUnknown: break;
  }
  return "Quenvar could not tell which program holds " + where + " (" + check.reason +
         "), so its page was not opened.";
}

}  // namespace quenvar
