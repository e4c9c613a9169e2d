/*
 * Turns an errno value into a kError Status with readable text.
 */
#include "util/status.h"

#include <cstring>

namespace quenvar {

Status Status::FromErrno(const std::string& context, int err) {
  return Error(context + ": " + std::strerror(err));
}

}  // namespace quenvar
