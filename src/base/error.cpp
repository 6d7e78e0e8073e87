/*
 * Builds system-call errors, copying strerror's text before a later call can overwrite it.
 */
#include "base/error.hpp"

#include <cstring>

namespace tarvix::base {

Error Error::from_errno(std::string_view call, int code) {
  return Error(std::strerror(code), std::string(call), code);
}

}  // namespace tarvix::base
