// Delivery of SIGINT and SIGTERM to a waiting thread.
//
// The two signals are taken synchronously by one thread of ours (so no
// handler ever runs at an arbitrary point of another thread). Until the
// program subscribes, a signal still ends the process with its default action.
#pragma once

namespace quenvar::platform {

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it
// starts afterwards) and starts the thread that takes them. Call once, before
// any other thread exists.
void StartTerminationSignalThread();

// From this call on, SIGINT and SIGTERM no longer end the process: the first
// is kept for WaitForTerminationSignal and later ones are absorbed.
void SubscribeTerminationSignals();

// Blocks until SIGINT or SIGTERM has arrived after the subscription; returns it.
int WaitForTerminationSignal();

}  // namespace quenvar::platform
