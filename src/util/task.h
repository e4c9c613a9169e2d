// Background tasks: detached threads that share nothing but what they are given.
#pragma once

#include <functional>
#include <thread>

namespace quenvar {

// Starts work on a thread of its own. False, with work never run, when the
// system has no thread to give (a task limit, no memory): the caller decides
// what happens instead. Never throws.
inline bool StartTask(std::function<void()> work) noexcept {
  try {
    std::thread(std::move(work)).detach();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace quenvar
