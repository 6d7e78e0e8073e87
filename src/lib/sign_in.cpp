#include "lib/sign_in.hpp"

#include <cstdio>
#include <string>

#include "desktop/deep_link.hpp"
#include "lib/main_window.hpp"
#include "lib/wire.hpp"

namespace tarvix {

namespace {

// RFC 3986, section 2.3: ALPHA / DIGIT / "-" / "." / "_" / "~".
bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string_view without_trailing_dot(std::string_view host) {
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  return host;
}

}  // namespace

// Escapes of unreserved characters mean the characters themselves (RFC 3986,
// section 6.2.2.2), and servers read them so: "/api/auth-bridge/%73tart" is
// the start path to the web application. Other escapes stay as they are.
std::string path_as_servers_read_it(std::string_view path) {
  return base::percent_decode(path, is_unreserved);
}

bool same_site_as_app(const base::Url& url, const base::Url& app_url) {
  return url.scheme() == app_url.scheme() && url.port() == app_url.port() &&
         without_trailing_dot(url.hostname()) == without_trailing_dot(app_url.hostname());
}

bool is_desktop_sign_in_start(const base::Url& url) {
  // 1. The scheme is http or https.
  if (url.scheme() != "http" && url.scheme() != "https") return false;
  // 2. The path is exactly the start path (no trailing slash), as the server
  //    will read it.
  if (path_as_servers_read_it(url.pathname()) != wire::k_sign_in_start_path) return false;
  // 3. Some form-decoded pair of the query is to=desktop.
  if (!url.query()) return false;
  for (const auto& [name, value] : base::parse_form(*url.query()))
    if (name == wire::k_sign_in_start_name && value == wire::k_sign_in_start_value) return true;
  return false;
}

std::optional<base::Url> callback_page(const base::Url& link, const base::Url& app_url) {
  // 1. A copy of the link without its fragment ...
  base::Url bare = link;
  bare.set_fragment(std::nullopt);
  // 2. ... must serialise exactly to the callback link.
  if (bare.href() != wire::k_callback_link) return std::nullopt;
  // 3. The callback page on APP_URL's origin.
  auto page = base::Url::parse(wire::k_callback_page_path, &app_url);
  if (!page) return std::nullopt;
  // 4. The link must carry a fragment, possibly empty ...
  if (!link.fragment()) return std::nullopt;
  // 5. ... which the page takes over as the link's parser stored it.
  page->set_fragment(*link.fragment());
  return std::move(*page);
}

base::Url start_page(const std::optional<std::vector<base::Url>>& launch_links,
                     const base::Url& app_url) {
  if (launch_links)
    for (const auto& link : *launch_links)
      if (auto page = callback_page(link, app_url)) return std::move(*page);
  return app_url;
}

void on_deep_links(const shell::App& app, std::span<const base::Url> links,
                   const base::Url& app_url) {
  auto window = app.window(k_main_label);
  if (!window) return;
  for (const auto& link : links) {
    auto page = callback_page(link, app_url);
    if (!page) continue;
    auto navigated = window->navigate(*page);
    if (navigated) continue;
    std::string line(wire::k_callback_failed);
    line.append(navigated.error().message()).append("\n");
    std::fputs(line.c_str(), stderr);
  }
  show_main(app);
}

bool SignInGate::pass(shell::Initiator initiator) {
  if (initiator != shell::Initiator::user && !m_armed) return false;
  m_armed = false;
  return true;
}

void SignInGate::user_acted() { m_armed = true; }

void install_deep_link_handler(const shell::App& app, const base::Url& app_url) {
  app.state<desktop::DeepLinks>().on_new_links(
      [app, app_url](const std::vector<base::Url>& links) { on_deep_links(app, links, app_url); });
}

}  // namespace tarvix
