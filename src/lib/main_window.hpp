// The main window: the one window of the shell, showing the web application.
#pragma once

#include <string_view>

#include "base/url.hpp"
#include "shell/shell.hpp"

namespace tarvix {

inline constexpr std::string_view k_main_label = "main";
inline constexpr std::string_view k_main_title = "Tarvix";
inline constexpr shell::Size k_main_inner_size{1200, 800};
inline constexpr shell::Size k_main_min_inner_size{380, 560};

// Tells the web application that it runs inside the desktop shell: a
// read-only, non-enumerable, frozen global, in top-level pages only.
inline constexpr std::string_view k_marker_script =
    "Object.defineProperty(window, 'tarvixDesktop', { value: Object.freeze({ version: '0.0.1' }) "
    "})";

// The options of the main window. Hidden at first when started at login; the
// page loads all the same.
shell::WindowOptions main_window_options(const base::Url& start_page, bool login_start);

// Builds the main window with the navigation and new-window hooks.
Result<void> build_main_window(shell::App& app, const base::Url& start_page,
                               const base::Url& app_url, bool login_start);

// Shows, un-minimises and focuses the main window, if there is one; failures
// are ignored. Any thread: the requests are queued to the main thread.
void show_main(const shell::App& app);

}  // namespace tarvix
