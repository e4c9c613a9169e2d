/*
 * Walks an absolute path from the root down, one component at a time, keeping just the descriptor
 * of the directory reached. Each component is opened relative to that descriptor, created if
 * missing, and checked by Untrusted before the walk goes deeper, so renaming a parent cannot
 * redirect a later step. The first reason found ends the walk and becomes the error.
 */
#include "platform/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace quenvar::platform {
namespace {

// The reason why the directory open at fd (shown as name) cannot be trusted,
// empty when it can.
std::string Untrusted(int fd, const std::string& name, bool last) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Status::FromErrno("stat " + name, errno).message();
  if (!S_ISDIR(st.st_mode)) return name + ": not a directory";
  if (st.st_uid != 0) {
    return name + ": owned by uid " + std::to_string(st.st_uid) + ", not by root";
  }
  const bool writableByOthers = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // Others may add names to a sticky directory but not touch the ones of root.
  if (writableByOthers && (last || (st.st_mode & S_ISVTX) == 0)) {
    return name + ": writable by others";
  }
  return "";
}

}  // namespace

Result<int> OpenPrivateDir(const std::string& path) {
  if (path.empty() || path[0] != '/') return Status::Error(path + ": not an absolute path");
  std::vector<std::string> parts;
  // Empty parts are dropped, so "/a//b/" gives "a" and "b", and "/" alone gives no parts.
  for (size_t pos = 0; pos < path.size();) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(pos, end - pos);
    if (part == "." || part == "..") return Status::Error(path + ": not a clean path");
    if (!part.empty()) parts.push_back(std::move(part));
    pos = end + 1;
  }
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Status::FromErrno("open /", errno);
  std::string shown = "/";
  // For the path "/" the root is itself the last directory, so the sticky exception does not apply
  // to it.
  std::string why = Untrusted(fd, shown, parts.empty());
  for (size_t i = 0; why.empty() && i < parts.size(); ++i) {
    shown = (i == 0 ? "/" : shown + "/") + parts[i];
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(fd, parts[i].c_str(), flags);
    if (next < 0 && errno == ENOENT) {
      // EEXIST means that the name was made by someone else since the openat; the second open and
      // Untrusted then judge it like a directory found there.
      if (::mkdirat(fd, parts[i].c_str(), 0700) != 0 && errno != EEXIST) {
        why = Status::FromErrno("mkdir " + shown, errno).message();
        break;
      }
      next = ::openat(fd, parts[i].c_str(), flags);
    }
    if (next < 0) {
      why = errno == ELOOP || errno == ENOTDIR
                ? shown + ": a link or not a directory"
                : Status::FromErrno("open " + shown, errno).message();
      break;
    }
    ::close(fd);
    fd = next;
    why = Untrusted(fd, shown, i + 1 == parts.size());
  }
  if (!why.empty()) {
    ::close(fd);
    return Status::Error(why);
  }
  return fd;
}

}  // namespace quenvar::platform
