// Opening the page from the user's side. Any local user can listen on the
// page's port before the root process does (the genuine program run without
// sudo, or any look-alike), and a sign-in on that user's page goes into that
// user's files: whoever opens the page first asks who owns the listening
// socket, and opens it only when root does. Here are the answer of
// -check-port, which the launchers ask, and what the app does when it is
// opened by hand (Finder, Launchpad) instead of run by its launch daemon.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace quenvar {

// What holds 127.0.0.1:port.
struct PortCheck {
  enum class Holder { kRoot, kOtherUser, kNobody, kUnknown };
  Holder holder = Holder::kUnknown;
  uint32_t uid = 0;    // of kOtherUser
  std::string reason;  // of kUnknown: why it could not be told
};
// From the answer of platform::OwnerOfLoopbackListener.
PortCheck ClassifyPort(const Result<std::optional<uint32_t>>& owner);

// The line -check-port writes to standard output: "root", "uid N", "none",
// or "unknown: <reason>"; its exit status is 0 for "root" alone.
std::string CheckPortLine(const PortCheck& check);

// True for a start by the app bundle's opening (Finder, Launchpad, open(1)):
// not as root, from the Contents/MacOS folder of a .app, with no argument
// but the process serial number that older systems pass (-psn_...). The
// launch daemon runs the same executable as root (with -headless), and a
// start in a terminal with any flag runs the program as before.
bool OpenedByHand(const std::vector<std::string>& args, std::string_view executableDir,
                  bool root);

// What the user is told when the page is not opened: "" when root holds the
// port (the page may be opened). For another holder it says whose, and that
// nothing was opened; for none, how to install or start Quenvar.
std::string RefusalText(const PortCheck& check, int64_t port);

}  // namespace quenvar
