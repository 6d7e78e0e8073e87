/*
 * Fills the configuration record from the build settings and constants in one pass, then answers
 * lookups on it. The version and the front-end address are parsed before the parts that take
 * values from them, and a failure in either ends the build with that error, so no half-filled
 * record gets out.
 */
#include "config/config.hpp"

#include <cstdint>

namespace tarvix::config {

// Generated at build time from icons/32x32.png.
extern const std::uint8_t k_default_icon[32 * 32 * 4];
extern const int k_default_icon_width;
extern const int k_default_icon_height;

namespace {
constexpr std::string_view k_product_name = "Tarvix";
constexpr std::string_view k_package_name = "tarvix-desktop";
constexpr std::string_view k_description_prefix = "Tarvix for Windows and macOS: a window on ";
}  // namespace

Result<Record> Record::build(const BuildSettings& settings) {
  Record record;
  record.m_settings = settings;

  auto version = base::Version::parse(settings.version);
  if (!version) return std::unexpected(version.error());
  record.m_identity = {.product_name = std::string(k_product_name),
                       .version_text = std::string(settings.version),
                       .version = *version,
                       .identifier = std::string(k_identifier)};

  auto front_end = base::Url::parse(settings.app_url);
  if (!front_end) return std::unexpected(front_end.error());
  if (front_end->scheme() != "https" || front_end->pathname() != "/")
    return base::fail("the front-end address is not an https origin with path \"/\"");
  // front_end is moved from after this line, so the description below takes the host name from the
  // record.
  record.m_front_end = std::move(*front_end);

  record.m_package = {
      .name = std::string(k_product_name),
      .version = *version,
      .authors = "",
      .description = std::string(k_description_prefix) + record.m_front_end.hostname(),
      .package_name = std::string(k_package_name)};

  // The span views the generated array, which lives as long as the program; its 32 * 32 pixels of
  // 4 bytes (4096 bytes) are not copied.
  record.m_icon = {.rgba = std::span(k_default_icon),
                   .width = k_default_icon_width,
                   .height = k_default_icon_height};
  record.m_icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"};

  record.m_facilities.emplace(
      "deep-link", nlohmann::json{{"desktop", {{"schemes", {std::string(k_identifier)}}}}});
  record.m_facilities.emplace("updater",
                              nlohmann::json{{"endpoints", nlohmann::json::array()},
                                             {"pubkey", std::string(settings.update_pubkey)},
                                             {"windows", {{"installMode", "passive"}}}});
  return record;
}

std::optional<std::span<const std::uint8_t>> Record::embedded_file(std::string_view) const {
  return std::nullopt;
}

const nlohmann::json* Record::facility_settings(std::string_view facility) const {
  auto it = m_facilities.find(facility);
  // The pointer leads into this record's own map, so it must not be used after the record is gone.
  return it == m_facilities.end() ? nullptr : &it->second;
}

}  // namespace tarvix::config
