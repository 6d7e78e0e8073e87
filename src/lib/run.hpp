// The whole start-up of the shell.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "desktop/single_instance.hpp"
#include "shell/shell.hpp"
#include "update/flow.hpp"

namespace tarvix {

// Assembles the application and runs its event loop; the process ends from
// inside (exit status 0 on an orderly exit, 101 when start-up fails).
// `arguments` are main's, program name first.
[[noreturn]] void run(std::vector<std::string> arguments);

// The login-start flag: some argument, program name included, is exactly
// "--autostart" (byte for byte; prefixes and other cases do not count).
bool has_autostart_flag(std::span<const std::string> arguments);

// The facilities, in their order; the single-instance socket's folder comes
// from `socket_env`.
void add_facilities(shell::Builder& builder, const desktop::SocketEnvironment& socket_env);

// A later launch was handed over (on the listener's thread): the main window
// comes forward, and the sign-in links among the arguments go to the
// deep-link facility. The working directory is not used.
void on_second_launch(const shell::App& app, const std::vector<std::string>& arguments,
                      const std::string& working_directory);

// The updater facility's settings: the manifest address, the running version
// and the public key from the configuration record; trust roots for its
// requests from the environment.
update::UpdaterConfig updater_config(const shell::App& app);

// Runs once when the event loop is ready: installs an update kept from an
// earlier run (and restarts into it), picks the start page (a sign-in callback
// link present at launch, else APP_URL), builds the main window with its
// hooks, installs the deep-link handler, builds the tray and starts the update
// task. Needs the configuration record and the facilities of add_facilities as
// managed state.
Result<void> setup_step(shell::App& app, bool login_start);

}  // namespace tarvix
