// File work. The program may run as the superuser inside a user's home, so no
// function here follows a symbolic link planted at the final name it is given.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "util/status.h"

namespace quenvar::platform {

// Joins parts with one "/", skipping empty parts, and cleans the result lexically.
std::string JoinPath(std::initializer_list<std::string_view> parts);
// Lexical clean: no doubled separators, "." and ".." resolved, "." for empty.
std::string CleanPath(std::string_view path);
// The directory part of a path (cleaned), "." when there is none.
std::string DirName(std::string_view path);

// Replaces the file at path with data so that a crash at any moment leaves the
// old or the new content: a temporary file in the same directory (created with
// O_EXCL|O_NOFOLLOW), synced, renamed over path, then the directory synced. The
// file ends up with exactly the given mode. The temporary file is named
// path + ".tmp-" + the writer's process ID + "-" + random characters.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// Removes the temporary files of WriteFileAtomic for path that a process left
// when it was killed mid-write: regular files whose writer no longer runs.
// Those of a running process (this one or another instance) are left alone.
// Failures are ignored.
void RemoveAbandonedTemporaries(const std::string& path);

// True when path is a regular file (not a symbolic link) that holds exactly
// data and has exactly the permission bits mode.
bool FileHolds(const std::string& path, std::string_view data, mode_t mode);

// Reads a whole regular file without following a symbolic link at path.
Result<std::string> ReadFile(const std::string& path);

// Reads at most max_bytes from the end of a regular file (all of it when shorter).
Result<std::string> ReadFileTail(const std::string& path, size_t max_bytes);

// The text that the status report shows for the core log: the file trimmed of
// white space at both ends, split at line feeds, its last max_lines pieces joined
// with line feeds. Reads only as much of the end of the file as that needs.
// Fails when the file cannot be read.
Result<std::string> ReadLastLines(const std::string& path, size_t max_lines);

// What a write to a file changes: its identity, size and times.
struct FileStamp {
  uint64_t device = 0, inode = 0;
  int64_t size = 0;
  int64_t modifiedNs = 0, changedNs = 0;  // since the epoch
  bool operator==(const FileStamp&) const = default;
};
// The stamp of the regular file at path, not following a symbolic link there.
Result<FileStamp> StampOf(const std::string& path);
// True when any later write to the file is certain to give it another stamp:
// its modification time lies further back than the coarsest time resolution of
// a file system (2 s), and a write sets that time to the present.
bool StampSettled(const FileStamp& stamp);

// Opens path write-only, creating it with mode or truncating it, without
// following a symbolic link. Returns the descriptor (close-on-exec).
Result<int> OpenForWriteTruncate(const std::string& path, mode_t mode);

Status RemoveFile(const std::string& path);
// Creates path and its missing parents with mode.
Status MakeDirs(const std::string& path, mode_t mode);
// True when something exists at path (following symbolic links).
bool PathExists(const std::string& path);
// True when path exists (following symbolic links) and is not a directory.
bool IsNonDirectory(const std::string& path);
// True when an entry exists at path, of any kind (a dangling link counts).
bool EntryExists(const std::string& path);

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
