// The whole start-up of the shell.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace tarvix {

// Assembles the application and runs its event loop; the process ends from
// inside (exit status 0 on an orderly exit, 101 when start-up fails).
// `arguments` are main's, program name first.
[[noreturn]] void run(std::vector<std::string> arguments);

// The login-start flag: some argument, program name included, is exactly
// "--autostart" (byte for byte; prefixes and other cases do not count).
bool has_autostart_flag(std::span<const std::string> arguments);

}  // namespace tarvix
