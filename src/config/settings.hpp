// The values fixed when the program is built (CMake cache variables
// TARVIX_VERSION, TARVIX_APP_URL, TARVIX_MANIFEST_URL, TARVIX_UPDATE_PUBKEY).
// Each executable links one generated definition of k_build_settings.
#pragma once

#include <string_view>

namespace tarvix::config {

struct BuildSettings {
  // The program's semantic version. The same text follows "tarvix-version:"
  // in the program's bytes, where the release tool reads it.
  std::string_view version;
  std::string_view app_url;        // https origin, path "/"
  std::string_view manifest_url;   // the release manifest
  std::string_view update_pubkey;  // Base64 of a minisign public-key file
  // A certificate the web view trusts for the origin's host besides the system
  // roots: set only in the end-to-end test build, empty in a release build.
  std::string_view trusted_certificate_file;
  // False in a build that something else updates (a distribution's package):
  // the program then has no updater at all.
  bool self_update = true;
};

extern const BuildSettings k_build_settings;

}  // namespace tarvix::config
