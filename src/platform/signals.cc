/*
 * Takes SIGINT and SIGTERM in one thread with sigwait and hands the first to whoever waits for it.
 * StartTerminationSignalThread must run before other threads start, since they inherit its mask
 * and an unblocked thread could take the signal itself. Before SubscribeTerminationSignals a
 * signal still ends the process.
 */
#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "util/task.h"

namespace quenvar::platform {
namespace {

std::mutex g_mu;
std::condition_variable g_arrived;
bool g_subscribed = false;
int g_signal = 0;

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

[[noreturn]] void DieOfDefaultAction(int sig) {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  for (;;) ::pause();
}

void TakeSignals() {
  const sigset_t set = TerminationSet();
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    std::unique_lock<std::mutex> lock(g_mu);
    if (!g_subscribed) {
      lock.unlock();
      DieOfDefaultAction(sig);
    }
    // The first signal after subscribing is kept: SIGINT followed by SIGTERM leaves SIGINT, and
    // later ones are consumed without effect.
    if (g_signal == 0) {
      g_signal = sig;
      g_arrived.notify_all();
    }
  }
}

}  // namespace

void StartTerminationSignalThread() {
  const sigset_t set = TerminationSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Without a thread to take them, the signals keep their default action.
  if (!StartTask(TakeSignals)) ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void SubscribeTerminationSignals() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_subscribed = true;
}

// g_signal is never cleared, so a call made after the signal came returns at once.
int WaitForTerminationSignal() {
  std::unique_lock<std::mutex> lock(g_mu);
  g_arrived.wait(lock, [] { return g_signal != 0; });
  return g_signal;
}

}  // namespace quenvar::platform
