// Background tasks: detached threads that share nothing but what they are given.
#pragma once

#include <functional>
#include <thread>

namespace quenvar {

inline void StartTask(std::function<void()> work) { std::thread(std::move(work)).detach(); }

}  // namespace quenvar
