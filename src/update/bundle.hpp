// Pieces of the kept-update store and the bundle replacement that are tested
// alone: the text forms (release.json, temporary and previous-version names,
// the administrator commands), the unpacker, and the seams of the replacement.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "update/update.hpp"

namespace tarvix::update {

// ---- Text forms ----

// "release.json": no whitespace, members in ascending byte order of their
// names, only '"', '\' and U+0000..U+001F escaped, integers exactly, other
// numbers in the shortest decimal form that reads back to the same double
// (with ".0" added when that form has neither a fraction nor an exponent, so
// it still reads as a float).
Result<std::string> release_json(const nlohmann::json& manifest);

// Empties the kept-update directory for a download but for a partial one it
// may continue (made when missing); false when it cannot be made.
bool prepare_kept_dir(const std::filesystem::path& dir);

// The temporary sibling of a kept file: its extension replaced by "part".
std::filesystem::path part_path(const std::filesystem::path& path);

// "<stem> (previous version)[.<extension>]" of the bundle path's file name.
std::string previous_version_name(const std::filesystem::path& bundle);

// A word for the POSIX shell: in single quotes, each ' written as '\''.
// Every other byte stays as it is (paths on Linux are bytes).
std::string shell_quote(std::string_view text);
// The same after bytes that are not valid UTF-8 are replaced by U+FFFD, as
// the macOS command needs (it travels inside an AppleScript string).
std::string shell_quote_utf8(std::string_view text);

// The paths of one replacement.
struct WorkingPaths {
  std::filesystem::path extraction;  // the unpacked new bundle
  std::filesystem::path bundle;      // the bundle path
  std::filesystem::path backup;      // <backup dir>/current_app
};

// Linux: the move-aside, run by `sh -c` with administrator rights: the new
// tree copied into a fresh folder beside the bundle, given the old bundle's
// owner and no group or other write bits; then the bundle to the backup path;
// only if that worked, the new tree to the bundle path, putting the backup
// back and exiting 1 when that fails, else removing it.
std::string move_aside_command(const WorkingPaths& paths);
// The elevator's argument list around that command: pkexec /bin/sh -c CMD.
std::vector<std::string> elevated_move_aside(const WorkingPaths& paths);

// macOS: the JavaScript-for-Automation script that exchanges its two
// arguments with renamex_np(RENAME_SWAP) and prints "swapped" or "failed".
std::string_view swap_script();
// The shell command around osascript and that script (see swap_macos.cpp).
std::string osascript_command(const WorkingPaths& paths);
// An AppleScript string literal: each \ doubled, each " preceded by \, in "".
std::string applescript_literal(std::string_view text);
// do shell script <literal> with administrator privileges
std::string administrator_script(std::string_view command);

// Printable form of a name from outside for a one-line message: control
// bytes, DEL and '\' escaped.
std::string printable(std::string_view text);

// ---- Unpacking ----

// The most a package of this size may unpack to (file contents plus 512
// bytes per entry): 10 x the package, at least 1 GiB.
std::uint64_t unpack_bound(std::size_t package_size);

// Unpacks the package into `into`, an existing empty directory whose path has
// no symbolic link in it. Refuses absolute and ".." paths (pax and GNU long
// names included), entries written through a link, hard links to anything
// but a file this archive already made, devices, FIFOs and sockets,
// set-user-ID and set-group-ID files, a top-level entry that is not a
// directory, more than `bound` bytes, and data after the archive.
Result<void> unpack(std::span<const std::uint8_t> package, const std::filesystem::path& into,
                    std::uint64_t bound);
// The same from a package file, read in pieces.
Result<void> unpack(const PackageFile& package, const std::filesystem::path& into,
                    std::uint64_t bound);

// fsync of every file and directory under `root`, then of `root` itself.
Result<void> sync_tree(const std::filesystem::path& root);

// ---- Replacement ----

// Where a test may stop the process or look around.
enum class Step {
  unpacked,     // the new bundle is complete and on disk; nothing moved yet
  swapped,      // right after the atomic exchange
  moved_aside,  // the fallback: the old bundle at the backup path, the bundle path empty
  elevating,    // just before the administrator replacement runs
};

struct ReplaceSeams {
  // Exchanges two paths atomically (renameat2 RENAME_EXCHANGE on Linux,
  // renamex_np RENAME_SWAP on macOS).
  std::function<Result<void>(const std::filesystem::path& first,
                             const std::filesystem::path& second)>
      exchange;
  // The administrator replacement; any failure means "Failed to move the
  // new app into place".
  std::function<Result<void>(const WorkingPaths&)> elevate;
  // The system's temporary directory, tried first as the working place.
  std::optional<std::filesystem::path> temp_dir;
  std::optional<std::filesystem::path> home;
  std::function<void(Step)> reached = [](Step) {};

  // The real system calls and commands, TMPDIR (else /tmp) and HOME.
  static ReplaceSeams system();
};

Result<void> replace_bundle(const std::filesystem::path& bundle_path,
                            std::span<const std::uint8_t> package, const ReplaceSeams& seams);
Result<void> replace_bundle(const std::filesystem::path& bundle_path, const PackageFile& package,
                            const ReplaceSeams& seams);

// The platform's pieces (swap_linux.cpp, swap_macos.cpp).
Result<void> exchange_paths(const std::filesystem::path& first,
                            const std::filesystem::path& second);
Result<void> run_elevated(const WorkingPaths& paths);
// Starts writing a just-unpacked file to disk without waiting, so the fsync
// before the exchange finds most of it done (Linux); nothing elsewhere.
void start_writeback(const std::string& path);

}  // namespace tarvix::update
