#include "shell/offline_page.hpp"

namespace tarvix::shell {

LoadFailure load_failure_of(std::string_view domain, int code) {
  using namespace load_error;
  if (domain == k_io) {
    switch (code) {
      case k_io_cancelled:
        return LoadFailure::cancelled;
      case k_io_timed_out:
      case k_io_host_not_found:
      case k_io_host_unreachable:
      case k_io_network_unreachable:
      case k_io_connection_refused:
      case k_io_proxy_failed:
      case k_io_broken_pipe:
      case k_io_not_connected:
        return LoadFailure::network;
      default:
        return LoadFailure::other;
    }
  }
  if (domain == k_resolver)
    return code == k_resolver_not_found || code == k_resolver_temporary_failure
               ? LoadFailure::network
               : LoadFailure::other;
  // A connection cut before or during the handshake is the network's (or a
  // server still starting); a certificate refused is not, and neither is a
  // handshake that went through to a wrong answer.
  if (domain == k_tls)
    return code == k_tls_not_tls || code == k_tls_eof ? LoadFailure::network : LoadFailure::other;
  if (domain == k_webkit_network && code == k_webkit_network_cancelled)
    return LoadFailure::cancelled;
  return LoadFailure::other;
}

void OfflinePage::failed(LoadFailure failure) {
  if (failure == LoadFailure::cancelled) {
    // A load cancelled by another: if it was the error page's, the next
    // commit is a page's.
    m_error_page_next = false;
    return;
  }
  m_waits = failure == LoadFailure::network;
  m_error_page_next = true;
}

void OfflinePage::committed() {
  if (m_error_page_next) {
    m_error_page_next = false;
    return;
  }
  m_waits = false;
}

}  // namespace tarvix::shell
