#include "lib/navigation.hpp"

#include <array>
#include <cstdio>
#include <string_view>

#include "desktop/link_opener.hpp"
#include "lib/sign_in.hpp"
#include "lib/wire.hpp"

namespace tarvix {

namespace {

// Schemes compare as the URL parser stores them: lower case.
constexpr std::array<std::string_view, 2> k_always_in_app = {"blob", "about"};
constexpr std::array<std::string_view, 3> k_default_handler = {"http", "https", "mailto"};
// What the web view shows itself. javascript: runs in the page and never
// leaves it; any other scheme (file, custom schemes) would replace the
// application with an error page, or with a file of the user's.
constexpr std::array<std::string_view, 6> k_loaded_in_view = {"http", "https", "about",
                                                              "blob", "data",  "javascript"};
// Addresses of the user's mail and telephone programs: handed to them on the
// user's own click, never on the page's say alone.
constexpr std::array<std::string_view, 2> k_handed_on_click = {"mailto", "tel"};

bool is_one_of(std::string_view scheme, std::span<const std::string_view> list) {
  for (std::string_view member : list)
    if (scheme == member) return true;
  return false;
}

}  // namespace

bool stays_in_app(const base::Url& url, const base::Url& app_url) {
  if (is_one_of(url.scheme(), k_always_in_app)) return true;
  // Tuple origins compare by scheme, host (parsed: lower case, IDNs in ASCII)
  // and port (a missing port is the scheme's default); opaque ones never match.
  return base::same_origin(url, app_url);
}

// The line is written where the outcome is known: at once when the command
// cannot start, else from the opener's own thread.
void open_in_browser(const shell::App& app, const base::Url& url) {
  std::string address = url.href();
  app.state<desktop::LinkOpener>().open(address, [address](const Result<void>& opened) {
    if (opened) return;
    std::string line;
    line.append(wire::k_open_failed)
        .append(address)
        .append(wire::k_open_failed_in_browser)
        .append(opened.error().message())
        .append("\n");
    std::fputs(line.c_str(), stderr);
  });
}

bool is_app_sign_in_start(const base::Url& target, const base::Url& app_url) {
  return is_desktop_sign_in_start(target) && same_site_as_app(target, app_url);
}

namespace {

// The start always leaves the window; the browser sees it when the gate
// lets it through.
shell::Decision start_sign_in(const shell::App& app, const base::Url& target,
                              shell::Initiator initiator) {
  if (app.state<SignInGate>().pass(initiator)) open_in_browser(app, target);
  return shell::Decision::cancel;
}

}  // namespace

shell::Decision on_navigation(const shell::App& app, const base::Url& target,
                              shell::Initiator initiator, const base::Url& app_url) {
  if (is_app_sign_in_start(target, app_url)) return start_sign_in(app, target, initiator);
  if (is_one_of(target.scheme(), k_loaded_in_view)) return shell::Decision::allow;
  if (is_one_of(target.scheme(), k_handed_on_click) && initiator == shell::Initiator::user)
    open_in_browser(app, target);
  return shell::Decision::cancel;
}

shell::Decision on_new_window(const shell::App& app, const base::Url& target,
                              shell::Initiator initiator, const base::Url& app_url) {
  if (is_app_sign_in_start(target, app_url)) return start_sign_in(app, target, initiator);
  if (stays_in_app(target, app_url)) return shell::Decision::allow;
  if (is_one_of(target.scheme(), k_default_handler)) open_in_browser(app, target);
  return shell::Decision::cancel;
}

void add_navigation_hooks(shell::WindowOptions& options, const shell::App& app,
                          const base::Url& app_url) {
  options.on_navigation = [app, app_url](const base::Url& target, shell::Initiator initiator) {
    return on_navigation(app, target, initiator, app_url);
  };
  options.on_new_window = [app, app_url](const base::Url& target, shell::Initiator initiator) {
    return on_new_window(app, target, initiator, app_url);
  };
}

}  // namespace tarvix
