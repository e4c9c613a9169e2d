// A home that belongs to an unprivileged user, for tests in which the program
// (root) works inside a directory tree that another user controls: the tree is
// owned by nobody, and that user's moves are made as nobody.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "test_util.h"

namespace quenvar::testing {

constexpr uid_t kNobody = 65534;

// Runs a shell script as nobody (the home owner), failing the test when the
// script fails. Paths in the script are quoted with double quotes.
inline void AsHomeOwner(const std::string& script) {
  ASSERT_EQ(0, ::access("/usr/bin/setpriv", X_OK));
  ASSERT_EQ(std::string::npos, script.find('\'')) << script;
  const std::string command =
      "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -ec '" + script + "'";
  ASSERT_EQ(0, std::system(command.c_str())) << script;
}

// Every entry under root (links not followed) with its kind, mode, owner and,
// for a regular file, its content: two equal snapshots mean nothing was
// created, removed or written there.
inline std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                       std::to_string(st.st_nlink);
    if (S_ISREG(st.st_mode)) what += " " + ReadAll(path);
    if (S_ISLNK(st.st_mode)) what += " -> " + std::filesystem::read_symlink(path, ec).string();
    out[path] = what;
  }
  return out;
}

// A temporary tree: root (owned by root, mode 0755) holding home, which belongs
// to nobody.
class HomeOfAnotherUser {
 public:
  HomeOfAnotherUser() {
    EXPECT_EQ(0u, ::geteuid()) << "these tests run as root";
    EXPECT_EQ(0, ::chmod(root_.path().c_str(), 0755));
    EXPECT_EQ(0, ::mkdir(home().c_str(), 0755));
    EXPECT_EQ(0, ::chown(home().c_str(), kNobody, kNobody));
  }
  const std::string& root() const { return root_.path(); }
  std::string home() const { return root_.Join("home"); }
  std::string Join(const std::string& name) const { return root_.Join(name); }
  // The data directory under home.
  std::string DataDir() const { return home() + "/Library/Application Support/Quenvar"; }

 private:
  TempDir root_;
};

}  // namespace quenvar::testing
