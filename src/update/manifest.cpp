// The release manifest, a JSON object:
//   "version" (or its other name "name"): semantic version, leading "v"s dropped
//   "notes", "pub_date" (RFC 3339): optional strings
//   "platforms": { target key: { "url", "signature" } }   per-platform form
//   "url", "signature": top level                         single-package form
// Unknown members are ignored; an optional member holding null is absent.
//
// The body is parsed whole before it is read, and parsing refuses what the
// rest of the code should never have to handle: nesting deeper than
// k_max_json_depth (copying or comparing such a value would recurse that deep)
// and an object naming a member twice (readers that keep the first and ones
// that keep the last would see two different releases).
#include <set>
#include <string>
#include <vector>

#include "update/internal.hpp"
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

// Thrown from the parser callback to end the parse at once.
struct NestedTooDeep {};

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

std::expected<nlohmann::json, BodyError> parse_json_body(std::string_view body) {
  using Event = nlohmann::json::parse_event_t;
  // The names met so far in each object still open, innermost last.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;  // the first name met twice in one object
  const auto refuse = [&](int depth, Event event, nlohmann::json& parsed) {
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        // `depth` counts the containers around this one.
        if (depth >= k_max_json_depth) throw NestedTooDeep{};
        if (event == Event::object_start) open_objects.emplace_back();
        break;
      case Event::key: {
        const auto& name = parsed.get_ref<const std::string&>();
        if (!open_objects.back().insert(name).second && !duplicate) duplicate = name;
        break;
      }
      case Event::object_end:
        open_objects.pop_back();
        break;
      case Event::array_end:
      case Event::value:
        break;
    }
    return true;  // keep every value
  };

  // Library exceptions, and the callback's own, stop here and become errors.
  const auto not_json = [](std::string_view what) {
    return std::unexpected(
        BodyError{BodyFault::not_json,
                  Error::from_string(std::string(k_decoding_error) + std::string(what))});
  };
  try {
    auto json = nlohmann::json::parse(body, refuse);
    // Only a body that is JSON throughout counts as a manifest with a duplicate.
    if (duplicate) {
      return std::unexpected(
          BodyError{BodyFault::duplicate_member,
                    Error::from_string(std::string(k_duplicate_field_before) + *duplicate +
                                       std::string(k_duplicate_field_after))});
    }
    return json;
  } catch (const NestedTooDeep&) {
    return not_json(k_nested_too_deep);
  } catch (const std::exception& e) {
    return not_json(e.what());
  }
}

Result<nlohmann::json> decode_json_body(std::string_view body) {
  auto json = parse_json_body(body);
  if (!json) return std::unexpected(std::move(json.error().error));
  return std::move(*json);
}

}  // namespace tarvix::update
