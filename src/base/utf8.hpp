// Whether bytes are well-formed UTF-8 (the Encoding Standard's decoder finds
// no error in them).
#pragma once

#include <string_view>

namespace tarvix::base {

bool is_valid_utf8(std::string_view input);

}  // namespace tarvix::base
