// One file of the data directory rewritten from texts made elsewhere: the
// record makes a text under its lock, numbers it, and hands it here after
// unlocking, so that no reader of the record waits for a disk. Writes happen
// one at a time, under a lock of their own, and a text numbered lower than one
// already written is dropped: an older state never overwrites a newer one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "util/mutex.h"
#include "util/status.h"

namespace quenvar {

class OrderedFile {
 public:
  OrderedFile(const platform::Directory* dir, std::string_view name, mode_t mode)
      : dir_(dir), name_(name), mode_(mode) {}
  OrderedFile(const OrderedFile&) = delete;
  OrderedFile& operator=(const OrderedFile&) = delete;

  // Writes text as the file's content numbered seq (atomically, synced). When
  // a newer content has been written already, writes nothing and returns that
  // write's outcome. With unlessHeld, a file that already holds text with the
  // mode is left alone.
  Status Write(uint64_t seq, std::string_view text, bool unlessHeld = false) EXCLUDES(mu_);
  // Removes the file as the content numbered seq, under the same order.
  Status Remove(uint64_t seq) EXCLUDES(mu_);

 private:
  // Whether seq is newer than what has been done; if not, *outcome is the
  // outcome of the newer one.
  bool NewerLocked(uint64_t seq, Status* outcome) REQUIRES(mu_);

  const platform::Directory* const dir_;
  const std::string name_;
  const mode_t mode_;
  Mutex mu_;
  uint64_t done_ GUARDED_BY(mu_) = 0;
  Status lastOutcome_ GUARDED_BY(mu_);
};

}  // namespace quenvar
