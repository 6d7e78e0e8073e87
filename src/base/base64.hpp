// Base64 with the standard alphabet of RFC 4648 section 4, padding required.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarvix::base {

// Strict and canonical: the text must be whole quanta padded with "=", use
// only the standard alphabet (no whitespace) and leave the unused trailing
// bits zero, so every byte string has exactly one accepted encoding.
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);

std::string encode_base64(std::span<const std::uint8_t> bytes);

}  // namespace tarvix::base
