// Device binding: what a bind sends.
#pragma once

#include <string>

#include "util/status.h"

namespace quenvar {

// The device name a bind registers: the host name, or the platform's name
// ("LINUX Device", "MACOS Device") without one.
std::string BindDeviceName(const Result<std::string>& hostname);

// A start's refusal when both main modes are off; a change of the toggles
// clears it.
inline constexpr char kNoModeError[] = "Включите «Основной VPN» или «VPN для нейросетей».";

// What a sign-in answers when the service could not be asked or gave no
// answer of its own (a transport failure, a server's error page, a reply
// that cannot be read): nothing the user can act on, said plainly. The
// technical text goes to the connection log.
inline constexpr char kServiceUnavailable[] = "Сервис недоступен, попробуйте через минуту";

}  // namespace quenvar
