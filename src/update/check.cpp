// The check: one GET per endpoint, in order, until a manifest is read.
#include <algorithm>

#include "update/http.hpp"
#include "update/internal.hpp"
#include "update/update.hpp"
#include "update/wire.hpp"

namespace tarvix::update {

namespace {

bool is_success(long status) { return status >= 200 && status <= 299; }
constexpr long k_no_content = 204;

}  // namespace

Result<std::optional<Offer>> check(const Updater& updater) {
  // 2. Headers: the configured ones, Accept for JSON unless given, our token.
  std::vector<Header> headers = updater.settings.request.headers;
  if (!has_header(headers, k_header_accept)) {
    headers.push_back({std::string(k_header_accept), std::string(k_accept_json)});
  }
  headers.push_back({std::string(k_header_user_agent), user_agent()});

  const std::string running = updater.running.to_string();
  std::optional<Error> remembered;
  std::optional<nlohmann::json> json;
  std::optional<Manifest> manifest;

  // 3. Each endpoint in order.
  for (const auto& endpoint : updater.endpoints) {
    const auto url =
        TRY(base::Url::parse(substitute_placeholders(endpoint.href(), running, updater.build)));

    // Read into one buffer, at most k_max_manifest_bytes, and parsed from there.
    std::string body;
    const auto head = http_get(
        url.href(), headers, updater.settings.request,
        [&body](const ResponseHead& h) {
          if (!is_success(h.status) || h.status == k_no_content) return false;
          if (const auto length = h.header(k_header_content_length)) {
            if (const auto announced = parse_content_length(*length)) {
              body.reserve(static_cast<std::size_t>(
                  std::min<std::uint64_t>(*announced, k_max_manifest_bytes)));
            }
          }
          return true;
        },
        [&body, &url](std::span<const char> chunk) -> Result<void> {
          if (chunk.size() > k_max_manifest_bytes - body.size()) {
            return fail(std::string(k_manifest_too_large_before) + url.href() +
                        std::string(k_manifest_too_large_after));
          }
          body.append(chunk.data(), chunk.size());
          return {};
        });
    if (!head) {
      remembered = head.error();
      continue;
    }
    if (!is_success(head->status)) continue;
    if (head->status == k_no_content) return std::optional<Offer>();

    auto value = parse_json_body(body);
    if (!value) {
      // A body that is not JSON ends the check; a member named twice is a
      // bad manifest, like one the reader refuses.
      if (value.error().fault == BodyFault::not_json) {
        return std::unexpected(std::move(value.error().error));
      }
      remembered = std::move(value.error().error);
      continue;
    }
    auto read = read_manifest(*value);
    if (!read) {
      remembered = std::move(read).error();
      continue;
    }
    remembered.reset();
    json = std::move(*value);
    manifest = std::move(*read);
    break;
  }

  // 4. The outcome of the endpoints.
  if (remembered) return std::unexpected(std::move(*remembered));
  if (!manifest) return fail(std::string(k_no_valid_release));
  // 5-8.
  return make_offer(*manifest, std::move(*json), updater);
}

}  // namespace tarvix::update
