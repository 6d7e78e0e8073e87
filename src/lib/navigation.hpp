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

// The sign-in start on the web application's own site. The start counts
// only there, where the application's pages start the sign-in: a page of any
// other site, or a frame of one, must not be able to send the user's browser
// anywhere.
bool is_app_sign_in_start(const base::Url& target, const base::Url& app_url);

// The main window's hooks, which its pop-ups share. In both, the sign-in
// start is cancelled and goes to the browser when the SignInGate (managed
// state) lets it.
//  navigation: what the web view shows itself (http, https, about, blob,
//              data) is allowed; mailto and tel go to the default handler
//              on the user's click; anything else (file, custom schemes)
//              is cancelled, so the window keeps its page.
//  new window: the application's own addresses open a new window of the web
//              view; http, https and mailto go to the default handler; other
//              schemes open nothing.
shell::Decision on_navigation(const shell::App& app, const base::Url& target,
                              shell::Initiator initiator, const base::Url& app_url);
shell::Decision on_new_window(const shell::App& app, const base::Url& target,
                              shell::Initiator initiator, const base::Url& app_url);

// Plugs both hooks into the window's options; each keeps its own copy of the
// handle and of APP_URL. The SignInGate must be managed first.
void add_navigation_hooks(shell::WindowOptions& options, const shell::App& app,
                          const base::Url& app_url);

}  // namespace tarvix
