// Opening the page from the user's side (app/opener.h): when a start is the
// app opened by hand, and what the launchers and the user are told of the
// port's holder.
#include "app/opener.h"

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using Holder = PortCheck::Holder;

TEST(Opener, OpenedByHandIsTheBundleWithoutArguments) {
  const std::string bundle = "/Applications/Quenvar.app/Contents/MacOS";
  static const struct {
    std::vector<std::string> args;
    std::string dir;
    bool root;
    bool byHand;
  } cases[] = {
      {{"quenvar"}, bundle, false, true},
      {{"quenvar"}, bundle + "/", false, true},
      {{"quenvar", "-psn_0_1234567"}, bundle, false, true},  // older systems add it
      {{"quenvar"}, "/Users/me/Downloads/Quenvar.app/Contents/MacOS", false, true},
      // The launch daemon: root, with -headless.
      {{"quenvar", "-headless"}, bundle, true, false},
      {{"quenvar"}, bundle, true, false},  // root never: sudo runs the program itself
      // Started in a terminal with a flag: the program as before.
      {{"quenvar", "-headless"}, bundle, false, false},
      {{"quenvar", "-psn_0_1", "-headless"}, bundle, false, false},
      {{"quenvar"}, "/usr/local/bin", false, false},
      {{"quenvar"}, "/opt/quenvar-client", false, false},
      {{"quenvar"}, "/.app/Contents/MacOS", false, false},  // no bundle's name
      {{"quenvar"}, "/x/Quenvar.app/Contents/MacOS/extra", false, false},
      {{"quenvar"}, "/x/Quenvar.apps/Contents/MacOS", false, false},
  };
  for (const auto& c : cases) {
    std::string args;
    for (const std::string& a : c.args) args += a + " ";
    EXPECT_EQ(c.byHand, OpenedByHand(c.args, c.dir, c.root))
        << args << "in " << c.dir << (c.root ? " as root" : "");
  }
}

TEST(Opener, WhatTheLaunchersAndTheUserAreTold) {
  using Owner = Result<std::optional<uint32_t>>;
  static const struct {
    const char* name;
    Owner owner;
    Holder holder;
    std::string line;
    std::string saysInRefusal;  // "" when the page may be opened
  } cases[] = {
      {"root", Owner(std::optional<uint32_t>(0)), Holder::kRoot, "root", ""},
      {"another user", Owner(std::optional<uint32_t>(65534)), Holder::kOtherUser, "uid 65534",
       "Another program (of uid 65534) holds 127.0.0.1:18923"},
      {"nobody listens", Owner(std::optional<uint32_t>()), Holder::kNobody, "none",
       "Install-Quenvar.command"},
      {"no answer", Owner(Status::Error("sock_diag: Permission denied\nagain")), Holder::kUnknown,
       "unknown: sock_diag: Permission denied again", "sock_diag: Permission denied"},
  };
  for (const auto& c : cases) {
    const PortCheck check = ClassifyPort(c.owner);
    EXPECT_EQ(c.holder, check.holder) << c.name;
    EXPECT_EQ(c.line, CheckPortLine(check)) << c.name;
    const std::string refusal = RefusalText(check, 18923);
    if (c.saysInRefusal.empty()) {
      EXPECT_EQ("", refusal) << c.name;
    } else {
      EXPECT_NE(std::string::npos, refusal.find(c.saysInRefusal)) << c.name << ": " << refusal;
    }
  }
}

}  // namespace
}  // namespace quenvar
