// TEMPORARY
#include "client/desktop_client.h"
namespace quenvar {
void DesktopClient::CheckUpdate() {}
Result<std::string> DesktopClient::SendLogs() { return Status::Error("TODO"); }
}  // namespace quenvar
