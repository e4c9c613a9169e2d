#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "util/text.h"

namespace quenvar::platform {
namespace {

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::FromErrno("write " + path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::OK();
}

// Opens an existing regular file for reading; never follows a final symbolic link
// and never blocks on a FIFO.
Result<int> OpenRegularForRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Status::FromErrno("open " + path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Status::Error("open " + path + ": not a regular file");
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Result<std::string> ReadRange(int fd, off_t offset, size_t size, const std::string& path) {
  std::string out(size, '\0');
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, out.data() + got, size - got, offset + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::FromErrno("read " + path, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

std::string RandomSuffix() {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  unsigned char bytes[8];
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  ssize_t n = fd >= 0 ? ::read(fd, bytes, sizeof bytes) : -1;
  if (fd >= 0) ::close(fd);
  for (size_t i = 0; i < sizeof bytes; ++i) {
    unsigned v = n == static_cast<ssize_t>(sizeof bytes) ? bytes[i]
                                                           : static_cast<unsigned>(::getpid() + i * 7);
    s.push_back(kChars[v % (sizeof kChars - 1)]);
  }
  return s;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  if (joined.empty()) return "";
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = DirName(path);
  // The writer's pid in the name tells a later start which ones were abandoned.
  std::string tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + RandomSuffix();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Status::FromErrno("create " + tmp, errno);
  Status s = WriteAll(fd, data, tmp);
  if (s.ok() && ::fchmod(fd, mode) != 0) s = Status::FromErrno("chmod " + tmp, errno);
  if (s.ok() && ::fsync(fd) != 0) s = Status::FromErrno("sync " + tmp, errno);
  if (::close(fd) != 0 && s.ok()) s = Status::FromErrno("close " + tmp, errno);
  if (s.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) {
    s = Status::FromErrno("rename " + tmp, errno);
  }
  if (!s.ok()) {
    ::unlink(tmp.c_str());
    return s;
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Status::OK();
}

void RemoveAbandonedTemporaries(const std::string& path) {
  const std::string dir = DirName(path);
  size_t slash = path.rfind('/');
  const std::string prefix =
      (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp-";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> abandoned;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.rfind(prefix, 0) != 0) continue;
    std::string_view rest = name.substr(prefix.size());
    size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 9) continue;
    pid_t pid = 0;
    bool digits = true;
    for (char c : rest.substr(0, dash)) {
      if (c < '0' || c > '9') digits = false;
      pid = pid * 10 + (c - '0');
    }
    // Only a writer that is gone for certain: a pid in use, even by another
    // user's process (EPERM), may be a writer still at work.
    if (!digits || pid <= 0 || pid == ::getpid()) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    abandoned.push_back(JoinPath({dir, name}));
  }
  ::closedir(d);
  for (const std::string& file : abandoned) {
    struct stat st;
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(file.c_str());
  }
}

Result<std::string> ReadFile(const std::string& path) {
  Result<int> fd = OpenRegularForRead(path);
  if (!fd.ok()) return fd.status();
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(*fd);
      return Status::FromErrno("read " + path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(*fd);
  return out;
}

Result<std::string> ReadFileTail(const std::string& path, size_t max_bytes) {
  Result<int> fd = OpenRegularForRead(path);
  if (!fd.ok()) return fd.status();
  struct stat st;
  if (::fstat(*fd, &st) != 0) {
    int err = errno;
    ::close(*fd);
    return Status::FromErrno("stat " + path, err);
  }
  size_t size = static_cast<size_t>(st.st_size);
  size_t take = size < max_bytes ? size : max_bytes;
  Result<std::string> out = ReadRange(*fd, static_cast<off_t>(size - take), take, path);
  ::close(*fd);
  return out;
}

Result<std::string> ReadLastLines(const std::string& path, size_t max_lines) {
  Result<int> fd = OpenRegularForRead(path);
  if (!fd.ok()) return fd.status();
  struct stat st;
  if (::fstat(*fd, &st) != 0) {
    int err = errno;
    ::close(*fd);
    return Status::FromErrno("stat " + path, err);
  }
  // Read backwards until the kept lines are certain to lie inside the buffer:
  // either the whole file is in, or the buffer holds max_lines line feeds within
  // its right-trimmed part with something other than white space before the
  // earliest of them (so trimming the file's start cannot reach the kept lines).
  const size_t size = static_cast<size_t>(st.st_size);
  size_t chunk = 16384;
  std::string buf;
  size_t start = size;
  for (;;) {
    size_t take = start < chunk ? start : chunk;
    start -= take;
    Result<std::string> part = ReadRange(*fd, static_cast<off_t>(start), take, path);
    if (!part.ok()) {
      ::close(*fd);
      return part.status();
    }
    buf.insert(0, *part);
    if (start == 0) break;
    std::string_view trimmed_right = buf;
    {
      std::string_view t = TrimSpace(buf);
      size_t lead = static_cast<size_t>(t.data() - buf.data());
      trimmed_right = std::string_view(buf).substr(0, lead + t.size());
    }
    size_t feeds = 0;
    size_t pos = trimmed_right.size();
    while (feeds < max_lines && pos > 0) {
      size_t nl = trimmed_right.rfind('\n', pos - 1);
      if (nl == std::string_view::npos) break;
      ++feeds;
      pos = nl;
    }
    // The first three bytes may be the tail of a character cut by the chunk edge.
    if (feeds == max_lines && pos > 3 && !TrimSpace(trimmed_right.substr(3, pos - 3)).empty()) {
      break;
    }
    if (chunk < (size_t{1} << 24)) chunk *= 2;
  }
  ::close(*fd);
  std::string_view text = TrimSpace(buf);
  // Keep the last max_lines pieces.
  size_t pos = text.size();
  size_t feeds = 0;
  size_t cut = 0;
  while (pos > 0) {
    size_t nl = text.rfind('\n', pos - 1);
    if (nl == std::string_view::npos) break;
    if (++feeds == max_lines) {
      cut = nl + 1;
      break;
    }
    pos = nl;
  }
  return std::string(text.substr(cut));
}

Result<int> OpenForWriteTruncate(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Status::FromErrno("open " + path, errno);
  return fd;
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Status::FromErrno("remove " + path, errno);
  return Status::OK();
}

Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Status::Error("mkdir: empty path");
  std::string cur;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    cur = path.substr(0, j);
    if (!cur.empty()) {
      if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
        return Status::FromErrno("mkdir " + cur, errno);
      }
    }
    i = j + 1;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Status::Error("mkdir " + path + ": not a directory");
  }
  return Status::OK();
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsNonDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool EntryExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace quenvar::platform
