// The tray icon and its menu: the shell's permanent control. A left click on
// the icon brings the main window forward; the menu opens it, switches start
// at login (its check mark shows what the system reports after each switch)
// and quits, installing a kept update on the way out.
//
//   Open Tarvix          "open"
//   [x] Open at login    "autostart"
//   ---
//   Quit Tarvix          "quit"  (relabelled once an update is kept)
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "shell/shell.hpp"
#include "tray/language.hpp"

namespace tarvix::tray {

inline constexpr std::string_view k_icon_id = "main";
inline constexpr std::string_view k_tooltip = "Tarvix";
inline constexpr std::string_view k_open_id = "open";
inline constexpr std::string_view k_autostart_id = "autostart";
inline constexpr std::string_view k_quit_id = "quit";
// "could not change start with the computer: " + the error's text
inline constexpr std::string_view k_switch_failed = "could not change start with the computer: ";

// Start at login as the check item sees it.
struct LoginSwitch {
  std::function<Result<bool>()> is_on;
  std::function<Result<void>()> switch_on;
  std::function<Result<void>()> switch_off;
};

// What the tray calls in other modules; run wires them. Every one is called
// on the main thread.
struct Hooks {
  std::function<void()> show_main;
  LoginSwitch login;
  // Saves the state of every window (size, position, maximized, decorations,
  // full screen; not visibility).
  std::function<Result<void>()> save_window_state;
  // Installs an update kept for quitting, if there is one; reports its own
  // failures and returns.
  std::function<void()> install_pending;
  // Asks the page whether it may be left, and calls `go_on` if it may;
  // unset: quitting asks nothing.
  std::function<void(std::function<void()> go_on)> ask_to_leave;
};

// The menu's quit entry, for relabelling it once an update is kept. Managed
// by build before the icon is made; absent before.
struct QuitItem {
  shell::MenuItem item;
};

// Builds the menu in the user's language and the icon. Main thread.
Result<void> build(shell::App& app, Hooks hooks);
Result<void> build(shell::App& app, Hooks hooks, const std::optional<std::string>& locale);

// The quit entry says that quitting installs the update, in the language the
// user prefers now. Any thread; returns once the label is set. Without a tray
// it does nothing.
void update_ready(const shell::App& app);
void update_ready(const shell::App& app, const std::optional<std::string>& locale);

// The menu's two handlers, as build installs them.
void on_menu_event(const shell::App& app, const Hooks& hooks, const std::string& id);
void on_icon_event(const Hooks& hooks, const shell::TrayIconEvent& event);

}  // namespace tarvix::tray

namespace tarvix {

// Saves the window state (a failure is ignored), installs a pending update and
// asks the application to exit with status 0 through its event loop, so the
// exit work of the facilities still runs. The shell does not restart.
void quit(const shell::App& app, const tray::Hooks& hooks);

// The user's quit (the menu's entry, Control+Q): the page is asked first, as
// closing a browser tab asks it, and quit follows unless it keeps the user.
void quit_if_the_page_agrees(const shell::App& app, const tray::Hooks& hooks);

}  // namespace tarvix
