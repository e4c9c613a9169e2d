// Bodies of the local control API's requests: any bytes decode to a request.
#include <cstdlib>

#include "app/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quenvar;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  LoginRequest login = DecodeLogin(body);
  TogglesRequest toggles = DecodeToggles(body);
  // What the decoders return is written back without failing.
  json::Record r = json::Record::object();
  r["code"] = login.Code;
  r["email"] = login.Email;
  r["password"] = login.Password;
  r["vpn_on"] = toggles.VPNOn;
  std::string text = json::WriteCompact(r);
  if (text.empty()) std::abort();
  return 0;
}
