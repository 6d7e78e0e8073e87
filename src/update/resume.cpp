// Resuming a package download: the record beside the partial bytes and the
// judgement of an answer to a Range request (RFC 9110, 14.2 Range, 13.1.5
// If-Range, 14.4 Content-Range, 15.3.7 206 Partial Content).
#include "update/resume.hpp"

#include <fcntl.h>
#include <strings.h>

#include <charconv>
#include <system_error>

#include "base/file.hpp"
#include "update/internal.hpp"
#include "update/wire.hpp"

namespace tarvix::update {

namespace {

// Validators are short: an entity tag or an HTTP-date.
constexpr std::size_t k_max_validator = 256;
constexpr std::string_view k_weak_prefix = "W/";

constexpr std::string_view k_record_url = "url";
constexpr std::string_view k_record_version = "version";
constexpr std::string_view k_record_signature = "signature";
constexpr std::string_view k_record_validator = "validator";
constexpr std::string_view k_record_total = "total";

bool is_header_text(std::string_view value) {
  if (value.empty() || value.size() > k_max_validator) return false;
  for (const char c : value) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// entity-tag = [ weak ] opaque-tag; opaque-tag = DQUOTE *etagc DQUOTE.
bool is_strong_etag(std::string_view value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return false;
  return value.substr(1, value.size() - 2).find('"') == std::string_view::npos;
}

// 1*DIGIT, within 64 bits.
std::optional<std::uint64_t> parse_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct ContentRange {
  std::uint64_t first;
  std::uint64_t last;
  std::uint64_t complete;
};

// Content-Range = range-unit SP first-pos "-" last-pos "/" complete-length,
// the only form a 206 with one part carries. The unit is case-insensitive.
std::optional<ContentRange> parse_content_range(std::string_view value) {
  if (value.size() <= k_range_unit.size() ||
      strncasecmp(value.data(), k_range_unit.data(), k_range_unit.size()) != 0 ||
      value[k_range_unit.size()] != ' ') {
    return std::nullopt;
  }
  value.remove_prefix(k_range_unit.size() + 1);
  const auto dash = value.find('-');
  const auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  const auto first = parse_digits(value.substr(0, dash));
  const auto last = parse_digits(value.substr(dash + 1, slash - dash - 1));
  const auto complete = parse_digits(value.substr(slash + 1));
  if (!first || !last || !complete || *first > *last || *last >= *complete) return std::nullopt;
  return ContentRange{*first, *last, *complete};
}

}  // namespace

std::string ResumeRecord::to_text() const {
  nlohmann::json json = {{k_record_url, url},
                         {k_record_version, version},
                         {k_record_signature, signature},
                         {k_record_validator, validator},
                         {k_record_total, nullptr}};
  if (total) json[k_record_total] = *total;
  return json.dump();
}

Result<ResumeRecord> ResumeRecord::from_text(std::string_view text) {
  const auto json = TRY(decode_json_body(text));
  try {
    ResumeRecord record{.url = json.at(k_record_url).get<std::string>(),
                        .version = json.at(k_record_version).get<std::string>(),
                        .signature = json.at(k_record_signature).get<std::string>(),
                        .validator = json.at(k_record_validator).get<std::string>(),
                        .total = std::nullopt};
    if (const auto& total = json.at(k_record_total); !total.is_null()) {
      record.total = total.get<std::uint64_t>();
    }
    // It goes back into a header: never a line break, whoever wrote the file.
    if (!record.validator.empty() && !is_header_text(record.validator)) {
      return fail("the download record's validator is not a header value");
    }
    return record;
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

std::optional<std::string> validator_of(const ResponseHead& head) {
  // A weak entity tag may not go in If-Range (RFC 9110, 13.1.5); the date then.
  if (const auto etag = head.header(k_header_etag);
      etag && !etag->starts_with(k_weak_prefix) && is_strong_etag(*etag) && is_header_text(*etag)) {
    return std::string(*etag);
  }
  if (const auto date = head.header(k_header_last_modified); date && is_header_text(*date)) {
    return std::string(*date);
  }
  return std::nullopt;
}

std::uint64_t resumable_bytes(const std::optional<ResumeRecord>& record, const Offer& offer,
                              std::uint64_t kept, std::uint64_t limit) {
  if (!record || kept == 0 || record->validator.empty()) return 0;
  if (record->url != offer.download_url.href() || record->version != offer.version ||
      record->signature != offer.signature) {
    return 0;
  }
  if (kept >= limit || (record->total && kept >= *record->total)) return 0;
  return kept;
}

JudgedAnswer judge_answer(const AskedRange& asked, const ResponseHead& head) {
  constexpr long k_partial_content = 206;
  constexpr long k_range_not_satisfiable = 416;
  const auto length = [&]() -> std::optional<std::uint64_t> {
    const auto value = head.header(k_header_content_length);
    return value ? parse_content_length(*value) : std::nullopt;
  };
  if (head.status == k_partial_content) {
    // Parts were never asked for: this is not the package.
    if (asked.offset == 0) return {RangeAnswer::failed, std::nullopt};
    const auto value = head.header(k_header_content_range);
    const auto range = value ? parse_content_range(*value) : std::nullopt;
    // Only exactly the rest of the same package continues the kept bytes.
    if (!range || range->first != asked.offset || range->last + 1 != range->complete ||
        (asked.total && *asked.total != range->complete)) {
      return {RangeAnswer::start_over, std::nullopt};
    }
    if (const auto announced = length();
        announced && *announced != range->last - range->first + 1) {
      return {RangeAnswer::start_over, std::nullopt};
    }
    // A validator the answer names must be the one asked for.
    const bool entity_tag = asked.validator.starts_with('"');
    const auto named = head.header(entity_tag ? k_header_etag : k_header_last_modified);
    if (named && *named != asked.validator) return {RangeAnswer::start_over, std::nullopt};
    return {RangeAnswer::rest, range->complete};
  }
  // The kept bytes reach past the end of what the server now has.
  if (head.status == k_range_not_satisfiable && asked.offset > 0) {
    return {RangeAnswer::start_over, std::nullopt};
  }
  // A server that ignores Range, or a changed package (If-Range did not
  // match), sends the whole package.
  if (head.status >= 200 && head.status <= 299) return {RangeAnswer::whole, length()};
  return {RangeAnswer::failed, std::nullopt};
}

std::filesystem::path partial_package_path(const std::filesystem::path& folder) {
  return folder / k_partial_package;
}

std::filesystem::path partial_record_path(const std::filesystem::path& folder) {
  return folder / k_partial_record;
}

bool is_partial_download(const std::filesystem::path& name) {
  return name == k_partial_package || name == k_partial_record;
}

void discard_partial(const std::filesystem::path& folder) {
  (void)base::sys::unlink(partial_record_path(folder).string());
  (void)base::sys::unlink(partial_package_path(folder).string());
}

Result<PartialDownload> open_partial(const std::filesystem::path& folder) {
  const std::string path = partial_package_path(folder).string();
  // O_NOFOLLOW: never through a link at the name; O_NONBLOCK: a FIFO there
  // does not hold the attempt. Anything but a regular file is replaced.
  constexpr int k_flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK;
  constexpr mode_t k_mode = 0600;
  auto fd = base::sys::open(path, k_flags, k_mode);
  const bool regular = fd && [&] {
    const auto info = base::sys::fstat(fd->get());
    return info && S_ISREG(info->st_mode);
  }();
  if (!regular) {
    (void)base::remove_tree(path);
    (void)base::sys::unlink(partial_record_path(folder).string());
    fd = base::sys::open(path, k_flags | O_EXCL, k_mode);
    if (!fd) return std::unexpected(fd.error());
  }
  const auto info = TRY(base::sys::fstat(fd->get()));
  PartialDownload partial{.fd = std::move(*fd),
                          .kept = static_cast<std::uint64_t>(info.st_size),
                          .record = std::nullopt};
  if (const auto text = base::read_whole(partial_record_path(folder), k_max_partial_record_bytes)) {
    auto record =
        ResumeRecord::from_text({reinterpret_cast<const char*>(text->data()), text->size()});
    if (record) partial.record = std::move(*record);
  }
  return partial;
}

Result<void> write_record(const std::filesystem::path& folder, const ResumeRecord& record) {
  const std::string text = record.to_text();
  if (text.size() > k_max_partial_record_bytes) return fail("the download record is too large");
  return base::write_whole(partial_record_path(folder), text);
}

}  // namespace tarvix::update
