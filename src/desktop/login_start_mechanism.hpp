// What differs between the start-at-login mechanisms; each platform's sibling
// file defines these.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "desktop/login_start.hpp"
#include "shell/shell.hpp"

namespace tarvix::desktop::mechanism {

extern const std::string_view k_entry_extension;  // ".plist", ".desktop"

// The folder that holds the entry; an error when the home folder is unknown.
Result<std::filesystem::path> entry_folder(const shell::DirEnvironment& env);
Result<void> create_entry_folder(const std::filesystem::path& folder);
Result<std::string> entry_text(const LoginEntry& entry);
// Whether an entry at the path starts the program at login. Any trouble
// reading it reads as off.
bool entry_reads_on(const std::filesystem::path& path);
// The running executable, symbolic links and relative parts resolved.
Result<std::filesystem::path> running_executable();

}  // namespace tarvix::desktop::mechanism
