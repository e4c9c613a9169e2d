/*
 * Puts writes and removals of one file through a single sequence, so a late write cannot bring
 * back a file removed under a higher number.
 */
#include "client/ordered_file.h"

namespace quenvar {

bool OrderedFile::NewerLocked(uint64_t seq, Status* outcome) {
  // An equal number is refused too, so 0 never runs.
  if (seq > done_) return true;
  *outcome = lastOutcome_;
  return false;
}

Status OrderedFile::Write(uint64_t seq, std::string_view text, bool unlessHeld) {
  MutexLock lock(&mu_);
  Status outcome;
  if (!NewerLocked(seq, &outcome)) return outcome;
  if (unlessHeld && dir_->Holds(name_, text, mode_)) {
    outcome = Status::OK();
  } else {
    outcome = dir_->WriteAtomic(name_, text, mode_);
  }
  // Counted even on failure: after 5 fails, a second 5 only gets that outcome back.
  done_ = seq;
  lastOutcome_ = outcome;
  return outcome;
}

Status OrderedFile::Remove(uint64_t seq) {
  MutexLock lock(&mu_);
  Status outcome;
  if (!NewerLocked(seq, &outcome)) return outcome;
  outcome = dir_->Remove(name_);
  done_ = seq;
  lastOutcome_ = outcome;
  return outcome;
}

}  // namespace quenvar
