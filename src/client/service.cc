// TEMPORARY
#include "client/desktop_client.h"
namespace quenvar {
bool IsDeviceLimitError(std::string_view) { return false; }
ApiReply DesktopClient::apiJSON(std::string_view, std::string_view, const ApiBody&, std::string_view) {
  ApiReply r; r.error = Status::Error("TODO"); return r;
}
}  // namespace quenvar
