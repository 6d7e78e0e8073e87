// A page that could not load because the network was not there (no route,
// the host not known, the connection refused, cut before TLS was through,
// timed out) is loaded again when the network changes and its host can be
// reached, and when the user brings its window back: once per change or per
// showing, never on a timer. Meanwhile the web view's own failed-load page
// stays. A failure that is not the network's (a certificate the shell
// refuses, a scheme nothing handles, a load cancelled by another) waits for
// the user, as before; an error page the server served is no failure at all.
#pragma once

#include <chrono>
#include <string_view>

namespace tarvix::shell {

// Error domains by the names GLib gives them (g_quark_to_string), and the
// codes of GIO's and WebKit's enums that the rule reads. The backend checks
// every code against the headers it was built with.
namespace load_error {
inline constexpr std::string_view k_io = "g-io-error-quark";
inline constexpr std::string_view k_resolver = "g-resolver-error-quark";
inline constexpr std::string_view k_tls = "g-tls-error-quark";
inline constexpr std::string_view k_webkit_network = "WebKitNetworkError";

// GIOErrorEnum
inline constexpr int k_io_cancelled = 19;
inline constexpr int k_io_timed_out = 24;
inline constexpr int k_io_host_not_found = 28;
inline constexpr int k_io_host_unreachable = 37;
inline constexpr int k_io_network_unreachable = 38;
inline constexpr int k_io_connection_refused = 39;
inline constexpr int k_io_proxy_failed = 40;
inline constexpr int k_io_broken_pipe = 44;  // also G_IO_ERROR_CONNECTION_CLOSED
inline constexpr int k_io_not_connected = 45;
// GResolverError
inline constexpr int k_resolver_not_found = 0;
inline constexpr int k_resolver_temporary_failure = 1;
// GTlsError
inline constexpr int k_tls_bad_certificate = 2;
inline constexpr int k_tls_not_tls = 3;  // the peer closed before any TLS came
inline constexpr int k_tls_eof = 6;      // closed in the middle
// WebKitNetworkError
inline constexpr int k_webkit_network_cancelled = 302;
}  // namespace load_error

enum class LoadFailure {
  network,    // comes back with the network
  cancelled,  // another load took its place: nothing failed
  other,      // waits for the user
};

// What a failed load of a page was, from its error's domain and code.
LoadFailure load_failure_of(std::string_view domain, int code);

// Joining a network is a burst of changes (the link, an address, routes,
// each for IPv4 and IPv6), and GLib's netlink monitor reads the routes again
// a second or two after the first and reports that too: the host is asked
// for once the network has been still this long.
inline constexpr std::chrono::milliseconds k_network_settle{3000};

// Whether a window's page waits for the network, from its loads' events.
// After a failed load the web view loads its own error page, which commits
// like any page; the first commit after a failure is that page's.
class OfflinePage {
 public:
  void failed(LoadFailure failure);
  void committed();
  bool waits_for_network() const { return m_waits; }

 private:
  bool m_waits = false;
  bool m_error_page_next = false;
};

}  // namespace tarvix::shell
