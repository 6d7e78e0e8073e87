// The download: the whole package into one buffer, then Verify.
//
// A prehashed ("ED") signature signs BLAKE2b-512 of the package, so the hash
// is taken as the bytes arrive and Verify after the transfer only checks two
// signatures instead of going over the whole package again.
#include "update/http.hpp"
#include "update/internal.hpp"
#include "update/update.hpp"
#include "update/wire.hpp"

namespace tarvix::update {

Result<std::vector<std::uint8_t>> download(const Offer& offer, const Progress& progress) {
  std::vector<Header> headers = offer.request.headers;
  if (!has_header(headers, k_header_accept)) {
    headers.push_back({std::string(k_header_accept), std::string(k_accept_package)});
  }
  headers.push_back({std::string(k_header_user_agent), user_agent()});

  // Key and signature are decoded here only to choose whether to hash; when
  // they do not decode, Verify reports it after the download as it always has.
  const SignatureCheck signature_check = signature_check_of(offer);
  std::optional<base::minisign::Hasher> hasher;
  if (signs_prehashed(signature_check)) {
    if (auto created = base::minisign::Hasher::create()) hasher = std::move(*created);
  }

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
        const std::span<const std::uint8_t> bytes(
            reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
        package.insert(package.end(), bytes.data(), bytes.data() + bytes.size());
        if (hasher) hasher->update(bytes);
        if (progress.on_chunk) progress.on_chunk(chunk.size(), total);
        return {};
      }));
  if (head.status < 200 || head.status > 299) {
    return fail("`" + std::string(k_download_status) + status_text(head.status) + "`");
  }
  if (progress.on_complete) progress.on_complete();
  if (hasher) {
    TRY(verify(signature_check, package, hasher->finish()));
  } else {
    TRY(verify(signature_check, package));
  }
  return package;
}

}  // namespace tarvix::update
