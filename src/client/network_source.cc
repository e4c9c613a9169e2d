/*
 * Answers a network watch's questions from the host: waiting, interrupting and wake reporting go
 * to one platform watch, opened up front and owned by the source, while the other reads call
 * platform functions directly and keep nothing here.
 */
#include "client/network_source.h"

#include <utility>

namespace quenvar {
namespace {

using platform::InterfaceFacts;
using platform::NetworkEvent;
using platform::PrimaryNetwork;

class HostSource : public NetworkSource {
 public:
  explicit HostSource(std::unique_ptr<platform::NetworkWatch> watch) : watch_(std::move(watch)) {}
  Result<std::vector<NetworkEvent>> Wait(std::chrono::milliseconds timeout) override {
    return watch_->Wait(timeout);
  }
  void Interrupt() override { watch_->Interrupt(); }
  bool TellsOfWake() override { return watch_->TellsOfWake(); }
  Result<PrimaryNetwork> Primary() override { return platform::ReadPrimaryNetwork(); }
  std::vector<InterfaceFacts> Interfaces() override {
    Result<std::vector<InterfaceFacts>> list = platform::ListInterfaces();
    // A failed read looks the same as a host without interfaces; NetworkRecovery::Ignored then
    // finds no match, so the change counts instead of being dropped.
    return list.ok() ? *list : std::vector<InterfaceFacts>();
  }
  std::chrono::nanoseconds Asleep() override { return platform::TimeAsleep(); }
  Result<std::string> RouteInterface(const std::string& address) override {
    return platform::RouteInterfaceFor(address);
  }

 private:
  std::unique_ptr<platform::NetworkWatch> watch_;
};

}  // namespace

Result<std::unique_ptr<NetworkSource>> HostNetworkSource() {
  Result<std::unique_ptr<platform::NetworkWatch>> watch = platform::NetworkWatch::Open();
  // A failed open hands its status to the caller, and no source is made.
  if (!watch.ok()) return watch.status();
  return std::unique_ptr<NetworkSource>(std::make_unique<HostSource>(std::move(watch).value()));
}

}  // namespace quenvar
