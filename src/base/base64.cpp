#include "base/base64.hpp"

#include <sodium.h>

namespace tarvix::base {

namespace {
constexpr std::string_view k_invalid_base64 = "Invalid Base64 text: ";
}

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // libsodium's decoder with the ORIGINAL variant, no ignored characters and
  // no end pointer rejects missing or extra padding, characters outside the
  // alphabet, trailing data and non-zero trailing bits.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    if (text.size() % 4 != 0) {
      return fail(std::string(k_invalid_base64) + "the length is not a multiple of 4");
    }
    return fail(std::string(k_invalid_base64) +
                "not canonical standard-alphabet Base64 with \"=\" padding");
  }
  out.resize(length);
  return out;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace tarvix::base
