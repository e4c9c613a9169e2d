/*
 * Checks how a list of arguments becomes a FlagParse, which carries an outcome, a message and the
 * parsed flags. Table rows go through Parse, which puts a fixed program path in front and passes
 * kApi as the default API address. Rows that should run are compared field by field, while rows
 * that should fail must give an exact first line followed by the usage text. That usage text is
 * taken from UsageText itself, so a separate test spells it out in full and another covers an
 * empty default.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

#include "settings.h"

namespace quenvar {
namespace {

// The usage text in HelpAndUsage repeats this address literally, so the two have to change
// together.
const char kApi[] = "https://api.example";

// The list is taken by value: the path is inserted into a copy, and the table's row stays as
// written for the failure messages.
FlagParse Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/quenvar");
  return ParseFlags(args, kApi);
}

// Prefixes choose the base: 0x1F is 16 + 15 = 31, and both 0o17 and 017 are octal, 8 + 7 = 15. A
// flag given twice keeps its last value, so -port=1 -port=2 ends as 2.
TEST(Flags, Values) {
  static const struct {
    std::vector<std::string> args;
    bool version, connect, headless, noBrowser;
    // Parsing limits the value only to 64 signed bits, not to what a port can be: -12 and
    // INT64_MIN are accepted here.
    int64_t port;
    std::string api;
  } cases[] = {
      {{}, false, false, false, false, 18923, kApi},
      {{"-version"}, true, false, false, false, 18923, kApi},
      {{"--connect", "-headless"}, false, true, true, false, 18923, kApi},
      {{"-no-browser=true", "-connect=0"}, false, false, false, true, 18923, kApi},
      {{"-connect=T", "-headless=FALSE", "-version=False"}, false, true, false, false, 18923, kApi},
      {{"-port", "8080"}, false, false, false, false, 8080, kApi},
      {{"--port=0x1F"}, false, false, false, false, 31, kApi},
      {{"-port=0o17"}, false, false, false, false, 15, kApi},
      {{"-port=017"}, false, false, false, false, 15, kApi},
      {{"-port=0b101"}, false, false, false, false, 5, kApi},
      {{"-port=-12"}, false, false, false, false, -12, kApi},
      {{"-port=+12"}, false, false, false, false, 12, kApi},
      {{"-port=1_000"}, false, false, false, false, 1000, kApi},
      {{"-port=0"}, false, false, false, false, 0, kApi},
      {{"-port=9223372036854775807"}, false, false, false, false, INT64_MAX, kApi},
      {{"-port=-9223372036854775808"}, false, false, false, false, INT64_MIN, kApi},
      {{"-port=0xffff"}, false, false, false, false, 65535, kApi},
      {{"-port=1", "-port=2"}, false, false, false, false, 2, kApi},
      {{"-api", "http://x//", "--api=http://y"}, false, false, false, false, 18923, "http://y"},
      {{"-api="}, false, false, false, false, 18923, ""},
      // Parsing stops at the first non-flag, a lone hyphen, or after "--".
      {{"-connect", "extra", "-version"}, false, true, false, false, 18923, kApi},
      {{"-", "-version"}, false, false, false, false, 18923, kApi},
      {{"--", "-version"}, false, false, false, false, 18923, kApi},
      // A bool takes no separate value: "false" is the first non-flag.
      {{"-version", "false", "-connect"}, true, false, false, false, 18923, kApi},
  };
  for (const auto& c : cases) {
    FlagParse p = Parse(c.args);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    // Stops the whole test at the first row that does not run, since its flags would mean nothing;
    // the field checks below let the other rows go on.
    ASSERT_EQ(FlagParse::Outcome::kRun, p.outcome) << line << p.message;
    EXPECT_EQ(c.version, p.flags.version) << line;
    EXPECT_EQ(c.connect, p.flags.connect) << line;
    EXPECT_EQ(c.headless, p.flags.headless) << line;
    EXPECT_EQ(c.noBrowser, p.flags.noBrowser) << line;
    EXPECT_EQ(c.port, p.flags.port) << line;
    EXPECT_EQ(c.api, p.flags.api) << line;
  }
}

// A test build's switches each set their own field; any other build knows
// none of them.
TEST(Flags, TestSwitches) {
  static const struct {
    std::vector<std::string> args;
    bool dryFirewall, probesAnyRoute;
  } cases[] = {
      {{}, false, false},
      {{"-test-dry-firewall"}, true, false},
      {{"-test-probes-any-route"}, false, true},
      {{"--test-probes-any-route", "-test-dry-firewall=true"}, true, true},
  };
  for (const auto& c : cases) {
    FlagParse p = Parse(c.args);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    // Without the switches only the empty row reaches the value checks, and each other row must be
    // refused.
    if (!settings::kTestSwitches && !c.args.empty()) {
      EXPECT_EQ(FlagParse::Outcome::kError, p.outcome) << line;
      continue;
    }
    ASSERT_EQ(FlagParse::Outcome::kRun, p.outcome) << line << p.message;
    // Both fields are compared in each row, so a switch that set the other one's field would be
    // noticed.
    EXPECT_EQ(c.dryFirewall, p.flags.testDryFirewall) << line;
    EXPECT_EQ(c.probesAnyRoute, p.flags.testProbesAnyRoute) << line;
  }
}

TEST(Flags, Errors) {
  // The limits are tested one step outside: 9223372036854775808 is INT64_MAX + 1 and
  // -9223372036854775809 is INT64_MIN - 1. A leading 0 means octal, so 08 fails on its 8. An
  // underscore may separate digits, as in 1_000, but may not lead or be doubled.
  static const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      // Digits that overflow 64 unsigned bits end the scan before any junk after them.
      {{"-port=99999999999999999999x"},
       "invalid value \"99999999999999999999x\" for flag -port: value out of range"},
      {{"-port=99999999999999999999_"},
       "invalid value \"99999999999999999999_\" for flag -port: value out of range"},
      {{"-port=0x1_ffffffffffffffffz"},
       "invalid value \"0x1_ffffffffffffffffz\" for flag -port: value out of range"},
      // Beyond the signed range but within 64 bits: the junk is seen first.
      {{"-port=9223372036854775808x"},
       "invalid value \"9223372036854775808x\" for flag -port: parse error"},
      {{"-port=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {{"-port=-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -port: value out of range"},
      {{"-port=0b"}, "invalid value \"0b\" for flag -port: parse error"},
      {{"-port=1__0"}, "invalid value \"1__0\" for flag -port: parse error"},
      {{"-port=_10"}, "invalid value \"_10\" for flag -port: parse error"},
      {{"-port=0x"}, "invalid value \"0x\" for flag -port: parse error"},
      {{"-port=08"}, "invalid value \"08\" for flag -port: parse error"},
      {{"-port=1.5"}, "invalid value \"1.5\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-connect=yes"}, "invalid value \"yes\" for flag -connect: parse error"},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-port"}, "flag needs an argument: -port"},
  };
  for (const auto& c : cases) {
    FlagParse p = Parse(c.args);
    EXPECT_EQ(FlagParse::Outcome::kError, p.outcome) << c.line;
    EXPECT_EQ(2, p.exitStatus());
    // The usage names the program by the path Parse put in front, so the same path is given here.
    EXPECT_EQ(c.line + "\n" + UsageText("/usr/bin/quenvar", kApi), p.message);
  }
}

TEST(Flags, HelpAndUsage) {
  // The value in -h=false is not heeded: naming the flag is enough to get help.
  for (const char* h : {"-h", "-help", "--help", "-h=false"}) {
    FlagParse p = Parse({h});
    EXPECT_EQ(FlagParse::Outcome::kHelp, p.outcome) << h;
    EXPECT_EQ(0, p.exitStatus());
    EXPECT_EQ(UsageText("/usr/bin/quenvar", kApi), p.message);
  }
  // The test switches do not appear, and this holds in a test build too, as the comparison does
  // not depend on kTestSwitches.
  EXPECT_EQ(
      "Usage of ./quenvar:\n"
      "  -api string\n"
      "    \tbackend API base URL (default \"https://api.example\")\n"
      "  -connect\n"
      "    \tconnect automatically if logged in\n"
      "  -headless\n"
      "    \tdo not open browser window\n"
      "  -no-browser\n"
      "    \tdo not open browser window\n"
      "  -port int\n"
      "    \tlocal web UI port (default 18923)\n"
      "  -unblock\n"
      "    \tremove the block that keeps traffic inside the VPN, and exit (root)\n"
      "  -version\n"
      "    \tprint version and exit\n",
      UsageText("./quenvar", kApi));
}

TEST(Flags, UsageShowsNoEmptyDefault) {
  const std::string usage = UsageText("q", "");
  // The line end right after the description shows that nothing is appended when the default is
  // empty.
  EXPECT_NE(std::string::npos, usage.find("  -api string\n    \tbackend API base URL\n")) << usage;
  EXPECT_EQ(std::string::npos, usage.find("(default \"\")")) << usage;
  // Called directly because Parse would pass kApi. With the program name alone, each flag keeps
  // its default: the empty address comes through as it is, and the port stays 18923.
  FlagParse p = ParseFlags({"q"}, "");
  EXPECT_EQ("", p.flags.api);
  EXPECT_EQ(18923, p.flags.port);
}

}  // namespace
}  // namespace quenvar
