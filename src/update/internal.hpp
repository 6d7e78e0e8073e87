// Pieces of the check, the download and the kept-update store shared inside
// the module and tested alone.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/minisign.hpp"
#include "update/update.hpp"

namespace tarvix::update {

// The running version for an address: bytes 0x00-0x1F, 0x7F, "+" and
// 0x80 and above become %XX (upper-case hex).
std::string encode_version(std::string_view version);

// Replaces both forms ("%7B%7Bname%7D%7D" first, then "{{name}}") of
// current_version, target, arch and bundle_type.
std::string substitute_placeholders(std::string_view address, std::string_view running_version,
                                    const Build& build);

// Content-Length as announced: visible ASCII, decimal, a leading "+" allowed.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// "404 Not Found"; "<unknown status code>" after the code when it has no
// standard reason phrase.
std::string status_text(long status);

// The User-Agent token naming the updater and its version.
std::string user_agent();

// Why a manifest body is not a JSON value the manifest reader may see.
enum class BodyFault {
  not_json,          // not JSON, or nested too deep: the check ends
  duplicate_member,  // an object names a member twice: a bad manifest
};
struct BodyError {
  BodyFault fault;
  Error error;
};
// decode_json_body, telling the two faults apart.
std::expected<nlohmann::json, BodyError> parse_json_body(std::string_view body);

// What Verify needs of this offer.
SignatureCheck signature_check_of(const Offer& offer);

// Whether key and signature decode and the signature is prehashed ("ED"), so
// BLAKE2b-512 of the package is all it needs. False when they do not decode:
// Verify then reports why, as it does without a hash.
bool signs_prehashed(const SignatureCheck& check);

// Verify, given BLAKE2b-512 of `package` taken as it arrived: a prehashed
// signature is checked against `package_hash`, a legacy one over the bytes.
Result<void> verify(const SignatureCheck& check, std::span<const std::uint8_t> package,
                    const base::minisign::Hash& package_hash);

// ---- The kept-update store's text forms ----

// "release.json": no whitespace, members in ascending byte order of their
// names, only '"', '\' and U+0000..U+001F escaped, integers exactly, other
// numbers in the shortest decimal form that reads back to the same double
// (with ".0" added when that form has neither a fraction nor an exponent, so
// it still reads as a float).
Result<std::string> release_json(const nlohmann::json& manifest);

// Empties the kept-update directory for a download but for a partial one it
// may continue (made when missing); false when it cannot be made.
bool prepare_kept_dir(const std::filesystem::path& dir);

// The temporary sibling of a kept file: its extension replaced by "part".
std::filesystem::path part_path(const std::filesystem::path& path);

}  // namespace tarvix::update
