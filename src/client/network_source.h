// What the tunnel's network watch reads the network from: the host, or a
// test's script.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/network_watch.h"
#include "util/status.h"

namespace quenvar {

class NetworkSource {
 public:
  virtual ~NetworkSource() = default;
  // Waits up to timeout for changes; empty when none came or Interrupt was called.
  virtual Result<std::vector<platform::NetworkEvent>> Wait(std::chrono::milliseconds timeout) = 0;
  // From any thread: ends the Wait under way and every later one at once.
  virtual void Interrupt() = 0;
  // Whether Wait returns as the machine wakes from sleep (see
  // platform::NetworkWatch::TellsOfWake); a watch of a source that does not
  // looks at the sleep clocks itself now and then.
  virtual bool TellsOfWake() { return false; }
  virtual Result<platform::PrimaryNetwork> Primary() = 0;
  // The interfaces now; empty when they cannot be read.
  virtual std::vector<platform::InterfaceFacts> Interfaces() = 0;
  // platform::TimeAsleep, or the script's.
  virtual std::chrono::nanoseconds Asleep() = 0;
  // The interface a connection to address would leave by now.
  virtual Result<std::string> RouteInterface(const std::string& address) = 0;
};

// The host's network through platform/.
Result<std::unique_ptr<NetworkSource>> HostNetworkSource();

}  // namespace quenvar
