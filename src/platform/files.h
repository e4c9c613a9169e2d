// File work. The program may run as the superuser inside a user's home, so no
// function here follows a symbolic link planted at the final name it is given,
// and the data directory is held as a Directory, whose opening follows no link
// that another user could have planted on the way to it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "util/status.h"

namespace quenvar::platform {

// Joins parts with one "/", skipping empty parts, and cleans the result
// lexically: no doubled separators, "." and ".." resolved.
std::string JoinPath(std::initializer_list<std::string_view> parts);
// The directory part of a path (cleaned), "." when there is none.
std::string DirName(std::string_view path);

// Whole-file reads stop at this size: no file the program writes comes near
// it, and a larger one in a directory that another user controls is treated as
// unreadable rather than read into memory.
inline constexpr size_t kMaxWholeFileBytes = size_t{16} << 20;
// The most of a log's end that one reading takes (Directory::ReadLogTail and
// ReadLogLastLines): 25 of the core's lines take about 3 KB, and a log that
// its directory's owner made of one endless line, or sparse and huge, costs
// no more than this.
inline constexpr size_t kMaxLogTailBytes = size_t{64} << 10;

// Writes all of data to fd, going on after interrupted and partial writes. The
// error reads "write " + what + ": " and the system's reason.
Status WriteFully(int fd, std::string_view data, const std::string& what);

// What a write to a file changes: its identity, size and times.
struct FileStamp {
  uint64_t device = 0, inode = 0;
  int64_t size = 0;
  int64_t modifiedNs = 0, changedNs = 0;  // since the epoch
  bool operator==(const FileStamp&) const = default;
};
// True when any later write to the file is certain to give it another stamp:
// its modification time lies further back than the coarsest time resolution of
// a file system (2 s), and a write sets that time to the present.
bool StampSettled(const FileStamp& stamp);

// A directory opened once and then held by its descriptor. Every operation
// names a file directly inside it and works relative to the descriptor, never
// following a symbolic link at that name, so that whoever controls the path to
// the directory (or the directory itself) cannot steer a write elsewhere.
class Directory {
 public:
  // Opens path, walking it component by component from "/" (or from the
  // working directory for a relative path) and creating missing components:
  // the last one with mode, those on the way to it with 0755, each given to
  // the owner (user and group) of the directory it is made in, so that what
  // the program adds to a user's home is the user's (when it runs as root;
  // otherwise what it makes is its own). Directories that exist are left as
  // they are. A symbolic link among the components is followed only when no
  // other user than root could have made it: the link belongs to root and lies
  // in a directory that only root can write (as system links like /var ->
  // private/var do). Any other link makes the opening fail; status() then
  // tells why, and every operation fails with that same error.
  explicit Directory(const std::string& path, mode_t mode = 0755);
  ~Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // The path the directory was opened by, for messages and display.
  const std::string& path() const { return path_; }
  // path() joined with name.
  std::string PathOf(std::string_view name) const;
  // Success when the directory is open, otherwise why it is not.
  const Status& status() const { return status_; }

  // Replaces the file name with data so that a crash at any moment leaves the
  // old or the new content: a temporary file beside it (created with
  // O_EXCL|O_NOFOLLOW), synced, renamed over name, then the directory synced.
  // The file ends up with exactly the given mode. The temporary file is named
  // name + ".tmp-" + the writer's process ID + "-" + random characters.
  Status WriteAtomic(std::string_view name, std::string_view data, mode_t mode) const;
  // Removes the temporary files of WriteAtomic for name that a process left
  // when it was killed mid-write: regular files whose writer no longer runs.
  // Those of a running process (this one or another instance) are left alone.
  // Failures are ignored.
  void RemoveAbandonedTemporaries(std::string_view name) const;
  // True when name is a regular file (not a symbolic link) that holds exactly
  // data and has exactly the permission bits mode.
  bool Holds(std::string_view name, std::string_view data, mode_t mode) const;
  // Reads the whole regular file name. A file larger than max_bytes is refused
  // without reading it, and the reading stops one byte past max_bytes when the
  // file grows meanwhile (or its size says nothing, as for /proc's files).
  Result<std::string> Read(std::string_view name, size_t max_bytes = kMaxWholeFileBytes) const;
  Status Remove(std::string_view name) const;

  // For a log file, whose content other programs get to see (the status page,
  // the log upload): a file with more than one link may be some other file
  // linked in under the log's name, so these refuse it, as they refuse
  // anything but a regular file.
  // Opens name for reading and writing, creating it with mode, and empties
  // it; an existing file keeps its mode. Returns the descriptor
  // (close-on-exec).
  Result<int> OpenLogForWrite(std::string_view name, mode_t mode) const;
  // Neither reads more than kMaxLogTailBytes, whatever the file's size: its
  // directory's owner may put a file of any size and shape at the name.
  // Reads at most max_bytes (and at most kMaxLogTailBytes) from the end of the
  // log, all of it when shorter.
  Result<std::string> ReadLogTail(std::string_view name, size_t max_bytes) const;
  // The text that the status report shows for the core log: the last
  // kMaxLogTailBytes of the file (all of it when shorter), from its first
  // whole character on, trimmed of white space at both ends, split at line
  // feeds, its last max_lines pieces joined with line feeds. A line longer
  // than the window shows its end only. Fails when the file cannot be read.
  Result<std::string> ReadLogLastLines(std::string_view name, size_t max_lines) const;
  // The stamp of the log file.
  Result<FileStamp> LogStamp(std::string_view name) const;

 private:
  const std::string path_;
  int fd_ = -1;
  Status status_;
};

// Keeps a log file bounded while a writer fills it: returns the write end of a
// pipe whose every byte a relay thread appends to file_fd (at its current end;
// file_fd is open for reading and writing).
// Whenever the file would grow beyond max_bytes, the relay first cuts it down
// to its newest keep_bytes, from the start of a line, so that the file never
// exceeds max_bytes and always ends with the newest output. The relay ends
// when every write end of the pipe has been closed, and then closes file_fd.
// Takes file_fd in every case (closed when the relay cannot be started). The
// caller owns the returned descriptor (close-on-exec).
Result<int> StartBoundedLog(int file_fd, int64_t max_bytes, int64_t keep_bytes);

// True when something exists at path (following symbolic links).
bool PathExists(const std::string& path);
// True when path exists (following symbolic links) and is not a directory.
bool IsNonDirectory(const std::string& path);

void CloseFd(int fd);
// Sets close-on-exec on fd, for descriptors made by a call that has no flag for
// it. False (errno set) when that fails.
bool MarkCloseOnExec(int fd);

// Where the systems differ (files_linux.cc, files_mac.cc):

// Makes the file's written data and its size durable, as fsync(2) promises:
// on macOS fsync only reaches the drive's cache, so there it is F_FULLFSYNC (or
// fsync where the file system has no F_FULLFSYNC). 0, or -1 with errno set.
int SyncToDisk(int fd);
// The modification and status-change times of st, in nanoseconds since the epoch.
int64_t ModifiedNs(const struct stat& st);
int64_t ChangedNs(const struct stat& st);

}  // namespace quenvar::platform
