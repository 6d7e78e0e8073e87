// Percent-decoding (https://url.spec.whatwg.org/#percent-decode), used by
// hosts and form decoding, and by readers of paths and file: addresses.
#include <string>

#include "base/url_internal.hpp"
#include "base/utf8.hpp"

namespace tarvix::base {

using url_detail::hex_value;

std::string percent_decode(std::string_view input, bool (*decodes)(unsigned char byte)) {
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
    //     (And, when the caller decodes only some bytes, one it does not.)
    int hi, lo;
    if (input[i] == '%' && i + 2 < input.size() && (hi = hex_value(input[i + 1])) >= 0 &&
        (lo = hex_value(input[i + 2])) >= 0 &&
        (!decodes || decodes(static_cast<unsigned char>(hi * 16 + lo)))) {
      output += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      output += input[i];
    }
  }
  // 3. Return output.
  return output;
}

}  // namespace tarvix::base
