// The command line: a Go-style flag set. Flags take one or two hyphens, values
// after "=" or as the next argument; parsing stops at the first non-flag or
// after "--"; a flag given twice keeps its last value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quenvar {

// The flags' values. The defaults live with the flags' declarations in
// flags.cc, which ParseFlags starts from.
struct Flags {
  bool version = false;
  bool connect = false;
  bool headless = false;
  bool noBrowser = false;
  int64_t port = 0;
  std::string api;
  bool unblock = false;
  // Hidden: tell who owns the listener on 127.0.0.1:checkPort, and exit (app/opener.h).
  int64_t checkPort = 0;
  bool testDryFirewall = false;
  bool testProbesAnyRoute = false;
  std::string testProbeBase;
};

struct FlagParse {
  enum class Outcome { kRun, kHelp, kError };
  Outcome outcome = Outcome::kRun;
  Flags flags;
  // What to write to standard error: the usage text for a help request, the
  // error line followed by the usage text for an error.
  std::string message;
  int exitStatus() const { return outcome == Outcome::kError ? 2 : 0; }
};

// args[0] is the program path, which names the flag set in the usage text.
// defaultApi is the default of the api flag.
FlagParse ParseFlags(const std::vector<std::string>& args, const std::string& defaultApi);

// The usage text, flags in alphabetical order with their help and defaults.
std::string UsageText(const std::string& program, const std::string& defaultApi);

// Go-style integer syntax: optional sign; 0x, 0o, 0b or a leading 0 select the
// base; underscores only between digits. Fails with "parse error" or
// "value out of range".
bool ParseGoInt(const std::string& text, int64_t* out, std::string* error);
// true/false and 1, 0, t, f, T, F, TRUE, FALSE, True, False.
bool ParseGoBool(const std::string& text, bool* out);

}  // namespace quenvar
