// Where each attempt of a page to go somewhere ends up: the main window
// follows ordinary navigation, new windows open only for the web
// application's own origin, and the desktop sign-in start and new-window
// requests for other sites go to the user's default browser.
//
// Pages get no link-opening script of ours: a link with a new-window target
// and a Control- or Shift-click reach the new-window hook like a script's
// window.open, which sends http, https and mailto to the default handler.
// So the page needs no native command to send a link to the browser.
#pragma once

#include "base/url.hpp"
#include "shell/shell.hpp"

namespace tarvix {

// Whether the address belongs to the web application: a "blob" or "about"
// address, or the same tuple origin (scheme, host, port) as APP_URL.
bool stays_in_app(const base::Url& url, const base::Url& app_url);

// Hands the address to the system's default handler through the link opener
// facility, waiting for neither the open command nor the browser. A failure
// of the command that shows within the opener's bound is one line on the
// error stream.
void open_in_browser(const shell::App& app, const base::Url& url);

// The main window's hooks.
//  navigation: the sign-in start on the web application's own origin goes
//              to the browser and is cancelled; everything else is allowed.
//              The start counts only there, where the application's pages
//              start the sign-in: a page of any other site, or a frame of
//              one, must not be able to send the user's browser anywhere.
//  new window: the application's own addresses open a new window of the web
//              view; http, https and mailto go to the default handler; other
//              schemes open nothing.
shell::Decision on_navigation(const shell::App& app, const base::Url& target,
                              const base::Url& app_url);
shell::Decision on_new_window(const shell::App& app, const base::Url& target,
                              const base::Url& app_url);

// Plugs both hooks into the window's options; each keeps its own copy of the
// handle and of APP_URL.
void add_navigation_hooks(shell::WindowOptions& options, const shell::App& app,
                          const base::Url& app_url);

}  // namespace tarvix
