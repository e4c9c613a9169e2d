// The control page, embedded from index.html when the program is built.
#pragma once

#include <string_view>

namespace quenvar {

std::string_view ControlPage();

}  // namespace quenvar
