#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "util/text.h"

namespace quenvar::platform {
namespace {

// Position of the line feed that begins the last max_lines pieces of text (the
// max_lines-th from the end), or npos when text has fewer.
size_t StartOfLastLines(std::string_view text, size_t max_lines) {
  size_t pos = text.size();
  for (size_t feeds = 0; feeds < max_lines; ++feeds) {
    if (pos == 0) return std::string_view::npos;
    pos = text.rfind('\n', pos - 1);
    if (pos == std::string_view::npos) return pos;
  }
  return pos;
}

int64_t Nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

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

// Opens an existing regular file for reading and fills *st; never follows a final
// symbolic link and never blocks on a FIFO (O_NONBLOCK, which has no effect on
// the reads of a regular file, so it is left on).
Result<int> OpenRegularForRead(const std::string& path, struct stat* st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Status::FromErrno("open " + path, errno);
  if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    ::close(fd);
    return Status::Error("open " + path + ": not a regular file");
  }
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
  if (s.ok() && SyncToDisk(fd) != 0) s = Status::FromErrno("sync " + tmp, errno);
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
    SyncToDisk(dfd);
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
  struct stat st;
  Result<int> fd = OpenRegularForRead(path, &st);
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

bool FileHolds(const std::string& path, std::string_view data, mode_t mode) {
  struct stat st;
  Result<int> fd = OpenRegularForRead(path, &st);
  if (!fd.ok()) return false;
  bool same = (st.st_mode & 07777) == mode && static_cast<size_t>(st.st_size) == data.size();
  if (same) {
    Result<std::string> text = ReadRange(*fd, 0, data.size() + 1, path);
    same = text.ok() && *text == data;
  }
  ::close(*fd);
  return same;
}

Result<std::string> ReadFileTail(const std::string& path, size_t max_bytes) {
  struct stat st;
  Result<int> fd = OpenRegularForRead(path, &st);
  if (!fd.ok()) return fd.status();
  size_t size = static_cast<size_t>(st.st_size);
  size_t take = size < max_bytes ? size : max_bytes;
  Result<std::string> out = ReadRange(*fd, static_cast<off_t>(size - take), take, path);
  ::close(*fd);
  return out;
}

Result<std::string> ReadLastLines(const std::string& path, size_t max_lines) {
  struct stat st;
  Result<int> fd = OpenRegularForRead(path, &st);
  if (!fd.ok()) return fd.status();
  // Read backwards until the kept lines are certain to lie inside the buffer:
  // either the whole file is in, or the buffer holds max_lines line feeds within
  // its right-trimmed part with something other than white space before the
  // earliest of them (so trimming the file's start cannot reach the kept lines).
  const size_t size = static_cast<size_t>(st.st_size);
  // 25 lines of the core's log take about 3 KB.
  size_t chunk = 4096;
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
    std::string_view text = TrimSpace(buf);
    const size_t lead = static_cast<size_t>(text.data() - buf.data());
    // The buffer up to the end of its trimmed text.
    const std::string_view right = std::string_view(buf).substr(0, lead + text.size());
    const size_t feed = StartOfLastLines(right, max_lines);
    if (start == 0) {
      ::close(*fd);
      // A feed inside the leading white space leaves fewer pieces than asked.
      if (feed == std::string_view::npos || feed < lead) return std::string(text);
      return std::string(right.substr(feed + 1));
    }
    // The first three bytes may be the tail of a character cut by the chunk edge.
    if (feed != std::string_view::npos && feed > 3 &&
        !TrimSpace(right.substr(3, feed - 3)).empty()) {
      ::close(*fd);
      return std::string(right.substr(feed + 1));
    }
    if (chunk < (size_t{1} << 24)) chunk *= 2;
  }
}

Result<FileStamp> StampOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Status::FromErrno("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Status::Error("stat " + path + ": not a regular file");
  FileStamp s;
  s.device = static_cast<uint64_t>(st.st_dev);
  s.inode = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<int64_t>(st.st_size);
  s.modifiedNs = ModifiedNs(st);
  s.changedNs = ChangedNs(st);
  return s;
}

bool StampSettled(const FileStamp& stamp) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return Nanoseconds(now) - stamp.modifiedNs >= int64_t{2} * 1000000000;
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

bool MarkCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

}  // namespace quenvar::platform
