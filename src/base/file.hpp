// Files the program owns are written whole: a reader sees the old content or
// the new, never a half-written file, even after a crash or a power cut.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarvix::base {

// Writes `bytes` to a temporary file in the same folder (`temp`, by default
// the path with ".tmp" added), flushes it to disk, renames it over `path` and
// flushes the folder. On failure the temporary file is removed and `path` is
// as it was.
Result<void> write_whole(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                         const std::optional<std::filesystem::path>& temp = std::nullopt);
Result<void> write_whole(const std::filesystem::path& path, std::string_view text,
                         const std::optional<std::filesystem::path>& temp = std::nullopt);

// The whole content of a regular file of at most `limit` bytes. Directories,
// FIFOs and devices are refused ("not a regular file"), and so is a larger file.
Result<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path,
                                             std::uint64_t limit);

}  // namespace tarvix::base
