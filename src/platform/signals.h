// Delivery of SIGINT and SIGTERM to a waiting thread.
#pragma once

namespace quenvar::platform {

// From this call on, SIGINT and SIGTERM no longer end the process: each is
// recorded (one pending delivery is kept, further ones are absorbed) and
// WaitForTerminationSignal returns once one has arrived.
void SubscribeTerminationSignals();

// Blocks until SIGINT or SIGTERM has arrived after the subscription; returns it.
int WaitForTerminationSignal();

}  // namespace quenvar::platform
