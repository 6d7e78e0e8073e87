// Names and texts of the installer that reach the user or the disk, each
// written once. Internal to the install module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace tarvix::install {

using base::fail;

// Bundle replacement.
inline constexpr std::string_view k_not_same_mount =
    "temp directory is not on the same mount point as the app";
inline constexpr std::string_view k_admin_failed = "Failed to move the new app into place";
inline constexpr std::string_view k_not_restored =
    "failed to install the update and to restore the previous app, which was left at ";
inline constexpr std::string_view k_previous_version = " (previous version)";
inline constexpr std::string_view k_backup_prefix = "tarvix-current-app-";
inline constexpr std::string_view k_extract_prefix = "tarvix-updated-app-";
inline constexpr std::string_view k_backup_name = "current_app";
inline constexpr std::string_view k_touch = "touch";
inline constexpr std::string_view k_swapped = "swapped";
inline constexpr std::string_view k_swap_failed = "failed";
inline constexpr std::string_view k_osascript = "/usr/bin/osascript";
inline constexpr std::string_view k_pkexec = "pkexec";
inline constexpr std::string_view k_sh = "/bin/sh";

// The programs a Linux bundle must hold, as executable regular files, before
// it may replace the running one: the launcher and the shell it starts.
inline constexpr std::string_view k_bundle_programs[] = {"tarvix-desktop", "tarvix-desktop-app"};
inline constexpr std::string_view k_program_missing = "the package's bundle has no ";
inline constexpr std::string_view k_program_before = "the package's ";
inline constexpr std::string_view k_program_not_file = " is not a regular file";
inline constexpr std::string_view k_program_not_executable = " is not executable";

// Unpacking: the package is outside input even when signed (our wording).
inline constexpr std::string_view k_not_gzip = "the package is not gzip data";
// When libarchive gives no text of its own.
inline constexpr std::string_view k_broken_gzip = "the package's gzip data is cut short or broken";
inline constexpr std::string_view k_broken_tar = "the package's tar archive could not be read";
inline constexpr std::string_view k_unpack_failed = "the package could not be unpacked";
inline constexpr std::string_view k_trailing_data = "the package has data after its archive";
inline constexpr std::string_view k_no_entry_path = "the package holds an entry without a path";
inline constexpr std::string_view k_absolute_entry =
    "the package holds an entry with an absolute path: ";
inline constexpr std::string_view k_dotdot_entry =
    "the package holds an entry that leads out of the bundle: ";
inline constexpr std::string_view k_special_entry =
    "the package holds an entry that is not a file, directory or link: ";
inline constexpr std::string_view k_setid_entry =
    "the package holds a set-user-ID or set-group-ID file: ";
inline constexpr std::string_view k_through_link_entry =
    "the package holds an entry under a link or a file: ";
inline constexpr std::string_view k_outside_hard_link =
    "the package holds a hard link to a file outside it: ";
inline constexpr std::string_view k_top_not_directory =
    "the package's top-level entry is not a directory";
// Bounds on an entry's path: bundles are a few levels deep with short names.
inline constexpr std::size_t k_max_entry_path = 4096;  // bytes, as in the archive
inline constexpr std::size_t k_max_entry_name = 255;   // bytes of one component
inline constexpr std::size_t k_max_entry_depth = 64;   // components below the top level
inline constexpr std::string_view k_path_too_long =
    "the package holds an entry whose path is longer than 4096 bytes: ";
inline constexpr std::string_view k_name_too_long =
    "the package holds an entry with a name longer than 255 bytes: ";
inline constexpr std::string_view k_nested_too_deep_entry =
    "the package holds an entry nested deeper than 64 folders: ";
inline constexpr std::string_view k_link_too_long =
    "the package holds a link whose target is longer than 4096 bytes: ";
inline constexpr std::string_view k_too_large_before = "the package unpacks to more than ";
inline constexpr std::string_view k_too_large_after = " bytes";

// The mark of an installed bundle (bundle_mark.cpp) and why a folder is not one.
inline constexpr std::string_view k_bundle_identifier = "com.tarvix.desktop";
inline constexpr std::string_view k_not_a_bundle = " is not an installed Tarvix bundle (";
inline constexpr std::string_view k_mark_missing =
    "no tarvix-bundle file, which `cmake --install` writes";
inline constexpr std::string_view k_mark_malformed =
    "its tarvix-bundle file is not the line \"com.tarvix.desktop <version>\"";
inline constexpr std::string_view k_mark_unreadable = "its tarvix-bundle file cannot be read: ";
inline constexpr std::string_view k_mark_other_version_before = "its tarvix-bundle file names ";
inline constexpr std::string_view k_mark_other_version_after = ", the program is ";
// Who may have written the folder, its mark or a folder above it: only the
// user who runs the shell, or root (bundle.hpp, ownership_fault).
inline constexpr std::string_view k_not_a_folder = "it is not a folder";
inline constexpr std::string_view k_owner_before = "it belongs to user ";
inline constexpr std::string_view k_others_write = "others may write to it";
inline constexpr std::string_view k_mark_owner_before = "its tarvix-bundle file belongs to user ";
inline constexpr std::string_view k_mark_others_write =
    "others may write to its tarvix-bundle file";
inline constexpr std::string_view k_above_not_folder = " above it is not a folder";
inline constexpr std::string_view k_above_owner = " above it belongs to user ";
inline constexpr std::string_view k_above_others_write = " above it may be written by others";
// Checked again right before the swap: the path must still name the folder
// that was checked when the install began.
inline constexpr std::string_view k_bundle_replaced =
    "the folder at this path is not the one checked when the install began";
// When what a rename took from the path could not be put back.
inline constexpr std::string_view k_left_at = "; what was there is left at ";

// The new tree must carry the mark of the release it was offered as: a tree
// without it, or with another version's, would never be updated again.
inline constexpr std::string_view k_new_mark_malformed =
    "the package's tarvix-bundle file is not the line \"com.tarvix.desktop <version>\"";
inline constexpr std::string_view k_new_mark_other_version_before =
    "the package's tarvix-bundle file names ";
inline constexpr std::string_view k_new_mark_other_version_after = ", the release is ";
inline constexpr std::string_view k_new_mark_others_write =
    "others may write to the package's tarvix-bundle file";

}  // namespace tarvix::install
