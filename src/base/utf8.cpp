#include "base/utf8.hpp"

namespace tarvix::base {
namespace {

// Runs the Encoding Standard's UTF-8 decoder over input. With out null it only
// reports whether input is valid; otherwise it writes input to out with each
// error replaced by U+FFFD.
bool utf8_decode(std::string_view input, std::string* out) {
  static constexpr char k_replacement[] = "\xEF\xBF\xBD";
  const auto* s = reinterpret_cast<const unsigned char*>(input.data());
  const std::size_t n = input.size();
  bool valid = true;
  std::size_t i = 0;
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      std::size_t run = i;
      while (i < n && s[i] < 0x80) ++i;
      if (out) out->append(input.data() + run, i - run);
      continue;
    }
    std::size_t needed;
    unsigned char lower = 0x80, upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      needed = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;
      needed = 2;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
      needed = 3;
    } else {
      valid = false;
      if (out) out->append(k_replacement, 3);
      ++i;
      continue;
    }
    std::size_t start = i++;
    std::size_t seen = 0;
    while (seen < needed) {
      // A byte outside [lower, upper] ends the sequence with an error and is
      // processed again on its own ("restore byte to ioQueue").
      if (i == n || s[i] < lower || s[i] > upper) break;
      lower = 0x80;
      upper = 0xBF;
      ++seen;
      ++i;
    }
    if (seen == needed) {
      if (out) out->append(input.data() + start, i - start);
    } else {
      valid = false;
      if (out) out->append(k_replacement, 3);
    }
  }
  return valid;
}

}  // namespace

bool is_valid_utf8(std::string_view input) { return utf8_decode(input, nullptr); }

std::string utf8_with_replacement(std::string_view input) {
  std::string out;
  out.reserve(input.size() + 8);
  utf8_decode(input, &out);
  return out;
}

}  // namespace tarvix::base
