// The download: the whole package into one buffer, then Verify.
#include "update/http.hpp"
#include "update/internal.hpp"
#include "update/update.hpp"
#include "update/wire.hpp"

namespace tarvix::update {

namespace {
constexpr std::string_view k_header_content_length = "Content-Length";
}

Result<std::vector<std::uint8_t>> download(const Offer& offer, const Progress& progress) {
  std::vector<Header> headers = offer.request.headers;
  if (!has_header(headers, k_header_accept)) {
    headers.push_back({std::string(k_header_accept), std::string(k_accept_package)});
  }
  headers.push_back({std::string(k_header_user_agent), user_agent()});

  std::vector<std::uint8_t> package;
  std::optional<std::uint64_t> total;
  const auto head = TRY(http_get(
      offer.download_url.href(), headers, offer.request,
      [&](const ResponseHead& h) {
        if (h.status < 200 || h.status > 299) return false;
        if (const auto length = h.header(k_header_content_length)) {
          total = parse_content_length(*length);
        }
        // One allocation for an announced length; a length that cannot be
        // reserved falls back to growing as chunks arrive.
        if (total) {
          try {
            package.reserve(static_cast<std::size_t>(*total));
          } catch (const std::exception&) {
          }
        }
        return true;
      },
      [&](std::span<const char> chunk) -> Result<void> {
        package.insert(package.end(), reinterpret_cast<const std::uint8_t*>(chunk.data()),
                       reinterpret_cast<const std::uint8_t*>(chunk.data()) + chunk.size());
        if (progress.on_chunk) progress.on_chunk(chunk.size(), total);
        return {};
      }));
  if (head.status < 200 || head.status > 299) {
    return fail("`" + std::string(k_download_status) + status_text(head.status) + "`");
  }
  if (progress.on_complete) progress.on_complete();
  TRY(verify(offer, package));
  return package;
}

}  // namespace tarvix::update
