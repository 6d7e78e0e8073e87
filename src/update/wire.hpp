// Names and texts that reach the server, the user or the kept files, each
// written once. Internal to the update module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace tarvix::update {

using base::fail;

// Manifest members.
inline constexpr std::string_view k_member_version = "version";
inline constexpr std::string_view k_member_name = "name";
inline constexpr std::string_view k_member_notes = "notes";
inline constexpr std::string_view k_member_pub_date = "pub_date";
inline constexpr std::string_view k_member_platforms = "platforms";
inline constexpr std::string_view k_member_url = "url";
inline constexpr std::string_view k_member_signature = "signature";

// Manifest errors.
inline constexpr std::string_view k_duplicate_version = "duplicate field `version`";
inline constexpr std::string_view k_duplicate_field_before = "duplicate field `";
inline constexpr std::string_view k_duplicate_field_after = "`";
inline constexpr std::string_view k_missing_version = "missing field `version`";
inline constexpr std::string_view k_missing_url = "missing field `url`";
inline constexpr std::string_view k_missing_signature = "missing field `signature`";
inline constexpr std::string_view k_invalid_pub_date = "invalid value for `pub_date`: ";
inline constexpr std::string_view k_url_not_set =
    "the `url` field was not set on the updater response";
inline constexpr std::string_view k_signature_not_set =
    "the `signature` field was not set on the updater response";

// Check errors.
inline constexpr std::string_view k_no_endpoints = "Updater does not have any endpoints set.";
inline constexpr std::string_view k_insecure_endpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view k_no_extract_path =
    "Failed to determine updater package extract path.";
inline constexpr std::string_view k_no_valid_release =
    "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view k_no_platform_before = "None of the fallback platforms `";
inline constexpr std::string_view k_no_platform_after =
    "` were found in the response `platforms` object";

// Download and Verify errors.
inline constexpr std::string_view k_download_status = "Download request failed with status: ";
inline constexpr std::string_view k_unknown_status = "<unknown status code>";
inline constexpr std::string_view k_undecodable_before = "The signature ";
inline constexpr std::string_view k_undecodable_after =
    " could not be decoded, please check if it is a valid base64 string. The signature must be "
    "the contents of the .minisig file made by the packaging tool, given as a string.";
inline constexpr std::string_view k_signed_for_before = "The update was signed for version ";
inline constexpr std::string_view k_signed_for_middle =
    " but the update endpoint announced version ";
inline constexpr std::string_view k_signed_for_after =
    ". The endpoint response may have been tampered with to force installing a different "
    "release.";
inline constexpr std::string_view k_signed_version_missing =
    "The update signature does not specify the version it was signed for, which "
    "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
    "`requireSignedVersion`.";
inline constexpr std::string_view k_trusted_version_field = "version:";

// HTTP client messages (their wording is ours).
inline constexpr std::string_view k_decoding_error = "error decoding response body: ";
inline constexpr std::string_view k_request_error = "error sending request for url (";
// After k_decoding_error. Manifests are a few levels deep.
inline constexpr int k_max_json_depth = 64;
inline constexpr std::string_view k_nested_too_deep = "JSON nested deeper than 64 levels";
// A manifest body is a few KiB; reading stops past this, and the endpoint
// counts as failed like a transport failure.
inline constexpr std::size_t k_max_manifest_bytes = 1 << 20;
inline constexpr std::string_view k_manifest_too_large_before =
    "error reading response body for url (";
inline constexpr std::string_view k_manifest_too_large_after =
    "): larger than 1 MiB, the most a release manifest may be";

// HTTP.
inline constexpr std::string_view k_scheme_https = "https";
inline constexpr std::string_view k_header_accept = "Accept";
inline constexpr std::string_view k_header_user_agent = "User-Agent";
inline constexpr std::string_view k_header_content_length = "Content-Length";
inline constexpr std::string_view k_header_range = "Range";
inline constexpr std::string_view k_header_if_range = "If-Range";
inline constexpr std::string_view k_header_content_range = "Content-Range";
inline constexpr std::string_view k_header_etag = "ETag";
inline constexpr std::string_view k_header_last_modified = "Last-Modified";
inline constexpr std::string_view k_range_unit = "bytes";
inline constexpr std::string_view k_accept_json = "application/json";
inline constexpr std::string_view k_accept_package = "application/octet-stream";
inline constexpr std::string_view k_env_cert_file = "SSL_CERT_FILE";
inline constexpr std::string_view k_env_cert_dir = "SSL_CERT_DIR";

// Kept-update store.
inline constexpr std::string_view k_kept_dir = "update";
inline constexpr std::string_view k_kept_package = "package.bin";
inline constexpr std::string_view k_kept_release = "release.json";
inline constexpr std::string_view k_temp_extension = "part";
inline constexpr std::string_view k_pending_lock = "pending update lock";
inline constexpr std::string_view k_not_json_number = "JSON cannot hold NaN or infinity";
// "release.json" is never longer than the manifest as received (whitespace
// dropped, escapes undone, numbers in their shortest form), so it has the
// bound of a manifest body; the store writes nothing it would not read back.
inline constexpr std::size_t k_max_kept_release_bytes = k_max_manifest_bytes;
inline constexpr std::string_view k_kept_release_too_large =
    "the kept manifest would be larger than 1 MiB, the most the next start reads back";
// A kept package is read from its file in pieces; past this it is not ours.
inline constexpr std::uint64_t k_max_kept_package_bytes = std::uint64_t{4} << 30;
// The download's file, in the kept-update directory until it is kept.
inline constexpr std::string_view k_download_prefix = "package.download-";
// A download cut short waits here for the next attempt, with the record of
// where it came from beside it.
inline constexpr std::string_view k_partial_package = "package.partial";
inline constexpr std::string_view k_partial_record = "package.partial.json";
// The record holds an address, a signature and a validator: a few KiB.
inline constexpr std::uint64_t k_max_partial_record_bytes = 64 * 1024;
inline constexpr std::string_view k_package_too_large_before = "the package is larger than ";
inline constexpr std::string_view k_package_too_large_after = " bytes, the most an update may be";

// The update flow's lines on the error stream: the prefix, the error's text.
// Said once when a newer release is found for a program outside a bundle:
// "update 0.2.0 not kept: <why>".
inline constexpr std::string_view k_not_kept_before = "update ";
inline constexpr std::string_view k_not_kept_after = " not kept: ";

inline constexpr std::string_view k_check_failed = "update check failed: ";
inline constexpr std::string_view k_keep_failed = "could not keep the update for the next start: ";
inline constexpr std::string_view k_install_failed = "could not install the update: ";
inline constexpr std::string_view k_kept_unreadable = "could not read the kept update: ";
inline constexpr std::string_view k_kept_install_failed = "could not install the kept update: ";

std::string_view strip_leading_v(std::string_view text);

}  // namespace tarvix::update
