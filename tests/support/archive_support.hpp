// Packages for the install tests and the benchmark: tar archives written
// header by header, so hostile entries (absolute or ".." paths, long names in
// pax or GNU headers, links, devices, set-user-ID bits, hard links carrying
// data) can be made as easily as ordinary ones, and gzip through libarchive.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::test {

struct TarEntry {
  enum class Kind { file, directory, symlink, hardlink, fifo, char_device, block_device };
  enum class LongName { none, pax, gnu };  // how the path is carried

  std::string path = {};
  Kind kind = Kind::file;
  std::string data = {};  // contents; also sent for a hard link when not empty
  std::string link = {};  // symlink or hard-link target
  mode_t mode = 0644;
  std::int64_t mtime = 1700000000;
  LongName long_name = LongName::none;
  // When set, the header announces this size instead of data.size().
  std::int64_t announced_size = -1;
};

// A ustar archive (with pax 'x' or GNU 'L'/'K' records where asked), ended
// by two zero blocks and padded to 10240 bytes as tar does.
std::string make_tar(const std::vector<TarEntry>& entries);
// One gzip member holding `bytes`.
std::string gzip(std::string_view bytes, int level = 6);
inline std::string make_package(const std::vector<TarEntry>& entries) {
  return gzip(make_tar(entries));
}

// Everything under `root` (not following links): each entry's relative path,
// kind, permission bits, link target and contents, in path order. Two trees
// with the same listing are byte-identical for the shell's purposes.
std::string tree_listing(const std::filesystem::path& root);

}  // namespace tarvix::test
