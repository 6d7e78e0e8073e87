// Files the program owns are written whole: a reader sees the old content or
// the new, never a half-written file, even after a crash or a power cut.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sys.hpp"

namespace tarvix::base {

// A file made new for this process at `prefix` followed by random characters
// (O_CREAT | O_EXCL | O_NOFOLLOW): never one that stood there before, never
// through a link planted at the name. Open for reading and writing.
struct TempFile {
  sys::Fd fd;
  std::string path;
};
inline constexpr std::size_t k_temp_random_chars = 10;
Result<TempFile> create_temp_file(const std::string& prefix);

// Writes `bytes` to a new temporary file in the same folder (named `temp`, by
// default the path with ".tmp" added, then "-" and random characters; see
// create_temp_file), flushes it to disk, renames it over `path` and flushes
// the folder. On failure the temporary file is removed and `path` is as it
// was.
Result<void> write_whole(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                         const std::optional<std::filesystem::path>& temp = std::nullopt);
Result<void> write_whole(const std::filesystem::path& path, std::string_view text,
                         const std::optional<std::filesystem::path>& temp = std::nullopt);

// The whole content of a regular file of at most `limit` bytes. Directories,
// FIFOs and devices are refused ("not a regular file"), and so is a larger file.
Result<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path,
                                             std::uint64_t limit);

// Whether files can be kept in `folder`: it is made, with its parents, when
// missing, and a one-byte file is written there and removed.
// The error names the folder: "<folder>: Read-only file system".
Result<void> check_writable(const std::filesystem::path& folder);

// Removes `path` and, when it is a folder, everything in it, as `rm -rf`
// would for its owner: a folder of ours without write or search permission
// (mode 0500, say, as a package may carry) is made 0700 first, so that the
// user who runs the program can always remove what the program made. Links
// are removed, never followed; nothing outside `path` is touched. Goes on
// past an entry it cannot remove and reports the first failure. A missing
// `path` is not a failure.
Result<void> remove_tree(const std::filesystem::path& path);

}  // namespace tarvix::base
