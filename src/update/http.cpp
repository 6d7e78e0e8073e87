#include "update/http.hpp"

#include <curl/curl.h>

#include <strings.h>
#include <memory>
#include <mutex>

#include "update/internal.hpp"
#include "update/wire.hpp"

namespace tarvix::update {

namespace {

constexpr std::string_view k_status_line_prefix = "HTTP/";
constexpr const char* k_allowed_protocols = "http,https";
// A request that starts on https stays there: a redirect may not downgrade it.
constexpr const char* k_https_only = "https";
constexpr long k_max_redirects = 10;

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

Result<void> global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) return fail(curl_easy_strerror(code));
  return {};
}

// State shared with libcurl's callbacks during one transfer.
struct Transfer {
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
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &head.status);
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

Result<void> set(CURL* handle, CURLoption option, auto value) {
  if (const CURLcode code = curl_easy_setopt(handle, option, value); code != CURLE_OK) {
    return fail(curl_easy_strerror(code));
  }
  return {};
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
  TRY(global_init());
  EasyHandle handle(curl_easy_init());
  if (!handle) return fail("could not create an HTTP client");
  CURL* h = handle.get();

  HeaderList list;
  for (const auto& header : headers) {
    const std::string line = header.name + ": " + header.value;
    curl_slist* appended = curl_slist_append(list.get(), line.c_str());
    if (appended == nullptr) return fail("out of memory building request headers");
    list.release();
    list.reset(appended);
  }

  Transfer transfer;
  transfer.handle = h;
  transfer.on_head = &on_head;
  transfer.on_data = &on_data;
  char error_buffer[CURL_ERROR_SIZE] = {};

  TRY(set(h, CURLOPT_URL, url.c_str()));
  TRY(set(h, CURLOPT_HTTPGET, 1L));
  TRY(set(h, CURLOPT_HTTPHEADER, list.get()));
  TRY(set(h, CURLOPT_PROTOCOLS_STR, k_allowed_protocols));
  TRY(set(h, CURLOPT_REDIR_PROTOCOLS_STR,
          url.starts_with("https:") ? k_https_only : k_allowed_protocols));
  TRY(set(h, CURLOPT_FOLLOWLOCATION, 1L));
  TRY(set(h, CURLOPT_MAXREDIRS, k_max_redirects));
  // Verification is never turned off; custom roots only add trust anchors.
  TRY(set(h, CURLOPT_SSL_VERIFYPEER, 1L));
  TRY(set(h, CURLOPT_SSL_VERIFYHOST, 2L));
  if (settings.ca_file) TRY(set(h, CURLOPT_CAINFO, settings.ca_file->c_str()));
  if (settings.ca_dir) TRY(set(h, CURLOPT_CAPATH, settings.ca_dir->c_str()));
  // A transfer that moves too little for the stall limit ends, and so does
  // one that outlasts the deadline.
  TRY(set(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(settings.stall_rate)));
  TRY(set(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.stall_limit.count())));
  TRY(set(h, CURLOPT_TIMEOUT, static_cast<long>(settings.deadline.count())));
  TRY(set(h, CURLOPT_NOSIGNAL, 1L));  // worker threads; no SIGALRM
  TRY(set(h, CURLOPT_ERRORBUFFER, error_buffer));
  TRY(set(h, CURLOPT_HEADERFUNCTION, on_header_line));
  TRY(set(h, CURLOPT_HEADERDATA, &transfer));
  TRY(set(h, CURLOPT_WRITEFUNCTION, on_body_data));
  TRY(set(h, CURLOPT_WRITEDATA, &transfer));

  const CURLcode code = curl_easy_perform(h);
  if (transfer.sink_error) return std::unexpected(*transfer.sink_error);
  const bool skipped_body = code == CURLE_WRITE_ERROR && transfer.head_seen && !transfer.read_body;
  if (code != CURLE_OK && !skipped_body) {
    const std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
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
