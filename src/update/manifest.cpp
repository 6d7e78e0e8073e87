// The release manifest, a JSON object:
//   "version" (or its other name "name"): semantic version, leading "v"s dropped
//   "notes", "pub_date" (RFC 3339): optional strings
//   "platforms": { target key: { "url", "signature" } }   per-platform form
//   "url", "signature": top level                         single-package form
// Unknown members are ignored; an optional member holding null is absent.
#include <string>

#include "update/rfc3339.hpp"
#include "update/update.hpp"
#include "update/wire.hpp"

namespace tarvix::update {

namespace {

std::string type_error(std::string_view member, std::string_view expected,
                       const nlohmann::json& value) {
  return "invalid type for `" + std::string(member) + "`: expected " + std::string(expected) +
         ", found " + value.type_name();
}

// A member that may be absent or null.
const nlohmann::json* optional_member(const nlohmann::json& object, std::string_view name) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<std::optional<std::string>> optional_string(const nlohmann::json& object,
                                                   std::string_view name) {
  const nlohmann::json* value = optional_member(object, name);
  if (value == nullptr) return std::optional<std::string>();
  if (!value->is_string()) return fail(type_error(name, "a string", *value));
  return std::optional<std::string>(value->get<std::string>());
}

Result<base::Url> read_url(const nlohmann::json& value) {
  if (!value.is_string()) return fail(type_error(k_member_url, "a string", value));
  return base::Url::parse(value.get_ref<const std::string&>());
}

Result<PlatformEntry> read_platform_entry(const std::string& key, const nlohmann::json& entry) {
  if (!entry.is_object()) return fail(type_error(key, "an object", entry));
  const auto url = entry.find(k_member_url);
  if (url == entry.end()) return fail(std::string(k_missing_url));
  const auto signature = entry.find(k_member_signature);
  if (signature == entry.end()) return fail(std::string(k_missing_signature));
  auto parsed_url = TRY(read_url(*url));
  if (!signature->is_string()) return fail(type_error(k_member_signature, "a string", *signature));
  return PlatformEntry{std::move(parsed_url), signature->get<std::string>()};
}

Result<base::Version> read_version(const nlohmann::json& object) {
  const auto version = object.find(k_member_version);
  const auto name = object.find(k_member_name);
  if (version != object.end() && name != object.end()) {
    return fail(std::string(k_duplicate_version));
  }
  const auto found = version != object.end() ? version : name;
  if (found == object.end()) return fail(std::string(k_missing_version));
  if (!found->is_string()) {
    return fail(type_error(found.key(), "a string", *found));
  }
  return base::Version::parse(strip_leading_v(found->get_ref<const std::string&>()));
}

}  // namespace

std::string_view strip_leading_v(std::string_view text) {
  const std::size_t first = text.find_first_not_of('v');
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

Result<Manifest> read_manifest(const nlohmann::json& json) {
  if (!json.is_object()) {
    return fail(std::string("invalid type: expected the release manifest to be an object, found ") +
                json.type_name());
  }
  auto version = TRY(read_version(json));
  auto notes = TRY(optional_string(json, k_member_notes));
  auto pub_date = TRY(optional_string(json, k_member_pub_date));
  if (pub_date) {
    if (auto date = check_rfc3339(*pub_date); !date) {
      return fail(std::string(k_invalid_pub_date) + date.error().message());
    }
  }
  Manifest manifest{std::move(version), std::move(notes), std::move(pub_date), {}, {}};

  if (const nlohmann::json* platforms = optional_member(json, k_member_platforms)) {
    if (!platforms->is_object()) {
      return fail(type_error(k_member_platforms, "an object", *platforms));
    }
    std::map<std::string, PlatformEntry> entries;
    for (const auto& [key, entry] : platforms->items()) {
      entries.emplace(key, TRY(read_platform_entry(key, entry)));
    }
    manifest.platforms = std::move(entries);
    return manifest;
  }

  const nlohmann::json* url = optional_member(json, k_member_url);
  if (url == nullptr) return fail(std::string(k_url_not_set));
  auto parsed_url = TRY(read_url(*url));
  auto signature = TRY(optional_string(json, k_member_signature));
  if (!signature) return fail(std::string(k_signature_not_set));
  manifest.package = PlatformEntry{std::move(parsed_url), std::move(*signature)};
  return manifest;
}

Result<nlohmann::json> decode_json_body(std::string_view body) {
  // Library exceptions stop here and become an Error.
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string(k_decoding_error) + e.what());
  }
}

}  // namespace tarvix::update
