// Percent-decoding (https://url.spec.whatwg.org/#percent-decode) and UTF-8
// decoding with replacement (the Encoding Standard's UTF-8 decoder),
// used by hosts, the URL parser's input check and form decoding.
#include <string>

#include "base/url_internal.hpp"
#include "base/utf8.hpp"

namespace tarvix::base::url_detail {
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

std::string percent_decode(std::string_view input) {
  // 1. Let output be an empty byte sequence.
  std::string output;
  output.reserve(input.size());
  // 2. For each byte byte in input:
  for (std::size_t i = 0; i < input.size(); ++i) {
    //  1. If byte is not 0x25 (%), then append byte to output.
    //  2. Otherwise, if byte is 0x25 (%) and the next two bytes after byte in
    //     input are not in the ranges 0x30 (0) to 0x39 (9), 0x41 (A) to 0x46 (F),
    //     and 0x61 (a) to 0x66 (f), all inclusive, append byte to output.
    //  3. Otherwise: append the byte the two hex digits name, and skip them.
    int hi, lo;
    if (input[i] == '%' && i + 2 < input.size() && (hi = hex_value(input[i + 1])) >= 0 &&
        (lo = hex_value(input[i + 2])) >= 0) {
      output += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      output += input[i];
    }
  }
  // 3. Return output.
  return output;
}

bool is_valid_utf8(std::string_view input) { return utf8_decode(input, nullptr); }

std::string utf8_with_replacement(std::string_view input) {
  std::string out;
  out.reserve(input.size() + 8);
  utf8_decode(input, &out);
  return out;
}

}  // namespace tarvix::base::url_detail

namespace tarvix::base {

bool is_valid_utf8(std::string_view input) { return url_detail::is_valid_utf8(input); }

}  // namespace tarvix::base
