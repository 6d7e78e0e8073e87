// The built-in configuration record: identity, web content, icons, security
// switches, facility settings and page permissions, fixed when the program is
// built. Built once at start-up and only read afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/semver.hpp"
#include "base/url.hpp"
#include "config/settings.hpp"

namespace tarvix::config {

// The application's identifier: names the per-user directories and the
// single-instance socket, and is the sign-in URL scheme.
inline constexpr std::string_view k_identifier = "com.tarvix.desktop";

struct Identity {
  std::string product_name;  // "Tarvix"
  std::string version_text;  // "0.1.0"
  base::Version version;
  std::string identifier;  // "com.tarvix.desktop": per-user dirs and the sign-in scheme
};

struct PackageInfo {
  std::string name;
  base::Version version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct Icon {
  std::span<const std::uint8_t> rgba;  // 8 bits per channel, rows top to bottom
  int width = 0;
  int height = 0;
};

struct SecuritySwitches {
  std::optional<std::string> content_security_policy;
  std::optional<std::string> development_content_security_policy;
  bool freeze_prototype = false;
  std::map<std::string, std::string> extra_response_headers;
  bool local_file_protocol = false;
  std::vector<std::string> local_file_scope;
  bool isolation_layer = false;
  std::vector<std::string> capabilities;
  bool public_scripting_object = false;
  bool macos_private_api = false;
  bool linux_application_id = false;
};

// What pages may ask of the shell: nothing. Capabilities and grants are empty,
// there are no application commands and no permissions for them.
struct PermissionData {
  std::vector<std::string> capabilities;
  std::map<std::string, std::vector<std::string>> allowed;  // command -> entries
  std::map<std::string, std::vector<std::string>> denied;
  std::map<std::string, std::vector<std::string>> scopes;
  std::vector<std::string> global_scopes;
  std::optional<std::vector<std::string>> application_command_permissions;
  std::vector<std::string> application_commands;
};

class Record {
 public:
  // Assembles the record from constants in one pass; no file or network access.
  static Result<Record> build(const BuildSettings& settings = k_build_settings);

  const std::string& product_name() const { return m_identity.product_name; }
  const std::string& version_text() const { return m_identity.version_text; }
  const base::Version& version() const { return m_identity.version; }
  const std::string& identifier() const { return m_identity.identifier; }
  const Identity& identity() const { return m_identity; }
  const PackageInfo& package_info() const { return m_package; }

  // The web application's origin, https with path "/".
  const base::Url& front_end_address() const { return m_front_end; }
  const std::optional<base::Url>& development_address() const { return m_development; }
  // Embedded web content: none, so every lookup finds nothing.
  std::optional<std::span<const std::uint8_t>> embedded_file(std::string_view path) const;

  // Windows and a tray icon declared here: none; both are made by code.
  const std::vector<std::string>& declared_windows() const { return m_declared_windows; }
  bool declares_tray_icon() const { return false; }
  const Icon& default_window_icon() const { return m_icon; }
  const std::vector<std::string>& icon_files() const { return m_icon_files; }

  const SecuritySwitches& security() const { return m_security; }
  // The settings document of a facility, or null when it runs on its defaults.
  const nlohmann::json* facility_settings(std::string_view facility) const;
  const PermissionData& permissions() const { return m_permissions; }

  // Build-time values the program reads besides the record's own blocks.
  std::string_view manifest_url() const { return m_settings.manifest_url; }
  std::string_view update_pubkey() const { return m_settings.update_pubkey; }
  std::string_view trusted_certificate_file() const { return m_settings.trusted_certificate_file; }

 private:
  Record() = default;

  BuildSettings m_settings;
  Identity m_identity;
  PackageInfo m_package;
  base::Url m_front_end;
  std::optional<base::Url> m_development;
  std::vector<std::string> m_declared_windows;
  Icon m_icon;
  std::vector<std::string> m_icon_files;
  SecuritySwitches m_security;
  std::map<std::string, nlohmann::json, std::less<>> m_facilities;
  PermissionData m_permissions;
};

}  // namespace tarvix::config
