// TEMPORARY
#include "client/desktop_client.h"
namespace quenvar {
Status DesktopClient::Bind(std::string_view, std::string_view, std::string_view) { return Status::Error("TODO"); }
Status DesktopClient::RefreshConfig() { return Status::Error("TODO"); }
void DesktopClient::Logout() {}
}  // namespace quenvar
