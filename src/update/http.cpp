#include "update/http.hpp"

#include <curl/curl.h>

#include <strings.h>
#include <memory>

#include "base/late_library.hpp"
#include "update/internal.hpp"
#include "update/wire.hpp"

namespace tarvix::update {

namespace {

constexpr std::string_view k_status_line_prefix = "HTTP/";
constexpr const char* k_allowed_protocols = "http,https";
// A request that starts on https stays there: a redirect may not downgrade it.
constexpr const char* k_https_only = "https";
constexpr long k_max_redirects = 10;
constexpr std::string_view k_direct = "direct://";
constexpr std::string_view k_generic_socks = "socks://";
constexpr std::string_view k_socks5 = "socks5://";

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// libcurl, loaded at the first request: with its TLS, SSH, LDAP and RTMP
// libraries it adds tens of milliseconds to every start, and the first
// update check comes seconds after the window.
constexpr const char* k_curl_soname = "libcurl.so.4";

struct Curl {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

Result<Curl> load_curl() {
  const auto library = TRY(base::LateLibrary::open(k_curl_soname));
  Curl curl{};
  TRY(library.bind(curl.global_init, "curl_global_init"));
  TRY(library.bind(curl.easy_init, "curl_easy_init"));
  TRY(library.bind(curl.easy_setopt, "curl_easy_setopt"));
  TRY(library.bind(curl.easy_getinfo, "curl_easy_getinfo"));
  TRY(library.bind(curl.easy_perform, "curl_easy_perform"));
  TRY(library.bind(curl.easy_cleanup, "curl_easy_cleanup"));
  TRY(library.bind(curl.easy_strerror, "curl_easy_strerror"));
  TRY(library.bind(curl.slist_append, "curl_slist_append"));
  TRY(library.bind(curl.slist_free_all, "curl_slist_free_all"));
  // Once per process, before any handle, as libcurl asks.
  if (const CURLcode code = curl.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
    return fail(curl.easy_strerror(code));
  return curl;
}

// Loaded once, by whichever thread asks first; the same answer after.
Result<const Curl*> curl_library() {
  static const Result<Curl> loaded = load_curl();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

// State shared with libcurl's callbacks during one transfer.
struct Transfer {
  const Curl* curl = nullptr;
  CURL* handle = nullptr;
  const OnHead* on_head = nullptr;
  const OnData* on_data = nullptr;
  ResponseHead head;
  bool head_seen = false;
  bool read_body = true;
  std::optional<Error> sink_error;

  // Called before the first body byte, or after the transfer for an empty body.
  void see_head() {
    if (head_seen) return;
    head_seen = true;
    curl->easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &head.status);
    read_body = (*on_head)(head);
  }
};

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  try {
    if (line.starts_with(k_status_line_prefix)) {
      transfer->head.headers.clear();  // a new response (redirect, 100 Continue)
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      transfer->head.headers.push_back(
          {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    }
  } catch (...) {
    transfer->sink_error = Error::from_string("out of memory reading response headers");
    return 0;
  }
  return size * count;
}

std::size_t on_body_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  try {
    transfer->see_head();
    if (!transfer->read_body) return 0;  // ends the transfer; not an error
    if (auto taken = (*transfer->on_data)({data, size * count}); !taken) {
      transfer->sink_error = std::move(taken).error();
      return 0;
    }
  } catch (const std::exception& e) {
    transfer->sink_error = Error::from_string(e.what());
    return 0;
  }
  return size * count;
}

Result<void> set(const Curl& curl, CURL* handle, CURLoption option, auto value) {
  if (const CURLcode code = curl.easy_setopt(handle, option, value); code != CURLE_OK) {
    return fail(curl.easy_strerror(code));
  }
  return {};
}

// The proxy for libcurl from the resolver's first answer: "" (none, not even
// the *_proxy variables) for "direct://"; GLib's "socks://" is SOCKS 5.
Result<std::string> proxy_for(const RequestSettings& settings, const std::string& url) {
  const auto proxies = TRY(settings.proxies(url));
  if (proxies.empty() || proxies.front() == k_direct) return std::string();
  const std::string& proxy = proxies.front();
  if (proxy.starts_with(k_generic_socks)) {
    return std::string(k_socks5) + proxy.substr(k_generic_socks.size());
  }
  return proxy;
}

}  // namespace

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equal_ignoring_case(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

bool has_header(std::span<const Header> headers, std::string_view name) {
  for (const auto& h : headers) {
    if (equal_ignoring_case(h.name, name)) return true;
  }
  return false;
}

Result<ResponseHead> http_get(const std::string& url, std::span<const Header> headers,
                              const RequestSettings& settings, const OnHead& on_head,
                              const OnData& on_data) {
  const Curl& curl = *TRY(curl_library());
  const auto cleanup = [&curl](CURL* handle) { curl.easy_cleanup(handle); };
  std::unique_ptr<CURL, decltype(cleanup)> handle(curl.easy_init(), cleanup);
  if (!handle) return fail("could not create an HTTP client");
  CURL* h = handle.get();

  const auto free_all = [&curl](curl_slist* list) { curl.slist_free_all(list); };
  std::unique_ptr<curl_slist, decltype(free_all)> list(nullptr, free_all);
  for (const auto& header : headers) {
    const std::string line = header.name + ": " + header.value;
    curl_slist* appended = curl.slist_append(list.get(), line.c_str());
    if (appended == nullptr) return fail("out of memory building request headers");
    list.release();
    list.reset(appended);
  }

  Transfer transfer;
  transfer.curl = &curl;
  transfer.handle = h;
  transfer.on_head = &on_head;
  transfer.on_data = &on_data;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // The desktop's proxy settings, as the web view follows them.
  std::string proxy;
  if (settings.proxies) {
    auto found = proxy_for(settings, url);
    if (!found) return fail(std::string(k_request_error) + url + "): " + found.error().message());
    proxy = std::move(*found);
  }

  TRY(set(curl, h, CURLOPT_URL, url.c_str()));
  if (settings.proxies) TRY(set(curl, h, CURLOPT_PROXY, proxy.c_str()));
  TRY(set(curl, h, CURLOPT_HTTPGET, 1L));
  TRY(set(curl, h, CURLOPT_HTTPHEADER, list.get()));
  TRY(set(curl, h, CURLOPT_PROTOCOLS_STR, k_allowed_protocols));
  TRY(set(curl, h, CURLOPT_REDIR_PROTOCOLS_STR,
          url.starts_with("https:") ? k_https_only : k_allowed_protocols));
  TRY(set(curl, h, CURLOPT_FOLLOWLOCATION, 1L));
  TRY(set(curl, h, CURLOPT_MAXREDIRS, k_max_redirects));
  // Verification is never turned off; custom roots only add trust anchors.
  TRY(set(curl, h, CURLOPT_SSL_VERIFYPEER, 1L));
  TRY(set(curl, h, CURLOPT_SSL_VERIFYHOST, 2L));
  if (settings.ca_file) TRY(set(curl, h, CURLOPT_CAINFO, settings.ca_file->c_str()));
  if (settings.ca_dir) TRY(set(curl, h, CURLOPT_CAPATH, settings.ca_dir->c_str()));
  // A transfer that moves too little for the stall limit ends, and so does
  // one that outlasts the deadline.
  TRY(set(curl, h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(settings.stall_rate)));
  TRY(set(curl, h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.stall_limit.count())));
  // The speed is only watched once connected. Until then (name look-up, TCP,
  // a proxy's answer to CONNECT, the TLS handshake) the connect timeout
  // counts, 300 s by default: a proxy that accepts and never answers would
  // hold the request five times the stall limit.
  TRY(set(curl, h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings.stall_limit.count())));
  TRY(set(curl, h, CURLOPT_TIMEOUT, static_cast<long>(settings.deadline.count())));
  TRY(set(curl, h, CURLOPT_NOSIGNAL, 1L));  // worker threads; no SIGALRM
  TRY(set(curl, h, CURLOPT_ERRORBUFFER, error_buffer));
  TRY(set(curl, h, CURLOPT_HEADERFUNCTION, on_header_line));
  TRY(set(curl, h, CURLOPT_HEADERDATA, &transfer));
  TRY(set(curl, h, CURLOPT_WRITEFUNCTION, on_body_data));
  TRY(set(curl, h, CURLOPT_WRITEDATA, &transfer));

  const CURLcode code = curl.easy_perform(h);
  if (transfer.sink_error) return std::unexpected(*transfer.sink_error);
  const bool skipped_body = code == CURLE_WRITE_ERROR && transfer.head_seen && !transfer.read_body;
  if (code != CURLE_OK && !skipped_body) {
    const std::string detail = error_buffer[0] != '\0' ? error_buffer : curl.easy_strerror(code);
    return fail(std::string(k_request_error) + url + "): " + detail);
  }
  try {
    transfer.see_head();  // a response without body bytes
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return std::move(transfer.head);
}

}  // namespace tarvix::update
