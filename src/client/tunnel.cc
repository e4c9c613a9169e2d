// TEMPORARY
#include "client/desktop_client.h"
namespace quenvar {
Status DesktopClient::StartVPN() { return Status::Error("TODO"); }
void DesktopClient::watchProcess(std::shared_ptr<platform::ChildProcess>, int) {}
void DesktopClient::probeExitIP(std::shared_ptr<platform::ChildProcess>) {}
void DesktopClient::StopVPN() {}
}  // namespace quenvar
