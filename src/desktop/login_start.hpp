// Start at login: an entry that tells the user's session to run this program
// with "--autostart" at every login. The entry's existence is the switch;
// nothing else is stored. macOS uses a per-user launch agent (a property list
// in ~/Library/LaunchAgents), Linux an XDG autostart entry in
// $XDG_CONFIG_HOME/autostart; one sibling file per mechanism, chosen by CMake.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "shell/shell.hpp"

namespace tarvix::desktop {

// The one argument a login start passes: the main window starts hidden.
inline constexpr std::string_view k_autostart_argument = "--autostart";

// What the entry says, fixed at start-up.
struct LoginEntry {
  std::string name;               // the product name: names the entry file
  std::filesystem::path program;  // canonical path of the running executable
  std::string argument;           // "--autostart"
  // The icon a session's list of login programs shows (an icon theme name,
  // the desktop file's); none when empty. The launch agent has no such field.
  std::string icon;
};

// The launch agent's property list, 14 lines, names and paths XML-escaped.
std::string launch_agent_plist(const LoginEntry& entry);

// The XDG autostart entry. Its Exec line quotes the program path by the
// Desktop Entry rules; a path no Exec line can hold (a line break, a control
// character) is an error.
Result<std::string> autostart_entry(const LoginEntry& entry);
// Whether an autostart entry's text leaves it switched on: the user's desktop
// settings switch an entry off with Hidden=true or X-GNOME-Autostart-enabled=false.
bool autostart_entry_enabled(std::string_view text);

// Where this build's mechanism keeps the entry, from the environment seam.
Result<std::filesystem::path> login_entry_path(const LoginEntry& entry,
                                               const shell::DirEnvironment& env);

class LoginStart final : public shell::Facility, public std::enable_shared_from_this<LoginStart> {
 public:
  // Set-up works the entry out (an unknown executable path ends start-up)
  // and manages the component: app.state<LoginStart>().
  LoginStart() = default;
  LoginStart(LoginEntry entry, shell::DirEnvironment env)
      : m_entry(std::move(entry)), m_env(std::move(env)) {}

  Result<void> setup(shell::App& app) override;

  // Only an unknown home folder is an error; any trouble with the file reads as off.
  Result<bool> is_on() const;
  Result<void> switch_on() const;
  Result<void> switch_off() const;

  const LoginEntry& entry() const { return m_entry; }

 private:
  LoginEntry m_entry;
  shell::DirEnvironment m_env;
};

}  // namespace tarvix::desktop
