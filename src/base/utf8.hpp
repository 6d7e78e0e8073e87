// UTF-8 checks after the UTF-8 decoder of the WHATWG Encoding Standard: used
// by the URL parser and by the single-instance hand-off, whose messages must
// be UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace tarvix::base {

bool is_valid_utf8(std::string_view input);
// The input decoded "without BOM" and encoded again: every invalid sequence
// becomes U+FFFD as the decoder produces it. Valid input comes back unchanged.
std::string utf8_with_replacement(std::string_view input);

}  // namespace tarvix::base
