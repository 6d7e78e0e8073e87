/*
 * Rebuilds the process's argument list from procfs; if the file cannot be read, the list is empty.
 */
#include <fstream>
#include <iterator>

#include "shell/shell.hpp"

namespace tarvix::shell {

std::vector<std::string> process_arguments() {
  // NUL-separated, each argument NUL-terminated.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, start, end - start);
    // Skips one NUL only, so an empty argument between two others stays as an empty string.
    start = end + 1;
  }
  return args;
}

}  // namespace tarvix::shell
