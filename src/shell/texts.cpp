/*
 * Replaces each "{}" in a text with the name in one pass, so braces inside the name itself are
 * never expanded.
 */
#include "shell/shell.hpp"

namespace tarvix::shell {

std::string with_name(std::string_view text, std::string_view name) {
  std::string result;
  result.reserve(text.size() + name.size());
  for (std::size_t at = 0; at < text.size();) {
    if (text.compare(at, 2, "{}") == 0) {
      result += name;
      at += 2;
    } else {
      result += text[at++];
    }
  }
  return result;
}

}  // namespace tarvix::shell
