// The desktop sign-in bridge. Outbound, the navigation hook sends the sign-in
// start to the user's browser; inbound, the browser opens the callback link on
// our scheme, and the main window moves to the web application's callback
// page with the link's fragment. The shell never reads the sign-in data.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.hpp"
#include "shell/shell.hpp"

namespace tarvix {

// http or https, any host and port, the path exactly "/api/auth-bridge/start"
// once escapes of unreserved characters are read as those characters (as the
// server reads it), and a form-decoded query pair to=desktop (case-sensitive)
// among any others.
bool is_desktop_sign_in_start(const base::Url& url);

// The path with escapes of unreserved characters (RFC 3986) decoded.
std::string path_as_servers_read_it(std::string_view path);

// Same scheme, port and host as APP_URL, a host's trailing dot (the same
// name, fully qualified) aside.
bool same_site_as_app(const base::Url& url, const base::Url& app_url);

// Without a click or a key of the user's, the sign-in start reaches the
// browser at most once until the user acts again, however often a page (or
// a frame in it) asks.
class SignInGate {
 public:
  // Whether this start may go to the browser; it uses up the page's one.
  bool pass(shell::Initiator initiator);
  // The user pressed a key or a button in the window.
  void user_acted();

 private:
  bool m_armed = true;
};

// "com.tarvix.desktop://auth/callback#F" (no user, port or query; the scheme
// in any case) becomes APP_URL's "/auth/callback#F", F unchanged; anything
// else, a link without a fragment included, has no page.
std::optional<base::Url> callback_page(const base::Url& link, const base::Url& app_url);

// The main window's start page: the callback page of the first link present at
// launch that has one, else APP_URL.
base::Url start_page(const std::optional<std::vector<base::Url>>& launch_links,
                     const base::Url& app_url);

// Navigates the main window to the callback page of each link in turn (a
// failure is one line on the error stream), then shows it. Without a main
// window nothing happens.
void on_deep_links(const shell::App& app, std::span<const base::Url> links,
                   const base::Url& app_url);

// The deep-link handler: on_deep_links for every batch of links the deep-link
// facility announces. Keeps its own copies of the handle and of APP_URL.
void install_deep_link_handler(const shell::App& app, const base::Url& app_url);

}  // namespace tarvix
